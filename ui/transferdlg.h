#pragma once
// CFTPTransferDlg: the progress dialog of one FTP transfer that is itself the FTP engine. It is the
// protocol-neutral CTransferProgressDlg run over its own CFTPTransferer: DoModal runs Transfer on
// the dialog's worker, the engine's notifications land in the overrides below and become the
// dialog's status line, progress and error, and Cancel or the close box call Abort.
//
// Threads: as CTransferProgressDlg; OnStatusCallback runs on whichever thread makes the FTP call.

#include <atomic>
#include <cstdint>
#include <string>

#include "ftp/failuredetail.h"
#include "ftp/transferer.h"
#include "ui/transferprogressdlg.h"

namespace corvisk {

class CFTPTransferDlg : public CTransferProgressDlg, public CFTPTransferer {
  Q_OBJECT

 public:
  // Set the engine's transfer fields before DoModal.
  explicit CFTPTransferDlg(QWidget* pParent = nullptr);
  ~CFTPTransferDlg() override;

  // Engine notifications.
  void OnStatusCallback(inet::HINTERNET hInternet, uint32_t dwInternetStatus, const void* lpvStatusInformation,
                        uint32_t dwStatusInformationLength) override;
  void HandleError(uint32_t nID, uint32_t dwError) override;
  void SetStatus(const std::string& sStatus) override;
  void OnProgress(uint64_t nBytesDone, bool bSizeKnown, uint64_t nTotalSize) override;

 private:
  // The dialog's own engine as the transfer the dialog runs; its fields are read when they are used.
  class CEngineTransfer final : public CTransfer {
   public:
    explicit CEngineTransfer(CFTPTransferDlg& dlg) : m_dlg(dlg) {}
    const std::string& Server() const override { return m_dlg.m_sServer; }
    const std::string& RemoteFile() const override { return m_dlg.m_sRemoteFile; }
    bool IsDownload() const override { return m_dlg.m_bDownload; }
    uint64_t ResumeOffset() const override { return m_dlg.m_nResumeOffset; }
    bool Run() override { return m_dlg.CFTPTransferer::Transfer(); }
    void Abort() override { m_dlg.CFTPTransferer::Abort(); }
    bool IsAborting() const override { return m_dlg.IsAborting(); }

   private:
    CFTPTransferDlg& m_dlg;
  };

  CEngineTransfer m_engineTransfer;
  // How far the connection got, for the message of a failure (see DescribeFailure).
  std::atomic<EConnectStage> m_eStage{EConnectStage::kStarted};
};

}  // namespace corvisk
