// Settings read again while the program runs (SIGHUP): taken over from the next capture on.
#include <cstdio>

#include "app/mainframe.h"
#include "app/pictureoverlay.h"
#include "platform/appinfo.h"
#include "platform/headless.h"
#include "platform/messagebox.h"
#include "platform/servicenotify.h"

namespace corvisk {
namespace {

// The keys that choose the camera, its format and the window around its preview: a change of any
// of them reopens the camera.
bool SameCamera(const CSettings& a, const CSettings& b) {
  // Controls are compared element by element, so the same pairs in another order count as a
  // change. A key that takes effect only when the camera is opened has to be listed here, or a
  // reload would take it over without reopening.
  return a.m_nDeviceIndex == b.m_nDeviceIndex && a.m_sDeviceName == b.m_sDeviceName && a.m_nWidth == b.m_nWidth &&
         a.m_nHeight == b.m_nHeight && a.m_nCaptureWidth == b.m_nCaptureWidth &&
         a.m_nCaptureHeight == b.m_nCaptureHeight && a.m_dwPixelFormat == b.m_dwPixelFormat &&
         a.m_nFrameRate == b.m_nFrameRate && a.m_vControls == b.m_vControls && a.m_nRotate == b.m_nRotate &&
         a.m_nFlip == b.m_nFlip && a.m_nSkipFrames == b.m_nSkipFrames && a.m_nFrames == b.m_nFrames &&
         a.m_bCameraJpeg == b.m_bCameraJpeg && a.m_bPreviewScale == b.m_bPreviewScale;
}

}  // namespace

void ReportSettingsKept(const std::string& sSource, const std::string& sWhy) {
  std::fprintf(stderr, "%s: %s: %s; the settings in use are kept\n", GetApplicationName().c_str(), sSource.c_str(),
               MessageLine(sWhy).c_str());
}

void CMainFrame::MakeOverlay() {
  std::vector<std::string> vWarnings;
  // The frame passes itself as the settings, so the members must already hold the new values. The
  // old overlay is replaced even when the new one is nullptr.
  m_pOverlay = MakePictureOverlay(*this, vWarnings);
  m_bOverlayFailed = false;
  for (const std::string& s : vWarnings) PrintWarning(s);
}

void CMainFrame::ApplySettings(const CSettings& settings, const std::string& sSource) {
  if (m_bDestroyed) return;
  if (m_bCapturing) {
    // One slot is enough: a further reload during the same capture replaces the waiting one.
    m_pPendingSettings = std::make_unique<CPendingSettings>(CPendingSettings{settings, sSource});
    return;
  }
  // The comparison needs the settings as read, because the frame's own m_nDeviceIndex may hold the
  // index found by name.
  const CSettings previous = m_settingsRead;
  const CSettings inUse = *this;
  static_cast<CSettings&>(*this) = settings;
  if (SameCamera(previous, settings)) {
    // ConnectCamera does not run on this path, so nothing else would put back the index that the
    // assignment above overwrote.
    m_nDeviceIndex = inUse.m_nDeviceIndex;  // as "DeviceName" found it
    if (m_bStatusBar != inUse.m_bStatusBar) {
      UpdateStatusLine();
      FitFrameAroundCaptureWindow();
    }
  } else {
    m_wndCap.setGeometry(0, 0, m_nWidth, m_nHeight);
    FitFrameAroundCaptureWindow();
    if (const std::string sProblem = ConnectCamera(); !sProblem.empty()) {
      ReportSettingsKept(sSource, sProblem);
      // The old values return before the window is sized and the camera opened again.
      // m_settingsRead, the overlay and the timers have not been touched yet, so they still match.
      static_cast<CSettings&>(*this) = inUse;
      m_wndCap.setGeometry(0, 0, m_nWidth, m_nHeight);
      FitFrameAroundCaptureWindow();
      if (const std::string sAgain = ConnectCamera(); !sAgain.empty()) PrintWarning(sAgain);
      m_wndCap.Preview(!IsHeadless());
      NotifyReady();
      return;
    }
    m_wndCap.Preview(!IsHeadless());
  }
  m_settingsRead = settings;
  MakeOverlay();
  RearmTimers(inUse);
  RestCameraUntilNextCapture();
  m_status.nextCapture = NextCaptureTime();
  UpdateStatusLine();
  NotifyReady();
}

void CMainFrame::RearmTimers(const CSettings& previous) {
  // An interval that no timer can take leaves the timer as it runs.
  const auto keep = [](const char* pszKey, int nInterval, int& nMember, int nPrevious) {
    PrintWarning(TimerIntervalMessage(pszKey, nInterval) + "; " + std::to_string(nPrevious) + " is kept");
    nMember = nPrevious;
  };
  // SetTimer runs only for an active timer whose interval changed; a capture timer that has
  // already stopped is not started again.
  if (m_timerCapture.isActive() && m_nTimerInterval != previous.m_nTimerInterval &&
      SetTimer(1, m_nTimerInterval) == 0) {
    keep("TimerInterval", m_nTimerInterval, m_nTimerInterval, previous.m_nTimerInterval);
  }
  // An unchanged interval leaves the running timer alone, so a reload does not delay the next
  // capture.
  if (!m_timerPeriodic.isActive() || m_nPeriodicInterval == previous.m_nPeriodicInterval) return;
  if (m_nPeriodicInterval == -1) {
    // No repetition any more: the run has made its timed capture.
    KillTimer(2);
    m_nPeriodicTimer = 0;
    PostClose();
  } else if (SetTimer(2, m_nPeriodicInterval) == 0) {
    keep("PeriodicInterval", m_nPeriodicInterval, m_nPeriodicInterval, previous.m_nPeriodicInterval);
  }
}

}  // namespace corvisk
