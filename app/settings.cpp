#include "app/settings.h"

namespace corvisk {
namespace {

constexpr int kMaxCaptureSide = 16384;
constexpr int kMaxFrameRate = 1000;
constexpr int kMaxSkipFrames = 1000;
constexpr int kMaxAveragedFrames = 100;

// The value of an integer key when it passes the check; its default, with a warning, when not.
int CheckedInteger(const CProfileFile& profile, const char* pszKey, int nDefault, bool (*bValid)(int),
                   const char* pszAllowed, std::vector<std::string>& vWarnings) {
  const int nValue = profile.GetInt(kSettingsSection, pszKey, nDefault);
  if (bValid(nValue)) return nValue;
  // -1 stands for the device's own value, which has no number of its own to name.
  const std::string sDefault = nDefault < 0 ? "the default" : std::to_string(nDefault);
  vWarnings.push_back(std::string(pszKey) + "=" + std::to_string(nValue) + " is not " + pszAllowed + "; " + sDefault +
                      " is used");
  return nDefault;
}

void ReadCameraSettings(const CProfileFile& profile, CSettings& s) {
  std::vector<std::string>& w = s.vWarnings;
  const auto side = [](int n) { return n >= 0 && n <= kMaxCaptureSide; };
  s.nCaptureWidth = CheckedInteger(profile, "CaptureWidth", 0, side, "0 to 16384", w);
  s.nCaptureHeight = CheckedInteger(profile, "CaptureHeight", 0, side, "0 to 16384", w);
  if ((s.nCaptureWidth == 0) != (s.nCaptureHeight == 0)) {
    w.push_back("CaptureWidth and CaptureHeight go together; the camera's current size is used");
    s.nCaptureWidth = s.nCaptureHeight = 0;
  }
  const std::string sPixelFormat = profile.GetString(kSettingsSection, "PixelFormat");
  if (!sPixelFormat.empty()) {
    if (const auto dw = ParseFourCC(sPixelFormat)) {
      s.dwPixelFormat = *dw;
    } else {
      w.push_back("PixelFormat=" + sPixelFormat + " is no FourCC such as MJPG or YUYV; the default is used");
    }
  }
  s.nFrameRate = CheckedInteger(
      profile, "FrameRate", 0, [](int n) { return n >= 0 && n <= kMaxFrameRate; }, "0 to 1000", w);
  std::vector<std::string> vBadControls;
  s.vControls = ParseControls(profile.GetString(kSettingsSection, "Controls"), vBadControls);
  for (const std::string& sBad : vBadControls) w.push_back("Controls: \"" + sBad + "\" is no name=value pair; it is left out");
  s.nRotate = CheckedInteger(
      profile, "Rotate", 0, [](int n) { return n == 0 || n == 90 || n == 180 || n == 270; }, "0, 90, 180 or 270", w);
  s.nFlip = CheckedInteger(
      profile, "Flip", 0, [](int n) { return n >= 0 && n <= 2; }, "0, 1 or 2", w);
  s.nSkipFrames = CheckedInteger(
      profile, "SkipFrames", -1, [](int n) { return n >= -1 && n <= kMaxSkipFrames; }, "0 to 1000", w);
  s.nFrames = CheckedInteger(
      profile, "Frames", 1, [](int n) { return n >= 1 && n <= kMaxAveragedFrames; }, "1 to 100", w);
  s.bCameraJpeg = profile.GetInt(kSettingsSection, "CameraJpeg", 0) != 0;
  s.bPreviewScale = profile.GetInt(kSettingsSection, "PreviewScale", 0) != 0;
}

}  // namespace

CSettings ReadSettings(const CProfileFile& profile) {
  const auto integer = [&](const char* pszKey, int32_t nDefault) {
    return profile.GetInt(kSettingsSection, pszKey, nDefault);
  };
  const auto text = [&](const char* pszKey) { return profile.GetString(kSettingsSection, pszKey); };
  CSettings s;
  s.nDeviceIndex = integer("DeviceIndex", 0);
  s.sDeviceName = text("DeviceName");
  s.nWidth = integer("Width", 0);
  s.nHeight = integer("Height", 0);
  s.sFile = text("File");
  s.sFTPServer = text("Server");
  s.sFTPRemoteFile = text("RemoteFile");
  s.nFTPPort = static_cast<uint16_t>(integer("Port", 21));
  s.sFTPUser = text("User");
  s.sFTPPassword = text("Password");
  s.nTimerInterval = integer("TimerInterval", 1000);
  s.nJpegQuality = integer("JpegQuality", 70);
  s.nPeriodicInterval = integer("PeriodicInterval", -1);
  s.nMaxCaptures = integer("MaxCaptures", -1);
  s.bIncrementFilename = integer("IncrementFilename", 0) != 0;
  s.bFTPUI = integer("FTPUI", 0) != 0;
  s.bLocalTime = integer("LocalTime", 1) != 0;
  s.bPassive = integer("Passive", 0) != 0;
  s.bAtomicUpload = integer("AtomicUpload", 0) != 0;
  // Any value other than 0 asks for TLS: an unknown mode must never fall back to the clear.
  s.nFTPS = integer("FTPS", 0) != 0 ? 1 : 0;
  s.bFTPSInsecure = integer("FTPSInsecure", 0) != 0;
  ReadCameraSettings(profile, s);
  return s;
}

std::string InsecureTlsWarning(const CSettings& settings) {
  if (settings.nFTPS == 0 || !settings.bFTPSInsecure) return {};
  return "warning: FTPSInsecure is set: the FTP server's certificate is not verified, so the connection "
         "can be intercepted";
}

}  // namespace corvisk
