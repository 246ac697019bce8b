#include "app/settings.h"

namespace corvisk {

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
  s.sCaption = text("Caption");
  s.sCaptionPosition = profile.GetString(kSettingsSection, "CaptionPosition", "bottom-left");
  s.nCaptionSize = integer("CaptionSize", 0);
  s.sCaptionColor = profile.GetString(kSettingsSection, "CaptionColor", "#FFFFFF");
  s.sCaptionBackground = profile.GetString(kSettingsSection, "CaptionBackground", "#80000000");
  s.sCaptionFont = text("CaptionFont");
  s.sLogo = text("Logo");
  s.sLogoPosition = profile.GetString(kSettingsSection, "LogoPosition", "top-right");
  return s;
}

std::string InsecureTlsWarning(const CSettings& settings) {
  if (settings.nFTPS == 0 || !settings.bFTPSInsecure) return {};
  return "warning: FTPSInsecure is set: the FTP server's certificate is not verified, so the connection "
         "can be intercepted";
}

}  // namespace corvisk
