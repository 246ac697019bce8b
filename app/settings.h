#pragma once
// The settings: every key of the section "General" is declared once, as a row of kSettingKeys, with
// its kind, its default, the member of CSettings it fills and one line of help. The reader, --help
// and the tests that compare the README's and the man page's key tables with it all follow the table.
//
// A new key is a member of CSettings, a row of kSettingKeys (its place there is the order in which
// it is read) that says what a change of it needs when the settings are read again (OnReload; a row
// without it does not compile), its row in the README's key table and its entry in the man page's
// SETTINGS (the documentation test fails until both are there, with the table's default), and the
// code that uses the member.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capture/capturerequest.h"
#include "platform/profile.h"

namespace corvisk {

inline constexpr const char* kSettingsSection = "General";

// Message texts of the checks made on the settings, as the program has always given them; the
// messages that name keys from their rows follow the table.
inline constexpr const char* kMsgWidth = "Please specify a \"m_nWidth\" value in the ini file";
inline constexpr const char* kMsgHeight = "Please specify a \"m_nHeight\" value in the ini file";
inline constexpr const char* kMsgNoDestination =
    "Please specify a valid \"Server\"/\"RemoteFile\" combination or \"File\" value(s) in the ini file";

// Every setting as read. CMainFrame derives from it, so these are the frame's own members. They are
// zero until ReadSettings fills them; the defaults are the table's.
struct CSettings {
  int32_t m_nDeviceIndex{};
  std::string m_sDeviceName;
  int32_t m_nWidth{};
  int32_t m_nHeight{};
  std::string m_sFile;
  std::string m_sFTPServer;
  std::string m_sFTPRemoteFile;
  uint16_t m_nFTPPort{};
  std::string m_sFTPUser;
  std::string m_sFTPPassword;
  int32_t m_nTimerInterval{};
  int32_t m_nJpegQuality{};
  int32_t m_nPeriodicInterval{};
  int32_t m_nMaxCaptures{};
  bool m_bIncrementFilename{};
  bool m_bFTPUI{};
  bool m_bLocalTime{};
  bool m_bPassive{};
  bool m_bAtomicUpload{};
  int32_t m_nFTPS{};
  bool m_bFTPSInsecure{};
  // The camera's picture; each default keeps the device's current format and today's picture.
  int32_t m_nCaptureWidth{};   // 0 (with the height): the device's current size
  int32_t m_nCaptureHeight{};
  uint32_t m_dwPixelFormat{};  // a FourCC; 0: the fastest format for the size
  int32_t m_nFrameRate{};      // 0: the device's own
  std::vector<CControlSetting> m_vControls;
  int32_t m_nRotate{};  // degrees clockwise
  int32_t m_nFlip{};    // 0 none, 1 left-right, 2 top-bottom
  int32_t m_nSkipFrames{};
  int32_t m_nFrames{};  // consecutive frames averaged
  bool m_bCameraJpeg{};
  bool m_bPreviewScale{};
  int32_t m_nUploadTimeout{};         // seconds for the whole upload; 0: no bound
  int32_t m_nUploadLowSpeedLimit{};   // bytes per second an upload must move ...
  int32_t m_nUploadLowSpeedTime{};    // ... over this many seconds, or it is given up as stalled
  std::string m_sCaption;
  std::string m_sCaptionPosition;
  int32_t m_nCaptionSize{};
  std::string m_sCaptionColor;
  std::string m_sCaptionBackground;
  std::string m_sCaptionFont;
  std::string m_sLogo;
  std::string m_sLogoPosition;
  std::string m_sArchive;
  int32_t m_nArchiveKeepDays{};
  int32_t m_nArchiveMaxMB{};
  std::string m_sStatusFile;
  bool m_bStatusBar{};
  // The command run after each save and upload of a picture; empty: none.
  std::string m_sOnPicture;
  int32_t m_nOnPictureTimeout{};  // seconds it may run
  // The upload protocol (kProtocolFtp, kProtocolSftp) and what only SFTP reads.
  int32_t m_nProtocol{};
  std::string m_sIdentityFile;  // a private key file
  std::string m_sKnownHosts;    // empty: the user's and the system's known-hosts files
  std::string m_sHostKey;       // a pinned host key fingerprint; empty: none

