// The operations of inet.h: argument checks, handle look-up, and the call lock around the work of
// the objects in ftpobjects.h.
#include "platform/inet/inet.h"

#include <initializer_list>
#include <new>
#include <string_view>

#include "platform/inet/ftpobjects.h"
#include "platform/inet/ftptext.h"
#include "platform/inet/threadstate.h"

namespace corvisk::inet {
namespace {

// Runs fn; a failure becomes the thread's last error and, when the server's reply explains it, its
// last response. No exception leaves the library.
template <class Fn>
bool Run(Fn&& fn) {
  CInetStatus status;
  try {
    status = fn();
  } catch (const std::bad_alloc&) {
    status = InetError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    status = InetError(ERROR_INTERNET_INTERNAL_ERROR);
  }
  if (!status.IsError()) return true;
  const CInetError& error = status.Error();
  if (error.reply) SetLastResponse(*error.reply);
  SetLastError(error.nCode);
  SetLastSystemError(error.nSystemError);
  return false;
}

// Calls on a handle that was closed after it was looked up.
CInetStatus CheckOpen(const CInternetObject& object, const CInternetObject& parent) {
  // The parent is checked as well because CloseObject marks the parent first and reaches its
  // children afterwards; in between, the child still looks open.
  if (object.IsClosed() || parent.IsClosed()) return InetError(ERROR_INTERNET_OPERATION_CANCELLED);
  return {};
}

// Enters a new object in the table under its parent; closes it again when the parent is closed.
CInetStatus Adopt(CInternetObject& parent, const std::shared_ptr<CInternetObject>& pChild) {
  // Checked before registration, so an object whose waits could not be woken does not get a
  // handle.
  if (!pChild->HasWaker()) return InetError(ERROR_INTERNET_INTERNAL_ERROR);
  // The handle must be in the table before the parent learns of the child. In the other order, a
  // parent closing in between would close the child first, and the registration after it would
  // leave a closed object in the table.
  RegisterHandle(pChild);
  if (parent.AddChild(pChild)) return {};
  CloseObject(pChild);
  return InetError(ERROR_INTERNET_OPERATION_CANCELLED);
}

// The object of a handle of the given type, or the error FindHandleOf leaves.
template <class T>
CInetResult<std::shared_ptr<T>> Find(HINTERNET hInternet, EHandleType eType) {
  std::shared_ptr<T> pObject = FindHandleOf<T>(hInternet, eType);
  // FindHandleOf reports through the thread's last error, so it is read at once, before another
  // call can change it. Run later stores the same code again.
  if (!pObject) return InetError(GetLastError());
  return pObject;
}

// "/pub/a.txt" gives "a.txt", a name without a slash is returned whole, and "pub/" gives an empty
// string.
std::string BaseName(const std::string& sPath) {
  const size_t nSlash = sPath.find_last_of('/');
  return nSlash == std::string::npos ? sPath : sPath.substr(nSlash + 1);
}

// Fails with ERROR_INVALID_PARAMETER unless every text may go on the control connection.
CInetStatus CheckTexts(std::initializer_list<std::string_view> texts, bool bAllowEmpty = false) {
  for (const std::string_view sText : texts) {
    // CheckCommandText returns ERROR_SUCCESS, which is 0, for good text, so any nonzero result is
    // a refusal.
    if (CheckCommandText(sText, bAllowEmpty)) return InetError(ERROR_INVALID_PARAMETER);
  }
  return {};
}

}  // namespace

HINTERNET InternetOpen(const std::string& sAgent, uint32_t dwAccessType, const std::string& /*sProxy*/,
                       const std::string& /*sProxyBypass*/, uint32_t dwFlags) {
  // Declared outside the lambda and set as its last step, so that every failure, an exception
  // included, returns a null handle.
  HINTERNET hSession = nullptr;
  Run([&]() -> CInetStatus {
    if (dwFlags != 0) return InetError(ERROR_INVALID_PARAMETER);
    if (dwAccessType != INTERNET_OPEN_TYPE_PRECONFIG && dwAccessType != INTERNET_OPEN_TYPE_DIRECT &&
        dwAccessType != INTERNET_OPEN_TYPE_PROXY) {
      return InetError(ERROR_INVALID_PARAMETER);
    }
    auto pSession = std::make_shared<CSession>(sAgent, dwAccessType);
    // A session has no parent and does not go through Adopt, so the waker check is made here.
    if (!pSession->HasWaker()) return InetError(ERROR_INTERNET_INTERNAL_ERROR);
    hSession = RegisterHandle(pSession);
    return {};
  });
  return hSession;
}

INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET hInternet, INTERNET_STATUS_CALLBACK lpfnCallback) {
  const auto pSession = FindHandleOf<CSession>(hInternet, EHandleType::kSession);
  if (!pSession) return INTERNET_INVALID_STATUS_CALLBACK;
  // This value is the function's failure result, so it cannot also be accepted as a callback. The
  // function does not use Run and sets the last error itself.
  if (lpfnCallback == INTERNET_INVALID_STATUS_CALLBACK) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INTERNET_INVALID_STATUS_CALLBACK;
  }
  return pSession->SetCallback(lpfnCallback);
}

