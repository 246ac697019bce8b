// The upload hand-off: the temporary JPEG goes to the FTP engine, behind the progress dialog or
// without any window, as "FTPUI" says.
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "app/mainframe.h"
#include "app/termination.h"
#include "ftp/transferer.h"
#include "platform/appinfo.h"
#include "platform/headless.h"
#include "platform/messagebox.h"
#include "ui/progressdisplay.h"
#include "ui/transferdlg.h"

namespace corvisk {
namespace {

// A transferer without a window that keeps the message of its last failure, so that the program can
// say why an upload failed instead of failing silently.
class CReportingTransferer : public CFTPTransferer {
 public:
  void HandleError(uint32_t nID, uint32_t dwError) override {
    CFTPTransferer::HandleError(nID, dwError);
    m_sError = FormatErrorMessage(nID, dwError);
  }
  const std::string& Error() const { return m_sError; }

 private:
  std::string m_sError;
};

// The progress dialog; headless with standard error on a terminal it also keeps one self-updating
// line there with the dialog's own texts. The display operations run on the dialog's worker thread
// only, and the line is ended on the window's thread after the worker is gone.
class CUploadDialog : public CFTPTransferDlg {
 public:
  explicit CUploadDialog(bool bProgressLine) : m_bProgressLine(bProgressLine) {}

  void HandleError(uint32_t nID, uint32_t dwError) override {
    CFTPTransferDlg::HandleError(nID, dwError);
    EndProgressLine();  // the message that follows starts on a line of its own
  }
  void EndProgressLine() {
    if (m_nLineLength > 0) std::fputc('\n', stderr);
    m_nLineLength = 0;
  }
  // The message the dialog showed at its end; empty when there was none.
  const std::string& Error() const { return m_sError; }

 protected:
  void SetPercentage(int nPercentage) override {
    CFTPTransferDlg::SetPercentage(nPercentage);
    m_sPercent = FormatPercentageCaption(nPercentage, m_sRemoteFile);
    ShowProgressLine();
  }
  void SetTimeLeft(uint32_t dwSecondsLeft, uint64_t nBytesRead, uint64_t nFileSize) override {
    CFTPTransferDlg::SetTimeLeft(dwSecondsLeft, nBytesRead, nFileSize);
    m_sTimeLeft = FormatTimeLeftLine(dwSecondsLeft, nBytesRead, nFileSize);
    ShowProgressLine();
  }
  void SetTransferRate(double dRate) override {
    CFTPTransferDlg::SetTransferRate(dRate);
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
};

// While it lives, a termination signal aborts the transfer.
class CAbortOnTermination {
 public:
  explicit CAbortOnTermination(CFTPTransferer& transferer) {
    if (CTerminationWatcher* pWatcher = GetTerminationWatcher()) {
      pWatcher->SetAbortHandler([&transferer] { transferer.Abort(); });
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
  const auto fill = [&](CFTPTransferer& transferer) {
    transferer.m_bDownload = false;
    transferer.m_sServer = m_sFTPServer;
    transferer.m_sLocalFile = sLocalPath;
    transferer.m_sUserName = m_sFTPUser;
    transferer.m_sPassword = m_sFTPPassword;
    transferer.m_nPort = m_nFTPPort;
    transferer.m_bBinary = true;
    transferer.m_sRemoteFile = sRemotePath;
    transferer.m_bPassive = m_bPassive;
    transferer.m_bAtomicUpload = m_bAtomicUpload;
    transferer.m_nFTPS = m_nFTPS;
    transferer.m_bFTPSInsecure = m_bFTPSInsecure;
    // No upload holds the schedule up for longer than this, however the server paces it: the same
    // time bounds each step, each reply, the login and the upload as a whole.
    const uint32_t dwTimeout = static_cast<uint32_t>(m_nUploadTimeout) * 1000;
    transferer.m_dwTimeout = dwTimeout;
    transferer.m_dwTransferTimeout = dwTimeout;
  };
  bool bUploaded = false;
  std::string sFailure = "the upload was cancelled";
  if (m_bFTPUI) {
    CUploadDialog dlg(IsHeadless() && ::isatty(STDERR_FILENO));
    fill(dlg);
    {
      const CAbortOnTermination abortOnTermination(dlg);
      bUploaded = dlg.DoModal() == IDOK;
    }
    dlg.EndProgressLine();
    if (!dlg.IsAborting() && !dlg.Error().empty()) sFailure = dlg.Error();
  } else {
    CReportingTransferer transferer;
    fill(transferer);
    {
      const CAbortOnTermination abortOnTermination(transferer);
      bUploaded = transferer.Transfer() && !transferer.IsAborting();
    }
    // Without the dialog nothing else would tell why the picture did not arrive.
    if (!bUploaded && !transferer.IsAborting() && !transferer.Error().empty()) {
      std::fprintf(stderr, "%s: %s\n", GetApplicationName().c_str(), MessageLine(transferer.Error()).c_str());
      sFailure = transferer.Error();
    }
  }
  if (bUploaded) {
    ReportCaptureDelivered("uploaded", m_sFTPServer + ":" + sRemotePath, sLocalPath);
  } else {
    RecordCaptureFailure(MessageLine(sFailure));
  }
}

}  // namespace corvisk