  bool operator==(const CSettings&) const = default;
};

enum class ESettingKind {
  Integer,  // optional '-' and decimal digits as the Windows reader reads them; may have a range
  Flag,     // an integer of which any value but 0 means on
  Text,     // the value as written, or parsed into a member of any type; may be checked
  Choice,   // one of a list of names, matched without regard to ASCII case
};

// What a change of a key's value needs when the settings are read again while the program runs
// (SIGHUP). CMainFrame::ApplySettings does what the changed keys need, and nothing else.
enum class EReload {
  Unsaid,       // a row that has not said it; no row of kSettingKeys compiles with it
  NextCapture,  // nothing: the next capture, upload or status output takes the new value
  Timers,       // the timer that runs takes the new interval
  Overlay,      // the caption and the logo, which every reload makes again (their files may have changed too)
  Layout,       // the window and the line under the preview are laid out again
  Camera,       // the camera is opened again with it, and the window fitted around its preview
};

// What a value that its row refuses (out of range, not a choice, failing the check) leads to.
enum class EBadValue {
  Warn,  // one warning at start, and the default applies
  Fail,  // the start fails with the program's start-up status
};

struct CSettingChoice {
  const char* pszName;
  int32_t nValue;
};

struct CSettingRange {
  int32_t nMin;
  int32_t nMax;
};

// A text check: nullptr when the value is good, else what is wrong with it ("is no colour").
using SettingTextCheck = const char* (*)(std::string_view sValue);
// A parser of a text into a member of type T: nullptr when the value is good, else what is wrong
// with it. It may accept a value in part and tell what it left out in vNotes (each becomes a
// warning). It must accept the row's default.
template <typename T>
using SettingParse = const char* (*)(std::string_view sValue, T& value, std::vector<std::string>& vNotes);
// Turns the integer read into the value stored.
using SettingNormalize = int32_t (*)(int32_t nValue);

using SettingMember = std::variant<std::monostate, int32_t CSettings::*, uint16_t CSettings::*, bool CSettings::*,
                                   std::string CSettings::*>;
using SettingApply = const char* (*)(std::string_view sValue, CSettings& settings, std::vector<std::string>& vNotes);
// The default of a key that depends on the keys read before it (the port on the protocol).
using SettingDefault = const char* (*)(const CSettings& settings);
// Whether two readings hold the same value of a parsed text's member.
using SettingSame = bool (*)(const CSettings& a, const CSettings& b);

// One key. Make rows with IntegerKey, FlagKey, TextKey, ParsedKey and ChoiceKey, then add what the
// key needs, and what a change of it needs on a reload, for instance:
//   IntegerKey("CaptionSize", &CSettings::m_nCaptionSize, "0", "text height in pixels").Range(0, 1000)
//       .OnReload(EReload::Overlay)
//   IntegerKey("Rotate", &CSettings::m_nRotate, "0", "degrees clockwise").OneOf(kRightAngles)
//   ChoiceKey("Protocol", &CSettings::m_nProtocol, kProtocols, "ftp", "upload protocol").FailOnBadValue()
//   ParsedKey<&CSettings::m_dwPixelFormat, ParsePixelFormat>("PixelFormat", "", "a FourCC such as MJPG")
struct CSettingKey {
  const char* pszName = "";
  ESettingKind eKind = ESettingKind::Text;
  SettingMember member;         // std::monostate for a parsed text, which pfnApply stores
  const char* pszDefault = "";  // as it would be written in the file; "" for a text without default
  const char* pszHelp = "";     // one line for --help
  std::optional<CSettingRange> range;       // Integer: the values allowed, or
  std::span<const int32_t> allowed;         // Integer: the values allowed
  std::span<const CSettingChoice> choices;  // Choice
  SettingTextCheck pfnCheck = nullptr;      // Text
  SettingApply pfnApply = nullptr;          // Text parsed into a member of its own type
  SettingSame pfnSame = nullptr;            // and the comparison of that member
  SettingNormalize pfnNormalize = nullptr;  // Integer
  SettingDefault pfnDefault = nullptr;      // replaces pszDefault when the key is absent or empty
  EBadValue eOnBad = EBadValue::Warn;
  std::optional<CSettingRange> expected;  // Integer: values outside warn, and are used all the same
  const char* pszRefusedMeans = nullptr;  // what the default means, for a warning ("no status file is written")
  bool bHomePath = false;                 // Text: "~/" at its start is the home folder
  bool bSecret = false;                   // never shown (--check shows it masked)
  EReload eReload = EReload::Unsaid;      // what a change of the value needs on a reload