bool InternetSetOption(HINTERNET hInternet, uint32_t dwOption, uint32_t dwValue) {
  return Run([&]() -> CInetStatus {
    // Handles of every type are accepted, and the call lock is not taken: the time-outs are
    // atomics, so they can be changed while another thread is inside a call on the object.
    const auto pObject = FindHandle(hInternet);
    if (!pObject) return InetError(ERROR_INVALID_HANDLE);
    if (!pObject->SetTimeout(dwOption, dwValue)) return InetError(ERROR_INTERNET_INVALID_OPTION);
    return {};
  });
}

bool InternetQueryOption(HINTERNET hInternet, uint32_t dwOption, uint32_t* pdwValue) {
  return Run([&]() -> CInetStatus {
    if (!pdwValue) return InetError(ERROR_INVALID_PARAMETER);
    const auto pObject = FindHandle(hInternet);
    if (!pObject) return InetError(ERROR_INVALID_HANDLE);
    switch (dwOption) {
      case INTERNET_OPTION_CONNECT_TIMEOUT:
      case INTERNET_OPTION_SEND_TIMEOUT:
      case INTERNET_OPTION_RECEIVE_TIMEOUT:
      case INTERNET_OPTION_LOGIN_TIMEOUT:
      case INTERNET_OPTION_TOTAL_TIMEOUT:
      case INTERNET_OPTION_LOW_SPEED_LIMIT:
      case INTERNET_OPTION_LOW_SPEED_TIME:
      case INTERNET_OPTION_ABORT_TIMEOUT:
        *pdwValue = pObject->Timeout(dwOption);
        return {};
      case INTERNET_OPTION_SECURITY_FLAGS:
        break;
      default:
        return InetError(ERROR_INTERNET_INVALID_OPTION);
    }
    if (pObject->Type() == EHandleType::kConnection) {
      auto& connection = static_cast<CFtpConnection&>(*pObject);
      CFtpConnection::CCall call(connection, connection);
      *pdwValue = connection.IsSecure() ? SECURITY_FLAG_SECURE : 0;
      return {};
    }
    if (pObject->Type() == EHandleType::kFile) {
      auto& file = static_cast<CFtpFile&>(*pObject);
      CFtpConnection::CCall call(file.Connection(), file);
      *pdwValue = file.SecurityFlags();
      return {};
    }
    return InetError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  });
}

