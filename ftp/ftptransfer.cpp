#include "ftp/ftptransfer.h"

#include <cstring>

#include "platform/stringtable.h"

namespace corvisk {

// The engine with its notifications handed on: status lines, the client's four connection steps as
// status lines, progress, and each failure with its message.
class CFtpTransfer::CEngine final : public CFTPTransferer {
 public:
  explicit CEngine(const CFtpTransfer& owner) : m_owner(owner) {}

  void OnStatusCallback(inet::HINTERNET, uint32_t dwInternetStatus, const void* lpvStatusInformation,
                        uint32_t dwStatusInformationLength) override {
    if (const uint32_t nID = StatusTextIdOf(dwInternetStatus)) {
      SetStatusFormat(nID, StatusInformationText(lpvStatusInformation, dwStatusInformationLength));
    }
  }
  void HandleError(uint32_t nID, uint32_t dwError) override {
    CFTPTransferer::HandleError(nID, dwError);
    Events().OnTransferError(DescribeFailure(*this, nID, dwError));
  }
  void SetStatus(const std::string& sStatus) override {
    CFTPTransferer::SetStatus(sStatus);
    Events().OnTransferStatus(sStatus);
  }
  void OnProgress(uint64_t nBytesDone, bool bSizeKnown, uint64_t nTotalSize) override {
    CFTPTransferer::OnProgress(nBytesDone, bSizeKnown, nTotalSize);
    Events().OnTransferProgress(nBytesDone, bSizeKnown, nTotalSize);
  }

 private:
  CTransferEvents& Events() const { return m_owner.Events(); }
  const CFtpTransfer& m_owner;
};

CFtpTransfer::CFtpTransfer(const CTransferJob& job, const CFtpOptions& options)
    : m_pEngine(std::make_unique<CEngine>(*this)) {
  CFTPTransferer& engine = *m_pEngine;
  engine.m_bDownload = false;
  engine.m_sServer = job.sServer;
  engine.m_sLocalFile = job.sLocalFile;
  engine.m_sUserName = job.sUserName;
  engine.m_sPassword = job.sPassword;
  engine.m_nPort = job.nPort;  // 0 is the client's 21
  engine.m_bBinary = true;
  engine.m_sRemoteFile = job.sRemoteFile;
  engine.m_bPassive = options.bPassive;
  engine.m_bAtomicUpload = job.bAtomic;
  engine.m_nFTPS = options.nFTPS;
  engine.m_bFTPSInsecure = options.bFTPSInsecure;
  engine.m_dwTimeout = job.dwTimeout;
  engine.m_dwTransferTimeout = job.dwTotalTimeout;
}

CFtpTransfer::~CFtpTransfer() = default;

const std::string& CFtpTransfer::Server() const { return m_pEngine->m_sServer; }
const std::string& CFtpTransfer::RemoteFile() const { return m_pEngine->m_sRemoteFile; }
bool CFtpTransfer::Run() { return m_pEngine->Transfer(); }
void CFtpTransfer::Abort() { m_pEngine->Abort(); }
bool CFtpTransfer::IsAborting() const { return m_pEngine->IsAborting(); }

uint32_t StatusTextIdOf(uint32_t dwInternetStatus) {
  switch (dwInternetStatus) {
    case inet::INTERNET_STATUS_RESOLVING_NAME: return IDS_RESOLVING_NAME;
    case inet::INTERNET_STATUS_NAME_RESOLVED: return IDS_NAME_RESOLVED;
    case inet::INTERNET_STATUS_CONNECTING_TO_SERVER: return IDS_CONNECTING;
    case inet::INTERNET_STATUS_CONNECTED_TO_SERVER: return IDS_CONNECTED;
    default: return 0;
  }
}

std::string StatusInformationText(const void* pInfo, uint32_t nLength) {
  if (!pInfo) return {};
  const char* psz = static_cast<const char*>(pInfo);
  return std::string(psz, strnlen(psz, nLength));
}

namespace {

// The errors that the FTP client gives with the server's refusing reply as the last response.
bool ReplyExplains(uint32_t dwError) {
  switch (dwError) {
    case inet::ERROR_INTERNET_EXTENDED_ERROR:
    case inet::ERROR_INTERNET_INCORRECT_USER_NAME:
    case inet::ERROR_INTERNET_INCORRECT_PASSWORD:
    case inet::ERROR_INTERNET_LOGIN_FAILURE:
    case inet::ERROR_FTP_TLS_NOT_OFFERED:
      return true;
    default:
      return false;
  }
}

}  // namespace

CTransferError DescribeFailure(const CFTPTransferer& engine, uint32_t nID, uint32_t dwError) {
  CTransferError error;
  error.nID = nID;
  error.dwCode = dwError;
  if (ReplyExplains(dwError)) error.sServerText = engine.LastReplyText();
  error.sMessage = engine.FormatErrorMessage(nID, dwError);
  return error;
}

}  // namespace corvisk