  constexpr CSettingKey Range(int32_t nMin, int32_t nMax) const {
    CSettingKey key = *this;
    key.range = CSettingRange{nMin, nMax};
    return key;
  }
  constexpr CSettingKey OneOf(std::span<const int32_t> values) const {
    CSettingKey key = *this;
    key.allowed = values;
    return key;
  }
  constexpr CSettingKey Check(SettingTextCheck pfn) const {
    CSettingKey key = *this;
    key.pfnCheck = pfn;
    return key;
  }
  constexpr CSettingKey Normalize(SettingNormalize pfn) const {
    CSettingKey key = *this;
    key.pfnNormalize = pfn;
    return key;
  }
  constexpr CSettingKey Default(const char* psz) const {
    CSettingKey key = *this;
    key.pszDefault = psz;
    return key;
  }
  // The default as the keys read before this one make it; pszDefault stays the documented one and
  // must be what pfn gives when those keys are absent.
  constexpr CSettingKey DefaultFrom(SettingDefault pfn) const {
    CSettingKey key = *this;
    key.pfnDefault = pfn;
    return key;
  }
  constexpr CSettingKey FailOnBadValue() const {
    CSettingKey key = *this;
    key.eOnBad = EBadValue::Fail;
    return key;
  }
  // A value outside nMin to nMax (other than the default) is kept as the reading rule makes it,
  // with a warning that says which value is used.
  constexpr CSettingKey Expect(int32_t nMin, int32_t nMax) const {
    CSettingKey key = *this;
    key.expected = CSettingRange{nMin, nMax};
    return key;
  }
  // The words a warning about a refused value ends with, in place of "the default is used".
  constexpr CSettingKey RefusedMeans(const char* psz) const {
    CSettingKey key = *this;
    key.pszRefusedMeans = psz;
    return key;
  }
  constexpr CSettingKey HomePath() const {
    CSettingKey key = *this;
    key.bHomePath = true;
    return key;
  }
  constexpr CSettingKey Secret() const {
    CSettingKey key = *this;
    key.bSecret = true;
    return key;
  }
  constexpr CSettingKey OnReload(EReload eNeed) const {
    CSettingKey key = *this;
    key.eReload = eNeed;
    return key;
  }
};

namespace settings_detail {

constexpr CSettingKey MakeKey(const char* pszName, ESettingKind eKind, SettingMember member, const char* pszDefault,
                              const char* pszHelp) {
  CSettingKey key;
  key.pszName = pszName;
  key.eKind = eKind;
  key.member = member;
  key.pszDefault = pszDefault;
  key.pszHelp = pszHelp;
  return key;
}

template <auto pMember, auto pfnParse>
const char* ApplyParsed(std::string_view sValue, CSettings& settings, std::vector<std::string>& vNotes) {
  return pfnParse(sValue, settings.*pMember, vNotes);
}

template <auto pMember>
bool SameParsed(const CSettings& a, const CSettings& b) {
  return a.*pMember == b.*pMember;
}

}  // namespace settings_detail

constexpr CSettingKey IntegerKey(const char* pszName, int32_t CSettings::*pMember, const char* pszDefault,
                                 const char* pszHelp) {
  return settings_detail::MakeKey(pszName, ESettingKind::Integer, pMember, pszDefault, pszHelp);
}
// The member keeps the low 16 bits of the integer read.
constexpr CSettingKey IntegerKey(const char* pszName, uint16_t CSettings::*pMember, const char* pszDefault,
                                 const char* pszHelp) {
  return settings_detail::MakeKey(pszName, ESettingKind::Integer, pMember, pszDefault, pszHelp);
}
constexpr CSettingKey FlagKey(const char* pszName, bool CSettings::*pMember, const char* pszDefault,
                              const char* pszHelp) {
  return settings_detail::MakeKey(pszName, ESettingKind::Flag, pMember, pszDefault, pszHelp);
}
// A flag kept in an integer member: 1 for any value but 0, 0 for 0.
constexpr CSettingKey FlagKey(const char* pszName, int32_t CSettings::*pMember, const char* pszDefault,
                              const char* pszHelp) {
  return settings_detail::MakeKey(pszName, ESettingKind::Flag, pMember, pszDefault, pszHelp);
}
// Without a default: an absent key reads as the empty text (see Default).
constexpr CSettingKey TextKey(const char* pszName, std::string CSettings::*pMember, const char* pszHelp) {
  return settings_detail::MakeKey(pszName, ESettingKind::Text, pMember, "", pszHelp);
}
// A text that pfnParse turns into the member pMember (of any type); an absent key parses pszDefault.
template <auto pMember, auto pfnParse>
constexpr CSettingKey ParsedKey(const char* pszName, const char* pszDefault, const char* pszHelp) {
  CSettingKey key = settings_detail::MakeKey(pszName, ESettingKind::Text, std::monostate{}, pszDefault, pszHelp);
  key.pfnApply = &settings_detail::ApplyParsed<pMember, pfnParse>;
  key.pfnSame = &settings_detail::SameParsed<pMember>;
  return key;
}
constexpr CSettingKey ChoiceKey(const char* pszName, int32_t CSettings::*pMember,
                                std::span<const CSettingChoice> choices, const char* pszDefault,
                                const char* pszHelp) {
  CSettingKey key = settings_detail::MakeKey(pszName, ESettingKind::Choice, pMember, pszDefault, pszHelp);
  key.choices = choices;
  return key;
}

// A window side: 0 stays 0 (the size message follows), anything else 1 to 16384 pixels, as large a
// window as this program makes.
inline constexpr int32_t kMaxWindowSide = 16384;
constexpr int32_t WindowSide(int32_t nValue) {
  return nValue == 0 ? 0 : nValue < 1 ? 1 : nValue > kMaxWindowSide ? kMaxWindowSide : nValue;
}

namespace settings_detail {

// An integer written out in full: optional '-', then 1 to 9 digits (no wrap-around).
constexpr std::optional<int32_t> PlainInteger(std::string_view s) {
  const bool bNegative = !s.empty() && s.front() == '-';
  if (bNegative) s.remove_prefix(1);
  if (s.empty() || s.size() > 9) return std::nullopt;
  int32_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return bNegative ? -n : n;
}

constexpr bool DefaultIsAccepted(const CSettingKey& key) {
  const std::string_view sDefault = key.pszDefault;
  switch (key.eKind) {
    case ESettingKind::Integer: {
      const std::optional<int32_t> n = PlainInteger(sDefault);
      if (!n || (key.range && (*n < key.range->nMin || *n > key.range->nMax))) return false;
      if (key.allowed.empty()) return true;
      for (const int32_t nAllowed : key.allowed) {
        if (*n == nAllowed) return true;
      }
      return false;
    }
    case ESettingKind::Flag:
      return sDefault == "0" || sDefault == "1";
    case ESettingKind::Choice:
      for (const CSettingChoice& choice : key.choices) {
        if (sDefault == choice.pszName) return true;
      }
      return false;
    case ESettingKind::Text:
      return true;  // checks and parsers need not be constexpr; the settings test runs them on the default
  }
  return false;
}

}  // namespace settings_detail

consteval bool SettingKeysAreSound(std::span<const CSettingKey> keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!settings_detail::DefaultIsAccepted(keys[i])) return false;
    for (size_t j = 0; j < i; ++j) {
      if (EqualNoCase(keys[i].pszName, keys[j].pszName)) return false;
    }
  }
  return true;
}