HINTERNET InternetConnect(HINTERNET hSession, const std::string& sServerName, uint16_t nServerPort,
                          const char* pszUserName, const char* pszPassword, uint32_t dwService, uint32_t dwFlags,
                          uintptr_t dwContext) {
  HINTERNET hConnect = nullptr;
  Run([&]() -> CInetStatus {
    const auto pSession = TRY(Find<CSession>(hSession, EHandleType::kSession));
    if (dwService != INTERNET_SERVICE_FTP) return InetError(ERROR_INVALID_PARAMETER);
    if (pSession->UsesProxy()) return InetError(ERROR_INTERNET_INVALID_OPTION);
    // Nothing that could end a command early reaches the server.
    const std::string sUser = pszUserName ? pszUserName : "";
    // A password without a user name is dropped: a null or empty user with the password "x" logs
    // in with both empty.
    const std::string sPassword = pszPassword && !sUser.empty() ? pszPassword : "";
    TRY(CheckTexts({sServerName}));
    // User and password may be empty, unlike the server name, but must pass the same checks for
    // control characters, length and UTF-8.
    TRY(CheckTexts({sUser, sPassword}, true));
    auto pConnection = std::make_shared<CFtpConnection>(pSession, dwContext, dwFlags);
    // The connection is adopted before the login starts, so closing the session from another
    // thread finds it among the children and wakes its waits. The price is that a failed login
    // must take it out of the table again.
    TRY(Adopt(*pSession, pConnection));
    // The lambda bounds the call: its lock is released on return, before the CloseObject below
    // runs.
    const auto login = [&]() -> CInetStatus {
      CFtpConnection::CCall call(*pConnection, *pConnection);
      TRY(CheckOpen(*pConnection, *pSession));
      // The result is kept instead of being passed on with TRY, so that the check after it can
      // replace it. Port 0 selects the default FTP port.
      const CInetStatus opened =
          pConnection->Open(sServerName, nServerPort ? nServerPort : INTERNET_DEFAULT_FTP_PORT, sUser, sPassword);
      // A close during the login is what ended it, whatever the shut-down socket made the connect
      // or the handshake report; and a close just as the login succeeded leaves the caller no
      // handle that is gone already.
      TRY(CheckOpen(*pConnection, *pSession));
      return opened;
    };
    CInetStatus loggedIn = login();
    if (loggedIn.IsError()) {
      CloseObject(pConnection);
      return loggedIn;
    }
    hConnect = pConnection->Handle();
    return {};
  });
  return hConnect;
}

HINTERNET FtpOpenFile(HINTERNET hConnect, const std::string& sFileName, uint32_t dwAccess, uint32_t dwFlags,
                      uintptr_t dwContext) {
  HINTERNET hFile = nullptr;
  Run([&]() -> CInetStatus {
    const auto pConnection = TRY(Find<CFtpConnection>(hConnect, EHandleType::kConnection));
    TRY(CheckTexts({sFileName}));
    if (dwAccess != GENERIC_READ && dwAccess != GENERIC_WRITE) return InetError(ERROR_INVALID_PARAMETER);
    const uint32_t dwType = dwFlags & (FTP_TRANSFER_TYPE_ASCII | FTP_TRANSFER_TYPE_BINARY);
    if (dwType == (FTP_TRANSFER_TYPE_ASCII | FTP_TRANSFER_TYPE_BINARY)) return InetError(ERROR_INVALID_PARAMETER);
    std::shared_ptr<CFtpFile> pFile;  // once it is in the table
    const auto open = [&]() -> CInetStatus {
      CFtpConnection::CCall call(*pConnection, *pConnection);
      TRY(CheckOpen(*pConnection, *pConnection->Parent()));
      if (pConnection->HasOpenFile()) return InetError(ERROR_FTP_TRANSFER_IN_PROGRESS);
      auto pNew = std::make_shared<CFtpFile>(pConnection, dwContext, dwAccess == GENERIC_WRITE,
                                             dwType == FTP_TRANSFER_TYPE_ASCII,
                                             (dwFlags & INTERNET_FLAG_FTP_DELETE_IF_ABANDONED) != 0);
      TRY(Adopt(*pConnection, pNew));
      pFile = std::move(pNew);
      pConnection->SetOpenFile(pFile);
      pFile->EnteredThrough(*pConnection);
      CInetStatus started = pFile->Start(sFileName);
      if (!started.IsError()) started = CheckOpen(*pFile, *pConnection);
      pFile->AbandonIfClosed();
      return started;
    };
    CInetStatus opened = open();
    if (opened.IsError()) {
      if (pFile) CloseObject(pFile);
      return opened;
    }
    hFile = pFile->Handle();
    return {};
  });
  return hFile;
}

