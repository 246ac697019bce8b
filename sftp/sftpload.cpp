/*
 * Finds the SFTP factory function at run time and hands back the transfer it makes. A failed
 * lookup does not surface at once: its text is kept in a substitute CTransfer and reaches the
 * event sink when Run is called, so the caller sees it as an ordinary failed upload.
 */
#include <string>

#include "platform/module.h"
#include "platform/stringtable.h"
#include "sftp/sftpmodule.h"

namespace corvisk {
namespace {

// The upload of a run whose SFTP module is missing: it fails with the reason, as a connection that
// cannot be made fails.
class CUnavailableTransfer final : public CTransfer {
 public:
  // Copies what it needs, so the job may go away before Run.
  CUnavailableTransfer(const CTransferJob& job, std::string sReason)
      : m_sServer(job.sServer), m_sRemoteFile(job.sRemoteFile), m_sReason(std::move(sReason)) {}
  const std::string& Server() const override { return m_sServer; }
  const std::string& RemoteFile() const override { return m_sRemoteFile; }
  bool Run() override {
    CTransferError error;
    error.nID = IDS_CONNECT_FAILED;
    error.sMessage = FormatString1(IDS_CONNECT_FAILED, m_sReason);
    Events().OnTransferError(error);
    return false;
  }
  void Abort() override {}
  bool IsAborting() const override { return false; }

 private:
  std::string m_sServer;
  std::string m_sRemoteFile;
  std::string m_sReason;
};

}  // namespace

std::unique_ptr<CTransfer> MakeSftpTransfer(const CTransferJob& job, const CSftpOptions& options) {
  using FEntry = decltype(&corvisk_sftp_create_transfer);
  std::string sError;
  // The cast takes its type from the declaration in sftpmodule.h, so a changed signature there
  // changes this call too.
  const auto pEntry = reinterpret_cast<FEntry>(ModuleEntry("sftp", "corvisk_sftp_create_transfer", sError));
  if (!pEntry) return std::make_unique<CUnavailableTransfer>(job, "SFTP cannot be used: " + sError);
  std::unique_ptr<CTransfer> pTransfer;
  pEntry(job, options, pTransfer);
  return pTransfer;
}

}  // namespace corvisk