// The texts of the camera's keys turned into their members (a FourCC; name=value pairs, where the
// items that are none are left out, each with a note).
const char* ParsePixelFormatSetting(std::string_view sValue, uint32_t& dwPixelFormat, std::vector<std::string>& vNotes);
const char* ParseControlsSetting(std::string_view sValue, std::vector<CControlSetting>& vControls,
                                 std::vector<std::string>& vNotes);
inline constexpr int32_t kRightAngles[] = {0, 90, 180, 270};
// The upload protocols; "ftp" keeps today's behaviour.
inline constexpr int32_t kProtocolFtp = 0;
inline constexpr int32_t kProtocolSftp = 1;
inline constexpr CSettingChoice kProtocols[] = {{"ftp", kProtocolFtp}, {"sftp", kProtocolSftp}};
// The port of the protocol read before it: 21 for FTP, 22 for SFTP.
constexpr const char* ProtocolPort(const CSettings& settings) {
  return settings.m_nProtocol == kProtocolSftp ? "22" : "21";
}
// A pinned host key must be a SHA-256 fingerprint as ssh-keygen -l prints it.
const char* CheckHostKeyPin(std::string_view sValue);
// The status file's name must say its format.
const char* CheckStatusFileName(std::string_view sValue);
// The checks of the caption's and the logo's places and colours.
const char* CheckPlacement(std::string_view sValue);
const char* CheckColour(std::string_view sValue);
// OnPicture must split into words (a quote closed, no backslash at the end, a program named).
const char* CheckOnPicture(std::string_view sValue);

