// The upload hand-off: the temporary JPEG goes to the transfer the settings choose, behind the
// progress dialog or without any window, as "FTPUI" says.
#include <QTimer>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>

#include "app/mainframe.h"
#include "app/protocols.h"
#include "app/termination.h"
#include "platform/appinfo.h"
#include "platform/headless.h"
#include "platform/messagebox.h"
#include "platform/servicenotify.h"
#include "platform/mutex.h"
#include "ui/progressdisplay.h"
#include "ui/transferprogressdlg.h"

namespace corvisk {
namespace {

// Keeps the message of the last failure of an upload without a window, so that the program can say
// why it failed instead of failing silently. While it lives the upload holds the window's thread,
// and its steps and its data going on keep the watchdog's pings going.
class CErrorKeeper : public CTransferEvents {
 public:
  explicit CErrorKeeper(std::function<void(int)> fnPercent) : m_fnPercent(std::move(fnPercent)) {}
  void OnTransferStatus(const std::string& /*sStatus*/) override { m_pings.Step(); }
  void OnTransferError(const CTransferError& error) override { m_sError = error.sMessage; }
  void OnTransferProgress(uint64_t nDone, bool bSizeKnown, uint64_t nTotal) override {
    m_pings.Progress(nDone);
    if (const std::optional<int> nPercent = ComputePercentage(nDone, nTotal); bSizeKnown && nPercent) {
      m_fnPercent(*nPercent);
    }
  }
  const std::string& Error() const { return m_sError; }

 private:
  std::function<void(int)> m_fnPercent;
  std::string m_sError;
  CUploadPings m_pings;
};

// The progress dialog; headless with standard error on a terminal it also keeps one self-updating
// line there with the dialog's own texts. The display operations run under m_progressMutex, on the
// dialog's worker thread or on the dialog's own (see OnTransferProgress), and the line is ended on
// the window's thread after the worker is gone.
class CUploadDialog : public CTransferProgressDlg {
 public:
  CUploadDialog(CTransfer& transfer, bool bProgressLine, std::function<void(int)> fnPercent)
      : CTransferProgressDlg(transfer), m_bProgressLine(bProgressLine), m_fnPercent(std::move(fnPercent)) {
    m_timerRecheck.callOnTimeout(this, [this] { RecheckProgress(); });
  }

  void OnTransferError(const CTransferError& error) override {
    CTransferProgressDlg::OnTransferError(error);
    EndProgressLine();  // the message that follows starts on a line of its own
  }
  // On the worker's thread: the upload going on keeps the watchdog's pings going, as without the dialog.
  void OnTransferStatus(const std::string& sStatus) override {
    CTransferProgressDlg::OnTransferStatus(sStatus);
    m_pings.Step();
  }
  // The rate and the time left as soon as they are known. Each is measured over more than
  // kRateIntervalMs; a line that moves in bursts (a server that takes the data once a second, a
  // stall) would show them only with its next burst, long after. So the last count is also told
  // again a little after each interval has passed, as a notification without new bytes: the
  // throttling rules decide what changes, as for every notification.
  void OnTransferProgress(uint64_t nDone, bool bSizeKnown, uint64_t nTotal) override {
    CMutexLocker lock(m_progressMutex);
    m_last = CLastProgress{nDone, bSizeKnown, nTotal};
    CTransferProgressDlg::OnTransferProgress(nDone, bSizeKnown, nTotal);
    m_pings.Progress(nDone);
  }
  void EndProgressLine() {
    CMutexLocker lock(m_progressMutex);
    m_timerRecheck.stop();
    if (m_nLineLength > 0) std::fputc('\n', stderr);
    m_nLineLength = 0;
  }
  // The message the dialog showed at its end; empty when there was none.
  const std::string& Error() const { return m_sError; }

 protected:
  bool OnInitDialog() override {
    m_timerRecheck.start(kRecheckMs);
    return CTransferProgressDlg::OnInitDialog();
  }
  void RunTransfer() override {
    CTransferProgressDlg::RunTransfer();
    CMutexLocker lock(m_progressMutex);
    m_bTransferDone = true;
  }
  void SetPercentage(int nPercentage) override {
    CTransferProgressDlg::SetPercentage(nPercentage);
    m_sPercent = FormatPercentageCaption(nPercentage, CurrentTransfer().RemoteFile());
    ShowProgressLine();
    m_fnPercent(nPercentage);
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
  // Often enough that a rate shows within a tenth of a second of being known.
  static constexpr int kRecheckMs = 100;
  struct CLastProgress {
    uint64_t nDone = 0;
    bool bSizeKnown = false;
    uint64_t nTotal = 0;
  };

  // The dialog's thread: the last notification told again.
  void RecheckProgress() {
    CMutexLocker lock(m_progressMutex);
    if (!m_last || m_bTransferDone) return;
    CTransferProgressDlg::OnTransferProgress(m_last->nDone, m_last->bSizeKnown, m_last->nTotal);
  }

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
  const std::function<void(int)> m_fnPercent;  // the line under the preview
  QTimer m_timerRecheck;
  // The display operations and the progress state of the dialog are used under it only.
  CMutex m_progressMutex;
  std::optional<CLastProgress> m_last GUARDED_BY(m_progressMutex);
  bool m_bTransferDone GUARDED_BY(m_progressMutex) = false;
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
  const auto showPercent = [this, sRemotePath](int nPercent) { ShowUploadProgress(sRemotePath, nPercent); };
  ShowUploadProgress(sRemotePath, -1);
  if (m_bFTPUI) {
    CUploadDialog dlg(*pTransfer, IsHeadless() && ::isatty(STDERR_FILENO), showPercent);
    {
      const CAbortOnTermination abortOnTermination(*pTransfer);
      bUploaded = dlg.DoModal() == IDOK;
    }
    dlg.EndProgressLine();
    if (!pTransfer->IsAborting() && !dlg.Error().empty()) sFailure = dlg.Error();
  } else {
    CErrorKeeper events(showPercent);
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
  EndUploadProgress();
  if (bUploaded) {
    ReportCaptureDelivered("uploaded", m_sFTPServer + ":" + sRemotePath, sLocalPath);
  } else {
    RecordCaptureFailure(sFailure);
  }
}

}  // namespace corvisk
