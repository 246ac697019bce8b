// Settings read again while the program runs (SIGHUP): taken over from the next capture on.
#include <cstdio>

#include "app/mainframe.h"
#include "app/pictureoverlay.h"
#include "platform/appinfo.h"
#include "platform/headless.h"
#include "platform/messagebox.h"
#include "platform/servicenotify.h"

namespace corvisk {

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
    m_pPendingSettings = std::make_unique<CPendingSettings>(CPendingSettings{settings, sSource});
    return;
  }
  // What the rows of the keys that changed need. The camera's are compared as they were read,
  // before "DeviceName" chose the index; the others as they are in use (a timer keeps its interval
  // when a new one could not be armed).
  const CSettings inUse = *this;
  const bool bNewCamera = ReloadNeeds(m_settingsRead, settings).Has(EReload::Camera);
  const CReloadNeeds needs = ReloadNeeds(inUse, settings);
  static_cast<CSettings&>(*this) = settings;
  if (!bNewCamera) {
    m_nDeviceIndex = inUse.m_nDeviceIndex;  // as "DeviceName" found it
    if (needs.Has(EReload::Layout)) {
      UpdateStatusLine();
      FitFrameAroundCaptureWindow();
    }
  } else {
    m_wndCap.setGeometry(0, 0, m_nWidth, m_nHeight);
    FitFrameAroundCaptureWindow();
    if (const std::string sProblem = ConnectCamera(); !sProblem.empty()) {
      ReportSettingsKept(sSource, sProblem);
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
  // Made again at every reload, whether or not a key of its own (EReload::Overlay) changed: the
  // logo's file may have been replaced.
  MakeOverlay();
  if (needs.Has(EReload::Timers)) RearmTimers(inUse);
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
  if (m_timerCapture.isActive() && m_nTimerInterval != previous.m_nTimerInterval &&
      SetTimer(1, m_nTimerInterval) == 0) {
    keep(KeyName(&CSettings::m_nTimerInterval), m_nTimerInterval, m_nTimerInterval, previous.m_nTimerInterval);
  }
  if (!m_timerPeriodic.isActive() || m_nPeriodicInterval == previous.m_nPeriodicInterval) return;
  if (m_nPeriodicInterval == -1) {
    // No repetition any more: the run has made its timed capture.
    KillTimer(2);
    m_nPeriodicTimer = 0;
    PostClose();
  } else if (SetTimer(2, m_nPeriodicInterval) == 0) {
    keep(KeyName(&CSettings::m_nPeriodicInterval), m_nPeriodicInterval, m_nPeriodicInterval,
         previous.m_nPeriodicInterval);
  }
}

}  // namespace corvisk