// Every key, in the order in which it is read.
inline constexpr CSettingKey kSettingKeys[] = {
    IntegerKey("DeviceIndex", &CSettings::m_nDeviceIndex, "0", "camera to use, 0 to 9 (/dev/videoN)")
        .OnReload(EReload::Camera),
    TextKey("DeviceName", &CSettings::m_sDeviceName, "camera by its name; overrides DeviceIndex")
        .OnReload(EReload::Camera),
    IntegerKey("Width", &CSettings::m_nWidth, "0", "width of the window's picture area (the preview); must be set")
        .Expect(1, kMaxWindowSide)
        .Normalize(WindowSide)
        .OnReload(EReload::Camera),
    IntegerKey("Height", &CSettings::m_nHeight, "0", "height of the window's picture area; must be set")
        .Expect(1, kMaxWindowSide)
        .Normalize(WindowSide)
        .OnReload(EReload::Camera),
    TextKey("File", &CSettings::m_sFile, "local path pattern; when set, no upload")
        .HomePath()
        .OnReload(EReload::NextCapture),
    // Before Port, whose default it decides.
    ChoiceKey("Protocol", &CSettings::m_nProtocol, kProtocols, "ftp", "upload protocol")
        .FailOnBadValue()
        .OnReload(EReload::NextCapture),
    TextKey("Server", &CSettings::m_sFTPServer, "FTP or SFTP server, used when File is empty")
        .OnReload(EReload::NextCapture),
    TextKey("RemoteFile", &CSettings::m_sFTPRemoteFile, "path pattern on the server").OnReload(EReload::NextCapture),
    IntegerKey("Port", &CSettings::m_nFTPPort, "21", "server port; with Protocol=sftp 22 when absent")
        .DefaultFrom(ProtocolPort)
        .Expect(1, 65535)
        .OnReload(EReload::NextCapture),
    TextKey("User", &CSettings::m_sFTPUser, "user; empty: anonymous FTP, with sftp the user corvisk runs as")
        .OnReload(EReload::NextCapture),
    TextKey("Password", &CSettings::m_sFTPPassword, "password; keep the file chmod 600")
        .Secret()
        .OnReload(EReload::NextCapture),
    IntegerKey("TimerInterval", &CSettings::m_nTimerInterval, "1000", "ms from the start to the first capture")
        .OnReload(EReload::Timers),
    IntegerKey("JpegQuality", &CSettings::m_nJpegQuality, "70", "JPEG quality")
        .Range(0, 100)
        .OnReload(EReload::NextCapture),
    IntegerKey("PeriodicInterval", &CSettings::m_nPeriodicInterval, "-1", "ms between captures; -1: once, then exit")
        .OnReload(EReload::Timers),
    IntegerKey("MaxCaptures", &CSettings::m_nMaxCaptures, "-1", "timed captures, then exit; -1: no limit")
        .OnReload(EReload::NextCapture),
    FlagKey("IncrementFilename", &CSettings::m_bIncrementFilename, "0", "1: append the capture count to file names")
        .OnReload(EReload::NextCapture),
    FlagKey("FTPUI", &CSettings::m_bFTPUI, "0", "1: progress dialog during uploads").OnReload(EReload::NextCapture),
    FlagKey("LocalTime", &CSettings::m_bLocalTime, "1", "0: file-name dates in UTC, not local time")
        .OnReload(EReload::NextCapture),
    FlagKey("Passive", &CSettings::m_bPassive, "0", "1: passive-mode FTP data connections")
        .OnReload(EReload::NextCapture),
    FlagKey("AtomicUpload", &CSettings::m_bAtomicUpload, "0", "1: upload to a temporary name, then rename")
        .OnReload(EReload::NextCapture),
    // Any value but 0 asks for TLS: an unknown mode must never fall back to the clear.
    FlagKey("FTPS", &CSettings::m_nFTPS, "0", "1: explicit FTPS, certificate verified").OnReload(EReload::NextCapture),
    FlagKey("FTPSInsecure", &CSettings::m_bFTPSInsecure, "0", "1: with FTPS, do not verify the certificate")
        .OnReload(EReload::NextCapture),
    IntegerKey("CaptureWidth", &CSettings::m_nCaptureWidth, "0", "picture width asked of the camera; 0: as it is")
        .Range(0, 16384)
        .OnReload(EReload::Camera),
    IntegerKey("CaptureHeight", &CSettings::m_nCaptureHeight, "0", "picture height asked of the camera; 0: as it is")
        .Range(0, 16384)
        .OnReload(EReload::Camera),
    ParsedKey<&CSettings::m_dwPixelFormat, ParsePixelFormatSetting>(
        "PixelFormat", "", "FourCC such as MJPG or YUYV; empty: the fastest for the size")
        .OnReload(EReload::Camera),
    IntegerKey("FrameRate", &CSettings::m_nFrameRate, "0", "frames per second asked; 0: the camera's own")
        .Range(0, 1000)
        .OnReload(EReload::Camera),
    ParsedKey<&CSettings::m_vControls, ParseControlsSetting>("Controls", "",
                                                             "camera controls: name=value,... (see --list-controls)")
        .OnReload(EReload::Camera),
    IntegerKey("Rotate", &CSettings::m_nRotate, "0", "degrees clockwise").OneOf(kRightAngles).OnReload(EReload::Camera),
    IntegerKey("Flip", &CSettings::m_nFlip, "0", "after Rotate: 1 left-right, 2 top-bottom")
        .Range(0, 2)
        .OnReload(EReload::Camera),
    IntegerKey("SkipFrames", &CSettings::m_nSkipFrames, "15", "frames thrown away after the stream starts")
        .Range(0, 1000)
        .OnReload(EReload::Camera),
    IntegerKey("Frames", &CSettings::m_nFrames, "1", "consecutive frames averaged into a picture")
        .Range(1, 100)
        .OnReload(EReload::Camera),
    FlagKey("CameraJpeg", &CSettings::m_bCameraJpeg, "0", "1: store the camera's own MJPG frame as it came")
        .OnReload(EReload::Camera),
    FlagKey("PreviewScale", &CSettings::m_bPreviewScale, "0", "1: preview scaled into the window")
        .OnReload(EReload::Camera),
    // Seconds; as milliseconds they must fit the engine's 32-bit time-outs.
    IntegerKey("UploadTimeout", &CSettings::m_nUploadTimeout, "0",
               "seconds one upload may take in all, every phase included; 0: no bound")
        .Range(0, 4294967)
        .OnReload(EReload::NextCapture),
    IntegerKey("UploadLowSpeedLimit", &CSettings::m_nUploadLowSpeedLimit, "1024",
               "bytes per second below which an upload counts as stalled; 0: only silence does")
        .Range(0, 2147483647)
        .OnReload(EReload::NextCapture),
    IntegerKey("UploadLowSpeedTime", &CSettings::m_nUploadLowSpeedTime, "60",
               "seconds an upload may stay below UploadLowSpeedLimit before it is given up")
        .Range(1, 4294967)
        .OnReload(EReload::NextCapture),
    TextKey("Caption", &CSettings::m_sCaption, "caption text, a pattern like File").OnReload(EReload::Overlay),
    TextKey("CaptionPosition", &CSettings::m_sCaptionPosition, "top/bottom, then -left/-centre/-right")
        .Default("bottom-left")
        .Check(CheckPlacement)
        .OnReload(EReload::Overlay),
    IntegerKey("CaptionSize", &CSettings::m_nCaptionSize, "0", "text height in pixels; 0: scaled")
        .Range(0, 1000)
        .OnReload(EReload::Overlay),
    TextKey("CaptionColor", &CSettings::m_sCaptionColor, "text colour, #RRGGBB or #AARRGGBB")
        .Default("#FFFFFF")
        .Check(CheckColour)
        .OnReload(EReload::Overlay),
    TextKey("CaptionBackground", &CSettings::m_sCaptionBackground, "colour of the band behind the text")
        .Default("#80000000")
        .Check(CheckColour)
        .OnReload(EReload::Overlay),
    TextKey("CaptionFont", &CSettings::m_sCaptionFont, "font family; empty: sans-serif").OnReload(EReload::Overlay),
    TextKey("Logo", &CSettings::m_sLogo, "PNG file drawn on pictures").HomePath().OnReload(EReload::Overlay),
    TextKey("LogoPosition", &CSettings::m_sLogoPosition, "the logo's place, as CaptionPosition")
        .Default("top-right")
        .Check(CheckPlacement)
        .OnReload(EReload::Overlay),
    TextKey("Archive", &CSettings::m_sArchive, "local path pattern where every picture is also kept")
        .HomePath()
        .OnReload(EReload::NextCapture),
    IntegerKey("ArchiveKeepDays", &CSettings::m_nArchiveKeepDays, "0",
               "archived pictures older than this many days are deleted; 0: kept")
        .Range(0, 36500)
        .OnReload(EReload::NextCapture),
    IntegerKey("ArchiveMaxMB", &CSettings::m_nArchiveMaxMB, "0",
               "oldest archived pictures deleted while the archive is larger; 0: no limit")
        .Range(0, 2147483647)
        .OnReload(EReload::NextCapture),
    TextKey("StatusFile", &CSettings::m_sStatusFile, "file rewritten after each capture, .json or .prom")
        .Check(CheckStatusFileName)
        .RefusedMeans("no status file is written")
        .HomePath()
        .OnReload(EReload::NextCapture),
    FlagKey("StatusBar", &CSettings::m_bStatusBar, "0", "1: a line under the preview tells of the last capture")
        .OnReload(EReload::Layout),
    TextKey("OnPicture", &CSettings::m_sOnPicture,
            "command run after each picture, its path last; quoted as in sh, run without a shell")
        .Check(CheckOnPicture)
        .FailOnBadValue()
        .OnReload(EReload::NextCapture),
    IntegerKey("OnPictureTimeout", &CSettings::m_nOnPictureTimeout, "30", "seconds OnPicture may run, then it is stopped")
        .Range(1, 3600)
        .OnReload(EReload::NextCapture),
    TextKey("IdentityFile", &CSettings::m_sIdentityFile, "sftp: private key file; an ssh-agent is tried first")
        .OnReload(EReload::NextCapture),
    TextKey("KnownHosts", &CSettings::m_sKnownHosts,
            "sftp: known-hosts file; empty: ~/.ssh/known_hosts, then /etc/ssh/ssh_known_hosts")
        .OnReload(EReload::NextCapture),
    TextKey("HostKey", &CSettings::m_sHostKey, "sftp: the server's key pinned, SHA256:... as ssh-keygen -l prints it")
        .Check(CheckHostKeyPin)
        .FailOnBadValue()
        .OnReload(EReload::NextCapture),
};

