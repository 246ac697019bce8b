#include "ftp/transferer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "platform/appinfo.h"
#include "platform/inet/ftptext.h"
#include "platform/stringtable.h"
#include "platform/ticks.h"
#include "transfer/transfer.h"

namespace corvisk {
namespace {

constexpr uint32_t kRestAccepted = 350;
constexpr size_t kMaxErrorText = 4095;
// How long the clean-up after a failed upload waits for each of the server's replies.
constexpr uint32_t kCleanupWait = 2000;
// A rate-limit pause is slept in slices so that an Abort ends it soon.
constexpr uint32_t kPauseSlice = 50;
// The local file is read ahead (uploads) and written in gathered blocks (downloads) of this size: a
// system call per 1024-byte chunk would make the local file the slowest part of a transfer.
constexpr size_t kLocalBlock = 64 * 1024;

uintptr_t ContextOf(CFTPTransferer* p) { return reinterpret_cast<uintptr_t>(p); }

// The server's last reply on this thread, whole.
std::string LastResponseText() {
  uint32_t dwCode = 0;
  uint32_t dwLength = 0;
  inet::InternetGetLastResponseInfo(&dwCode, nullptr, &dwLength);
  std::vector<char> buffer(static_cast<size_t>(dwLength) + 1, '\0');
  uint32_t dwSize = static_cast<uint32_t>(buffer.size());
  if (!inet::InternetGetLastResponseInfo(&dwCode, buffer.data(), &dwSize)) return {};
  return std::string(buffer.data(), std::min<size_t>(dwSize, dwLength));
}

// The leading decimal number of a text: white space skipped, an optional sign, digits up to the
// first other character; 0 when the text does not start with a number.
long LeadingNumber(const std::string& sText) {
  size_t i = 0;
  while (i < sText.size() && (sText[i] == ' ' || (sText[i] >= '\t' && sText[i] <= '\r'))) ++i;
  bool bNegative = false;
  if (i < sText.size() && (sText[i] == '+' || sText[i] == '-')) bNegative = sText[i++] == '-';
  long nValue = 0;
  for (; i < sText.size() && sText[i] >= '0' && sText[i] <= '9'; ++i) {
    const int nDigit = sText[i] - '0';
    if (nValue > (LONG_MAX - nDigit) / 10) return bNegative ? LONG_MIN : LONG_MAX;
    nValue = nValue * 10 + nDigit;
  }
  return bNegative ? -nValue : nValue;
}

// Cuts a text to at most nMax bytes without splitting a UTF-8 sequence.
void CutText(std::string& s, size_t nMax) {
  if (s.size() <= nMax) return;
  size_t n = nMax;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Life cycle, handles and abort.
//
// Notifications are issued while m_csHandles is held (HandleError in CreateSession, Connect and
// OpenRemoteFile; SetStatusId in OpenRemoteFile; OnStatusCallback during the connection attempt).
// An override may wait for another thread there, for instance a dialog's window thread, and that is
// the thread that calls Abort. So Abort never takes m_csHandles: it sets the flag and closes the
// handles through atomic exchanges, which the client allows from any thread and which make a blocked
// call return at once. Each handle is taken out of its field by exactly one exchange, so it is closed
// once whoever gets there first. A handle that the transfer thread stores after an Abort has looked
// at the fields is closed by the storing thread itself (StoreHandle); the flag is set before the
// fields are read and tested after the field is written, so one of the two sides always sees the other.

CFTPTransferer::CFTPTransferer() = default;

CFTPTransferer::~CFTPTransferer() { CloseHandles(); }

void CFTPTransferer::Abort() {
  m_lAbort.exchange(1);
  CloseHandlesUnlocked();
}

bool CFTPTransferer::IsAborting() const { return m_lAbort.load() != 0; }

void CFTPTransferer::CloseHandles() {
  CSingleLock lock(m_csHandles);
  CloseHandlesUnlocked();
}

void CFTPTransferer::CloseHandlesUnlocked() {
  for (std::atomic<inet::HINTERNET>* pField : {&m_hRemoteFile, &m_hConnection, &m_hSession}) {
    if (inet::HINTERNET h = pField->exchange(nullptr)) inet::InternetCloseHandle(h);
  }
}

bool CFTPTransferer::StoreHandle(std::atomic<inet::HINTERNET>& field, inet::HINTERNET h) {
  field.store(h);
  if (h == nullptr) return false;
  // An object aborted before its transfer began goes on as far as its first chunk; only an Abort
  // that came during the transfer may have missed this handle. Then the handle counts as not made.
  if (!m_bAbortedBeforeStart && IsAborting()) {
    CloseHandlesUnlocked();
    inet::SetLastError(inet::ERROR_INTERNET_OPERATION_CANCELLED);
    return false;
  }
  return true;
}

void CFTPTransferer::DeleteLocalFile() { DeleteFile(m_sLocalFile); }

// ---------------------------------------------------------------------------------------------------
// Notifications: the base versions show nothing.

void CFTPTransferer::OnStatusCallback(inet::HINTERNET, uint32_t, const void*, uint32_t) {}

void CFTPTransferer::HandleError(uint32_t, uint32_t) {}

void CFTPTransferer::SetStatus(const std::string&) {}

void CFTPTransferer::SetStatusFormat(uint32_t nID, const std::string& sText) { SetStatus(FormatString1(nID, sText)); }

void CFTPTransferer::SetStatusId(uint32_t nID) { SetStatus(LoadString(nID)); }

void CFTPTransferer::OnProgress(uint64_t, bool, uint64_t) {}

// ---------------------------------------------------------------------------------------------------
// Error messages.

std::string GetErrorText(uint32_t dwError) {
  std::string sText = inet::GetInetErrorText(dwError);
  CutText(sText, kMaxErrorText);
  return sText;
}

std::string CFTPTransferer::FormatErrorMessage(uint32_t nID, uint32_t dwError) const {
  const std::string sError = dwError == inet::ERROR_INTERNET_EXTENDED_ERROR ? LastReplyText() : GetErrorText(dwError);
  return FormatString1(nID, sError);
}

std::string CFTPTransferer::LastReplyText() const { return MaskPassword(LastResponseText()); }

// A server may echo what it was sent: the password is masked in its replies before they go into a
// message. The program's own words are never masked: a password that is a piece of them ("pass"
// in "password") would garble them, and what is missing would tell the password.
std::string CFTPTransferer::MaskPassword(std::string sText) const {
  return inet::MaskSecret(std::move(sText), m_sPassword);
}

// ---------------------------------------------------------------------------------------------------
// Session and connection.

void StatusCallbackProc(inet::HINTERNET hInternet, uintptr_t dwContext, uint32_t dwInternetStatus,
                        const void* lpvStatusInformation, uint32_t dwStatusInformationLength) {
  // Calls made without the object as context (the resume command) must not reach an override.
  if (dwContext == 0) return;
  reinterpret_cast<CFTPTransferer*>(dwContext)->OnStatusCallback(hInternet, dwInternetStatus,
                                                                  lpvStatusInformation, dwStatusInformationLength);
}

unsigned ConnectThreadProc(void* pParam) { return static_cast<CFTPTransferer*>(pParam)->DoConnect(); }

bool CFTPTransferer::CreateSession() {
  CSingleLock lock(m_csHandles);  // notifications below: see Abort
  const std::string sAgent = m_sUserAgent.empty() ? GetApplicationName() : m_sUserAgent;
  switch (m_nAccessType) {
    case accessPreconfig:
      StoreHandle(m_hSession, inet::InternetOpen(sAgent, inet::INTERNET_OPEN_TYPE_PRECONFIG, {}, {}, 0));
      break;
    case accessDirect:
      StoreHandle(m_hSession, inet::InternetOpen(sAgent, inet::INTERNET_OPEN_TYPE_DIRECT, {}, {}, 0));
      break;
    case accessProxy:
      StoreHandle(m_hSession, inet::InternetOpen(sAgent, inet::INTERNET_OPEN_TYPE_PROXY, m_sProxy, {}, 0));
      break;
    default:
      break;  // no session; reported below with whatever error the thread last recorded
  }
  const inet::HINTERNET hSession = m_hSession.load();
  if (hSession != nullptr && SetSessionTimeouts(hSession) &&
      inet::InternetSetStatusCallback(hSession, &StatusCallbackProc) != inet::INTERNET_INVALID_STATUS_CALLBACK) {
    return true;
  }
  HandleError(IDS_SESSION_FAILED, inet::GetLastError());
  return false;
}

bool CFTPTransferer::SetSessionTimeouts(inet::HINTERNET hSession) {
  for (uint32_t dwOption : {inet::INTERNET_OPTION_CONNECT_TIMEOUT, inet::INTERNET_OPTION_SEND_TIMEOUT,
                            inet::INTERNET_OPTION_RECEIVE_TIMEOUT, inet::INTERNET_OPTION_LOGIN_TIMEOUT}) {
    if (!inet::InternetSetOption(hSession, dwOption, m_dwTimeout)) return false;
  }
  if (!inet::InternetSetOption(hSession, inet::INTERNET_OPTION_LOW_SPEED_LIMIT, m_nLowSpeedLimit) ||
      !inet::InternetSetOption(hSession, inet::INTERNET_OPTION_LOW_SPEED_TIME, m_dwLowSpeedTime)) {
    return false;
  }
  // Set last, when the session is about to be used: the bound runs from here.
  m_dwSessionStart = GetTickCount();
  return inet::InternetSetOption(hSession, inet::INTERNET_OPTION_TOTAL_TIMEOUT, m_dwTransferTimeout);
}

bool CFTPTransferer::HasRunOutOfTime() const {
  return m_dwTransferTimeout != 0 && GetTickCount() - m_dwSessionStart >= m_dwTransferTimeout;
}

bool CFTPTransferer::Connect() {
  // The lock is held through the wait for the connection thread as well, so that the connection is
  // stored, or the attempt given up, before CloseHandles can close anything. Holding it across the
  // wait cannot deadlock: the connection thread never takes it (DoConnect runs under this hold),
  // Abort never takes it, and no notification issued meanwhile may wait for a thread that takes
  // it (see Abort). The only other takers are this thread's own, for which the lock is recursive.
  CSingleLock lock(m_csHandles);
  m_connectOutcome = {};
  if (m_dwConnectTimeout == 0) {
    DoConnect();
  } else {
    std::unique_ptr<CWorkerThread> pThread = CWorkerThread::CreateSuspended([this] { return ConnectThreadProc(this); });
    if (!pThread) {
      HandleError(IDS_CONNECT_FAILED, EAGAIN);  // the system has no thread to spare
      return false;
    }
    pThread->Resume();
    if (!pThread->WaitFor(m_dwConnectTimeout)) {
      // Closing the session makes the pending connection call give up; the thread must have ended
      // before its object goes and before m_hConnection and m_dwConnectError are looked at.
      if (inet::HINTERNET hSession = m_hSession.exchange(nullptr)) inet::InternetCloseHandle(hSession);
      pThread->Wait();
      pThread.reset();
      HandleError(IDS_CONNECT_FAILED, inet::ERROR_TIMEOUT);
      return false;
    }
  }
  if (m_hConnection.load() != nullptr) return true;
  // With a time-out the reply that refused the login was heard on the connection thread, while the
  // message is formed on this one.
  if (m_dwConnectTimeout != 0) inet::SetCallOutcome(m_connectOutcome);
  HandleError(IDS_CONNECT_FAILED, m_dwConnectError);
  return false;
}

uint32_t CFTPTransferer::DoConnect() {
  // FTPS: the client then sends nothing of the login unless the server has taken up TLS.
  const uint32_t dwFtps = m_bFTPSInsecure ? inet::INTERNET_FLAG_FTPS_REQUIRED | inet::INTERNET_FLAG_FTPS_INSECURE
                                          : inet::INTERNET_FLAG_FTPS_REQUIRED;
  const uint32_t dwFlags = (m_bPassive ? inet::INTERNET_FLAG_PASSIVE : 0) | (m_nFTPS != 0 ? dwFtps : 0);
  const bool bNamed = !m_sUserName.empty();
  // The client takes the login as C strings, so it could not see an embedded NUL: refuse it here.
  if (bNamed && (m_sUserName.find('\0') != std::string::npos || m_sPassword.find('\0') != std::string::npos)) {
    m_dwConnectError = inet::ERROR_INVALID_PARAMETER;
    m_connectOutcome = {m_dwConnectError, 0, {}};
    return 1;
  }
  // Without a user name the client logs in anonymously and the password is not passed at all.
  const inet::HINTERNET hConnection = inet::InternetConnect(
      m_hSession.load(), m_sServer, m_nPort, bNamed ? m_sUserName.c_str() : nullptr,
      bNamed ? m_sPassword.c_str() : nullptr, inet::INTERNET_SERVICE_FTP, dwFlags, ContextOf(this));
  if (!StoreHandle(m_hConnection, hConnection)) {
    m_dwConnectError = inet::GetLastError();
    m_connectOutcome = inet::GetCallOutcome();
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// The transfer.

bool CFTPTransferer::Transfer() {
  m_bAbortedBeforeStart = IsAborting();
  const bool bLocalFileExisted = FileExists(m_sLocalFile);
  const bool bResult = DoTransfer();
  // An upload that did not reach its end (an abort that came before the transfer, a local file that
  // could not be read) is aborted on the server too, from here, where its replies can be awaited.
  if (const inet::HINTERNET hRemoteFile = m_hRemoteFile.exchange(nullptr); hRemoteFile && !m_bDownload) {
    inet::FtpAbandonFile(hRemoteFile);
  }
  // A failed atomic upload takes its temporary file away again while the connection allows it; the
  // final file was never touched.
  if (!bResult && m_bStoreStarted && !m_sStoreName.empty()) DeleteStoredFile();
  CloseHandles();
  m_fileLocal.Close();
  // Only a download that created its local file removes it again; a file that was there before is
  // never deleted, and an upload never touches its local file.
  if (m_bDownload && !bResult && !bLocalFileExisted) DeleteLocalFile();
  return bResult;
}

bool CFTPTransferer::DoTransfer() {
  CloseHandles();
  m_sStoreName = (m_bAtomicUpload && !m_bDownload) ? TemporaryRemoteName(m_sRemoteFile) : std::string();
  m_bStoreStarted = false;
  if (!OpenLocalFile()) return false;
  if (!CreateSession() || !Connect()) return false;
  if (!m_sStoreName.empty()) RemoveLeftovers();

  uint64_t nSize = 0;
  bool bSizeKnown = false;
  if (m_bDownload) {
    SetStatusId(IDS_GETTING_FILE_INFO);
    bSizeKnown = GetRemoteFileSize(nSize);
  } else {
    CFileException error;
    bSizeKnown = m_fileLocal.GetLength(nSize, error);
  }

  if (m_nResumeOffset != 0 && !RequestResume()) return false;
  if (!OpenRemoteFile()) return false;
  return RunChunkLoop(nSize, bSizeKnown);
}

bool CFTPTransferer::OpenLocalFile() {
  CFileException error;
  if (m_bDownload) {
    // An existing file is opened without truncating it; it is cut to the resume offset next, which
    // empties it when there is no resume.
    uint32_t nFlags = CFile::modeCreate | CFile::modeWrite | CFile::shareDenyWrite;
    if (FileExists(m_sLocalFile)) nFlags |= CFile::modeNoTruncate;
    if (!m_fileLocal.Open(m_sLocalFile, nFlags, &error)) {
      HandleError(IDS_OPEN_DOWNLOAD_FAILED, static_cast<uint32_t>(error.m_lOsError));
      return false;
    }
    if (!m_fileLocal.Seek(m_nResumeOffset, error) || !m_fileLocal.SetLength(m_nResumeOffset, error)) {
      HandleError(IDS_RESUME_REFUSED, static_cast<uint32_t>(error.m_lOsError));
      return false;
    }
    return true;
  }
  if (!m_fileLocal.Open(m_sLocalFile, CFile::modeRead | CFile::shareDenyWrite, &error)) {
    HandleError(IDS_OPEN_UPLOAD_FAILED, static_cast<uint32_t>(error.m_lOsError));
    return false;
  }
  // A resumed upload sends the local file from the resume offset, so that the remote file goes on
  // where the earlier transfer stopped.
  if (m_nResumeOffset != 0 && !m_fileLocal.Seek(m_nResumeOffset, error)) {
    HandleError(IDS_RESUME_REFUSED, static_cast<uint32_t>(error.m_lOsError));
    return false;
  }
  return true;
}

bool CFTPTransferer::GetRemoteFileSize(uint64_t& nSize) {
  inet::WIN32_FIND_DATA findData;
  const inet::HINTERNET hFind =
      inet::FtpFindFirstFile(m_hConnection.load(), m_sRemoteFile, &findData,
                             inet::INTERNET_FLAG_RELOAD | inet::INTERNET_FLAG_DONT_CACHE, ContextOf(this));
  if (hFind == nullptr) return false;  // no size: the transfer goes on without one
  nSize = (static_cast<uint64_t>(findData.nFileSizeHigh) << 32) | findData.nFileSizeLow;
  inet::InternetCloseHandle(hFind);
  return true;
}

bool CFTPTransferer::RequestResume() {
  if (m_pfnFtpCommand == nullptr) {
    HandleError(IDS_NO_FTPCOMMAND, inet::ERROR_CALL_NOT_IMPLEMENTED);
    return false;
  }
  // Context 0: the command's notifications are not the object's (StatusCallbackProc drops them).
  const std::string sCommand = "REST " + std::to_string(m_nResumeOffset);
  if (!m_pfnFtpCommand(m_hConnection.load(), false, inet::FTP_TRANSFER_TYPE_BINARY, sCommand, 0, nullptr)) {
    HandleError(IDS_RESUME_SEND_FAILED, inet::GetLastError());
    return false;
  }
  if (LeadingNumber(LastResponseText()) != kRestAccepted) {
    HandleError(IDS_RESUME_REFUSED, inet::ERROR_INTERNET_EXTENDED_ERROR);  // the message shows the reply
    return false;
  }
  return true;
}

bool CFTPTransferer::OpenRemoteFile() {
  CSingleLock lock(m_csHandles);  // notifications below: see Abort
  const uint32_t dwAccess = m_bDownload ? inet::GENERIC_READ : inet::GENERIC_WRITE;
  // A temporary file that an abort cuts off is deleted with the abort, on the same connection.
  const uint32_t dwFlags = inet::INTERNET_FLAG_RELOAD | inet::INTERNET_FLAG_DONT_CACHE |
                           (m_bBinary ? inet::FTP_TRANSFER_TYPE_BINARY : inet::FTP_TRANSFER_TYPE_ASCII) |
                           (m_sStoreName.empty() ? 0 : inet::INTERNET_FLAG_FTP_DELETE_IF_ABANDONED);
  m_bStoreStarted = !m_bDownload;
  if (!StoreHandle(m_hRemoteFile,
                   inet::FtpOpenFile(m_hConnection.load(), StoreName(), dwAccess, dwFlags, ContextOf(this)))) {
    HandleError(IDS_OPEN_REMOTE_FAILED, inet::GetLastError());
    return false;
  }
  SetStatusId(m_bDownload ? IDS_RETRIEVING : IDS_UPLOADING);
  return true;
}

bool CFTPTransferer::RunChunkLoop(uint64_t nSize, bool bSizeKnown) {
  const uint32_t dwStartTick = GetTickCount();
  const uint32_t dwChunk = std::max<uint32_t>(m_dwBufferSize, 1);
  std::vector<char> buffer;
  try {
    buffer.resize(dwChunk);
    m_localBuffer.resize(kLocalBlock);
  } catch (const std::bad_alloc&) {
    HandleError(IDS_SESSION_FAILED, inet::ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  m_nLocalHead = m_nLocalFill = 0;
  uint32_t nBytesDone = 0;  // of this run, 32 bits: it wraps after 4 GiB like the original's
  for (;;) {
    uint32_t dwRead = 0;
    if (m_bDownload) {
      if (!inet::InternetReadFile(m_hRemoteFile.load(), buffer.data(), dwChunk, &dwRead)) {
        HandleError(IDS_READ_FAILED, inet::GetLastError());
        return false;
      }
    } else if (!ReadLocalFile(buffer.data(), dwChunk, dwRead)) {
      return false;
    }
    if (dwRead == 0) return FlushLocalFile() && FinishRemoteFile() && CheckStoredSize() && RenameStoredFile();
    if (!WriteChunk(buffer.data(), dwRead)) return false;  // reported there, or aborted
    nBytesDone += dwRead;
    if (m_dBandwidthLimit > 0) LimitRate(dwStartTick, nBytesDone);
    OnProgress(nBytesDone, bSizeKnown, nSize);
    if (IsAborting()) return FlushLocalFile();  // stopped between chunks: what came is kept
  }
}

// The end of the source is not the end of the transfer: the server's final reply to the data
// connection (226, or 426, 451, 552 and the like) decides whether the file arrived whole.
bool CFTPTransferer::FinishRemoteFile() {
  const inet::HINTERNET hRemoteFile = m_hRemoteFile.exchange(nullptr);
  if (inet::FtpCloseFile(hRemoteFile)) return true;
  HandleError(m_bDownload ? IDS_READ_FAILED : IDS_WRITE_FAILED, inet::GetLastError());
  return false;
}

// A server may confirm an upload that it did not keep whole (a full disk that it does not report,
// a broken store): where it offers SIZE (FEAT), the size it holds must be the local file's, or the
// upload fails (and an atomic one is not renamed). A server that tells no size is taken at its word;
// ASCII transfers change the size by their line ends and are not checked.
bool CFTPTransferer::CheckStoredSize() {
  if (m_bDownload || !m_bBinary || IsAborting()) return true;
  const inet::HINTERNET hConnection = m_hConnection.load();
  bool bOffered = false;
  if (!inet::FtpIsFeatureOffered(hConnection, "SIZE", &bOffered) || !bOffered) return true;
  inet::WIN32_FIND_DATA found;
  const inet::HINTERNET hFind = inet::FtpFindFirstFile(hConnection, StoreName(), &found, inet::INTERNET_FLAG_RELOAD, 0);
  if (hFind == nullptr) return true;
  inet::InternetCloseHandle(hFind);
  CFileException error;
  uint64_t nSent = 0;
  if (!m_fileLocal.GetLength(nSent, error)) return true;
  const uint64_t nStored = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
  if (nStored == nSent) return true;
  m_nSizeSent = nSent;
  m_nSizeStored = nStored;
  HandleError(IDS_WRITE_FAILED, inet::ERROR_FTP_SIZE_MISMATCH);
  return false;
}

// An atomic upload ends with the rename of the confirmed temporary file to the final name. A server
// that refuses to rename onto an existing file gets the old file deleted and the rename again.
bool CFTPTransferer::RenameStoredFile() {
  if (m_sStoreName.empty() || IsAborting()) return true;
  const inet::HINTERNET hConnection = m_hConnection.load();
  if (inet::FtpRenameFile(hConnection, m_sStoreName, m_sRemoteFile)) return true;
  if (!IsAborting() && inet::FtpDeleteFile(hConnection, m_sRemoteFile) &&
      inet::FtpRenameFile(hConnection, m_sStoreName, m_sRemoteFile)) {
    return true;
  }
  const uint32_t dwError = inet::GetLastError();
  HandleError(IDS_WRITE_FAILED, dwError == 0 ? inet::ERROR_INTERNET_EXTENDED_ERROR : dwError);
  return false;
}

namespace {

// The folder part of a remote path, as a listing names it: "/web" of "/web/cam.jpg", "/" of
// "/cam.jpg", "" (the current folder) of "cam.jpg".
std::string FolderOf(const std::string& sPath) {
  const size_t nSlash = sPath.rfind('/');
  if (nSlash == std::string::npos) return {};
  return nSlash == 0 ? "/" : sPath.substr(0, nSlash);
}

std::string PathIn(const std::string& sFolder, const std::string& sName) {
  if (sFolder.empty()) return sName;
  return sFolder.back() == '/' ? sFolder + sName : sFolder + "/" + sName;
}

}  // namespace

// An atomic upload that was cut off where its temporary file could not be deleted (a killed run, a
// lost connection) leaves that file behind. The next upload of the same remote file removes such
// leftovers: names that only this program gives for that file, older (by the server's own dates,
// against this machine's clock) than any upload of another run may still be writing them. Nothing
// else is ever touched, and a server that cannot list or date its files is left alone.
void CFTPTransferer::RemoveLeftovers() {
  const inet::HINTERNET hConnection = m_hConnection.load();
  const std::string sFolder = FolderOf(m_sRemoteFile);
  std::vector<inet::CFtpFolderEntry> entries;
  if (!inet::FtpListFolder(hConnection, sFolder, &entries)) return;
  const int64_t nMinimumAge = std::max<int64_t>(kLeftoverAgeSeconds, m_dwTransferTimeout / 1000);
  const int64_t nNow = static_cast<int64_t>(std::time(nullptr));
  for (const inet::CFtpFolderEntry& entry : entries) {
    if (!entry.bFile || !IsTemporaryNameOf(entry.sName, m_sRemoteFile)) continue;
    const std::string sPath = PathIn(sFolder, entry.sName);
    int64_t nModified = entry.nModified;
    if (!entry.bTimeKnown && !inet::FtpGetModifiedTime(hConnection, sPath, &nModified)) continue;
    if (nNow - nModified >= nMinimumAge) inet::FtpDeleteFile(hConnection, sPath);
  }
}

// Best effort: the server may have kept nothing, or the connection may be gone (an abort closes it).
// The last error is kept, so that the caller still sees the failure that ended the transfer.
void CFTPTransferer::DeleteStoredFile() {
  const inet::HINTERNET hConnection = m_hConnection.load();
  if (hConnection == nullptr || IsAborting()) return;
  const inet::HINTERNET hRemoteFile = m_hRemoteFile.exchange(nullptr);
  if (hRemoteFile != nullptr) inet::InternetCloseHandle(hRemoteFile);
  const uint32_t dwError = inet::GetLastError();
  // The server may still be busy with the transfer that failed (a stalled one): its verdict, which
  // comes before the DELE's reply, is given a short wait, as after an abort; what is left then goes
  // with the next upload's leftovers.
  const uint32_t dwWait = m_dwTimeout == 0 ? kCleanupWait : std::min(m_dwTimeout, kCleanupWait);
  for (const uint32_t dwOption : {inet::INTERNET_OPTION_SEND_TIMEOUT, inet::INTERNET_OPTION_RECEIVE_TIMEOUT}) {
    inet::InternetSetOption(hConnection, dwOption, dwWait);
  }
  inet::FtpDeleteFile(hConnection, m_sStoreName);
  inet::SetLastError(dwError);
}

// Keeps the average rate since the loop began at or below m_dBandwidthLimit: pauses for the time the
// bytes so far should have taken at the limit minus the time they did take.
void CFTPTransferer::LimitRate(uint32_t dwStartTick, uint32_t nBytesDone) const {
  const uint32_t dwElapsed = GetTickCount() - dwStartTick;  // unsigned: a wrap of the counter is harmless
  if (dwElapsed == 0) return;
  const double dRate = static_cast<double>(nBytesDone) / dwElapsed;
  if (!(dRate > m_dBandwidthLimit)) return;
  const double dPause = dRate * dwElapsed / m_dBandwidthLimit - dwElapsed;
  uint32_t dwPause = dPause >= static_cast<double>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(dPause);
  while (dwPause > 0 && !IsAborting()) {
    const uint32_t dwSlice = std::min(dwPause, kPauseSlice);
    Sleep(dwSlice);
    dwPause -= dwSlice;
  }
}

bool CFTPTransferer::WriteChunk(const void* pData, uint32_t dwSize) {
  if (m_bDownload) {
    if (!WriteLocalFile(pData, dwSize)) return false;
  } else {
    uint32_t dwWritten = 0;
    if (!inet::InternetWriteFile(m_hRemoteFile.load(), pData, dwSize, &dwWritten)) {
      HandleError(IDS_WRITE_FAILED, inet::GetLastError());
      return false;
    }
  }
  return !IsAborting();
}

// Fills the chunk as a plain read of the file would: whole, unless the file ends. A local read
// failure is reported with 114 when a block is read, whichever chunk needs it.
bool CFTPTransferer::ReadLocalFile(void* pBuffer, uint32_t dwWanted, uint32_t& dwRead) {
  char* pOut = static_cast<char*>(pBuffer);
  dwRead = 0;
  while (dwRead < dwWanted) {
    if (m_nLocalHead == m_nLocalFill) {
      const size_t nLeft = dwWanted - dwRead;
      const bool bDirect = nLeft >= m_localBuffer.size();  // large chunks need no read-ahead
      CFileException error;
      size_t nRead = 0;
      if (!m_fileLocal.Read(bDirect ? pOut + dwRead : m_localBuffer.data(), bDirect ? nLeft : m_localBuffer.size(),
                            nRead, error)) {
        HandleError(IDS_READ_FAILED, static_cast<uint32_t>(error.m_lOsError));
        return false;
      }
      if (nRead == 0) break;  // the end of the file
      if (bDirect) {
        dwRead += static_cast<uint32_t>(nRead);
        continue;
      }
      m_nLocalHead = 0;
      m_nLocalFill = nRead;
    }
    const size_t nCount = std::min<size_t>(dwWanted - dwRead, m_nLocalFill - m_nLocalHead);
    std::memcpy(pOut + dwRead, m_localBuffer.data() + m_nLocalHead, nCount);
    m_nLocalHead += nCount;
    dwRead += static_cast<uint32_t>(nCount);
  }
  return true;
}

// A local write failure is reported with 124 when the gathered bytes are written, whichever chunk
// that happens after.
bool CFTPTransferer::WriteLocalFile(const void* pData, uint32_t dwSize) {
  if (m_nLocalFill + dwSize > m_localBuffer.size() && !FlushLocalFile()) return false;
  if (dwSize >= m_localBuffer.size()) {
    CFileException error;
    if (!m_fileLocal.Write(pData, dwSize, error)) {
      HandleError(IDS_WRITE_FAILED, static_cast<uint32_t>(error.m_lOsError));
      return false;
    }
    return true;
  }
  std::memcpy(m_localBuffer.data() + m_nLocalFill, pData, dwSize);
  m_nLocalFill += dwSize;
  return true;
}

// Writes what a download has gathered; nothing to do for an upload.
bool CFTPTransferer::FlushLocalFile() {
  if (!m_bDownload || m_nLocalFill == 0) return true;
  CFileException error;
  const bool bWritten = m_fileLocal.Write(m_localBuffer.data(), m_nLocalFill, error);
  m_nLocalFill = 0;
  if (!bWritten) HandleError(IDS_WRITE_FAILED, static_cast<uint32_t>(error.m_lOsError));
  return bWritten;
}

}  // namespace corvisk