bool InternetReadFile(HINTERNET hFile, void* lpBuffer, uint32_t dwNumberOfBytesToRead, uint32_t* pdwRead) {
  // Cleared before anything can fail, so a caller that looks only at the count sees 0 after an
  // error.
  if (pdwRead) *pdwRead = 0;
  return Run([&]() -> CInetStatus {
    // A null buffer is allowed when 0 bytes are asked for.
    if (!pdwRead || (!lpBuffer && dwNumberOfBytesToRead > 0)) return InetError(ERROR_INVALID_PARAMETER);
    const auto pFile = TRY(Find<CFtpFile>(hFile, EHandleType::kFile));
    if (pFile->IsWriting()) return InetError(ERROR_INTERNET_INVALID_OPERATION);
    CFtpConnection::CCall call(pFile->Connection(), *pFile);
    // Checked after the call is entered, because the handle may have been closed while this thread
    // waited for another call to end.
    TRY(CheckOpen(*pFile, pFile->Connection()));
    *pdwRead = TRY(pFile->Read(lpBuffer, dwNumberOfBytesToRead));
    return {};
  });
}

bool InternetWriteFile(HINTERNET hFile, const void* lpBuffer, uint32_t dwNumberOfBytesToWrite, uint32_t* pdwWritten) {
  if (pdwWritten) *pdwWritten = 0;
  return Run([&]() -> CInetStatus {
    if (!pdwWritten || (!lpBuffer && dwNumberOfBytesToWrite > 0)) return InetError(ERROR_INVALID_PARAMETER);
    const auto pFile = TRY(Find<CFtpFile>(hFile, EHandleType::kFile));
    if (!pFile->IsWriting()) return InetError(ERROR_INTERNET_INVALID_OPERATION);
    CFtpConnection::CCall call(pFile->Connection(), *pFile);
    CInetStatus written = CheckOpen(*pFile, pFile->Connection());
    if (!written.IsError()) written = pFile->Write(lpBuffer, dwNumberOfBytesToWrite);
    pFile->AbandonIfClosed();
    TRY(std::move(written));
    *pdwWritten = dwNumberOfBytesToWrite;
    return {};
  });
}

bool FtpGetUnacknowledgedBytes(HINTERNET hFile, uint64_t* pnGathered, uint64_t* pnQueued) {
  return FtpAwaitAcknowledgement(hFile, 0, pnGathered, pnQueued);
}

bool FtpAwaitAcknowledgement(HINTERNET hFile, uint32_t dwMilliseconds, uint64_t* pnGathered, uint64_t* pnQueued) {
  return Run([&]() -> CInetStatus {
    if (!pnGathered || !pnQueued) return InetError(ERROR_INVALID_PARAMETER);
    const auto pFile = TRY(Find<CFtpFile>(hFile, EHandleType::kFile));
    if (!pFile->IsWriting()) return InetError(ERROR_INTERNET_INVALID_OPERATION);
    CFtpConnection::CCall call(pFile->Connection(), *pFile);
    CInetStatus open = CheckOpen(*pFile, pFile->Connection());
    CInetResult<CFtpFile::CUnacknowledged> counted =
        open.IsError() ? CInetResult<CFtpFile::CUnacknowledged>(open.ReleaseError()) : pFile->AwaitAcknowledgement(dwMilliseconds);
    pFile->AbandonIfClosed();
    const auto unacknowledged = TRY(std::move(counted));
    *pnGathered = unacknowledged.nGathered;
    *pnQueued = unacknowledged.nQueued;
    return {};
  });
}

