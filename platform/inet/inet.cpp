// The operations of inet.h: argument checks, handle look-up, and the call lock around the work of
// the objects in ftpobjects.h.
#include "platform/inet/inet.h"

#include <initializer_list>
#include <new>
#include <string_view>

#include "platform/inet/ftpobjects.h"
#include "platform/inet/ftptext.h"

namespace corvisk::inet {
namespace {

// Runs fn; a failure (an error code other than ERROR_SUCCESS) becomes the thread's last error. No
// exception leaves the library.
template <class Fn>
bool Run(Fn&& fn) {
  uint32_t nError = ERROR_SUCCESS;
  try {
    nError = fn();
  } catch (const std::bad_alloc&) {
    nError = ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    nError = ERROR_INTERNET_INTERNAL_ERROR;
  }
  if (nError != ERROR_SUCCESS) SetLastError(nError);
  return nError == ERROR_SUCCESS;
}

// Calls on a handle that was closed after it was looked up.
uint32_t ClosedError(const CInternetObject& object, const CInternetObject& parent) {
  return object.IsClosed() || parent.IsClosed() ? ERROR_INTERNET_OPERATION_CANCELLED : ERROR_SUCCESS;
}

// Enters a new object in the table under its parent; closes it again when the parent is closed.
uint32_t Adopt(CInternetObject& parent, const std::shared_ptr<CInternetObject>& pChild) {
  if (!pChild->HasWaker()) return ERROR_INTERNET_INTERNAL_ERROR;
  RegisterHandle(pChild);
  if (parent.AddChild(pChild)) return ERROR_SUCCESS;
  CloseObject(pChild);
  return ERROR_INTERNET_OPERATION_CANCELLED;
}

std::string BaseName(const std::string& sPath) {
  const size_t nSlash = sPath.find_last_of('/');
  return nSlash == std::string::npos ? sPath : sPath.substr(nSlash + 1);
}

}  // namespace

HINTERNET InternetOpen(const std::string& sAgent, uint32_t dwAccessType, const std::string& /*sProxy*/,
                       const std::string& /*sProxyBypass*/, uint32_t dwFlags) {
  HINTERNET hSession = nullptr;
  Run([&]() -> uint32_t {
    if (dwFlags != 0) return ERROR_INVALID_PARAMETER;
    if (dwAccessType != INTERNET_OPEN_TYPE_PRECONFIG && dwAccessType != INTERNET_OPEN_TYPE_DIRECT &&
        dwAccessType != INTERNET_OPEN_TYPE_PROXY) {
      return ERROR_INVALID_PARAMETER;
    }
    auto pSession = std::make_shared<CSession>(sAgent, dwAccessType);
    if (!pSession->HasWaker()) return ERROR_INTERNET_INTERNAL_ERROR;
    hSession = RegisterHandle(pSession);
    return ERROR_SUCCESS;
  });
  return hSession;
}

INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET hInternet, INTERNET_STATUS_CALLBACK lpfnCallback) {
  const auto pSession = FindHandleOf<CSession>(hInternet, EHandleType::kSession);
  if (!pSession) return INTERNET_INVALID_STATUS_CALLBACK;
  if (lpfnCallback == INTERNET_INVALID_STATUS_CALLBACK) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INTERNET_INVALID_STATUS_CALLBACK;
  }
  return pSession->SetCallback(lpfnCallback);
}

bool InternetSetOption(HINTERNET hInternet, uint32_t dwOption, uint32_t dwValue) {
  return Run([&]() -> uint32_t {
    const auto pObject = FindHandle(hInternet);
    if (!pObject) return ERROR_INVALID_HANDLE;
    return pObject->SetTimeout(dwOption, dwValue) ? ERROR_SUCCESS : ERROR_INTERNET_INVALID_OPTION;
  });
}

