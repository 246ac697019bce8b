#include "capture/v4l2query.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "capture/capturerequest.h"

namespace corvisk {
namespace {

// Enumerations go on until the driver says there are no more; these bounds only stop a driver that
// never says so.
constexpr uint32_t kMaxFormats = 4096;
constexpr uint32_t kMaxIntervals = 1024;

// V4L2 text fields are fixed byte arrays; strnlen stops at the array's end, so a name that fills
// the field without a terminator is still read within bounds.
template <size_t N>
std::string FieldText(const uint8_t (&field)[N]) {
  const char* psz = reinterpret_cast<const char*>(field);
  return std::string(psz, strnlen(psz, N));
}

// V4L2 gives seconds per frame, so the fraction is turned over: 1001/30000 becomes about 29.97. A
// zero numerator gives 0 instead of a division by zero.
double RateOf(const v4l2_fract& interval) {
  return interval.numerator == 0 ? 0 : static_cast<double>(interval.denominator) / interval.numerator;
}

}  // namespace

std::vector<double> FrameRatesAt(CV4L2DeviceOps& ops, int fd, uint32_t dwPixelFormat, uint32_t nWidth,
                                 uint32_t nHeight, bool& bRange) {
  std::vector<double> vRates;
  bRange = false;
  for (uint32_t nIndex = 0; nIndex < kMaxIntervals; ++nIndex) {
    v4l2_frmivalenum ival{};
    ival.index = nIndex;
    ival.pixel_format = dwPixelFormat;
    ival.width = nWidth;
    ival.height = nHeight;
    if (ops.Ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) < 0) break;
    if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      vRates.push_back(RateOf(ival.discrete));
      continue;
    }
    // A range: the fastest rate is at the shortest interval.
    vRates = {RateOf(ival.stepwise.min), RateOf(ival.stepwise.max)};
    bRange = true;
    break;
  }
  std::sort(vRates.begin(), vRates.end(), std::greater<>());
  return vRates;
}

namespace {

// Widening to 64 bits before subtracting keeps a smaller size from wrapping around as unsigned.
// 640x480 against a wanted 800x600 gives 160 + 120 = 280.
int64_t Distance(uint32_t nWidth, uint32_t nHeight, uint32_t nWantWidth, uint32_t nWantHeight) {
  return std::llabs(int64_t{nWidth} - nWantWidth) + std::llabs(int64_t{nHeight} - nWantHeight);
}

// Rounds to the nearest step counted from the minimum, not from zero. With a range of 160 to 1920
// in steps of 16, a wanted 650 is 490 above the minimum; (490 + 8) / 16 = 31 steps, giving 656.
// The last min() keeps rounding up from passing the maximum. A zero step counts as 1, and a
// maximum below the minimum is raised to it, because std::clamp needs ordered bounds.
uint32_t FitToRange(uint32_t nWant, uint32_t nMin, uint32_t nMax, uint32_t nStep) {
  const uint32_t nClamped = std::clamp(nWant, nMin, std::max(nMin, nMax));
  const uint32_t nSteps = (nClamped - nMin + std::max(1u, nStep) / 2) / std::max(1u, nStep);
  return std::min(std::max(nMin, nMax), nMin + nSteps * std::max(1u, nStep));
}

void ReadMenu(CV4L2DeviceOps& ops, int fd, CControlInfo& control) {
  // The menu index is unsigned, so a negative minimum starts at 0.
  for (int64_t n = std::max<int64_t>(0, control.nMinimum); n <= control.nMaximum && n < 256; ++n) {
    v4l2_querymenu menu{};
    menu.id = control.dwId;
    menu.index = static_cast<uint32_t>(n);
    if (ops.Ioctl(fd, VIDIOC_QUERYMENU, &menu) < 0) continue;  // a gap in the menu
    if (control.nType == V4L2_CTRL_TYPE_MENU) {
      control.vMenu.push_back({n, FieldText(menu.name)});
    } else {
      // An integer menu carries a number where a plain menu carries a name, in the same union, so
      // the type decides which member may be read.
      control.vMenu.push_back({n, std::to_string(menu.value)});
    }
  }
}

std::optional<int64_t> ReadControl(CV4L2DeviceOps& ops, int fd, const CControlInfo& control) {
  if (control.nType == V4L2_CTRL_TYPE_BUTTON || (control.dwFlags & V4L2_CTRL_FLAG_WRITE_ONLY)) return std::nullopt;
  v4l2_ext_control ctrl{};
  ctrl.id = control.dwId;
  v4l2_ext_controls ctrls{};
  ctrls.which = V4L2_CTRL_WHICH_CUR_VAL;
  ctrls.count = 1;
  ctrls.controls = &ctrl;
  // A bitmask is 32 unsigned bits, as its range is.
  auto value = [&](int32_t n) -> int64_t {
    return control.nType == V4L2_CTRL_TYPE_BITMASK ? int64_t{static_cast<uint32_t>(n)} : int64_t{n};
  };
  if (ops.Ioctl(fd, VIDIOC_G_EXT_CTRLS, &ctrls) == 0) {
    return control.nType == V4L2_CTRL_TYPE_INTEGER64 ? ctrl.value64 : value(ctrl.value);
  }
  v4l2_control old{control.dwId, 0};
  if (ops.Ioctl(fd, VIDIOC_G_CTRL, &old) == 0) return value(old.value);
  return std::nullopt;
}

bool IsListedType(uint32_t nType) {
  switch (nType) {
    case V4L2_CTRL_TYPE_INTEGER:
    case V4L2_CTRL_TYPE_BOOLEAN:
    case V4L2_CTRL_TYPE_MENU:
    case V4L2_CTRL_TYPE_INTEGER_MENU:
    case V4L2_CTRL_TYPE_BUTTON:
    case V4L2_CTRL_TYPE_INTEGER64:
    case V4L2_CTRL_TYPE_BITMASK:
      return true;
    default:
      return false;  // control classes, strings and compound controls
  }
}

}  // namespace