// The table's own rules, checked when it is compiled: names unique without regard to case, every
// default a value its row accepts, and every row saying what a change of it needs on a reload.
static_assert(SettingKeysAreSound(kSettingKeys), "a settings key is named twice or has a default it refuses");
consteval bool EveryKeySaysWhatAReloadNeeds(std::span<const CSettingKey> keys) {
  for (const CSettingKey& key : keys) {
    if (key.eReload == EReload::Unsaid) return false;
  }
  return true;
}
static_assert(EveryKeySaysWhatAReloadNeeds(kSettingKeys),
              "a row of kSettingKeys does not say what a change of its key needs on a reload (OnReload)");

// The name of the key that fills pMember, from its row: a member that no row fills does not compile.
template <typename T>
consteval const char* KeyName(T CSettings::*pMember) {
  for (const CSettingKey& key : kSettingKeys) {
    // Not std::get_if: a pointer's test against null is no constant under gcc's -fsanitize=undefined.
    if (std::holds_alternative<T CSettings::*>(key.member) && std::get<T CSettings::*>(key.member) == pMember) {
      return key.pszName;
    }
  }
  throw "no row of kSettingKeys fills this member";  // not a constant: the build stops here
}

namespace settings_detail {

// A text joined from parts when it is compiled.
template <size_t N>
struct CJoinedText {
  char szText[N]{};
};

template <typename... T>
consteval auto TextParts(T... pszParts) {
  return std::array<const char*, sizeof...(T)>{pszParts...};
}

template <auto fnParts>
consteval auto JoinedText() {
  constexpr auto parts = fnParts();
  constexpr size_t nLength = [&] {
    size_t n = 1;
    for (const char* psz : parts) n += std::string_view(psz).size();
    return n;
  }();
  CJoinedText<nLength> text;
  size_t nAt = 0;
  for (const char* psz : parts) {
    for (const char c : std::string_view(psz)) text.szText[nAt++] = c;
  }
  return text;
}

inline constexpr auto kCameraJpegUnused = JoinedText<[] {
  return TextParts(KeyName(&CSettings::m_bCameraJpeg), "=1 needs a camera that sends MJPG, and no ",
                   KeyName(&CSettings::m_nRotate), ", ", KeyName(&CSettings::m_nFlip), ", ",
                   KeyName(&CSettings::m_nFrames), ", ", KeyName(&CSettings::m_sCaption), " or ",
                   KeyName(&CSettings::m_sLogo), "; pictures are encoded");
}>();
inline constexpr auto kCaptureSizeHalf = JoinedText<[] {
  return TextParts(KeyName(&CSettings::m_nCaptureWidth), " and ", KeyName(&CSettings::m_nCaptureHeight),
                   " go together; the camera's current size is used");
}>();

}  // namespace settings_detail