bool InternetQueryOption(HINTERNET hInternet, uint32_t dwOption, uint32_t* pdwValue) {
  return Run([&]() -> uint32_t {
    if (!pdwValue) return ERROR_INVALID_PARAMETER;
    const auto pObject = FindHandle(hInternet);
    if (!pObject) return ERROR_INVALID_HANDLE;
    switch (dwOption) {
      case INTERNET_OPTION_CONNECT_TIMEOUT:
      case INTERNET_OPTION_SEND_TIMEOUT:
      case INTERNET_OPTION_RECEIVE_TIMEOUT:
      case INTERNET_OPTION_LOGIN_TIMEOUT:
      case INTERNET_OPTION_TOTAL_TIMEOUT:
        *pdwValue = pObject->Timeout(dwOption);
        return ERROR_SUCCESS;
      case INTERNET_OPTION_SECURITY_FLAGS:
        break;
      default:
        return ERROR_INTERNET_INVALID_OPTION;
    }
    if (pObject->Type() == EHandleType::kConnection) {
      auto& connection = static_cast<CFtpConnection&>(*pObject);
      CFtpConnection::CCall call(connection, connection);
      *pdwValue = connection.IsSecure() ? SECURITY_FLAG_SECURE : 0;
      return ERROR_SUCCESS;
    }
    if (pObject->Type() == EHandleType::kFile) {
      auto& file = static_cast<CFtpFile&>(*pObject);
      CFtpConnection::CCall call(file.Connection(), file);
      *pdwValue = file.SecurityFlags();
      return ERROR_SUCCESS;
    }
    return ERROR_INTERNET_INCORRECT_HANDLE_TYPE;
  });
}

HINTERNET InternetConnect(HINTERNET hSession, const std::string& sServerName, uint16_t nServerPort,
                          const char* pszUserName, const char* pszPassword, uint32_t dwService, uint32_t dwFlags,
                          uintptr_t dwContext) {
  HINTERNET hConnect = nullptr;
  Run([&]() -> uint32_t {
    const auto pSession = FindHandleOf<CSession>(hSession, EHandleType::kSession);
    if (!pSession) return GetLastError();
    if (dwService != INTERNET_SERVICE_FTP) return ERROR_INVALID_PARAMETER;
    if (pSession->UsesProxy()) return ERROR_INTERNET_INVALID_OPTION;
    // Nothing that could end a command early reaches the server.
    const std::string sUser = pszUserName ? pszUserName : "";
    const std::string sPassword = pszPassword && !sUser.empty() ? pszPassword : "";
    if (CheckCommandText(sServerName) || CheckCommandText(sUser, true) || CheckCommandText(sPassword, true)) {
      return ERROR_INVALID_PARAMETER;
    }
    auto pConnection = std::make_shared<CFtpConnection>(pSession, dwContext, dwFlags);
    if (const uint32_t nError = Adopt(*pSession, pConnection)) return nError;
    uint32_t nError = ERROR_SUCCESS;
    {
      CFtpConnection::CCall call(*pConnection, *pConnection);
      nError = ClosedError(*pConnection, *pSession);
      if (!nError) {
        nError = pConnection->Open(sServerName, nServerPort ? nServerPort : INTERNET_DEFAULT_FTP_PORT, sUser, sPassword);
      }
      // Closed just as the login succeeded: the caller gets no handle that is gone already.
      if (!nError) nError = ClosedError(*pConnection, *pSession);
    }
    if (nError) {
      CloseObject(pConnection);
      return nError;
    }
    hConnect = pConnection->Handle();
    return ERROR_SUCCESS;
  });
  return hConnect;
}

HINTERNET FtpOpenFile(HINTERNET hConnect, const std::string& sFileName, uint32_t dwAccess, uint32_t dwFlags,
                      uintptr_t dwContext) {
  HINTERNET hFile = nullptr;
  Run([&]() -> uint32_t {
    const auto pConnection = FindHandleOf<CFtpConnection>(hConnect, EHandleType::kConnection);
    if (!pConnection) return GetLastError();
    if (CheckCommandText(sFileName)) return ERROR_INVALID_PARAMETER;
    if (dwAccess != GENERIC_READ && dwAccess != GENERIC_WRITE) return ERROR_INVALID_PARAMETER;
    const uint32_t dwType = dwFlags & (FTP_TRANSFER_TYPE_ASCII | FTP_TRANSFER_TYPE_BINARY);
    if (dwType == (FTP_TRANSFER_TYPE_ASCII | FTP_TRANSFER_TYPE_BINARY)) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<CFtpFile> pFile;
    uint32_t nError = ERROR_SUCCESS;
    {
      CFtpConnection::CCall call(*pConnection, *pConnection);
      if ((nError = ClosedError(*pConnection, *pConnection->Parent()))) return nError;
      if (pConnection->HasOpenFile()) return ERROR_FTP_TRANSFER_IN_PROGRESS;
      pFile = std::make_shared<CFtpFile>(pConnection, dwContext, dwAccess == GENERIC_WRITE,
                                         dwType == FTP_TRANSFER_TYPE_ASCII);
      if ((nError = Adopt(*pConnection, pFile))) return nError;
      pConnection->SetOpenFile(pFile);
      nError = pFile->Start(sFileName);
      if (!nError) nError = ClosedError(*pFile, *pConnection);
    }
    if (nError) {
      CloseObject(pFile);
      return nError;
    }
    hFile = pFile->Handle();
    return ERROR_SUCCESS;
  });
  return hFile;
}

