#pragma once
// What the user asked of the camera: size, pixel format, frame rate, controls and the frames thrown
// away after each start of the stream. Every field's default keeps the device as it is.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvisk {

// Frames thrown away after each start of the stream by default, while the exposure settles.
inline constexpr int kDefaultSkipFrames = 15;

// One control to set at connect, by the name of ControlName().
struct CControlSetting {
  std::string sName;
  int64_t nValue = 0;
  bool operator==(const CControlSetting&) const = default;
};

struct CCaptureRequest {
  int nWidth = 0;  // 0 x 0: the size of the device's current format
  int nHeight = 0;
  uint32_t dwPixelFormat = 0;  // 0: for the size, the format with the highest frame rate
  int nFrameRate = 0;          // frames per second; 0: the device's own
  std::vector<CControlSetting> vControls;
  // Frames thrown away after each start of the stream; -1: the device's own number (15 for a
  // camera, none for the test pattern, which has no exposure to settle).
  int nSkipFrames = -1;

  // True when the format is to be chosen and set rather than kept.
  bool ChoosesFormat() const { return (nWidth > 0 && nHeight > 0) || dwPixelFormat != 0; }
};

// The bit that marks the big-endian variant of a pixel format (v4l2_fourcc_be of videodev2.h).
inline constexpr uint32_t kFourCCBigEndian = 1u << 31;

// A FourCC such as "MJPG" or "YUYV" (one to four printable characters, padded with blanks), or a
// big-endian one such as "Y16 -BE"; nothing for any other text.
std::optional<uint32_t> ParseFourCC(const std::string& sText);
// The four characters of a FourCC, trailing blanks removed; a big-endian one as v4l2-ctl writes it,
// "Y16 -BE".
std::string FourCCText(uint32_t dwFourCC);

// Parses "name=value,name=value"; the items that are no such pair go to vBad, as written.
std::vector<CControlSetting> ParseControls(const std::string& sText, std::vector<std::string>& vBad);

// The name of a control as derived from the driver's: lower case, every run of characters other than
// letters and digits one '_', none at either end ("White Balance Temperature, Auto" becomes
// "white_balance_temperature_auto").
std::string ControlName(const std::string& sDriverName);

}  // namespace corvisk
