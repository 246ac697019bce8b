// What each capture tells the world outside the process: the run's figures, the status file and the
// service manager's status line.
#include <QFontMetrics>
#include <QStatusBar>
#include <QStyle>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/mainframe.h"
#include "platform/appinfo.h"
#include "platform/file.h"
#include "platform/servicenotify.h"

namespace corvisk {

std::optional<int64_t> CMainFrame::NextCaptureTime() const {
  if (m_bClosePosted || m_bDestroyed) return std::nullopt;
  const QTimer* pTimer = m_timerCapture.isActive() ? &m_timerCapture : m_timerPeriodic.isActive() ? &m_timerPeriodic : nullptr;
  if (!pTimer) return std::nullopt;
  const int nLeftMs = std::max(pTimer->remainingTime(), 0);
  return static_cast<int64_t>(std::time(nullptr)) + (nLeftMs + 500) / 1000;
}

void CMainFrame::PublishCaptureState() {
  ++m_status.nCaptures;
  m_status.nLastTime = m_nCaptureTime;
  m_status.bLastFailed = m_outcome.bFailed;
  if (m_outcome.bFailed) {
    ++m_status.nFailures;
    m_status.lastFailure = m_nCaptureTime;
    m_status.sLastFailure = m_outcome.sFailure;
  } else {
    m_status.lastSuccess = m_nCaptureTime;
    m_status.sLastVerb = m_outcome.pszVerb;
    m_status.sLastDestination = m_outcome.sDestination;
    m_status.nLastBytes = m_outcome.nBytes;
    if (m_outcome.nBytes > 0) m_status.nBytes += static_cast<uint64_t>(m_outcome.nBytes);
  }
  m_status.nextCapture = NextCaptureTime();
  WriteStatusFile();
  NotifyStatus(ServiceStatusLine(m_status));
  UpdateStatusLine();
}

QString CMainFrame::FittedStatusLine() const {
  const QString sLine = QString::fromStdString(StatusBarLine(m_status));
  const QFontMetrics metrics(m_pStatusLine->font());
  const int nRoom = width() - 2 * statusBar()->style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing) - 8;
  if (!m_status.bLastFailed || metrics.horizontalAdvance(sLine) <= nRoom) return sLine;
  // A long message is shortened, so that the next capture's time stays in view; the tool tip has it whole.
  CRunStatus shortened = m_status;
  shortened.sLastFailure.clear();
  const int nRest = metrics.horizontalAdvance(QString::fromStdString(StatusBarLine(shortened)));
  shortened.sLastFailure =
      metrics.elidedText(QString::fromStdString(m_status.sLastFailure), Qt::ElideRight, std::max(nRoom - nRest, 0))
          .toStdString();
  return QString::fromStdString(StatusBarLine(shortened));
}

void CMainFrame::ShowUploadProgress(const std::string& sRemotePath, int nPercent) {
  if (!m_bStatusBar) return;
  const std::string sName = sRemotePath.substr(sRemotePath.find_last_of('/') + 1);
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [this, sRemotePath, nPercent] { ShowUploadProgress(sRemotePath, nPercent); },
                              Qt::QueuedConnection);
    return;
  }
  if (!m_bCapturing || (m_status.sUploading == sName && m_status.nUploadPercent == nPercent)) return;
  m_status.sUploading = sName;
  m_status.nUploadPercent = nPercent;
  UpdateStatusLine();
  // An upload without the dialog holds the window's thread: the line is painted now.
  if (m_pStatusLine) m_pStatusLine->repaint();
}

void CMainFrame::EndUploadProgress() {
  m_status.sUploading.clear();
  m_status.nUploadPercent = -1;
}

void CMainFrame::UpdateStatusLine() {
  if (!m_bStatusBar) {
    if (m_pStatusLine) statusBar()->hide();
    return;
  }
  if (!m_pStatusLine) {
    m_pStatusLine = new QLabel(statusBar());  // owned by the status bar
    m_pStatusLine->setTextFormat(Qt::PlainText);  // a message may hold a file name with '<'
    statusBar()->addWidget(m_pStatusLine, 1);
    statusBar()->setSizeGripEnabled(false);
  }
  statusBar()->show();
  m_pStatusLine->setText(FittedStatusLine());
  // A failure stands out in red; the palette's own colour otherwise.
  m_pStatusLine->setStyleSheet(m_status.bLastFailed ? QStringLiteral("color: #c00000;") : QString());
  m_pStatusLine->setToolTip(m_status.bLastFailed ? QString::fromStdString(m_status.sLastFailure) : QString());
}

void CMainFrame::WriteStatusFile() {
  if (m_sStatusFile.empty()) return;
  const EStatusFormat eFormat = StatusFormatFor(m_sStatusFile);
  const std::string sText = eFormat == EStatusFormat::Prometheus ? StatusAsPrometheus(m_status, m_sStatusLabel)
                                                                 : StatusAsJson(m_status);
  // Replaced as a whole, so that a reader never sees half a file.
  std::string sProblem;
  if (const CSysResult<> written = ReplaceFileContent(m_sStatusFile, sText.data(), sText.size()); written.IsError()) {
    sProblem = std::strerror(written.Error().nErrno);
  }
  if (!sProblem.empty() && sProblem != m_sStatusFileProblem) {
    std::fprintf(stderr, "%s: warning: the status file %s cannot be written: %s\n", GetApplicationName().c_str(),
                 m_sStatusFile.c_str(), sProblem.c_str());
  }
  m_sStatusFileProblem = sProblem;
}

}  // namespace corvisk
