#pragma once
// The settings file's keys and their defaults, all in the section "General", read once at start.

#include <cstdint>
#include <string>

#include <vector>

#include "capture/capturerequest.h"
#include "platform/profile.h"

namespace corvisk {

inline constexpr const char* kSettingsSection = "General";

// Message texts of the checks made on the settings.
inline constexpr const char* kMsgWidth = "Please specify a \"m_nWidth\" value in the ini file";
inline constexpr const char* kMsgHeight = "Please specify a \"m_nHeight\" value in the ini file";
inline constexpr const char* kMsgCameraJpegUnused =
    "CameraJpeg=1 needs a camera that sends MJPG, and no Rotate, Flip or Frames; pictures are encoded";

// Every setting as read, in the order the keys are read. Nothing is checked here.
struct CSettings {
  int nDeviceIndex = 0;           // "DeviceIndex"
  std::string sDeviceName;        // "DeviceName"
  int nWidth = 0;                 // "Width"
  int nHeight = 0;                // "Height"
  std::string sFile;              // "File"
  std::string sFTPServer;         // "Server"
  std::string sFTPRemoteFile;     // "RemoteFile"
  uint16_t nFTPPort = 21;         // "Port": the low 16 bits of the integer read
  std::string sFTPUser;           // "User"
  std::string sFTPPassword;       // "Password"
  int nTimerInterval = 1000;      // "TimerInterval", ms
  int nJpegQuality = 70;          // "JpegQuality"
  int nPeriodicInterval = -1;     // "PeriodicInterval", ms; exactly -1 = no repetition
  int nMaxCaptures = -1;          // "MaxCaptures"; exactly -1 = no limit
  bool bIncrementFilename = false;  // "IncrementFilename"
  bool bFTPUI = false;            // "FTPUI"
  bool bLocalTime = true;         // "LocalTime"
  // Later additions, each off by default so that older files behave as before.
  bool bPassive = false;          // "Passive": passive-mode data connections
  bool bAtomicUpload = false;     // "AtomicUpload": store under a temporary name, then rename
  int nFTPS = 0;                  // "FTPS": 0 plain FTP, 1 explicit TLS required
  bool bFTPSInsecure = false;     // "FTPSInsecure": do not verify the server's certificate
  // The camera's picture; each default keeps the device's current format and today's picture.
  int nCaptureWidth = 0;          // "CaptureWidth": 0 = the device's current format
  int nCaptureHeight = 0;         // "CaptureHeight"
  uint32_t dwPixelFormat = 0;     // "PixelFormat", a FourCC; 0 (empty) = the fastest for the size
  int nFrameRate = 0;             // "FrameRate", frames per second; 0 = the device's own
  std::vector<CControlSetting> vControls;  // "Controls": name=value,...
  int nRotate = 0;                // "Rotate": 0, 90, 180 or 270 degrees clockwise
  int nFlip = 0;                  // "Flip": 0 none, 1 left-right, 2 top-bottom
  int nSkipFrames = -1;           // "SkipFrames": thrown away after the stream starts; -1 (absent):
                                  // 15 for a camera, none for the test pattern
  int nFrames = 1;                // "Frames": consecutive frames averaged into one picture
  bool bCameraJpeg = false;       // "CameraJpeg": store the camera's own JPEG when nothing changes it
  bool bPreviewScale = false;     // "PreviewScale": the whole frame scaled into the window

  // One text for each value that was refused and replaced by its default.
  std::vector<std::string> vWarnings;
};

// The warning printed at every start when the server's certificate is not verified; empty otherwise.
std::string InsecureTlsWarning(const CSettings& settings);

CSettings ReadSettings(const CProfileFile& profile);

}  // namespace corvisk