// Messages about keys, which take the keys' names from their rows.
inline constexpr const char* kMsgCameraJpegUnused = settings_detail::kCameraJpegUnused.szText;
inline constexpr const char* kMsgCaptureSizeHalf = settings_detail::kCaptureSizeHalf.szText;

// What a reload needs when the settings in use were before and are read as after: the needs of the
// rows whose values differ.
class CReloadNeeds {
 public:
  void Add(EReload eNeed) { m_nNeeds |= Bit(eNeed); }
  bool Has(EReload eNeed) const { return (m_nNeeds & Bit(eNeed)) != 0; }
  bool operator==(const CReloadNeeds&) const = default;

 private:
  static constexpr unsigned Bit(EReload eNeed) { return 1u << static_cast<unsigned>(eNeed); }
  unsigned m_nNeeds = 0;
};
// Whether the value of key's member differs between a and b.
bool KeyValueDiffers(const CSettingKey& key, const CSettings& a, const CSettings& b);
CReloadNeeds ReloadNeeds(const CSettings& before, const CSettings& after,
                         std::span<const CSettingKey> keys = kSettingKeys);

// A value that its row refused, or left out in part.
struct CSettingProblem {
  std::string sMessage;  // "Size=-3 is not 0 to 1000; 0 is used", or the text the start fails with
  bool bFatal = false;
};

