#include "ui/transferdlg.h"

#include "ftp/ftptransfer.h"

namespace corvisk {

// The dialog base keeps a reference to m_engineTransfer, which it uses from DoModal on only.
CFTPTransferDlg::CFTPTransferDlg(QWidget* pParent)
    : CTransferProgressDlg(m_engineTransfer, pParent), m_engineTransfer(*this) {}

CFTPTransferDlg::~CFTPTransferDlg() = default;

void CFTPTransferDlg::SetStatus(const std::string& sStatus) {
  CFTPTransferer::SetStatus(sStatus);
  OnTransferStatus(sStatus);
}

void CFTPTransferDlg::HandleError(uint32_t nID, uint32_t dwError) {
  CFTPTransferer::HandleError(nID, dwError);
  OnTransferError(DescribeFailure(*this, nID, dwError, m_eStage));
}

void CFTPTransferDlg::OnStatusCallback(inet::HINTERNET, uint32_t dwInternetStatus, const void* lpvStatusInformation,
                                       uint32_t dwStatusInformationLength) {
  m_eStage = StageAfter(m_eStage, dwInternetStatus);
  if (const uint32_t nID = StatusTextIdOf(dwInternetStatus)) {
    SetStatusFormat(nID, StatusInformationText(lpvStatusInformation, dwStatusInformationLength));
  }
}

void CFTPTransferDlg::OnProgress(uint64_t nBytesDone, bool bSizeKnown, uint64_t nTotalSize) {
  CFTPTransferer::OnProgress(nBytesDone, bSizeKnown, nTotalSize);
  OnTransferProgress(nBytesDone, bSizeKnown, nTotalSize);
}

}  // namespace corvisk
