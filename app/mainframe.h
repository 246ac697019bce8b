#pragma once
// CMainFrame: the program's only top-level window. It holds the settings, the capture window with
// its live preview and the two timers, and runs one capture cycle per "Capture" command.

#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/avicapwnd.h"
#include "app/runstatus.h"
#include "app/settings.h"
#include "datetime/instant.h"
#include "datetime/patternshape.h"

namespace corvisk {

// Writes "corvisk: warning: TEXT" on standard error.
void PrintWarning(const std::string& sText);

// The command id of "Capture".
constexpr int ID_FILE_CAPTURE = 32771;

// The index of the first installed image encoder whose MIME type is sMimeType (case-sensitive), with
// its class id in nClsid; -1 when there is none.
int FindEncoderClsid(const std::string& sMimeType, int& nClsid);

// Says on standard error that the settings read again from sSource are not taken, and why.
void ReportSettingsKept(const std::string& sSource, const std::string& sWhy);

// The message when the timer of the settings key pszKey cannot be armed with nInterval.
std::string TimerIntervalMessage(const char* pszKey, int nInterval);

// The verbose line of one capture: "corvisk: saved out/cam.jpg (23456 bytes) in 0.12 s".
std::string CaptureDeliveredLine(const char* pszVerb, const std::string& sDestination, long long nBytes,
                                 double dSeconds);

// Why the capture driver at nIndex could not be connected, from the errno value nError it left:
// the device node and the system's text, with a hint where the user can do something about it.
std::string DeviceConnectReason(int nIndex, int nError);
// The cameras at the indices 0 to 9 with their names, for a DeviceName that matches none.
std::string CamerasThereAre();

class CImage;
class CPictureOverlay;

// What one capture came to: delivered (where, how large) or failed (why).
struct CCaptureOutcome {
  bool bFailed = false;
  std::string sFailure;      // the message of its last failure
  const char* pszVerb = "";  // "saved" or "uploaded", once the picture arrived
  std::string sDestination;  // the path, or "server:path"
  long long nBytes = -1;     // the JPEG's size; -1 when unknown
};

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
  // Hands the temporary JPEG to the transfer the settings choose, as an upload to sRemotePath.
  void UploadCapture(const std::string& sLocalPath, const std::string& sRemotePath);

  // Settings read again from sSource (a SIGHUP): they apply from the next capture on, or once the
  // capture in progress has ended. A change of the camera or its format reopens it; when the new
  // one cannot be connected, the settings in use are kept and the old camera is connected again.
  // Says why on standard error when they are not taken; READY=1 to the service manager at the end.
  void ApplySettings(const CSettings& settings, const std::string& sSource);

  // The line shown before the size message, when a misspelt section or key is why the size is
  // missing; empty for none.
  void SetSizeNote(const std::string& sNote) { m_sSizeNote = sNote; }

  // The line under the preview tells of the upload of sRemotePath in progress, nPercent done (-1:
  // none yet); from any thread. EndUploadProgress, on the window's thread, ends that.
  void ShowUploadProgress(const std::string& sRemotePath, int nPercent);
  void EndUploadProgress();

  // With bVerbose each capture that arrived prints one line on standard output.
  void SetVerbose(bool bVerbose) { m_bVerbose = bVerbose; }