bool InternetReadFile(HINTERNET hFile, void* lpBuffer, uint32_t dwNumberOfBytesToRead, uint32_t* pdwRead) {
  if (pdwRead) *pdwRead = 0;
  return Run([&]() -> uint32_t {
    if (!pdwRead || (!lpBuffer && dwNumberOfBytesToRead > 0)) return ERROR_INVALID_PARAMETER;
    const auto pFile = FindHandleOf<CFtpFile>(hFile, EHandleType::kFile);
    if (!pFile) return GetLastError();
    if (pFile->IsWriting()) return ERROR_INTERNET_INVALID_OPERATION;
    CFtpConnection::CCall call(pFile->Connection(), *pFile);
    if (const uint32_t nError = ClosedError(*pFile, pFile->Connection())) return nError;
    return pFile->Read(lpBuffer, dwNumberOfBytesToRead, *pdwRead);
  });
}

bool InternetWriteFile(HINTERNET hFile, const void* lpBuffer, uint32_t dwNumberOfBytesToWrite, uint32_t* pdwWritten) {
  if (pdwWritten) *pdwWritten = 0;
  return Run([&]() -> uint32_t {
    if (!pdwWritten || (!lpBuffer && dwNumberOfBytesToWrite > 0)) return ERROR_INVALID_PARAMETER;
    const auto pFile = FindHandleOf<CFtpFile>(hFile, EHandleType::kFile);
    if (!pFile) return GetLastError();
    if (!pFile->IsWriting()) return ERROR_INTERNET_INVALID_OPERATION;
    CFtpConnection::CCall call(pFile->Connection(), *pFile);
    if (const uint32_t nError = ClosedError(*pFile, pFile->Connection())) return nError;
    if (const uint32_t nError = pFile->Write(lpBuffer, dwNumberOfBytesToWrite)) return nError;
    *pdwWritten = dwNumberOfBytesToWrite;
    return ERROR_SUCCESS;
  });
}

bool FtpCloseFile(HINTERNET hFile) {
  return Run([&]() -> uint32_t {
    const auto pFile = FindHandleOf<CFtpFile>(hFile, EHandleType::kFile);
    if (!pFile) return GetLastError();
    uint32_t nError = ERROR_SUCCESS;
    {
      CFtpConnection::CCall call(pFile->Connection(), *pFile);
      nError = ClosedError(*pFile, pFile->Connection());
      if (!nError) nError = pFile->Finish();
    }
    CloseObject(pFile);
    return nError;
  });
}

HINTERNET FtpFindFirstFile(HINTERNET hConnect, const std::string& sSearchFile, WIN32_FIND_DATA* pFindData,
                           uint32_t /*dwFlags*/, uintptr_t dwContext) {
  HINTERNET hFind = nullptr;
  Run([&]() -> uint32_t {
    if (!pFindData) return ERROR_INVALID_PARAMETER;
    const auto pConnection = FindHandleOf<CFtpConnection>(hConnect, EHandleType::kConnection);
    if (!pConnection) return GetLastError();
    if (CheckCommandText(sSearchFile)) return ERROR_INVALID_PARAMETER;
    uint64_t nSize = 0;
    {
      CFtpConnection::CCall call(*pConnection, *pConnection);
      if (const uint32_t nError = ClosedError(*pConnection, *pConnection->Parent())) return nError;
      if (pConnection->HasOpenFile()) return ERROR_FTP_TRANSFER_IN_PROGRESS;
      if (const uint32_t nError = pConnection->QuerySize(sSearchFile, nSize)) return nError;
    }
    auto pFind = std::make_shared<CFindObject>(pConnection, dwContext);
    if (const uint32_t nError = Adopt(*pConnection, pFind)) return nError;
    pFindData->nFileSizeHigh = static_cast<uint32_t>(nSize >> 32);
    pFindData->nFileSizeLow = static_cast<uint32_t>(nSize);
    pFindData->sFileName = BaseName(sSearchFile);
    hFind = pFind->Handle();
    return ERROR_SUCCESS;
  });
  return hFind;
}

