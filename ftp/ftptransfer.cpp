#include "ftp/ftptransfer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "platform/stringtable.h"

namespace corvisk {

// The engine with its notifications handed on: status lines, the client's four connection steps as
// status lines, progress, and each failure with its message.
class CFtpTransfer::CEngine final : public CFTPTransferer {
 public:
  explicit CEngine(const CFtpTransfer& owner) : m_owner(owner) {}

  void OnStatusCallback(inet::HINTERNET, uint32_t dwInternetStatus, const void* lpvStatusInformation,
                        uint32_t dwStatusInformationLength) override {
    m_eStage = StageAfter(m_eStage, dwInternetStatus);
    if (const uint32_t nID = StatusTextIdOf(dwInternetStatus)) {
      SetStatusFormat(nID, StatusInformationText(lpvStatusInformation, dwStatusInformationLength));
    }
  }
  void HandleError(uint32_t nID, uint32_t dwError) override {
    CFTPTransferer::HandleError(nID, dwError);
    Events().OnTransferError(DescribeFailure(*this, nID, dwError, m_eStage));
  }
  void SetStatus(const std::string& sStatus) override {
    CFTPTransferer::SetStatus(sStatus);
    Events().OnTransferStatus(sStatus);
  }
  // The engine counts the bytes it has given to the data connection; the seam tells those the
  // server has received: without what the client still gathers and what waits in the data
  // socket's send queue. After the last chunk the queue is watched as it drains.
  void OnProgress(uint64_t nBytesDone, bool bSizeKnown, uint64_t nTotalSize) override {
    CFTPTransferer::OnProgress(nBytesDone, bSizeKnown, nTotalSize);
    m_nWritten = nBytesDone;
    m_bSizeKnown = bSizeKnown;
    m_nTotal = nTotalSize;
    Tell(AcknowledgedBytes());
    if (bSizeKnown && nBytesDone >= nTotalSize) AwaitDelivery();
  }
  // Once the server has confirmed the whole file.
  void TellConfirmed() {
    if (m_nWritten > 0) Tell(m_nWritten);
  }

 private:
  CTransferEvents& Events() const { return m_owner.Events(); }

  // Of the bytes written, those the server has acknowledged; all of them when the client cannot tell.
  uint64_t AcknowledgedBytes() const {
    uint64_t nGathered = 0, nQueued = 0;
    if (!inet::FtpGetUnacknowledgedBytes(m_hRemoteFile.load(), &nGathered, &nQueued)) return m_nWritten;
    return m_nWritten - std::min(m_nWritten, nGathered + nQueued);
  }

  void Tell(uint64_t nReceived) {
    if (m_nTold && nReceived <= *m_nTold) return;
    m_nTold = nReceived;
    Events().OnTransferProgress(nReceived, m_bSizeKnown, m_nTotal);
  }

  // While the send queue drains, each time the server has acknowledged more, until it is empty.
  // The waits are the client's, under the transfer's rules: a stalled server, the low-speed rule,
  // the total time-out or an abort fails the wait and the transfer, and closing the file then
  // reports it. What the client still gathers goes out when the file is closed.
  void AwaitDelivery() {
    constexpr uint32_t kTellEvery = 250;
    for (;;) {
      uint64_t nGathered = 0, nQueued = 0;
      if (!inet::FtpAwaitAcknowledgement(m_hRemoteFile.load(), kTellEvery, &nGathered, &nQueued)) return;
      Tell(m_nWritten - std::min(m_nWritten, nGathered + nQueued));
      if (nQueued == 0) return;
    }
  }

  const CFtpTransfer& m_owner;
  // Written by the status notifications of the connection attempt, which come on the connection
  // thread when there is one, and read by HandleError after it has ended.
  std::atomic<EConnectStage> m_eStage{EConnectStage::kStarted};
  uint64_t m_nWritten = 0;
  bool m_bSizeKnown = false;
  uint64_t m_nTotal = 0;
  std::optional<uint64_t> m_nTold;  // the last count told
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
  engine.m_nLowSpeedLimit = job.nLowSpeedLimit;
  engine.m_dwLowSpeedTime = job.dwLowSpeedTime;
}

CFtpTransfer::~CFtpTransfer() = default;

const std::string& CFtpTransfer::Server() const { return m_pEngine->m_sServer; }
const std::string& CFtpTransfer::RemoteFile() const { return m_pEngine->m_sRemoteFile; }
bool CFtpTransfer::Run() {
  const bool bDone = m_pEngine->Transfer();
  // The server's final reply has confirmed every byte: the last progress is the whole file.
  if (bDone && !m_pEngine->IsAborting()) m_pEngine->TellConfirmed();
  return bDone;
}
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

CTransferError DescribeFailure(const CFTPTransferer& engine, uint32_t nID, uint32_t dwError, EConnectStage eStage) {
  CTransferError error;
  error.nID = nID;
  error.dwCode = dwError;
  if (ReplyExplains(dwError)) error.sServerText = engine.LastReplyText();
  CFailureFacts facts;
  facts.sServer = engine.m_sServer;
  facts.nPort = engine.m_nPort != 0 ? engine.m_nPort : inet::INTERNET_DEFAULT_FTP_PORT;
  facts.sUser = engine.m_sUserName;
  facts.sRemoteFile = engine.m_sRemoteFile;
  facts.sLocalFile = engine.m_sLocalFile;
  facts.bPassive = engine.m_bPassive;
  facts.bFtps = engine.m_nFTPS != 0;
  facts.eStage = eStage;
  facts.nSystemError = inet::GetLastSystemError();
  // The reply is the error text itself for ERROR_INTERNET_EXTENDED_ERROR.
  if (dwError != inet::ERROR_INTERNET_EXTENDED_ERROR) facts.sServerReply = error.sServerText;
  // Without a rule of its own the data may stand still for the client's time-out.
  facts.dwLowSpeedTime = engine.m_dwLowSpeedTime != 0 ? engine.m_dwLowSpeedTime : engine.m_dwTimeout;
  facts.nLowSpeedLimit = engine.m_dwLowSpeedTime != 0 ? engine.m_nLowSpeedLimit : 0;
  facts.dwTotalTimeout = engine.m_dwTransferTimeout;
  facts.bTotalTimeoutReached = engine.HasRunOutOfTime();
  facts.nSizeSent = engine.SizeSent();
  facts.nSizeStored = engine.SizeStored();
  // The engine's message keeps its line; what follows is the detail, on a line of its own.
  std::string sMessage = engine.FormatErrorMessage(nID, dwError);
  while (!sMessage.empty() && (sMessage.back() == '\r' || sMessage.back() == '\n' || sMessage.back() == ' ')) {
    sMessage.pop_back();
  }
  const std::string sDetail = FailureDetail(nID, dwError, facts);
  error.sMessage = sDetail.empty() ? sMessage : sMessage + "\n" + sDetail;
  return error;
}

}  // namespace corvisk