const char* CControlInfo::TypeName() const {
  switch (nType) {
    case V4L2_CTRL_TYPE_INTEGER: return "int";
    case V4L2_CTRL_TYPE_BOOLEAN: return "bool";
    case V4L2_CTRL_TYPE_MENU: return "menu";
    case V4L2_CTRL_TYPE_INTEGER_MENU: return "intmenu";
    case V4L2_CTRL_TYPE_BUTTON: return "button";
    case V4L2_CTRL_TYPE_INTEGER64: return "int64";
    case V4L2_CTRL_TYPE_BITMASK: return "bitmask";
    default: return "other";
  }
}

std::vector<CPixelFormatInfo> EnumerateFormats(CV4L2DeviceOps& ops, int fd) {
  std::vector<CPixelFormatInfo> vFormats = EnumeratePixelFormats(ops, fd);
  for (CPixelFormatInfo& format : vFormats) EnumerateSizes(ops, fd, format, true);
  return vFormats;
}

std::vector<CPixelFormatInfo> EnumeratePixelFormats(CV4L2DeviceOps& ops, int fd) {
  std::vector<CPixelFormatInfo> vFormats;
  for (uint32_t nIndex = 0; nIndex < kMaxFormats; ++nIndex) {
    v4l2_fmtdesc desc{};
    desc.index = nIndex;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ops.Ioctl(fd, VIDIOC_ENUM_FMT, &desc) < 0) break;
    CPixelFormatInfo format;
    format.dwPixelFormat = desc.pixelformat;
    format.sDescription = FieldText(desc.description);
    format.bCompressed = desc.flags & V4L2_FMT_FLAG_COMPRESSED;
    vFormats.push_back(std::move(format));
  }
  return vFormats;
}