namespace {

// Runs fn(connection) under the connection's call lock, when the handle is an open connection with
// no remote file open and every argument may go on the control connection.
template <class Fn>
bool RunCommands(HINTERNET hConnect, std::initializer_list<std::string_view> arguments, Fn&& fn) {
  return Run([&]() -> uint32_t {
    const auto pConnection = FindHandleOf<CFtpConnection>(hConnect, EHandleType::kConnection);
    if (!pConnection) return GetLastError();
    for (const std::string_view sArgument : arguments) {
      if (CheckCommandText(sArgument)) return ERROR_INVALID_PARAMETER;
    }
    CFtpConnection::CCall call(*pConnection, *pConnection);
    if (const uint32_t nError = ClosedError(*pConnection, *pConnection->Parent())) return nError;
    if (pConnection->HasOpenFile()) return ERROR_FTP_TRANSFER_IN_PROGRESS;
    return fn(*pConnection);
  });
}

// One command whose reply must carry nExpected; ERROR_INTERNET_EXTENDED_ERROR (the reply is the last
// response) when it carries another.
uint32_t Expect(CFtpConnection& connection, const std::string& sCommand, int nExpected) {
  CFtpReply reply;
  if (const uint32_t nError = connection.Command(sCommand, reply)) return nError;
  return reply.nCode == nExpected ? ERROR_SUCCESS : ERROR_INTERNET_EXTENDED_ERROR;
}

}  // namespace

bool FtpCommand(HINTERNET hConnect, bool fExpectResponse, uint32_t dwFlags, const std::string& sCommand,
                uintptr_t /*dwContext*/, HINTERNET* phFtpCommand) {
  if (fExpectResponse || phFtpCommand) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return RunCommands(hConnect, {sCommand}, [&](CFtpConnection& connection) -> uint32_t {
    CFtpReply reply;
    const uint32_t dwType = dwFlags & (FTP_TRANSFER_TYPE_ASCII | FTP_TRANSFER_TYPE_BINARY);
    if (dwType == FTP_TRANSFER_TYPE_ASCII || dwType == FTP_TRANSFER_TYPE_BINARY) {
      // Some servers take REST only in binary type.
      if (const uint32_t nError = connection.Command(dwType == FTP_TRANSFER_TYPE_BINARY ? "TYPE I" : "TYPE A", reply)) {
        return nError;
      }
      if (!reply.IsPositive()) return ERROR_INTERNET_EXTENDED_ERROR;
    }
    return connection.Command(sCommand, reply);
  });
}

bool FtpRenameFile(HINTERNET hConnect, const std::string& sExisting, const std::string& sNew) {
  return RunCommands(hConnect, {sExisting, sNew}, [&](CFtpConnection& connection) -> uint32_t {
    if (const uint32_t nError = Expect(connection, "RNFR " + sExisting, 350)) return nError;
    return Expect(connection, "RNTO " + sNew, 250);
  });
}

bool FtpDeleteFile(HINTERNET hConnect, const std::string& sFileName) {
  return RunCommands(hConnect, {sFileName},
                     [&](CFtpConnection& connection) { return Expect(connection, "DELE " + sFileName, 250); });
}

bool InternetCloseHandle(HINTERNET hInternet) {
  return Run([&]() -> uint32_t {
    const auto pObject = FindHandle(hInternet);
    if (!pObject) return ERROR_INVALID_HANDLE;
    CloseObject(pObject);
    return ERROR_SUCCESS;
  });
}

}  // namespace corvisk::inet
