// The upload hand-off: the temporary JPEG goes to the transfer the settings choose, behind the
// progress dialog or without any window, as "FTPUI" says.
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "app/mainframe.h"
#include "app/protocols.h"
#include "app/termination.h"
#include "platform/appinfo.h"
#include "platform/headless.h"
#include "platform/messagebox.h"
#include "platform/servicenotify.h"
#include "ui/progressdisplay.h"
#include "ui/transferprogressdlg.h"

namespace corvisk {
namespace {

// Keeps the message of the last failure of an upload without a window, so that the program can say
// why it failed instead of failing silently. While it lives the upload holds the window's thread,
// and its steps and its data going on keep the watchdog's pings going.
class CErrorKeeper : public CTransferEvents {
 public:
  void OnTransferStatus(const std::string& /*sStatus*/) override { m_pings.Step(); }
  void OnTransferProgress(uint64_t nDone, bool /*bSizeKnown*/, uint64_t /*nTotal*/) override { m_pings.Progress(nDone); }
  void OnTransferError(const CTransferError& error) override { m_sError = error.sMessage; }
  const std::string& Error() const { return m_sError; }

 private:
  std::string m_sError;
  CUploadPings m_pings;
};

// The progress dialog; headless with standard error on a terminal it also keeps one self-updating
// line there with the dialog's own texts. The display operations run on the dialog's worker thread
// only, and the line is ended on the window's thread after the worker is gone.
class CUploadDialog : public CTransferProgressDlg {
 public:
  CUploadDialog(CTransfer& transfer, bool bProgressLine) : CTransferProgressDlg(transfer), m_bProgressLine(bProgressLine) {}

  void OnTransferError(const CTransferError& error) override {
    CTransferProgressDlg::OnTransferError(error);
    EndProgressLine();  // the message that follows starts on a line of its own
  }
  // On the worker's thread: the upload going on keeps the watchdog's pings going, as without the dialog.
  void OnTransferStatus(const std::string& sStatus) override {
    CTransferProgressDlg::OnTransferStatus(sStatus);
    m_pings.Step();
  }
  void OnTransferProgress(uint64_t nBytesDone, bool bSizeKnown, uint64_t nTotalSize) override {
    CTransferProgressDlg::OnTransferProgress(nBytesDone, bSizeKnown, nTotalSize);
    m_pings.Progress(nBytesDone);
  }
  void EndProgressLine() {
    if (m_nLineLength > 0) std::fputc('\n', stderr);
    m_nLineLength = 0;
  }
  // The message the dialog showed at its end; empty when there was none.
  const std::string& Error() const { return m_sError; }

 protected:
  void SetPercentage(int nPercentage) override {
    CTransferProgressDlg::SetPercentage(nPercentage);
    m_sPercent = FormatPercentageCaption(nPercentage, CurrentTransfer().RemoteFile());
    ShowProgressLine();
  }
  void SetTimeLeft(uint32_t dwSecondsLeft, uint64_t nBytesRead, uint64_t nFileSize) override {
    CTransferProgressDlg::SetTimeLeft(dwSecondsLeft, nBytesRead, nFileSize);
    m_sTimeLeft = FormatTimeLeftLine(dwSecondsLeft, nBytesRead, nFileSize);
    ShowProgressLine();
  }
  void SetTransferRate(double dRate) override {
    CTransferProgressDlg::SetTransferRate(dRate);
    m_sRate = FormatTransferRate(dRate);
    ShowProgressLine();
  }

 private:
  void ShowProgressLine() {
    if (!m_bProgressLine) return;
    std::string sLine = GetApplicationName() + ": " + m_sPercent;
    if (!m_sTimeLeft.empty()) sLine += ", " + m_sTimeLeft;
    if (!m_sRate.empty()) sLine += ", " + m_sRate;
    const size_t nLength = sLine.size();
    if (nLength < m_nLineLength) sLine.append(m_nLineLength - nLength, ' ');  // wipe the longer old line
    std::fprintf(stderr, "\r%s", sLine.c_str());
    std::fflush(stderr);
    m_nLineLength = nLength;
  }

  const bool m_bProgressLine;
  std::string m_sPercent, m_sTimeLeft, m_sRate;
  size_t m_nLineLength = 0;
  CUploadPings m_pings;
};

// While it lives, a termination signal aborts the transfer.
class CAbortOnTermination {
 public:
  explicit CAbortOnTermination(CTransfer& transfer) {
    if (CTerminationWatcher* pWatcher = GetTerminationWatcher()) {
      pWatcher->SetAbortHandler([&transfer] { transfer.Abort(); });
    }
  }
  ~CAbortOnTermination() {
    if (CTerminationWatcher* pWatcher = GetTerminationWatcher()) pWatcher->SetAbortHandler({});
  }
  CAbortOnTermination(const CAbortOnTermination&) = delete;
  CAbortOnTermination& operator=(const CAbortOnTermination&) = delete;
};

}  // namespace

void CMainFrame::UploadCapture(const std::string& sLocalPath, const std::string& sRemotePath) {
  const std::unique_ptr<CTransfer> pTransfer = MakeTransfer(*this, sLocalPath, sRemotePath);
  bool bUploaded = false;
  std::string sFailure = "the upload was cancelled";
  if (m_bFTPUI) {
    CUploadDialog dlg(*pTransfer, IsHeadless() && ::isatty(STDERR_FILENO));
    {
      const CAbortOnTermination abortOnTermination(*pTransfer);
      bUploaded = dlg.DoModal() == IDOK;
    }
    dlg.EndProgressLine();
    if (!pTransfer->IsAborting() && !dlg.Error().empty()) sFailure = dlg.Error();
  } else {
    CErrorKeeper events;
    pTransfer->SetEvents(&events);
    {
      const CAbortOnTermination abortOnTermination(*pTransfer);
      bUploaded = pTransfer->Run() && !pTransfer->IsAborting();
    }
    // Without the dialog nothing else would tell why the picture did not arrive.
    if (!bUploaded && !pTransfer->IsAborting() && !events.Error().empty()) {
      std::fprintf(stderr, "%s: %s\n", GetApplicationName().c_str(), MessageLine(events.Error()).c_str());
      sFailure = events.Error();
    }
  }
  if (bUploaded) {
    ReportCaptureDelivered("uploaded", m_sFTPServer + ":" + sRemotePath, sLocalPath);
  } else {
    RecordCaptureFailure(sFailure);
  }
}

}  // namespace corvisk
