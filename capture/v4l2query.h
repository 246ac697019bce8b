#pragma once
// What a V4L2 node offers, asked the way drivers answer: its pixel formats (ENUM_FMT), the sizes of
// each (ENUM_FRAMESIZES) and the frame intervals of each size (ENUM_FRAMEINTERVALS), its controls
// (QUERY_EXT_CTRL, or QUERYCTRL for old drivers, with QUERYMENU for menus), and setting a control
// (S_EXT_CTRLS, or S_CTRL). Used to choose the format asked for and by the listings.

#include <linux/videodev2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/v4l2deviceops.h"

namespace corvisk {

// The sizes of one format: a list (discrete) or a range with steps (stepwise, continuous).
struct CFrameSize {
  uint32_t nWidth = 0, nHeight = 0;  // discrete; the smallest size of a range
  uint32_t nMaxWidth = 0, nMaxHeight = 0, nStepWidth = 1, nStepHeight = 1;
  bool bRange = false;
  // Frames per second the device offers at this size, fastest first; a range gives its two ends.
  std::vector<double> vFrameRates;
  bool bRateRange = false;
  double MaxFrameRate() const { return vFrameRates.empty() ? 0 : vFrameRates.front(); }
};

struct CPixelFormatInfo {
  uint32_t dwPixelFormat = 0;
  std::string sDescription;
  bool bCompressed = false;
  std::vector<CFrameSize> vSizes;
};

struct CMenuItem {
  int64_t nValue = 0;
  std::string sName;
};

struct CControlInfo {
  uint32_t dwId = 0;
  std::string sName;        // as ControlName derives it
  std::string sDriverName;  // as the driver gives it
  uint32_t nType = 0;       // V4L2_CTRL_TYPE_*
  int64_t nMinimum = 0, nMaximum = 0, nStep = 1, nDefault = 0;
  uint32_t dwFlags = 0;
  std::vector<CMenuItem> vMenu;  // the items that exist, for menu controls
  std::optional<int64_t> current;  // nothing when it cannot be read (write-only, inactive)
  const char* TypeName() const;
};

// Every format with its sizes and their frame rates.
std::vector<CPixelFormatInfo> EnumerateFormats(CV4L2DeviceOps& ops, int fd);
// The formats alone, without sizes (one ioctl each; a device with 80 formats answers thousands of
// size and rate queries).
std::vector<CPixelFormatInfo> EnumeratePixelFormats(CV4L2DeviceOps& ops, int fd);
// Fills in the sizes of format, and with bRates the frame rates of each.
void EnumerateSizes(CV4L2DeviceOps& ops, int fd, CPixelFormatInfo& format, bool bRates);
// The frame rates of a format at one size, fastest first; bRange when they are a range's two ends.
std::vector<double> FrameRatesAt(CV4L2DeviceOps& ops, int fd, uint32_t dwPixelFormat, uint32_t nWidth,
                                 uint32_t nHeight, bool& bRange);
std::vector<CControlInfo> EnumerateControls(CV4L2DeviceOps& ops, int fd);
// The frame rate the device runs at now; nothing when it does not say.
std::optional<double> CurrentFrameRate(CV4L2DeviceOps& ops, int fd);
// Sets one control; -1 with errno set when the device refuses it.
int SetControl(CV4L2DeviceOps& ops, int fd, const CControlInfo& control, int64_t nValue);

// A control as a device describes it, and the answer to QUERYCTRL or QUERY_EXT_CTRL (nRequest) for
// it, for devices this program makes itself (the test pattern, the tests' fake camera).
struct CControlAnswer {
  uint32_t dwId;
  const char* pszName;
  uint32_t nType;
  int64_t nMinimum, nMaximum;  // a bitmask's maximum is its mask, up to 32 unsigned bits
  int32_t nStep;
  int64_t nDefault;
  uint32_t dwFlags;
};
void AnswerControlQuery(const CControlAnswer& control, uint32_t dwExtraFlags, unsigned long nRequest, void* pArg);
// The control a query asks about: the one of that id, or with V4L2_CTRL_FLAG_NEXT_CTRL the one with
// the lowest id above it; nullptr when there is none.
const CControlAnswer* QueriedControl(const CControlAnswer* pControls, size_t nCount, uint32_t dwAskedId);

// The size of format nearest to nWidth x nHeight (the sum of the differences of the sides); false
// when the format has no sizes.
bool NearestSize(const CPixelFormatInfo& format, uint32_t nWidth, uint32_t nHeight, CFrameSize& size);

}  // namespace corvisk