void EnumerateSizes(CV4L2DeviceOps& ops, int fd, CPixelFormatInfo& format, bool bRates) {
  format.vSizes.clear();
  for (uint32_t nSize = 0; nSize < 256; ++nSize) {
    v4l2_frmsizeenum fs{};
    fs.index = nSize;
    fs.pixel_format = format.dwPixelFormat;
    if (ops.Ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs) < 0) break;
    CFrameSize size;
    if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      size.nWidth = fs.discrete.width;
      size.nHeight = fs.discrete.height;
    } else {
      size.bRange = true;
      size.nWidth = fs.stepwise.min_width;
      size.nHeight = fs.stepwise.min_height;
      size.nMaxWidth = fs.stepwise.max_width;
      size.nMaxHeight = fs.stepwise.max_height;
      size.nStepWidth = fs.type == V4L2_FRMSIZE_TYPE_CONTINUOUS ? 1 : std::max(1u, fs.stepwise.step_width);
      size.nStepHeight = fs.type == V4L2_FRMSIZE_TYPE_CONTINUOUS ? 1 : std::max(1u, fs.stepwise.step_height);
    }
    if (bRates) size.vFrameRates = FrameRatesAt(ops, fd, format.dwPixelFormat, size.nWidth, size.nHeight, size.bRateRange);
    format.vSizes.push_back(size);
    if (size.bRange) break;
  }
}

std::vector<CControlInfo> EnumerateControls(CV4L2DeviceOps& ops, int fd) {
  std::vector<CControlInfo> vControls;
  bool bExtended = true;
  uint32_t dwNext = V4L2_CTRL_FLAG_NEXT_CTRL;
  for (int nGuard = 0; nGuard < 1024; ++nGuard) {
    CControlInfo control;
    if (bExtended) {
      v4l2_query_ext_ctrl query{};
      query.id = dwNext;
      if (ops.Ioctl(fd, VIDIOC_QUERY_EXT_CTRL, &query) < 0) {
        // An old driver knows only QUERYCTRL; a new one has said that there are no more.
        if (vControls.empty() && nGuard == 0 && errno == ENOTTY) {
          bExtended = false;
          --nGuard;
          continue;
        }
        break;
      }
      control.dwId = query.id;
      control.sDriverName = std::string(query.name, strnlen(query.name, sizeof query.name));
      control.nType = query.type;
      control.nMinimum = query.minimum;
      control.nMaximum = query.maximum;
      control.nStep = static_cast<int64_t>(query.step);
      control.nDefault = query.default_value;
      control.dwFlags = query.flags;
    } else {
      v4l2_queryctrl query{};
      query.id = dwNext;
      if (ops.Ioctl(fd, VIDIOC_QUERYCTRL, &query) < 0) break;
      control.dwId = query.id;
      control.sDriverName = FieldText(query.name);
      control.nType = query.type;
      control.nMinimum = query.minimum;
      control.nMaximum = query.maximum;
      control.nStep = query.step;
      control.nDefault = query.default_value;
      control.dwFlags = query.flags;
      // The old query has 32 signed bits for what a bitmask holds unsigned.
      if (query.type == V4L2_CTRL_TYPE_BITMASK) {
        control.nMaximum = static_cast<uint32_t>(query.maximum);
        control.nDefault = static_cast<uint32_t>(query.default_value);
      }
    }
    dwNext = control.dwId | V4L2_CTRL_FLAG_NEXT_CTRL;
    if ((control.dwFlags & V4L2_CTRL_FLAG_DISABLED) || !IsListedType(control.nType)) continue;
    control.sName = ControlName(control.sDriverName);
    if (control.nType == V4L2_CTRL_TYPE_MENU || control.nType == V4L2_CTRL_TYPE_INTEGER_MENU) {
      ReadMenu(ops, fd, control);
    }
    control.current = ReadControl(ops, fd, control);
    vControls.push_back(std::move(control));
  }
  return vControls;
}