  // The number of captures of this run that failed, for the program's exit status.
  int FailedCaptures() const { return m_nFailedCaptures; }
  // What the run has done so far, as the status file shows it.
  const CRunStatus& RunStatus() const { return m_status; }
  // The name that tells this camera's status apart from others' (the settings file's name).
  void SetStatusLabel(const std::string& sLabel) { m_sStatusLabel = sLabel; }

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
  // The "Capture" command from the menu: a capture, then its state published.
  void OnMenuCapture();
  // After each capture, once the timers are set for the next one: the run's figures, the status
  // file, the service manager's status.
  void PublishCaptureState();
  // The next timed capture's time (seconds since the epoch); none when none is planned.
  std::optional<int64_t> NextCaptureTime() const;
  void WriteStatusFile();
  // The line under the preview ("StatusBar"): shown with the last capture's news, or hidden.
  void UpdateStatusLine();
  // The line's text, a failure's message shortened to fit the window's width.
  QString FittedStatusLine() const;
  void FitFrameAroundCaptureWindow();
  // Finds the camera "DeviceName" names (or takes "DeviceIndex"), gives it the camera settings and
  // connects it; the failure's message, empty on success.
  std::string ConnectCamera();
  // The caption and logo of the settings in use; warnings on standard error.
  void MakeOverlay();
  // After new settings: the timers that run take their new intervals.
  void RearmTimers(const CSettings& previous);
  // Without a display, before a capture nWaitMs away (the timer's interval) or further, the camera
  // rests: its stream stops until shortly before the timer's next tick, when it starts again in
  // time to settle.
  void RestCameraUntil(const QTimer& timerNext, int nWaitMs);
  // RestCameraUntil for the timer that runs, after new settings.
  void RestCameraUntilNextCapture();
  // The present moment from the clock "LocalTime" names; read once per capture.
  CInstant CaptureMoment() const;
  std::string BuildOutputPath(const std::string& sPattern, CInstant moment) const;
  // The caption (expanded for the capture's moment) and the logo drawn on the loaded picture.
  void DrawOverlay(CImage& image, CInstant moment);
  // A failure of the capture in progress, shown as every failure is; RecordCaptureFailure only
  // notes one that has been shown already (the progress dialog's error).
  void ReportCaptureFailure(const std::string& sMessage);
  void RecordCaptureFailure(const std::string& sMessage);
  // Also keeps the encoded picture under "Archive", then trims the archive as its keys say.
  void KeepInArchive(const std::vector<unsigned char>& vJpeg, CInstant moment);
  // The shape of "Archive" in the settings in use, made again only when they change it: the shape
  // of a locale date asks the locale for hundreds of texts.
  const CPatternShape& ArchiveShape();
  // Gives the capture window what the camera settings ask for.
  void ConfigureCamera();
  // True when pictures are the camera's own JPEG frames: "CameraJpeg" asks for it, the camera sends
  // MJPG and nothing is done to the pixels (no rotation, flip, averaging, caption or logo).
  bool StoresCameraJpeg() const;
  // The capture cycle for a picture that is the camera's own JPEG frame.
  void DoCameraJpegCapture(const std::string& sTempDir);
  // The verbose line of a capture that arrived: sVerb ("saved", "uploaded") sDestination, with the
  // size of the JPEG file sJpegPath and the time since the capture began.
  void ReportCaptureDelivered(const char* pszVerb, const std::string& sDestination, const std::string& sJpegPath);
  // After a save or an upload, before the temporary files go: the command "OnPicture" names, with
  // sPicture (the picture's file; empty when the save failed) and sRemote (the upload's remote
  // path; empty for a save). The window's events go on while it runs.
  void RunOnPicture(const std::string& sPicture, const std::string& sRemote);

  CAVICapWnd m_wndCap;
  uintptr_t m_nCaptureTimer = 0;
  uintptr_t m_nPeriodicTimer = 0;
  int m_nCaptures = 0;
  std::unique_ptr<CPictureOverlay> m_pOverlay;  // nullptr: nothing is drawn on the pictures
  bool m_bOverlayFailed = false;                // its warning has been given

  // Linux additions: the timers behind SetTimer, and the state of a capture in progress.
  QTimer m_timerCapture;
  QTimer m_timerPeriodic;
  QTimer m_timerWakeUp;  // ends the camera's rest
  bool m_bCapturing = false;
  bool m_bCloseRequested = false;
  bool m_bDestroyed = false;
  bool m_bVerbose = false;
  std::string m_sSizeNote;
  std::chrono::steady_clock::time_point m_captureStart;
  struct CPendingSettings {
    CSettings settings;
    std::string sSource;
  };
  CSettings m_settingsRead;  // as read, before "DeviceName" chose the index
  std::unique_ptr<CPendingSettings> m_pPendingSettings;  // read while a capture ran
  CCaptureOutcome m_outcome;  // of the capture in progress, or the last one
  int64_t m_nCaptureTime = 0;  // when it began, seconds since the epoch
  CRunStatus m_status;
  std::string m_sStatusLabel = "corvisk";
  std::string m_sStatusFileProblem;  // the last one said, so that it is said once
  bool m_bClosePosted = false;
  QLabel* m_pStatusLine = nullptr;  // in the frame's status bar, once "StatusBar" asked for it
  int m_nFailedCaptures = 0;
  std::vector<std::string> m_vReportedProblems;  // retention problems said once already
  struct CArchiveShape {
    std::string sPattern;
    bool bCounter;
    CPatternShape shape;
  };
  std::optional<CArchiveShape> m_archiveShape;  // made at its first use
};

}  // namespace corvisk
