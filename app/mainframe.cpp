#include "app/mainframe.h"

#include <QCloseEvent>
#include <QAction>
#include <QKeySequence>
#include <QMenuBar>
#include <QStatusBar>
#include <QVBoxLayout>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <cstdio>

#include "app/appicon.h"
#include "app/pictureoverlay.h"
#include "platform/appinfo.h"
#include "platform/headless.h"
#include "platform/messagebox.h"
#include "ui/progressdisplay.h"

namespace corvisk {
namespace {

// Windows raises shorter timer intervals to this minimum.
constexpr int kUserTimerMinimum = 10;
// The largest frame this program makes on either side; bigger settings would ask the window system
// for a surface of gigabytes.
constexpr int kMaxFrameSide = 16384;
constexpr int kCaptureWindowId = 100;
constexpr uint16_t kPreviewRate = 67;
// Captures this far apart or more let the camera rest between them when there is no display;
// closer ones keep it streaming, as a camera takes a while to start and settle.
constexpr int kCameraRestMinimumMs = 10000;

bool CompareNoCase(const std::string& a, const std::string& b) {
  return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

}  // namespace

void PrintWarning(const std::string& sText) {
  std::fprintf(stderr, "%s: warning: %s\n", GetApplicationName().c_str(), sText.c_str());
}

std::string TimerIntervalMessage(const char* pszKey, int nInterval) {
  return std::string(pszKey) + " " + std::to_string(nInterval) + " cannot be used as a timer interval";
}

std::string CaptureDeliveredLine(const char* pszVerb, const std::string& sDestination, long long nBytes,
                                 double dSeconds) {
  // A point in every locale: scripts read the line.
  return GetApplicationName() + ": " + pszVerb + " " + sDestination + " (" + std::to_string(nBytes) + " bytes) in " +
         FormatFixed(dSeconds, 2) + " s";
}

std::string DeviceConnectReason(int nIndex, int nError) {
  static constexpr const char* kListCameras = "; \"corvisk --list-cameras\" lists the cameras there are";
  if (nIndex < 0 || nIndex > kMaxDriverIndex) {
    return "there are only the indices 0 to " + std::to_string(kMaxDriverIndex) + kListCameras;
  }
  const char* pszText = ::strerrordesc_np(nError);
  std::string sReason = CaptureNodePath(nIndex) + ": " + (pszText ? pszText : "error " + std::to_string(nError));
  if (nError == EACCES || nError == EPERM) {
    sReason += "; the user must be in the group \"video\" (sudo adduser $USER video, then log in again)";
  } else if (nError == EBUSY) {
    sReason += "; another program has the camera open: close it, or choose another camera";
  } else {
    sReason += kListCameras;
  }
  return sReason;
}

std::string CamerasThereAre() {
  std::string sList;
  int nCount = 0;
  for (uint16_t nIndex = 0; nIndex <= kMaxDriverIndex; ++nIndex) {
    std::string sDescription;
    if (!CAVICapWnd::GetDriverDescription(nIndex, sDescription)) continue;
    sList += (nCount++ == 0 ? "" : ", ") + std::to_string(nIndex) + " \"" + sDescription + "\"";
  }
  if (nCount == 0) return "there is no camera (\"corvisk --list-cameras\" lists them)";
  return std::string(nCount == 1 ? "the camera there is: " : "the cameras there are: ") + sList +
         " (DeviceName is one of these names, in any letter case)";
}

CMainFrame::CMainFrame(const CSettings& settings) : CSettings(settings), m_settingsRead(settings) {
  MakeOverlay();
  m_timerCapture.callOnTimeout(this, [this] { OnTimer(1); });
  m_timerPeriodic.callOnTimeout(this, [this] { OnTimer(2); });
  m_timerWakeUp.setSingleShot(true);
  m_timerWakeUp.callOnTimeout(this, [this] { m_wndCap.WakeUp(); });
}

CMainFrame::~CMainFrame() { OnDestroy(); }

bool CMainFrame::LoadFrame() {
  setWindowTitle(QStringLiteral("Corvisk"));
  // Without a display nobody sees the icon or opens the menu. The menu's texts would be the only
  // text the window lays out, which loads the font configuration and fonts (fontconfig), the
  // largest part of a one-shot run's start; a caption loads them when it is drawn.
  if (!IsHeadless()) {
    setWindowIcon(MakeAppIcon());
    QMenu* pFile = menuBar()->addMenu(QStringLiteral("&File"));
    // The menu shows the first shortcut of each; the others work as well.
    QAction* pCapture = pFile->addAction(QStringLiteral("Capture"), this, [this] { OnMenuCapture(); });
    pCapture->setShortcuts({QKeySequence(Qt::Key_Space), QKeySequence(Qt::CTRL | Qt::Key_S)});
    QAction* pExit = pFile->addAction(QStringLiteral("Exit"), this, [this] { close(); });
    pExit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  }
  return OnCreate() == 0;
}

int CMainFrame::OnCreate() {
  if (m_nWidth == 0) {
    AfxMessageBox(m_sSizeNote, kMsgWidth);
    return -1;
  }
  if (m_nHeight == 0) {
    AfxMessageBox(m_sSizeNote, kMsgHeight);
    return -1;
  }
  FitFrameAroundCaptureWindow();

  if (!m_wndCap.Create(WS_CHILD | WS_VISIBLE, 0, 0, m_nWidth, m_nHeight, centralWidget(), kCaptureWindowId)) {
    AfxMessageBox("Failed to create the VFW Window, Error:" + std::to_string(errno));
    return -1;
  }
  // The capture window fills the client area: a window the user resizes resizes the preview.
  auto* pLayout = new QVBoxLayout(centralWidget());  // owned by the central widget
  pLayout->setContentsMargins(0, 0, 0, 0);
  pLayout->addWidget(&m_wndCap);

  if (const std::string sProblem = ConnectCamera(); !sProblem.empty()) {
    AfxMessageBox(sProblem);
    return -1;
  }
  if (m_bCameraJpeg && !StoresCameraJpeg()) PrintWarning(kMsgCameraJpegUnused);
  m_wndCap.PreviewRate(kPreviewRate);
  // Nobody sees a preview without a display.
  m_wndCap.Preview(!IsHeadless());

  m_nCaptureTimer = SetTimer(1, m_nTimerInterval);
  // With a display the window stays open and its menu still captures; without one nothing ever
  // could, and the run would wait for ever.
  if (m_nCaptureTimer == 0 && IsHeadless()) {
    AfxMessageBox(TimerIntervalMessage(KeyName(&CSettings::m_nTimerInterval), m_nTimerInterval));
    return -1;
  }
  if (m_nCaptureTimer != 0) RestCameraUntil(m_timerCapture, m_nTimerInterval);
  m_status.nextCapture = NextCaptureTime();
  UpdateStatusLine();
  return 0;
}

std::string CMainFrame::ConnectCamera() {
  if (!m_sDeviceName.empty()) {
    m_nDeviceIndex = -1;
    for (uint16_t nIndex = 0; nIndex <= 9 && m_nDeviceIndex == -1; ++nIndex) {
      std::string sDescription;
      if (CAVICapWnd::GetDriverDescription(nIndex, sDescription) && CompareNoCase(m_sDeviceName, sDescription)) {
        m_nDeviceIndex = nIndex;
      }
    }
    if (m_nDeviceIndex == -1) return "Could not find the VFW device, " + m_sDeviceName + "; " + CamerasThereAre();
  }
  ConfigureCamera();
  if (!m_wndCap.DriverConnect(m_nDeviceIndex)) {
    const int nError = errno;
    const std::string sState = m_wndCap.FailureText();
    return "Could not connect to the VFW device with index " + std::to_string(m_nDeviceIndex) + ": " +
           DeviceConnectReason(m_nDeviceIndex, nError) + (sState.empty() ? "" : " (" + sState + ")");
  }
  return {};
}

void CMainFrame::RestCameraUntil(const QTimer& timerNext, int nWaitMs) {
  if (nWaitMs < kCameraRestMinimumMs || !IsHeadless()) {
    // A capture this near wants the camera streaming (after new settings it may have rested).
    m_timerWakeUp.stop();
    m_wndCap.WakeUp();
    return;
  }
  if (!m_wndCap.Standby()) return;
  m_timerWakeUp.start(std::max(0, timerNext.remainingTime() - m_wndCap.WakeUpLeadMs()));
}

void CMainFrame::RestCameraUntilNextCapture() {
  if (m_timerPeriodic.isActive()) {
    RestCameraUntil(m_timerPeriodic, m_nPeriodicInterval);
  } else if (m_timerCapture.isActive()) {
    RestCameraUntil(m_timerCapture, m_nTimerInterval);
  }
}

void CMainFrame::FitFrameAroundCaptureWindow() {
  // The central widget is the client area; the frame's own decorations come on top of it.
  if (!centralWidget()) setCentralWidget(new QWidget(this));  // owned by the frame
  const int nWidth = std::clamp(m_nWidth, 1, kMaxFrameSide);
  const int nHeight = std::clamp(m_nHeight, 1, kMaxFrameSide);
  m_wndCap.SetOwnSize(QSize(nWidth, nHeight));
  // The status line, when there is one, goes under the capture window.
  if (m_bStatusBar) UpdateStatusLine();
  const int nStatusLine = m_bStatusBar ? statusBar()->sizeHint().height() : 0;
  const int nMenuBar = menuWidget() ? menuBar()->sizeHint().height() : 0;
  resize(nWidth, nHeight + nMenuBar + nStatusLine);
}

uintptr_t CMainFrame::SetTimer(uintptr_t nIDEvent, int nElapse) {
  QTimer* pTimer = nIDEvent == 1 ? &m_timerCapture : nIDEvent == 2 ? &m_timerPeriodic : nullptr;
  if (!pTimer || nElapse < 0) return 0;
  pTimer->start(std::max(nElapse, kUserTimerMinimum));
  return pTimer->isActive() ? nIDEvent : 0;
}

void CMainFrame::KillTimer(uintptr_t nIDEvent) {
  if (nIDEvent == 1) m_timerCapture.stop();
  if (nIDEvent == 2) m_timerPeriodic.stop();
}

void CMainFrame::PostClose() {
  m_bClosePosted = true;
  QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void CMainFrame::OnMenuCapture() {
  if (m_bCapturing || m_bDestroyed) return;
  OnCapture();
  PublishCaptureState();
}

void CMainFrame::OnTimer(uintptr_t nIDEvent) {
  // A tick that arrives while a capture waits in a message box or the progress dialog is dropped:
  // captures never nest, and the timer stays armed for its next tick.
  if (m_bCapturing || m_bDestroyed) return;
  if (nIDEvent != 0 && nIDEvent == m_nCaptureTimer) {
    KillTimer(m_nCaptureTimer);
    m_nCaptureTimer = 0;
    OnCapture();
    ++m_nCaptures;
    if (m_nPeriodicInterval != -1) {
      m_nPeriodicTimer = SetTimer(2, m_nPeriodicInterval);
      // Headless, no further capture can come: the run ends after this one (see OnCreate).
      if (m_nPeriodicTimer == 0 && IsHeadless()) {
        AfxMessageBox(TimerIntervalMessage(KeyName(&CSettings::m_nPeriodicInterval), m_nPeriodicInterval));
        PostClose();
      } else if (m_nPeriodicTimer != 0) {
        RestCameraUntil(m_timerPeriodic, m_nPeriodicInterval);
      }
    } else {
      PostClose();
    }
  } else if (nIDEvent != 0 && nIDEvent == m_nPeriodicTimer) {
    OnCapture();
    ++m_nCaptures;
    if (m_nMaxCaptures != -1 && m_nCaptures >= m_nMaxCaptures) {
      PostClose();
    } else {
      RestCameraUntil(m_timerPeriodic, m_nPeriodicInterval);
    }
  } else {
    return;
  }
  PublishCaptureState();
}

void CMainFrame::OnCapture() {
  if (isMinimized()) {
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowNoState);
    show();
    repaint();
  }
  m_bCapturing = true;
  m_captureStart = std::chrono::steady_clock::now();
  m_nCaptureTime = static_cast<int64_t>(std::time(nullptr));
  m_outcome = CCaptureOutcome{};
  DoCapture();
  if (m_outcome.bFailed) ++m_nFailedCaptures;
  m_bCapturing = false;
  // Settings read again meanwhile apply from the next capture on.
  if (m_pPendingSettings) {
    const std::unique_ptr<CPendingSettings> pPending = std::move(m_pPendingSettings);
    ApplySettings(pPending->settings, pPending->sSource);
  }
  if (m_bCloseRequested) PostClose();
}

void CMainFrame::closeEvent(QCloseEvent* pEvent) {
  // A close request while a capture runs waits until the capture has returned.
  if (m_bCapturing) {
    m_bCloseRequested = true;
    pEvent->ignore();
    return;
  }
  OnDestroy();
  pEvent->accept();
}

void CMainFrame::OnDestroy() {
  if (m_bDestroyed) return;
  m_bDestroyed = true;
  if (m_nPeriodicTimer != 0) KillTimer(m_nPeriodicTimer);
  m_nPeriodicTimer = 0;
  // The one-shot timer ends with the window.
  m_timerCapture.stop();
  m_timerWakeUp.stop();
}

void CMainFrame::ReportCaptureDelivered(const char* pszVerb, const std::string& sDestination,
                                        const std::string& sJpegPath) {
  struct stat st {};
  const long long nBytes = ::stat(sJpegPath.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  m_outcome.pszVerb = pszVerb;
  m_outcome.sDestination = sDestination;
  m_outcome.nBytes = nBytes;
  if (!m_bVerbose) return;
  const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_captureStart).count();
  std::printf("%s\n", CaptureDeliveredLine(pszVerb, sDestination, nBytes, dSeconds).c_str());
  std::fflush(stdout);
}

void CMainFrame::ReportCaptureFailure(const std::string& sMessage) {
  RecordCaptureFailure(sMessage);
  AfxMessageBox(sMessage);
}

void CMainFrame::RecordCaptureFailure(const std::string& sMessage) {
  m_outcome.bFailed = true;
  m_outcome.sFailure = MessageLine(sMessage);
}

}  // namespace corvisk