std::optional<double> CurrentFrameRate(CV4L2DeviceOps& ops, int fd) {
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Without V4L2_CAP_TIMEPERFRAME the interval field is not meaningful, so no rate is reported.
  if (ops.Ioctl(fd, VIDIOC_G_PARM, &parm) < 0 || !(parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
    return std::nullopt;
  }
  const double dRate = RateOf(parm.parm.capture.timeperframe);
  return dRate > 0 ? std::optional<double>(dRate) : std::nullopt;
}

int SetControl(CV4L2DeviceOps& ops, int fd, const CControlInfo& control, int64_t nValue) {
  v4l2_ext_control ctrl{};
  ctrl.id = control.dwId;
  if (control.nType == V4L2_CTRL_TYPE_INTEGER64) {
    ctrl.value64 = nValue;
  } else {
    ctrl.value = static_cast<int32_t>(nValue);
  }
  v4l2_ext_controls ctrls{};
  ctrls.which = V4L2_CTRL_WHICH_CUR_VAL;
  ctrls.count = 1;
  ctrls.controls = &ctrl;
  if (ops.Ioctl(fd, VIDIOC_S_EXT_CTRLS, &ctrls) == 0) return 0;
  // Only ENOTTY, an unknown request, justifies the older call; any other error is the device's
  // refusal and stays in errno. A 64-bit value cannot fall back, because v4l2_control holds 32
  // bits.
  if (errno != ENOTTY || control.nType == V4L2_CTRL_TYPE_INTEGER64) return -1;
  v4l2_control old{control.dwId, static_cast<int32_t>(nValue)};
  return ops.Ioctl(fd, VIDIOC_S_CTRL, &old);
}

void AnswerControlQuery(const CControlAnswer& control, uint32_t dwExtraFlags, unsigned long nRequest, void* pArg) {
  if (nRequest == VIDIOC_QUERYCTRL) {
    auto& q = *static_cast<v4l2_queryctrl*>(pArg);
    q = {};
    q.id = control.dwId;
    q.type = control.nType;
    std::strncpy(reinterpret_cast<char*>(q.name), control.pszName, sizeof q.name - 1);
    q.minimum = static_cast<int32_t>(control.nMinimum);
    q.maximum = static_cast<int32_t>(control.nMaximum);
    q.step = control.nStep;
    q.default_value = static_cast<int32_t>(control.nDefault);
    q.flags = control.dwFlags | dwExtraFlags;
    return;
  }
  auto& q = *static_cast<v4l2_query_ext_ctrl*>(pArg);
  q = {};
  q.id = control.dwId;
  q.type = control.nType;
  std::strncpy(q.name, control.pszName, sizeof q.name - 1);
  q.minimum = control.nMinimum;
  q.maximum = control.nMaximum;
  q.step = static_cast<uint64_t>(control.nStep);
  q.default_value = control.nDefault;
  q.flags = control.dwFlags | dwExtraFlags;
  q.elem_size = sizeof(int32_t);
  q.elems = 1;
}

// The table need not be sorted: a next-query scans all of it and keeps the lowest id above the
// asked one. With ids 5, 2 and 9, asking for the one after 2 finds 5, and asking after 0 finds 2.
const CControlAnswer* QueriedControl(const CControlAnswer* pControls, size_t nCount, uint32_t dwAskedId) {
  const CControlAnswer* pFound = nullptr;
  const bool bNext = dwAskedId & V4L2_CTRL_FLAG_NEXT_CTRL;
  const uint32_t dwId = dwAskedId & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
  for (size_t n = 0; n < nCount; ++n) {
    const CControlAnswer& c = pControls[n];
    if (!bNext && c.dwId == dwId) return &c;
    if (bNext && c.dwId > dwId && (!pFound || c.dwId < pFound->dwId)) pFound = &c;
  }
  return pFound;
}

// A range first offers its own closest size, so it competes with discrete sizes on equal terms.
// For a wanted 800x600, 640x480 (280 away) beats 1280x720 (600 away).
bool NearestSize(const CPixelFormatInfo& format, uint32_t nWidth, uint32_t nHeight, CFrameSize& best) {
  bool bFound = false;
  int64_t nBest = 0;
  for (const CFrameSize& size : format.vSizes) {
    CFrameSize candidate = size;
    if (size.bRange) {
      candidate.nWidth = FitToRange(nWidth, size.nWidth, size.nMaxWidth, size.nStepWidth);
      candidate.nHeight = FitToRange(nHeight, size.nHeight, size.nMaxHeight, size.nStepHeight);
    }
    const int64_t nDistance = Distance(candidate.nWidth, candidate.nHeight, nWidth, nHeight);
    // The strict comparison keeps the size listed first on a tie; best stays untouched when there
    // are no sizes.
    if (!bFound || nDistance < nBest) {
      best = candidate;
      nBest = nDistance;
      bFound = true;
    }
  }
  return bFound;
}

}  // namespace corvisk