bool FtpCloseFile(HINTERNET hFile) {
  return Run([&]() -> CInetStatus {
    const auto pFile = TRY(Find<CFtpFile>(hFile, EHandleType::kFile));
    const auto finish = [&]() -> CInetStatus {
      CFtpConnection::CCall call(pFile->Connection(), *pFile);
      CInetStatus finished = CheckOpen(*pFile, pFile->Connection());
      if (!finished.IsError()) finished = pFile->Finish();
      pFile->AbandonIfClosed();
      return finished;
    };
    CInetStatus finished = finish();
    CloseObject(pFile);
    return finished;
  });
}

bool FtpAbandonFile(HINTERNET hFile) {
  return Run([&]() -> CInetStatus {
    const auto pFile = TRY(Find<CFtpFile>(hFile, EHandleType::kFile));
    {
      CFtpConnection::CCall call(pFile->Connection(), *pFile);
      pFile->Abandon(true);
    }
    CloseObject(pFile);
    return {};
  });
}

HINTERNET FtpFindFirstFile(HINTERNET hConnect, const std::string& sSearchFile, WIN32_FIND_DATA* pFindData,
                           uint32_t /*dwFlags*/, uintptr_t dwContext) {
  HINTERNET hFind = nullptr;
  Run([&]() -> CInetStatus {
    if (!pFindData) return InetError(ERROR_INVALID_PARAMETER);
    const auto pConnection = TRY(Find<CFtpConnection>(hConnect, EHandleType::kConnection));
    TRY(CheckTexts({sSearchFile}));
    // No listing is requested: the search is a size query for one path, so a search text with
    // wildcards is passed on as it stands.
    const auto querySize = [&]() -> CInetResult<uint64_t> {
      CFtpConnection::CCall call(*pConnection, *pConnection);
      TRY(CheckOpen(*pConnection, *pConnection->Parent()));
      if (pConnection->HasOpenFile()) return InetError(ERROR_FTP_TRANSFER_IN_PROGRESS);
      return pConnection->QuerySize(sSearchFile);
    };
    // The size comes first, so a failed query creates no handle and leaves pFindData untouched.
    const uint64_t nSize = TRY(querySize());
    auto pFind = std::make_shared<CFindObject>(pConnection, dwContext);
    // The call has ended by now, and the connection may have been closed since; Adopt notices that
    // and fails.
    TRY(Adopt(*pConnection, pFind));
    // 5,000,000,000 bytes are split into 1 in the high half and 705,032,704 in the low half.
    pFindData->nFileSizeHigh = static_cast<uint32_t>(nSize >> 32);
    pFindData->nFileSizeLow = static_cast<uint32_t>(nSize);
    pFindData->sFileName = BaseName(sSearchFile);
    hFind = pFind->Handle();
    return {};
  });
  return hFind;
}

namespace {

// The connection of hConnect for raw commands, when every argument may go on the control connection.
CInetResult<std::shared_ptr<CFtpConnection>> CommandConnection(HINTERNET hConnect,
                                                               std::initializer_list<std::string_view> arguments) {
  auto pConnection = TRY(Find<CFtpConnection>(hConnect, EHandleType::kConnection));
  // Empty arguments are refused too. The handle is looked up first, so a bad handle is reported
  // ahead of a bad text.
  TRY(CheckTexts(arguments));
  return pConnection;
}

// Inside the call: the connection is still open and has no remote file open.
CInetStatus CheckFreeForCommands(CFtpConnection& connection) REQUIRES(connection.CallMutex()) {
  TRY(CheckOpen(connection, *connection.Parent()));
  if (connection.HasOpenFile()) return InetError(ERROR_FTP_TRANSFER_IN_PROGRESS);
  return {};
}

// One command whose reply must carry nExpected; a refusal with the reply when it carries another.
CInetStatus Expect(CFtpConnection& connection, const std::string& sCommand, int nExpected)
    REQUIRES(connection.CallMutex()) {
  const CFtpReply reply = TRY(connection.Command(sCommand));
  // The match is exact, not by class: where 250 is expected, a 200 is a refusal as well. Errors of
  // Command itself have already been passed on by TRY.
  if (reply.nCode != nExpected) return Refusal(reply);
  return {};
}

}  // namespace

