#pragma once
// CFtpTransfer: FTP and FTPS behind the transfer seam. It runs CFTPTransferer as the upload
// hand-off has always set it up, and turns the engine's notifications into the seam's events.

#include <cstdint>
#include <memory>
#include <string>

#include "ftp/failuredetail.h"
#include "ftp/transferer.h"
#include "transfer/transfer.h"

namespace corvisk {

// What only FTP has.
struct CFtpOptions {
  bool bPassive = false;       // passive data connections
  int nFTPS = 0;               // 0: plain FTP; else explicit TLS, required
  bool bFTPSInsecure = false;  // with FTPS: the server's certificate is not verified
};

class CFtpTransfer final : public CTransfer {
 public:
  CFtpTransfer(const CTransferJob& job, const CFtpOptions& options);
  ~CFtpTransfer() override;

  const std::string& Server() const override;
  const std::string& RemoteFile() const override;
  bool Run() override;
  void Abort() override;
  bool IsAborting() const override;

 private:
  class CEngine;
  std::unique_ptr<CEngine> m_pEngine;
};

// The status text id of one of the FTP client's status notifications (resolving, resolved,
// connecting, connected); 0 for the others, which show nothing.
uint32_t StatusTextIdOf(uint32_t dwInternetStatus);
// A notification's status information: a NUL-terminated text of at most nLength bytes, or none.
std::string StatusInformationText(const void* pInfo, uint32_t nLength);
// A failure the engine reports, as the seam tells it: its message and, for the errors the server's
// reply explains (a refusal, a refused login), that reply. The message is the engine's
// (FormatErrorMessage) on its first line, then what FailureDetail adds: where, why, and the setting
// to look at. eStage: how far the connection got. On the thread that heard the reply.
CTransferError DescribeFailure(const CFTPTransferer& engine, uint32_t nID, uint32_t dwError,
                               EConnectStage eStage = EConnectStage::kConnected);

}  // namespace corvisk
