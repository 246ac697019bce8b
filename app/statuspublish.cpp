// What each capture tells the world outside the process: the run's figures, the status file and the
// service manager's status line.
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
}

void CMainFrame::WriteStatusFile() {
  if (m_sStatusFile.empty()) return;
  const EStatusFormat eFormat = StatusFormatFor(m_sStatusFile);
  const std::string sText = eFormat == EStatusFormat::Prometheus ? StatusAsPrometheus(m_status, m_sStatusLabel)
                                                                 : StatusAsJson(m_status);
  // Replaced as a whole, so that a reader never sees half a file.
  std::string sProblem;
  if (!ReplaceFileContent(m_sStatusFile, sText.data(), sText.size())) sProblem = std::strerror(errno);
  if (!sProblem.empty() && sProblem != m_sStatusFileProblem) {
    std::fprintf(stderr, "%s: warning: the status file %s cannot be written: %s\n", GetApplicationName().c_str(),
                 m_sStatusFile.c_str(), sProblem.c_str());
  }
  m_sStatusFileProblem = sProblem;
}

}  // namespace corvisk
