#pragma once
// The settings file's keys and their defaults, all in the section "General", read once at start.

#include <cstdint>
#include <string>

#include "platform/profile.h"

namespace corvisk {

inline constexpr const char* kSettingsSection = "General";

// Message texts of the checks made on the settings.
inline constexpr const char* kMsgWidth = "Please specify a \"m_nWidth\" value in the ini file";
inline constexpr const char* kMsgHeight = "Please specify a \"m_nHeight\" value in the ini file";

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
  // The caption and the logo drawn on the picture; values are checked where the drawing is set up.
  std::string sCaption;                          // "Caption": a pattern as for "File"; empty: none
  std::string sCaptionPosition = "bottom-left";  // "CaptionPosition"
  int nCaptionSize = 0;                          // "CaptionSize": text height in pixels; 0 scales
  std::string sCaptionColor = "#FFFFFF";         // "CaptionColor"
  std::string sCaptionBackground = "#80000000";  // "CaptionBackground"
  std::string sCaptionFont;                      // "CaptionFont": empty: the system's sans-serif
  std::string sLogo;                             // "Logo": a PNG file; empty: none
  std::string sLogoPosition = "top-right";       // "LogoPosition"
};

// The warning printed at every start when the server's certificate is not verified; empty otherwise.
std::string InsecureTlsWarning(const CSettings& settings);

CSettings ReadSettings(const CProfileFile& profile);

}  // namespace corvisk
