#pragma once
// CMainFrame: the program's only top-level window. It holds the settings, the capture window with
// its live preview and the two timers, and runs one capture cycle per "Capture" command.

#include <QMainWindow>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <string>

#include "capture/avicapwnd.h"
#include "app/settings.h"

namespace corvisk {

// Writes "corvisk: warning: TEXT" on standard error.
void PrintWarning(const std::string& sText);

// The command id of "Capture".
constexpr int ID_FILE_CAPTURE = 32771;

// The index of the first installed image encoder whose MIME type is sMimeType (case-sensitive), with
// its class id in nClsid; -1 when there is none.
int FindEncoderClsid(const std::string& sMimeType, int& nClsid);

// Why the capture driver at nIndex could not be connected, from the errno value nError it left:
// the device node and the system's text, with a hint where the user can do something about it.
std::string DeviceConnectReason(int nIndex, int nError);

// The settings members (m_nWidth, m_sFTPServer, ...) come from CSettings, filled from the settings file.
class CMainFrame : public QMainWindow, protected CSettings {
 public:
  // Takes every setting as read from the settings file.
  explicit CMainFrame(const CSettings& settings);
  ~CMainFrame() override;

  // Builds title, menu and icon, then runs OnCreate; false when the window was refused.
  bool LoadFrame();

  // The "Capture" command: restores a minimised window without activating it, then captures.
  void OnCapture();
  // One capture cycle: grab, encode, deliver, clean up.
  void DoCapture();
  // The pattern expanded with the present moment (local time or UTC, as "LocalTime" says).
  std::string FormatFilename(const std::string& sPattern) const;
  // Hands the temporary JPEG to the FTP engine as an upload to sRemotePath.
  void UploadCapture(const std::string& sLocalPath, const std::string& sRemotePath);

  // The number of captures of this run that failed, for the program's exit status.
  int FailedCaptures() const { return m_nFailedCaptures; }

  // The settings as read.
  int DeviceIndex() const { return m_nDeviceIndex; }
  const std::string& DeviceName() const { return m_sDeviceName; }
  int Width() const { return m_nWidth; }
  int Height() const { return m_nHeight; }

 protected:
  void closeEvent(QCloseEvent* pEvent) override;

 private:
  int OnCreate();
  void OnTimer(uintptr_t nIDEvent);
  void OnDestroy();
  // Window timers with fixed identifiers: the identifier on success, 0 on failure.
  uintptr_t SetTimer(uintptr_t nIDEvent, int nElapse);
  void KillTimer(uintptr_t nIDEvent);
  void PostClose();
  void FitFrameAroundCaptureWindow();
  std::string BuildOutputPath(const std::string& sPattern) const;
  void ReportCaptureFailure(const std::string& sMessage);
  // Gives the capture window what the camera settings ask for.
  void ConfigureCamera();
  // The capture cycle for a picture that is the camera's own JPEG frame.
  void DoCameraJpegCapture(const std::string& sTempDir);

  CAVICapWnd m_wndCap;
  uintptr_t m_nCaptureTimer = 0;
  uintptr_t m_nPeriodicTimer = 0;
  int m_nCaptures = 0;

  // Linux additions: the timers behind SetTimer, and the state of a capture in progress.
  QTimer m_timerCapture;
  QTimer m_timerPeriodic;
  bool m_bCapturing = false;
  bool m_bCloseRequested = false;
  bool m_bDestroyed = false;
  int m_nFailedCaptures = 0;
};

}  // namespace corvisk
