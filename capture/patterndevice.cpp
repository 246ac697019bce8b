/*
 * Simulates a camera in software: it answers V4L2 requests, reads and polls on one device node and
 * passes calls for other nodes to an inner table of operations. Descriptors opened on the
 * pattern's node share one device object, so its format, rate, control values and stream position
 * are common to them. The first read or poll starts a clock, and frame numbers follow from the
 * time elapsed since then. A frame is drawn as RGB, changed by the controls, given noise and then
 * encoded in the chosen pixel format, unless it can be drawn straight into the reader's buffer.
 * Closing the last descriptor ends the stream, and only then can the format be set again.
 */
#include "capture/patterndevice.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "capture/mjpegframe.h"
#include "capture/v4l2query.h"
#include "capture/v4l2driver.h"

namespace corvisk {
namespace {

// The order is the index order of ENUM_FRAMEINTERVALS, and the first entry stands in when S_PARM
// gives no period. S_PARM has 30 and 15 written out, so a new rate must be added there too.
constexpr uint32_t kRateChoices[] = {30, 15};
constexpr int kMjpegQuality = 90;
constexpr int kMaxNoise = 128;

struct CSize {
  uint32_t nWidth, nHeight;
  // Lets std::find look for a size, both in SizesOf and when frame intervals are asked for.
  bool operator==(const CSize&) const = default;
};

struct CFormatEntry {
  uint32_t dwPixelFormat;
  const char* pszDescription;
  bool bCompressed;
};
// The position is the ENUM_FMT index. The first entry also replaces a pixel format that TRY_FMT or
// S_FMT does not know.
constexpr CFormatEntry kFormats[] = {{V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", false},
                                     {V4L2_PIX_FMT_MJPEG, "Motion-JPEG", true},
                                     {V4L2_PIX_FMT_RGB24, "24-bit RGB 8-8-8", false}};

using CControlEntry = CControlAnswer;
// A control's position here is also its position in m_values. The defaults 0, 50 and 50 of the
// first three are repeated in ApplyControls and DrawsInPlace as the values that leave the picture
// alone, so they must change together.
constexpr CControlEntry kControls[] = {
    {V4L2_CID_BRIGHTNESS, "Brightness", V4L2_CTRL_TYPE_INTEGER, -64, 64, 1, 0, 0},
    {V4L2_CID_CONTRAST, "Contrast", V4L2_CTRL_TYPE_INTEGER, 0, 100, 1, 50, 0},
    {V4L2_CID_SATURATION, "Saturation", V4L2_CTRL_TYPE_INTEGER, 0, 100, 1, 50, 0},
    {V4L2_CID_POWER_LINE_FREQUENCY, "Power Line Frequency", V4L2_CTRL_TYPE_MENU, 0, 2, 1, 1, 0},
};
// Indexed by the menu control's value; the maximum of 2 in kControls must stay the last index
// here.
constexpr const char* kPowerLineItems[] = {"Disabled", "50 Hz", "60 Hz"};

// Monotonic, so setting the system time does not disturb the frame rate. The picture's content
// comes from another clock, PatternMillisecondsOfDay.
int64_t MonotonicUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Fails the way a system call does, so that callers see the same result as from a real device.
int Fail(int nError) {
  errno = nError;
  return -1;
}

// The field is zeroed first and at most nSize - 1 bytes are copied, so the text always ends in a
// zero and is cut when too long. nSize must be at least 1.
void CopyText(uint8_t* pField, size_t nSize, const char* psz) {
  std::memset(pField, 0, nSize);
  std::memcpy(pField, psz, std::min(nSize - 1, std::strlen(psz)));
}

// Read from the environment anew at each call, so a change counts from the next frame. Unset or
// non-numeric text gives 0, and 500 gives 128.
int NoiseSetting() {
  const char* psz = std::getenv("CORVISK_TEST_PATTERN_NOISE");
  return psz ? std::clamp(std::atoi(psz), 0, kMaxNoise) : 0;
}

unsigned char Clamp8(int n) { return static_cast<unsigned char>(std::clamp(n, 0, 255)); }

// Brightness, contrast and saturation as a camera's processing would apply them; the defaults change
// nothing.
void ApplyControls(CRgbFrame& frame, int nBrightness, int nContrast, int nSaturation) {
  if (nBrightness == 0 && nContrast == 50 && nSaturation == 50) return;
  for (size_t n = 0; n + 2 < frame.vPixels.size(); n += 3) {
    unsigned char* p = &frame.vPixels[n];
    // Taken before the loop below overwrites the channels, since all three need the luma of the
    // unchanged pixel.
    const int nLuma = (299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000;
    for (int c = 0; c < 3; ++c) {
      // Saturation scales the distance from luma, contrast the distance from mid-grey 128. Values
      // stay unclamped until the end, so that a later step can bring them back into range: for
      // pixel (200, 100, 50) luma is 124, and at saturation 100 red becomes 124 + 76 * 2 = 276;
      // contrast 25 then gives 128 + 74 = 202.
      int v = nLuma + (p[c] - nLuma) * nSaturation / 50;
      v = 128 + (v - 128) * nContrast / 50;
      // One step of brightness is two levels, so the range of -64 to 64 shifts a channel by -128
      // to 128.
      p[c] = Clamp8(v + 2 * nBrightness);
    }
  }
}

void AddNoise(CRgbFrame& frame, int nNoise, uint64_t nSeed) {
  // A xorshift generator stays at zero once it is there; the + 1 gives frame 0 a nonzero start.
  // The same seed repeats the same noise.
  uint64_t x = nSeed * 0x9E3779B97F4A7C15ull + 1;
  for (unsigned char& c : frame.vPixels) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The remainder is shifted to be symmetric about zero: for nNoise 3 it runs from 0 to 6, which
    // gives -3 to 3.
    c = Clamp8(c + static_cast<int>(x % (2 * nNoise + 1)) - nNoise);
  }
}

// Full-range Y'CbCr (JFIF) of two pixels as one YUYV macropixel.
void PutYuyv(const unsigned char* pLeft, const unsigned char* pRight, unsigned char* pOut) {
  auto y = [](const unsigned char* p) { return Clamp8(static_cast<int>(std::lround(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]))); };
  // The two pixels keep their own luma but share one pair of chroma values, taken from their
  // average colour.
  const double r = (pLeft[0] + pRight[0]) / 2.0, g = (pLeft[1] + pRight[1]) / 2.0, b = (pLeft[2] + pRight[2]) / 2.0;
  pOut[0] = y(pLeft);
  pOut[1] = Clamp8(static_cast<int>(std::lround(128 - 0.168736 * r - 0.331264 * g + 0.5 * b)));
  pOut[2] = y(pRight);
  // The clamp is needed at the edge of the range: two pure red pixels give 128 + 127.5, rounded to
  // 256 and stored as 255.
  pOut[3] = Clamp8(static_cast<int>(std::lround(128 + 0.5 * r - 0.418688 * g - 0.081312 * b)));
}

// The frame in the pixel format into v, whose allocation is used again; an RGB frame is swapped in.
void EncodeFrame(CRgbFrame& frame, uint32_t dwPixelFormat, std::vector<unsigned char>& v) {
  if (dwPixelFormat == V4L2_PIX_FMT_RGB24) {
    // Avoids a copy, but leaves the old content of v in frame, which must be drawn again before it
    // is used as a picture.
    v.swap(frame.vPixels);
    return;
  }
  if (dwPixelFormat == V4L2_PIX_FMT_YUYV) {
    v.resize(static_cast<size_t>(frame.nWidth) * frame.nHeight * 2);
    for (int y = 0; y < frame.nHeight; ++y) {
      const unsigned char* pRow = frame.vPixels.data() + static_cast<size_t>(y) * frame.Stride();
      unsigned char* pOut = v.data() + static_cast<size_t>(y) * frame.nWidth * 2;
      // Pixels go in pairs, two bytes each, so the width must be even. SizesOf offers the device's
      // own size in YUYV only when it is.
      for (int x = 0; x + 1 < frame.nWidth; x += 2) PutYuyv(pRow + 3 * x, pRow + 3 * x + 3, pOut + 2 * x);
    }
    return;
  }
  // Any other pixel format is encoded as JPEG, so callers must pass only formats listed in
  // kFormats.
  tjhandle h = tjInitCompress();
  unsigned char* pJpeg = nullptr;
  unsigned long nSize = 0;
  std::vector<unsigned char> vJpeg;
  // With a null buffer TurboJPEG allocates the output itself, which is why it is copied out and
  // released with tjFree. The 0 after the width is the pitch and means rows without padding.
  if (h && tjCompress2(h, frame.vPixels.data(), frame.nWidth, 0, frame.nHeight, TJPF_RGB, &pJpeg, &nSize, TJSAMP_422,
                       kMjpegQuality, 0) == 0) {
    vJpeg.assign(pJpeg, pJpeg + nSize);
  }
  tjFree(pJpeg);
  if (h) tjDestroy(h);
  v = WithoutHuffmanTables(vJpeg);
}

v4l2_pix_format MakeFormat(uint32_t dwPixelFormat, CSize size) {
  v4l2_pix_format pix{};
  pix.width = size.nWidth;
  pix.height = size.nHeight;
  pix.pixelformat = dwPixelFormat;
  pix.field = V4L2_FIELD_NONE;
  pix.colorspace = V4L2_COLORSPACE_SRGB;
  switch (dwPixelFormat) {
    case V4L2_PIX_FMT_RGB24:
      pix.bytesperline = size.nWidth * 3;
      // For RGB24 this is the exact frame length, which DrawsInPlace and Read rely on: 640x480 has
      // rows of 1920 bytes and 921600 bytes in all.
      pix.sizeimage = pix.bytesperline * size.nHeight;
      break;
    case V4L2_PIX_FMT_YUYV:
      pix.bytesperline = size.nWidth * 2;
      pix.sizeimage = pix.bytesperline * size.nHeight;
      break;
    default:
      pix.colorspace = V4L2_COLORSPACE_JPEG;
      // bytesperline stays 0, as compressed data has no fixed row length. The size is an upper
      // bound, not the frame's length: 640x480 gives 460800 + 65536 = 526336.
      pix.sizeimage = size.nWidth * size.nHeight * 3 / 2 + 65536;  // room for any frame of quality 90
  }
  return pix;
}

}  // namespace

// The pattern's state: format, rate, controls, and where its stream of frames stands.
class CPatternDevice {
 public:
  explicit CPatternDevice(CPatternSize size) : m_own{uint32_t(size.nWidth), uint32_t(size.nHeight)} {
    m_format = MakeFormat(V4L2_PIX_FMT_RGB24, m_own);
    // Filled in the order of kControls, since ControlOf's index is used for both.
    for (const CControlEntry& c : kControls) m_values.push_back(c.nDefault);
  }