// A key or section of the file that nothing reads: its warning, and the keys of the table that it
// keeps from being read (a misspelt section's, the key a misspelt name stands for).
struct CUnreadName {
  std::string sMessage;
  std::vector<std::string> vUnread;
};

// Reads keys in their order into settings; each refused value gives one problem and the default.
void ReadSettingKeys(std::span<const CSettingKey> keys, const CProfileFile& profile, CSettings& settings,
                     std::vector<CSettingProblem>& problems);
// Every key of kSettingKeys; the problems go to pProblems when given.
CSettings ReadSettings(const CProfileFile& profile, std::vector<CSettingProblem>* pProblems = nullptr);

// The keys and sections of the file that the table does not know, one problem each (a section's
// keys are not named one by one), with where they stand ("cam.ini:3: ") and the nearest known name
// when one is close enough; also settings before the first section.
std::vector<CUnreadName> UnreadNames(const CProfileFile& profile, const std::string& sFileName,
                                     std::span<const CSettingKey> keys = kSettingKeys);
// The known name nearest to sName without regard to case, when it is close enough to be a slip of
// the keyboard (a letter left out, added, changed or two swapped); nullptr otherwise.
const char* NearestName(std::string_view sName, std::span<const char* const> names);

// A value as a message shows it: whole up to 60 bytes, else its start and how long it is; control
// characters become '?'.
std::string ShownValue(std::string_view sValue);

// The settings in effect, a line per key: "  Port=21  default", "  Width=640  line 3"; a secret
// is masked.
std::string SettingsInEffectText(const CSettings& settings, const CProfileFile& profile,
                                 std::span<const CSettingKey> keys = kSettingKeys);

// How the documentation names a key's kind and default: "integer", "flag", "text", "choice";
// the default as written, or "empty".
const char* SettingKindName(ESettingKind eKind);
std::string DocumentedDefault(const CSettingKey& key);
// The key list of --help: a line per key with its kind, default and help, which goes on in the
// following lines, in its column, where it would make the line longer than 80 columns.
std::string SettingsHelpText(std::span<const CSettingKey> keys = kSettingKeys);

// The warning printed at every start when the server's certificate is not verified; empty otherwise.
std::string InsecureTlsWarning(const CSettings& settings);

}  // namespace corvisk