bool FtpCommand(HINTERNET hConnect, bool fExpectResponse, uint32_t dwFlags, const std::string& sCommand,
                uintptr_t /*dwContext*/, HINTERNET* phFtpCommand) {
  return Run([&]() -> CInetStatus {
    // Commands that would hand back a data handle are not supported and are refused before the
    // connection is looked up.
    if (fExpectResponse || phFtpCommand) return InetError(ERROR_INVALID_PARAMETER);
    const auto pConnection = TRY(CommandConnection(hConnect, {sCommand}));
    CFtpConnection::CCall call(*pConnection, *pConnection);
    TRY(CheckFreeForCommands(*pConnection));
    const uint32_t dwType = dwFlags & (FTP_TRANSFER_TYPE_ASCII | FTP_TRANSFER_TYPE_BINARY);
    // With neither flag or with both, no TYPE is sent and the current type stays; FtpOpenFile, in
    // contrast, refuses both.
    if (dwType == FTP_TRANSFER_TYPE_ASCII || dwType == FTP_TRANSFER_TYPE_BINARY) {
      // Some servers take REST only in binary type.
      const CFtpReply type = TRY(pConnection->Command(dwType == FTP_TRANSFER_TYPE_BINARY ? "TYPE I" : "TYPE A"));
      if (!type.IsPositive()) return Refusal(type);
    }
    // The code of this reply is not examined, so a 550 still returns true; false means that an
    // earlier step or Command itself failed.
    TRY(pConnection->Command(sCommand));
    return {};
  });
}

namespace {

// Far more than any folder of pictures needs; a server that sends more is not listened to.
constexpr size_t kMaxListingBytes = 16 * 1024 * 1024;

// The whole data of a listing that is set up on its connection.
CInetResult<std::string> ReadAll(CFtpFile& listing, const std::string& sFolder)
    REQUIRES(listing.Connection().CallMutex()) {
  TRY(listing.Start(sFolder));
  std::string sText;
  char buffer[16 * 1024];
  for (;;) {
    const uint32_t nRead = TRY(listing.Read(buffer, sizeof buffer));
    if (nRead == 0) return sText;
    if (sText.size() + nRead > kMaxListingBytes) return InetError(ERROR_INSUFFICIENT_BUFFER);
    sText.append(buffer, nRead);
  }
}

// The listing's data as text, read through a data connection of its own on the connection.
CInetResult<std::string> ReadListing(const std::shared_ptr<CFtpConnection>& pConnection, const std::string& sVerb,
                                     const std::string& sFolder) REQUIRES(pConnection->CallMutex()) {
  auto pListing = std::make_shared<CFtpFile>(pConnection, 0, false, true);
  pListing->SetCommand(sVerb);
  TRY(Adopt(*pConnection, pListing));
  pConnection->SetOpenFile(pListing);
  pListing->EnteredThrough(*pConnection);
  CInetResult<std::string> text = ReadAll(*pListing, sFolder);
  CloseObject(pListing);
  return text;
}

}  // namespace