  int Ioctl(unsigned long nRequest, void* pArg);
  ssize_t Read(bool bNonBlocking, void* pBuffer, size_t nCount);
  int Poll(short nEvents, int nTimeoutMs, short& nRevents);
  // Only the stream ends: format, rate and control values remain for the next open. The next Read
  // or Poll starts a new clock at frame 0.
  void Closed() { m_bReading = false; }

 private:
  std::vector<CSize> SizesOf(uint32_t dwPixelFormat) const {
    if (dwPixelFormat == V4L2_PIX_FMT_RGB24) return {m_own};
    std::vector<CSize> v = {{640, 480}, {1280, 720}, {1920, 1080}};
    // YUYV stores pixels in pairs, so an odd own width is left out for it.
    const bool bFits = dwPixelFormat != V4L2_PIX_FMT_YUYV || m_own.nWidth % 2 == 0;
    if (bFits && std::find(v.begin(), v.end(), m_own) == v.end()) v.push_back(m_own);
    // Ascending by area, which fixes the index order of ENUM_FRAMESIZES. The product is taken in
    // 64 bits so that large sizes do not overflow.
    std::sort(v.begin(), v.end(), [](CSize a, CSize b) { return uint64_t{a.nWidth} * a.nHeight < uint64_t{b.nWidth} * b.nHeight; });
    return v;
  }
  static bool Offers(uint32_t dwPixelFormat) {
    return std::any_of(std::begin(kFormats), std::end(kFormats), [&](auto& f) { return f.dwPixelFormat == dwPixelFormat; });
  }
  // pIndex is written only when the control is found; it is the index into m_values.
  const CControlEntry* ControlOf(uint32_t dwId, size_t* pIndex = nullptr) const {
    for (size_t n = 0; n < std::size(kControls); ++n) {
      if (kControls[n].dwId == dwId) {
        if (pIndex) *pIndex = n;
        return &kControls[n];
      }
    }
    return nullptr;
  }
  // An unknown control also gives 0, so callers that must tell the two apart ask ControlOf first.
  int ValueOf(uint32_t dwId) const {
    size_t n = 0;
    return ControlOf(dwId, &n) ? m_values[n] : 0;
  }
  int QueryControl(uint32_t dwAskedId, bool bExtended, void* pArg) const;
  int SetControl(uint32_t dwId, int64_t nValue, bool bApply);
  int ExtControls(unsigned long nRequest, v4l2_ext_controls& ctrls);
  // Whole microseconds, rounded down: 33333 at 30 frames per second, 66666 at 15. The divisor is
  // never zero, as m_nRate is only ever 30 or 15.
  int64_t PeriodUs() const { return 1000000LL / m_nRate; }
  // True when the frame is the drawn pattern itself (RGB, controls at their defaults, no noise) and
  // the reader's buffer holds it whole: then it is drawn there.
  bool DrawsInPlace(size_t nCount) const {
    return m_format.pixelformat == V4L2_PIX_FMT_RGB24 && nCount >= m_format.sizeimage && NoiseSetting() == 0 &&
           ValueOf(V4L2_CID_BRIGHTNESS) == 0 && ValueOf(V4L2_CID_CONTRAST) == 50 && ValueOf(V4L2_CID_SATURATION) == 50;
  }
  // The reference is to m_vFrame and holds its content only until the next call that makes a
  // frame.
  const std::vector<unsigned char>& Frame(int64_t nSequence);

  CSize m_own;
  v4l2_pix_format m_format{};
  uint32_t m_nRate = 30;
  std::vector<int> m_values;
  // Set by the first Read or Poll and cleared by Closed; while it is set, S_FMT is refused.
  bool m_bReading = false;
  int64_t m_nStartUs = 0;
  int64_t m_nNextFrame = 0;  // the number of the next frame to be delivered
  // The last frame made, kept while nothing that shapes it changes.
  std::vector<unsigned char> m_vFrame;
  // The inputs m_vFrame was made from; anything new that changes the picture must be added to the
  // key in Frame.
  std::vector<long long> m_frameKey;
  CRgbFrame m_rgb;  // the drawn frame; its buffer and m_vFrame's are used again and again
};

// pArg must point to the structure that belongs to nRequest, as it is cast without a check.
// Returns 0, or -1 with errno set.
int CPatternDevice::Ioctl(unsigned long nRequest, void* pArg) {
  switch (nRequest) {
    case VIDIOC_QUERYCAP: {
      auto& cap = *static_cast<v4l2_capability*>(pArg);
      cap = {};
      CopyText(cap.driver, sizeof cap.driver, "corvisk");
      CopyText(cap.card, sizeof cap.card, kTestPatternName);
      CopyText(cap.bus_info, sizeof cap.bus_info, "platform:corvisk-test-pattern");
      cap.version = 0x010000;
      // Without V4L2_CAP_STREAMING a program has to use read(); this matches Mmap, which refuses
      // the pattern's descriptors.
      cap.device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE;
      cap.capabilities = cap.device_caps | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto& desc = *static_cast<v4l2_fmtdesc*>(pArg);
      if (desc.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || desc.index >= std::size(kFormats)) return Fail(EINVAL);
      const CFormatEntry& f = kFormats[desc.index];
      // Kept aside because clearing the structure wipes the index, which the answer must still
      // carry.
      const uint32_t nIndex = desc.index;
      desc = {};
      desc.index = nIndex;
      desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      desc.pixelformat = f.dwPixelFormat;
      desc.flags = f.bCompressed ? V4L2_FMT_FLAG_COMPRESSED : 0;
      CopyText(desc.description, sizeof desc.description, f.pszDescription);
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto& fs = *static_cast<v4l2_frmsizeenum*>(pArg);
      if (!Offers(fs.pixel_format)) return Fail(EINVAL);
      const std::vector<CSize> vSizes = SizesOf(fs.pixel_format);
      if (fs.index >= vSizes.size()) return Fail(EINVAL);
      fs.type = V4L2_FRMSIZE_TYPE_DISCRETE;
      fs.discrete = {vSizes[fs.index].nWidth, vSizes[fs.index].nHeight};
      return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto& ival = *static_cast<v4l2_frmivalenum*>(pArg);
      if (!Offers(ival.pixel_format) || ival.index >= std::size(kRateChoices)) return Fail(EINVAL);
      const std::vector<CSize> vSizes = SizesOf(ival.pixel_format);
      // Rates are listed only for a size the format really offers; both rates apply to each such
      // size.
      if (std::find(vSizes.begin(), vSizes.end(), CSize{ival.width, ival.height}) == vSizes.end()) return Fail(EINVAL);
      ival.type = V4L2_FRMIVAL_TYPE_DISCRETE;
      ival.discrete = {1, kRateChoices[ival.index]};
      return 0;
    }
    case VIDIOC_G_FMT: {
      auto& fmt = *static_cast<v4l2_format*>(pArg);
      if (fmt.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
      fmt.fmt.pix = m_format;
      return 0;
    }
    case VIDIOC_TRY_FMT:
    case VIDIOC_S_FMT: {
      auto& fmt = *static_cast<v4l2_format*>(pArg);
      if (fmt.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
      // An unknown format is replaced, not refused, since V4L2 lets a driver adjust the request
      // and report what it chose.
      const uint32_t dwPixelFormat = Offers(fmt.fmt.pix.pixelformat) ? fmt.fmt.pix.pixelformat : kFormats[0].dwPixelFormat;
      CSize best{};
      int64_t nBest = -1;
      for (const CSize& s : SizesOf(dwPixelFormat)) {
        // The distance is the sum of the differences in width and height. For 800x600 in YUYV,
        // 640x480 scores 160 + 120 = 280 and 1280x720 scores 480 + 120 = 600, so 640x480 wins. On
        // a tie the earlier, smaller size stays.
        const int64_t n = std::llabs(int64_t{s.nWidth} - fmt.fmt.pix.width) + std::llabs(int64_t{s.nHeight} - fmt.fmt.pix.height);
        if (nBest < 0 || n < nBest) {
          best = s;
          nBest = n;
        }
      }
      // Checked before the caller's structure is written, so a refused S_FMT leaves it as it was.
      // TRY_FMT changes no state and is allowed during reading.
      if (nRequest == VIDIOC_S_FMT && m_bReading) return Fail(EBUSY);
      fmt.fmt.pix = MakeFormat(dwPixelFormat, best);
      if (nRequest == VIDIOC_S_FMT) m_format = fmt.fmt.pix;
      return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
      auto& parm = *static_cast<v4l2_streamparm*>(pArg);
      if (parm.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
      if (nRequest == VIDIOC_S_PARM) {
        const v4l2_fract& asked = parm.parm.capture.timeperframe;
        // V4L2 gives the period, so the rate is its inverse. A zero numerator names no period and
        // takes 30.
        const double dAsked = asked.numerator ? double(asked.denominator) / asked.numerator : kRateChoices[0];
        // The nearer rate wins and a tie goes to 30: 1/25 s is 5 from 30 and 10 from 15, giving
        // 30, while 1/20 s gives 15.
        m_nRate = std::fabs(dAsked - 30) <= std::fabs(dAsked - 15) ? 30 : 15;
      }
      // The answer is rebuilt for both requests, so after S_PARM the caller reads the rate in
      // force, not the one it asked for.
      parm.parm.capture = {};
      parm.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      parm.parm.capture.timeperframe = {1, m_nRate};
      parm.parm.capture.readbuffers = 1;
      return 0;
    }
    case VIDIOC_QUERYCTRL: {
      auto& q = *static_cast<v4l2_queryctrl*>(pArg);
      return QueryControl(q.id, false, pArg);
    }
    case VIDIOC_QUERY_EXT_CTRL: {
      auto& q = *static_cast<v4l2_query_ext_ctrl*>(pArg);
      return QueryControl(q.id, true, pArg);
    }
    case VIDIOC_QUERYMENU: {
      auto& m = *static_cast<v4l2_querymenu*>(pArg);
      if (m.id != V4L2_CID_POWER_LINE_FREQUENCY || m.index >= std::size(kPowerLineItems)) return Fail(EINVAL);
      CopyText(m.name, sizeof m.name, kPowerLineItems[m.index]);
      return 0;
    }
    case VIDIOC_G_CTRL: {
      auto& c = *static_cast<v4l2_control*>(pArg);
      // Needed because ValueOf would report an unknown control as 0.
      if (!ControlOf(c.id)) return Fail(EINVAL);
      c.value = ValueOf(c.id);
      return 0;
    }
    case VIDIOC_S_CTRL: {
      auto& c = *static_cast<v4l2_control*>(pArg);
      return SetControl(c.id, c.value, true);
    }
    case VIDIOC_G_EXT_CTRLS:
    case VIDIOC_S_EXT_CTRLS:
    case VIDIOC_TRY_EXT_CTRLS:
      return ExtControls(nRequest, *static_cast<v4l2_ext_controls*>(pArg));
    default:
      // The kernel's answer for a request a driver does not have. Buffer requests such as
      // VIDIOC_REQBUFS end here too.
      return Fail(ENOTTY);
  }
}

int CPatternDevice::QueryControl(uint32_t dwAskedId, bool bExtended, void* pArg) const {
  const CControlEntry* pControl = QueriedControl(kControls, std::size(kControls), dwAskedId);
  if (!pControl) return Fail(EINVAL);
  // Both kinds of query share this path; the request code tells which structure pArg points to.
  AnswerControlQuery(*pControl, 0, bExtended ? VIDIOC_QUERY_EXT_CTRL : VIDIOC_QUERYCTRL, pArg);
  return 0;
}

int CPatternDevice::SetControl(uint32_t dwId, int64_t nValue, bool bApply) {
  size_t n = 0;
  const CControlEntry* pControl = ControlOf(dwId, &n);
  if (!pControl) return Fail(EINVAL);
  // Values outside the range are refused, not clamped. The comparison is made in 64 bits, before
  // the value is narrowed to int.
  if (nValue < pControl->nMinimum || nValue > pControl->nMaximum) return Fail(ERANGE);
  if (bApply) m_values[n] = static_cast<int>(nValue);
  return 0;
}

int CPatternDevice::ExtControls(unsigned long nRequest, v4l2_ext_controls& ctrls) {
  // Only current values can be read or set; a request for the default values, for example, fails
  // here.
  if (ctrls.which != V4L2_CTRL_WHICH_CUR_VAL && ctrls.which != V4L2_CTRL_CLASS_USER) return Fail(EINVAL);
  if (ctrls.count > 0 && !ctrls.controls) return Fail(EFAULT);
  for (uint32_t n = 0; n < ctrls.count; ++n) {
    v4l2_ext_control& c = ctrls.controls[n];
    if (nRequest == VIDIOC_G_EXT_CTRLS) {
      if (!ControlOf(c.id)) {
        // Tells the caller which entry of the array failed.
        ctrls.error_idx = n;
        return Fail(EINVAL);
      }
      c.value = ValueOf(c.id);
      continue;
    }
    // Every control is checked before any is set, as the kernel's control framework does.
    if (SetControl(c.id, c.value, false) < 0) {
      ctrls.error_idx = n;
      return -1;
    }
  }
  // The second pass cannot fail, as each entry passed the same checks above. TRY_EXT_CTRLS stops
  // short of it and changes nothing.
  if (nRequest == VIDIOC_S_EXT_CTRLS) {
    for (uint32_t n = 0; n < ctrls.count; ++n) SetControl(ctrls.controls[n].id, ctrls.controls[n].value, true);
  }
  return 0;
}

const std::vector<unsigned char>& CPatternDevice::Frame(int64_t nSequence) {
  const int nNoise = NoiseSetting();
  const long long nMs = PatternMillisecondsOfDay();
  // The sequence number counts only with noise. Without it, two reads in the same millisecond
  // share one picture; with it, each frame needs its own noise.
  std::vector<long long> key = {nMs, m_format.pixelformat, m_format.width, m_format.height, nNoise,
                                nNoise ? nSequence : 0};
  key.insert(key.end(), m_values.begin(), m_values.end());
  if (key == m_frameKey) return m_vFrame;
  CRgbFrame& frame = m_rgb;
  DrawTestPattern(frame, static_cast<int>(m_format.width), static_cast<int>(m_format.height), nMs);
  ApplyControls(frame, ValueOf(V4L2_CID_BRIGHTNESS), ValueOf(V4L2_CID_CONTRAST), ValueOf(V4L2_CID_SATURATION));
  // Noise goes on after the controls, so that contrast and brightness do not scale or shift it.
  if (nNoise) AddNoise(frame, nNoise, static_cast<uint64_t>(nSequence));
  // For RGB24 this swaps the pixels out of m_rgb, which the next call draws again from the start.
  EncodeFrame(frame, m_format.pixelformat, m_vFrame);
  m_frameKey = std::move(key);
  return m_vFrame;
}

ssize_t CPatternDevice::Read(bool bNonBlocking, void* pBuffer, size_t nCount) {
  const int64_t nNow = MonotonicUs();
  // The first read starts the clock, so its frame is due one period later, as with a camera that
  // has just begun to stream.
  if (!m_bReading) {
    m_bReading = true;
    m_nStartUs = nNow;
    m_nNextFrame = 0;
  }
  // Frame k is complete at the start plus k + 1 periods; a read gets the newest complete frame.
  int64_t nComplete = (nNow - m_nStartUs) / PeriodUs();
  // At 30 frames per second, a read 100000 us after the start finds 3 complete frames and gets
  // number 2; 0 and 1 are skipped if not yet read. Another at 110000 us still finds 3, so it waits
  // 23332 us, until 4 * 33333, and gets number 3.
  if (nComplete <= m_nNextFrame) {
    if (bNonBlocking) return Fail(EAGAIN);
    std::this_thread::sleep_for(std::chrono::microseconds(m_nStartUs + (m_nNextFrame + 1) * PeriodUs() - nNow));
    nComplete = m_nNextFrame + 1;
  }
  const int64_t nSequence = nComplete - 1;
  // Advanced before the copy, so a frame counts as delivered even when the reader's buffer takes
  // only part of it.
  m_nNextFrame = nComplete;
  if (DrawsInPlace(nCount)) {
    // Drawing writes the frame once; a kept one would be read and written again.
    DrawTestPattern(static_cast<unsigned char*>(pBuffer), static_cast<int>(m_format.width),
                    static_cast<int>(m_format.height), PatternMillisecondsOfDay());
    return static_cast<ssize_t>(m_format.sizeimage);
  }
  const std::vector<unsigned char>& vFrame = Frame(nSequence);
  // A short buffer gets the start of the frame; the rest is dropped, and the next read begins with
  // a new frame.
  const size_t n = std::min(nCount, vFrame.size());
  std::memcpy(pBuffer, vFrame.data(), n);
  return static_cast<ssize_t>(n);
}

int CPatternDevice::Poll(short nEvents, int nTimeoutMs, short& nRevents) {
  nRevents = 0;
  // Only readability is reported; without POLLIN it returns at once and does not start the stream.
  if (!(nEvents & POLLIN)) return 0;
  const int64_t nNow = MonotonicUs();
  // Starts the stream just as Read does, so a program may poll before its first read. From here on
  // S_FMT is refused.
  if (!m_bReading) {
    m_bReading = true;
    m_nStartUs = nNow;
    m_nNextFrame = 0;
  }
  // The same moment Read waits for, so a read that follows a successful poll finds its frame
  // complete and does not sleep.
  const int64_t nDue = m_nStartUs + (m_nNextFrame + 1) * PeriodUs();
  if (nDue > nNow) {
    const int64_t nWait = nDue - nNow;
    // A negative timeout waits until the frame is due, as with poll(). Otherwise, if the frame
    // comes too late, the whole timeout is slept before 0 is returned.
    if (nTimeoutMs >= 0 && nWait > nTimeoutMs * int64_t{1000}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(nTimeoutMs));
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(nWait));
  }
  nRevents = POLLIN | POLLRDNORM;
  return 1;
}

CPatternDeviceOps::CPatternDeviceOps(CV4L2DeviceOps& inner, int nIndex, CPatternSize size)
    : m_inner(inner), m_nIndex(nIndex), m_pDevice(nIndex >= 0 ? std::make_unique<CPatternDevice>(size) : nullptr) {}

CPatternDeviceOps::~CPatternDeviceOps() {
  // Closes descriptors that callers left open; those of the inner table are not known here.
  for (int fd : m_patternFds) ::close(fd);
}

int CPatternDeviceOps::Open(const std::string& sPath, int nFlags) {
  if (m_nIndex < 0 || sPath != "/dev/video" + std::to_string(m_nIndex)) return m_inner.Open(sPath, nFlags);
  // A real descriptor keeps the numbers apart from the inner table's.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  m_patternFds.insert(fd);
  // Kept per descriptor, though the device is shared: one reader may block while another gets
  // EAGAIN.
  if (nFlags & O_NONBLOCK) m_nonBlocking.insert(fd);
  return fd;
}

int CPatternDeviceOps::Close(int fd) {
  if (!IsPattern(fd)) return m_inner.Close(fd);
  // Removed before the descriptor is closed, because the system may hand the same number to the
  // inner table's next open.
  m_patternFds.erase(fd);
  m_nonBlocking.erase(fd);
  // Other open descriptors keep the stream and its clock running.
  if (m_patternFds.empty()) m_pDevice->Closed();
  return ::close(fd);
}

int CPatternDeviceOps::Ioctl(int fd, unsigned long nRequest, void* pArg) {
  return IsPattern(fd) ? m_pDevice->Ioctl(nRequest, pArg) : m_inner.Ioctl(fd, nRequest, pArg);
}

void* CPatternDeviceOps::Mmap(size_t nLength, int nProt, int nFlags, int fd, off_t nOffset) {
  if (!IsPattern(fd)) return m_inner.Mmap(nLength, nProt, nFlags, fd, nOffset);
  errno = EINVAL;
  return MAP_FAILED;
}

// The pattern never hands out a mapping, so any address given here came from the inner table.
int CPatternDeviceOps::Munmap(void* pAddress, size_t nLength) { return m_inner.Munmap(pAddress, nLength); }

ssize_t CPatternDeviceOps::Read(int fd, void* pBuffer, size_t nCount) {
  if (!IsPattern(fd)) return m_inner.Read(fd, pBuffer, nCount);
  return m_pDevice->Read(m_nonBlocking.count(fd) != 0, pBuffer, nCount);
}

int CPatternDeviceOps::Poll(int fd, short nEvents, int nTimeoutMs, short& nRevents) {
  if (!IsPattern(fd)) return m_inner.Poll(fd, nEvents, nTimeoutMs, nRevents);
  return m_pDevice->Poll(nEvents, nTimeoutMs, nRevents);
}

int TestPatternIndex(CV4L2DeviceOps& ops) {
  for (int nIndex = 0; nIndex <= kMaxDriverIndex; ++nIndex) {
    std::string sIgnored;
    const ENodeKind kind = ProbeV4L2Node(ops, nIndex, sIgnored);
    // A node that exists but does not capture video may be chosen; Open then hides it behind the
    // pattern.
    if (kind == ENodeKind::kAbsent || kind == ENodeKind::kOther) return nIndex;
  }
  return -1;
}

std::unique_ptr<CPatternDeviceOps> MakeCatalogueOps() {
  CV4L2DeviceOps& inner = ActiveDeviceOps();
  const auto size = TestPatternSetting();
  // The nodes are probed only when a pattern is asked for. Without one the index is -1 and the
  // default size passed below goes unused.
  const int nIndex = size ? TestPatternIndex(inner) : -1;
  return std::make_unique<CPatternDeviceOps>(inner, nIndex, size.value_or(CPatternSize{}));
}

// Works on its own buffers and leaves out ApplyControls and AddNoise, so neither a device's state
// nor the noise setting affects the result. The width must be even for YUYV.
std::vector<unsigned char> PatternFrameBytes(uint32_t dwPixelFormat, int nWidth, int nHeight, long long nMilliseconds) {
  CRgbFrame frame;
  DrawTestPattern(frame, nWidth, nHeight, nMilliseconds);
  std::vector<unsigned char> v;
  EncodeFrame(frame, dwPixelFormat, v);
  return v;
}

}  // namespace corvisk