bool FtpListFolder(HINTERNET hConnect, const std::string& sFolder, std::vector<CFtpFolderEntry>* pEntries) {
  return Run([&]() -> CInetStatus {
    if (!pEntries) return InetError(ERROR_INVALID_PARAMETER);
    pEntries->clear();
    const auto pConnection = TRY(Find<CFtpConnection>(hConnect, EHandleType::kConnection));
    TRY(CheckTexts({sFolder}, true));
    CFtpConnection::CCall call(*pConnection, *pConnection);
    TRY(CheckFreeForCommands(*pConnection));
    const bool bMlsd = TRY(pConnection->HasFeature("MLST"));
    const std::string sText = TRY(ReadListing(pConnection, bMlsd ? "MLSD" : "NLST", sFolder));
    for (size_t nPos = 0; nPos < sText.size();) {
      size_t nEnd = sText.find('\n', nPos);
      if (nEnd == std::string::npos) nEnd = sText.size();
      const std::string_view line(sText.data() + nPos, nEnd - nPos);
      nPos = nEnd + 1;
      CFtpFolderEntry entry;
      if (bMlsd) {
        const std::optional<CListingEntry> parsed = ParseMlsdLine(line);
        if (!parsed) continue;
        entry.sName = parsed->sName;
        entry.bFile = parsed->bFile;
        entry.bTimeKnown = parsed->nModified.has_value();
        entry.nModified = parsed->nModified.value_or(0);
      } else {
        // Some servers give NLST's names with the folder in front.
        std::string_view name = line;
        while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.remove_suffix(1);
        name = name.substr(name.find_last_of('/') == std::string_view::npos ? 0 : name.find_last_of('/') + 1);
        if (name.empty()) continue;
        entry.sName = std::string(name);
      }
      pEntries->push_back(std::move(entry));
    }
    return {};
  });
}

bool FtpGetModifiedTime(HINTERNET hConnect, const std::string& sFile, int64_t* pnSeconds) {
  return Run([&]() -> CInetStatus {
    if (!pnSeconds) return InetError(ERROR_INVALID_PARAMETER);
    const auto pConnection = TRY(CommandConnection(hConnect, {sFile}));
    CFtpConnection::CCall call(*pConnection, *pConnection);
    TRY(CheckFreeForCommands(*pConnection));
    *pnSeconds = TRY(pConnection->QueryModified(sFile));
    return {};
  });
}

bool FtpIsFeatureOffered(HINTERNET hConnect, const std::string& sFeature, bool* pbOffered) {
  return Run([&]() -> CInetStatus {
    if (!pbOffered) return InetError(ERROR_INVALID_PARAMETER);
    const auto pConnection = TRY(Find<CFtpConnection>(hConnect, EHandleType::kConnection));
    CFtpConnection::CCall call(*pConnection, *pConnection);
    TRY(CheckFreeForCommands(*pConnection));
    *pbOffered = TRY(pConnection->HasFeature(sFeature));
    return {};
  });
}

bool FtpRenameFile(HINTERNET hConnect, const std::string& sExisting, const std::string& sNew) {
  return Run([&]() -> CInetStatus {
    const auto pConnection = TRY(CommandConnection(hConnect, {sExisting, sNew}));
    CFtpConnection::CCall call(*pConnection, *pConnection);
    TRY(CheckFreeForCommands(*pConnection));
    // RNFR and RNTO run within one call, so no other thread can put a command between them. The
    // new name is sent only after a 350.
    TRY(Expect(*pConnection, "RNFR " + sExisting, 350));
    return Expect(*pConnection, "RNTO " + sNew, 250);
  });
}

bool FtpDeleteFile(HINTERNET hConnect, const std::string& sFileName) {
  return Run([&]() -> CInetStatus {
    const auto pConnection = TRY(CommandConnection(hConnect, {sFileName}));
    CFtpConnection::CCall call(*pConnection, *pConnection);
    TRY(CheckFreeForCommands(*pConnection));
    return Expect(*pConnection, "DELE " + sFileName, 250);
  });
}

bool InternetCloseHandle(HINTERNET hInternet) {
  return Run([&]() -> CInetStatus {
    const auto pObject = FindHandle(hInternet);
    // Closing the same handle twice ends here, since the first close took it out of the table.
    if (!pObject) return InetError(ERROR_INVALID_HANDLE);
    // The call lock is not taken, so a close can interrupt a call that blocks on another thread.
    // For a file, Finish is not called here as it is in FtpCloseFile.
    CloseObject(pObject);
    return {};
  });
}

}  // namespace corvisk::inet
