#include "capture/v4l2driver.h"

#include <fcntl.h>
#include <libv4lconvert.h>
#include <poll.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "capture/mjpegframe.h"
#include "capture/v4l2query.h"
#include "platform/ticks.h"

namespace corvisk {
namespace {

// Buffers asked for; the device may grant fewer.
constexpr uint32_t kBufferCount = 4;
// The frame rate taken for a device that does not tell its own, for how long it takes to settle.
constexpr double kAssumedFrameRate = 10;
// The largest frame side taken from a device; beyond it the format is refused.
constexpr uint32_t kMaxFrameSide = 16384;

std::string NodePath(int nIndex) { return "/dev/video" + std::to_string(nIndex); }

// The capabilities of this node: device_caps when the driver fills it, since capabilities describes
// the whole physical device (a UVC camera's metadata node has VIDEO_CAPTURE there too).
uint32_t NodeCapabilities(const v4l2_capability& cap) {
  return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

bool QueryCaptureNode(CV4L2DeviceOps& ops, int fd, v4l2_capability& cap) {
  cap = {};
  if (ops.Ioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) return false;
  if (!(NodeCapabilities(cap) & V4L2_CAP_VIDEO_CAPTURE)) {
    errno = ENODEV;
    return false;
  }
  return true;
}

std::string CardName(const v4l2_capability& cap) {
  const char* psz = reinterpret_cast<const char*>(cap.card);
  return std::string(psz, strnlen(psz, sizeof cap.card));
}

struct CConverterDeleter {
  void operator()(v4lconvert_data* p) const { v4lconvert_destroy(p); }
};
using CConverter = std::unique_ptr<v4lconvert_data, CConverterDeleter>;

// The converter's last error in plain words: its "v4l-convert: error " prefix and line end removed.
std::string ConverterMessage(v4lconvert_data* pConverter) {
  std::string s = v4lconvert_get_error_message(pConverter);
  for (const char* pszPrefix : {"v4l-convert: error ", "v4l-convert: "}) {
    if (s.rfind(pszPrefix, 0) == 0) {
      s.erase(0, std::strlen(pszPrefix));
      break;
    }
  }
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

std::string SizeText(uint32_t nWidth, uint32_t nHeight) { return std::to_string(nWidth) + "x" + std::to_string(nHeight); }

std::string FormatText(const v4l2_pix_format& pix) {
  return FourCCText(pix.pixelformat) + " " + SizeText(pix.width, pix.height);
}

std::string RateText(double dRate) {
  char sz[32];
  std::snprintf(sz, sizeof sz, "%g", std::round(dRate * 100) / 100);
  return sz;
}

bool IsHsvFormat(uint32_t dwPixelFormat) {
  return dwPixelFormat == V4L2_PIX_FMT_HSV24 || dwPixelFormat == V4L2_PIX_FMT_HSV32;
}

// Which pixel formats the converter can turn into RGB24, each found out once by a trial conversion
// of a small blank frame: the converter refuses a format it has no code for (EINVAL, "Unknown src
// format"), whereas a compressed format it decodes fails on the blank frame for another reason (it
// holds no JPEG data) and is taken.
class CConvertibleFormats {
 public:
  explicit CConvertibleFormats(v4lconvert_data* pConverter) : m_pConverter(pConverter) {}

  bool Has(uint32_t dwPixelFormat) { return Why(dwPixelFormat).empty(); }

  // Why frames of dwPixelFormat cannot be converted; empty when they can.
  const std::string& Why(uint32_t dwPixelFormat) {
    const auto [it, bNew] = m_reasons.try_emplace(dwPixelFormat);
    if (bNew) it->second = TrialFailure(dwPixelFormat);
    return it->second;
  }

 private:
  std::string TrialFailure(uint32_t dwPixelFormat) const {
    constexpr uint32_t kSide = 16;
    v4l2_format source{};
    source.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    source.fmt.pix.width = kSide;
    source.fmt.pix.height = kSide;
    source.fmt.pix.pixelformat = dwPixelFormat;
    source.fmt.pix.field = V4L2_FIELD_NONE;
    // Room for the widest pixels and for planes below the picture.
    source.fmt.pix.bytesperline = kSide * 4;
    source.fmt.pix.sizeimage = kSide * kSide * 8;
    v4l2_format rgb = source;
    rgb.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24;
    rgb.fmt.pix.bytesperline = kSide * 3;
    rgb.fmt.pix.sizeimage = kSide * kSide * 3;
    std::vector<unsigned char> vSource(source.fmt.pix.sizeimage), vRgb(rgb.fmt.pix.sizeimage);
    errno = 0;
    if (v4lconvert_convert(m_pConverter, &source, &rgb, vSource.data(), static_cast<int>(vSource.size()), vRgb.data(),
                           static_cast<int>(vRgb.size())) >= 0 ||
        errno != EINVAL) {
      return {};
    }
    const std::string sMessage = ConverterMessage(m_pConverter);
    return sMessage.empty() ? std::string("the conversion does not know it") : sMessage;
  }

  v4lconvert_data* m_pConverter;
  std::map<uint32_t, std::string> m_reasons;
};

// The format for the request among those the device offers and the converter takes: the asked
// pixel format when offered, else, for the size nearest the asked one, the format with the highest
// frame rate (the first one the device lists among equals). The sizes of a format, and the rates of
// its nearest size, are asked for only when the format is a candidate.
bool ChooseFormat(CV4L2DeviceOps& ops, int fd, std::vector<CPixelFormatInfo>& vFormats, const CCaptureRequest& request,
                  const v4l2_pix_format& current, CConvertibleFormats& convertible, v4l2_pix_format& chosen,
                  std::vector<std::string>& vWarnings) {
  const uint32_t nWidth = request.nWidth > 0 ? static_cast<uint32_t>(request.nWidth) : current.width;
  const uint32_t nHeight = request.nHeight > 0 ? static_cast<uint32_t>(request.nHeight) : current.height;
  const CPixelFormatInfo* pBest = nullptr;
  CFrameSize bestSize;
  int64_t nBestDistance = 0;
  for (CPixelFormatInfo& format : vFormats) {
    if (request.dwPixelFormat != 0 && format.dwPixelFormat != request.dwPixelFormat) continue;
    if (!convertible.Has(format.dwPixelFormat)) continue;
    if (format.vSizes.empty()) EnumerateSizes(ops, fd, format, false);
    CFrameSize size;
    if (!NearestSize(format, nWidth, nHeight, size)) continue;
    size.vFrameRates = FrameRatesAt(ops, fd, format.dwPixelFormat, size.nWidth, size.nHeight, size.bRateRange);
    const int64_t nDistance = std::llabs(int64_t{size.nWidth} - nWidth) + std::llabs(int64_t{size.nHeight} - nHeight);
    if (!pBest || nDistance < nBestDistance ||
        (nDistance == nBestDistance && size.MaxFrameRate() > bestSize.MaxFrameRate())) {
      pBest = &format;
      bestSize = size;
      nBestDistance = nDistance;
    }
  }
  if (!pBest && request.dwPixelFormat != 0) {
    const bool bOffered = std::any_of(vFormats.begin(), vFormats.end(), [&](const CPixelFormatInfo& format) {
      return format.dwPixelFormat == request.dwPixelFormat;
    });
    if (bOffered) {
      vWarnings.push_back("the camera's pixel format " + FourCCText(request.dwPixelFormat) +
                          " cannot be converted to RGB (" + convertible.Why(request.dwPixelFormat) +
                          "); its fastest format that can is used");
    } else {
      std::string sOffered;
      for (const CPixelFormatInfo& format : vFormats) sOffered += (sOffered.empty() ? "" : ", ") + FourCCText(format.dwPixelFormat);
      vWarnings.push_back("the camera offers no pixel format " + FourCCText(request.dwPixelFormat) + " (it offers " +
                          (sOffered.empty() ? "none" : sOffered) + "); its fastest format is used");
    }
    CCaptureRequest anyFormat = request;
    anyFormat.dwPixelFormat = 0;
    return ChooseFormat(ops, fd, vFormats, anyFormat, current, convertible, chosen, vWarnings);
  }
  if (!pBest) return false;
  chosen = current;
  chosen.pixelformat = pBest->dwPixelFormat;
  chosen.width = bestSize.nWidth;
  chosen.height = bestSize.nHeight;
  chosen.field = V4L2_FIELD_ANY;
  chosen.bytesperline = 0;
  chosen.sizeimage = 0;
  // HSV is asked for with its hue range said, 0 to 179, the range the converter reads unless told
  // otherwise: vivid, left to choose after some formats, sends 0 to 255 and calls it "default".
  if (IsHsvFormat(chosen.pixelformat)) {
    chosen.priv = V4L2_PIX_FMT_PRIV_MAGIC;  // the fields after it count
    chosen.flags = V4L2_PIX_FMT_FLAG_SET_CSC;
    chosen.hsv_enc = V4L2_HSV_ENC_180;
  }
  return true;
}

// Asks for the format the request chooses and reads back what the driver set; every difference from
// the request is one warning.
void SetRequestedFormat(CV4L2DeviceOps& ops, int fd, const CCaptureRequest& request, CConvertibleFormats& convertible,
                        std::vector<std::string>& vWarnings) {
  v4l2_format current{};
  current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (ops.Ioctl(fd, VIDIOC_G_FMT, &current) < 0) return;
  v4l2_format wanted = current;
  std::vector<CPixelFormatInfo> vFormats = EnumeratePixelFormats(ops, fd);
  if (!ChooseFormat(ops, fd, vFormats, request, current.fmt.pix, convertible, wanted.fmt.pix, vWarnings)) return;
  if (ops.Ioctl(fd, VIDIOC_S_FMT, &wanted) < 0) {
    vWarnings.push_back("the camera refused the format " + FormatText(wanted.fmt.pix) + " (" + std::strerror(errno) +
                        "); it stays at " + FormatText(current.fmt.pix));
    return;
  }
  v4l2_format got{};
  got.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (ops.Ioctl(fd, VIDIOC_G_FMT, &got) < 0) return;
  const v4l2_pix_format& pix = got.fmt.pix;
  if (request.nWidth > 0 && (pix.width != uint32_t(request.nWidth) || pix.height != uint32_t(request.nHeight))) {
    vWarnings.push_back("the camera offers no " + SizeText(request.nWidth, request.nHeight) +
                        "; the nearest size it offers, " + SizeText(pix.width, pix.height) + ", is used");
  }
  if (pix.pixelformat != wanted.fmt.pix.pixelformat) {
    vWarnings.push_back("the camera set " + FourCCText(pix.pixelformat) + " when asked for " +
                        FourCCText(wanted.fmt.pix.pixelformat));
  }
}

void SetRequestedFrameRate(CV4L2DeviceOps& ops, int fd, int nFrameRate, std::vector<std::string>& vWarnings) {
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (ops.Ioctl(fd, VIDIOC_G_PARM, &parm) < 0 || !(parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
    vWarnings.push_back("the camera cannot set its frame rate; FrameRate=" + std::to_string(nFrameRate) + " is ignored");
    return;
  }
  parm.parm.capture.timeperframe = {1, static_cast<uint32_t>(nFrameRate)};
  if (ops.Ioctl(fd, VIDIOC_S_PARM, &parm) < 0) {
    vWarnings.push_back("the camera refused FrameRate=" + std::to_string(nFrameRate) + " (" + std::strerror(errno) + ")");
    return;
  }
  const v4l2_fract& got = parm.parm.capture.timeperframe;
  const double dGot = got.numerator ? double(got.denominator) / got.numerator : 0;
  if (std::fabs(dGot - nFrameRate) > 0.01 * nFrameRate) {
    vWarnings.push_back("the camera offers no " + std::to_string(nFrameRate) + " frames per second here; " +
                        RateText(dGot) + " are used");
  }
}

void SetRequestedControls(CV4L2DeviceOps& ops, int fd, const std::vector<CControlSetting>& vSettings,
                          std::vector<std::string>& vWarnings) {
  if (vSettings.empty()) return;
  const std::vector<CControlInfo> vControls = EnumerateControls(ops, fd);
  for (const CControlSetting& setting : vSettings) {
    const std::string sItem = setting.sName + "=" + std::to_string(setting.nValue);
    const auto it = std::find_if(vControls.begin(), vControls.end(),
                                 [&](const CControlInfo& c) { return c.sName == setting.sName; });
    if (it == vControls.end()) {
      vWarnings.push_back("the camera has no control \"" + setting.sName +
                          "\" (corvisk --list-controls lists its controls); it is left out");
      continue;
    }
    if (it->dwFlags & V4L2_CTRL_FLAG_READ_ONLY) {
      vWarnings.push_back("the camera's control " + setting.sName + " is read-only; " + sItem + " is left out");
      continue;
    }
    const bool bMenu = it->nType == V4L2_CTRL_TYPE_MENU || it->nType == V4L2_CTRL_TYPE_INTEGER_MENU;
    if (bMenu && std::none_of(it->vMenu.begin(), it->vMenu.end(),
                              [&](const CMenuItem& item) { return item.nValue == setting.nValue; })) {
      vWarnings.push_back("camera control " + sItem + " is no item of its menu; it is left out");
      continue;
    }
    if (it->nType != V4L2_CTRL_TYPE_BUTTON && (setting.nValue < it->nMinimum || setting.nValue > it->nMaximum)) {
      vWarnings.push_back("camera control " + sItem + " is outside " + std::to_string(it->nMinimum) + " to " +
                          std::to_string(it->nMaximum) + "; it is left out");
      continue;
    }
    if (SetControl(ops, fd, *it, setting.nValue) < 0) {
      vWarnings.push_back("the camera refused control " + sItem + " (" + std::strerror(errno) + ")");
    }
  }
}

// Why the format the device is in cannot be used: its frames cannot be converted, and neither can
// those of any other format it offers, or it did not take one that can be.
std::string UnconvertibleFormatText(CV4L2DeviceOps& ops, int fd, uint32_t dwPixelFormat, CConvertibleFormats& convertible) {
  std::string s = "its pixel format " + FourCCText(dwPixelFormat) + " cannot be converted to RGB (" +
                  convertible.Why(dwPixelFormat) + ")";
  std::string sOthers;
  for (const CPixelFormatInfo& format : EnumeratePixelFormats(ops, fd)) {
    if (format.dwPixelFormat == dwPixelFormat) continue;
    if (convertible.Has(format.dwPixelFormat)) return s + ", and it did not take " + FourCCText(format.dwPixelFormat) + ", which can";
    sOthers += ", " + FourCCText(format.dwPixelFormat);
  }
  return sOthers.empty() ? s + ", and it offers no other" : s + ", nor can any other it offers (" + sOthers.substr(2) + ")";
}

// What the node is after an error, in the user's words; empty when errno says it all.
std::string NodeStateText(int nIndex, int nError) {
  switch (nError) {
    case ENODEV:
    case ENOENT:
    case ENXIO:
      return NodePath(nIndex) + " is gone; waiting for it to come back";
    case EBUSY:
      return NodePath(nIndex) + " is in use by another program; it is tried again at the next picture";
    case ETIMEDOUT:
      return NodePath(nIndex) + " sent no frame for " + std::to_string(CV4L2Driver::kFrameTimeoutMs / 1000) +
             " s; it is opened again at the next picture";
    default:
      return {};
  }
}

// The driver's operations fail with errno set, as the capture driver's interface says: the error a
// result carries becomes errno there, once.
bool Report(const CSysError& error) {
  errno = error.nErrno;
  return false;
}
bool Succeeded(const CSysResult<>& status) { return !status.IsError() || Report(status.Error()); }

}  // namespace

// One open video node, streaming or ready to: descriptor, converter and buffers, all released when it
// goes. Every operation that meets a device error marks the stream broken.
class CV4L2Stream {
 public:
  // Opens /dev/videoN; with pWanted that format is set first (a reopen), otherwise the device's
  // current one is kept. A half-opened stream is closed again after its error was taken.
  // sFailure says why in words when errno does not say it all. While *pCancel is true, a wait for
  // a frame ends at once (ECANCELED).
  static CSysResult<std::unique_ptr<CV4L2Stream>> Open(CV4L2DeviceOps& ops, int nIndex, const v4l2_format* pWanted,
                                                       const CCaptureRequest& request, const std::atomic<bool>* pCancel,
                                                       std::vector<std::string>& vWarnings, std::string& sFailure) {
    auto pStream = std::make_unique<CV4L2Stream>(ops, nIndex, request.nSkipFrames, pCancel);
    TRY(pStream->OpenNode(pWanted, request, vWarnings, sFailure));
    return pStream;
  }

  CV4L2Stream(CV4L2DeviceOps& ops, int nIndex, int nSkipFrames, const std::atomic<bool>* pCancel)
      : m_ops(ops),
        m_nIndex(nIndex),
        m_nSkipFrames(nSkipFrames < 0 ? CV4L2Driver::kWarmUpFrames : nSkipFrames),
        m_pCancel(pCancel) {}

  ~CV4L2Stream() {
    Stop();
    const bool bHadBuffers = !m_vBuffers.empty();
    m_vBuffers.clear();
    if (bHadBuffers) RequestBuffers(0);
  }

  const v4l2_format& Format() const { return m_format; }
  bool IsBroken() const { return m_bBroken; }
  // Why the last picture failed although the stream goes on, beyond errno; empty when errno says it.
  const std::string& FailureText() const { return m_sFailure; }
  void SetCancelFlag(const std::atomic<bool>* pCancel) { m_pCancel = pCancel; }
  bool IsReadMode() const { return m_bReadMode; }

  // The frames skipped after a start at the device's rate, and time for the device to start.
  int SettleTimeMs() const {
    constexpr int kStartMs = 500;
    const double dRate = m_dFrameRate > 0 ? m_dFrameRate : kAssumedFrameRate;
    return kStartMs + static_cast<int>(1000.0 * (m_nSkipFrames + 2) / dRate);
  }

  // Everything the device has completed, handed back unconverted while the warm-up lasts; true while
  // it does.
  bool SkipSettleFrames() {
    if (!m_bStarted || m_bBroken) return false;
    size_t nDrained = 0;
    while (m_nFramesSinceStart < m_nSkipFrames && nDrained++ < MaxCompleted()) {
      const CFilled filled = NextFilled();
      if (filled.nBuffer < 0 || !Requeue(filled)) break;
    }
    return !m_bBroken && m_nFramesSinceStart < m_nSkipFrames;
  }

  CSysResult<> Start() {
    if (m_bStarted) return {};
    m_nFramesSinceStart = 0;
    m_bSequenceKnown = false;
    if (m_bReadMode) {
      m_bStarted = true;
      // The first read starts the device's capture; keep what it may already have.
      ReadFrame();
      if (m_bBroken) return CSysError::FromErrno();
      return {};
    }
    for (uint32_t n = 0; n < m_vBuffers.size(); ++n) {
      if (!Queue(n)) return CSysError::FromErrno();
    }
    int nType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (m_ops.Ioctl(m_fd.Get(), VIDIOC_STREAMON, &nType) < 0) {
      const CSysError error = CSysError::FromErrno();
      Broken();
      return error;
    }
    m_bStarted = true;
    return {};
  }

  void Stop() {
    if (!m_bStarted) return;
    m_bStarted = false;
    if (!m_bReadMode) {
      int nType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      m_ops.Ioctl(m_fd.Get(), VIDIOC_STREAMOFF, &nType);
    }
  }

  EFrameResult TakeFrame(EFrameWait wait, CRgbFrame& frame) {
    m_sFailure.clear();
    if (!m_bStarted || m_bBroken) {
      errno = m_bBroken ? ENODEV : EINVAL;
      return EFrameResult::kFailed;
    }
    switch (wait) {
      case EFrameWait::kFresh: return TakeFreshFrame(frame);
      case EFrameWait::kNext: return TakeNextFrame(frame);
      case EFrameWait::kNewestIfAny: break;
    }
    return TakeNewestFrame(frame);
  }

  // A fresh frame as the device sent it, made a standalone JPEG file; damaged frames are skipped.
  EFrameResult TakeCameraJpeg(std::vector<unsigned char>& vJpeg) {
    m_sFailure.clear();
    if (!m_bStarted || m_bBroken) {
      errno = m_bBroken ? ENODEV : EINVAL;
      return EFrameResult::kFailed;
    }
    if (!IsJpegFormat(m_format.fmt.pix.pixelformat)) {
      errno = EINVAL;
      return EFrameResult::kFailed;
    }
    const v4l2_pix_format& pix = m_format.fmt.pix;
    return TakeFresh([&](const CFilled& filled) {
      if (MakeStandaloneJpeg(DataOf(filled), filled.nBytes, pix.width, pix.height, vJpeg)) return true;
      m_sLastBadFrame = "it was no whole JPEG picture";
      return false;
    });
  }

 private:
  // A frame the device handed over: an mmap buffer index (or the read buffer) and its size.
  struct CFilled {
    int nBuffer = -1;  // -1: nothing
    size_t nBytes = 0;
    bool bUsable = false;
  };

  CSysResult<> OpenNode(const v4l2_format* pWanted, const CCaptureRequest& request, std::vector<std::string>& vWarnings,
                        std::string& sFailure) {
    const int fd = m_ops.Open(NodePath(m_nIndex), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return CSysError::FromErrno();
    m_fd = CUniqueFd(fd, m_ops);
    v4l2_capability cap;
    if (!QueryCaptureNode(m_ops, fd, cap)) return CSysError::FromErrno();
    const uint32_t dwCaps = NodeCapabilities(cap);
    if (!(dwCaps & (V4L2_CAP_STREAMING | V4L2_CAP_READWRITE))) return CSysError{ENOTSUP};
    m_pConverter.reset(v4lconvert_create_with_dev_ops(fd, &m_ops, &ConverterDevOps()));
    if (!m_pConverter) return CSysError{ENOMEM};
    CConvertibleFormats convertible(m_pConverter.get());
    // A format another program left that cannot be converted is replaced by the best one that can.
    v4l2_pix_format left{};
    if (!pWanted && request.ChoosesFormat()) {
      SetRequestedFormat(m_ops, fd, request, convertible, vWarnings);
    } else if (!pWanted && CurrentFormat(left) && !convertible.Has(left.pixelformat)) {
      CCaptureRequest atItsSize;
      atItsSize.nWidth = static_cast<int>(left.width);
      atItsSize.nHeight = static_cast<int>(left.height);
      SetRequestedFormat(m_ops, fd, atItsSize, convertible, vWarnings);
    } else {
      left = {};
    }
    if (!ReadFormat(pWanted)) return CSysError::FromErrno();
    const v4l2_pix_format& pix = m_format.fmt.pix;
    if (!convertible.Has(pix.pixelformat)) {
      sFailure = UnconvertibleFormatText(m_ops, fd, pix.pixelformat, convertible);
      return CSysError{ENOTSUP};
    }
    if (left.pixelformat != 0) {
      vWarnings.push_back("the camera was left in " + FormatText(left) + ", which cannot be converted to RGB (" +
                          convertible.Why(left.pixelformat) + "); " + FormatText(pix) + " is used");
    }
    if (request.nFrameRate > 0) SetRequestedFrameRate(m_ops, fd, request.nFrameRate, vWarnings);
    m_dFrameRate = CurrentFrameRate(m_ops, fd).value_or(0);
    SetRequestedControls(m_ops, fd, request.vControls, vWarnings);
    // Frames that are RGB24 already, rows unpadded, need nothing of the converter (which would copy
    // them as they are) unless it has processing of its own to do for this device.
    m_bPlainRgb = pix.pixelformat == V4L2_PIX_FMT_RGB24 && (pix.bytesperline == 0 || pix.bytesperline == pix.width * 3) &&
                  !v4lconvert_needs_conversion(m_pConverter.get(), &m_format, &m_rgbFormat);
    if (dwCaps & V4L2_CAP_STREAMING) {
      CSysResult<> mapped = MapBuffers();
      if (!mapped.IsError()) return {};
      if (!(dwCaps & V4L2_CAP_READWRITE)) return mapped;
    }
    if (!PrepareReading()) return CSysError::FromErrno();
    return {};
  }

  bool CurrentFormat(v4l2_pix_format& pix) {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (m_ops.Ioctl(m_fd.Get(), VIDIOC_G_FMT, &format) < 0) return false;
    pix = format.fmt.pix;
    return true;
  }

  // The format frames come in; a reopen asks for the format of the first connection again, and the
  // device's answer is what counts.
  bool ReadFormat(const v4l2_format* pWanted) {
    if (pWanted) {
      v4l2_format wanted = *pWanted;
      if (IsHsvFormat(wanted.fmt.pix.pixelformat)) {
        wanted.fmt.pix.priv = V4L2_PIX_FMT_PRIV_MAGIC;
        wanted.fmt.pix.flags |= V4L2_PIX_FMT_FLAG_SET_CSC;  // the hue range as it was
      }
      m_ops.Ioctl(m_fd.Get(), VIDIOC_S_FMT, &wanted);
    }
    m_format = {};
    m_format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (m_ops.Ioctl(m_fd.Get(), VIDIOC_G_FMT, &m_format) < 0) return false;
    const v4l2_pix_format& pix = m_format.fmt.pix;
    if (pix.width == 0 || pix.height == 0 || pix.width > kMaxFrameSide || pix.height > kMaxFrameSide) {
      errno = EINVAL;
      return false;
    }
    m_rgbFormat = m_format;
    m_rgbFormat.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24;
    m_rgbFormat.fmt.pix.bytesperline = pix.width * 3;
    m_rgbFormat.fmt.pix.sizeimage = pix.width * pix.height * 3;
    return true;
  }

  bool RequestBuffers(uint32_t nCount) {
    v4l2_requestbuffers req{};
    req.count = nCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (m_ops.Ioctl(m_fd.Get(), VIDIOC_REQBUFS, &req) < 0) return false;
    m_nGranted = req.count;
    return true;
  }

  CSysResult<> MapBuffers() {
    if (!RequestBuffers(kBufferCount) || m_nGranted == 0) return CSysError::FromErrno();
    for (uint32_t n = 0; n < m_nGranted; ++n) {
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      buf.index = n;
      if (m_ops.Ioctl(m_fd.Get(), VIDIOC_QUERYBUF, &buf) < 0) break;
      void* p = m_ops.Mmap(buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd.Get(), buf.m.offset);
      if (p == MAP_FAILED) break;
      m_vBuffers.emplace_back(m_ops, p, buf.length);
    }
    if (m_vBuffers.size() == m_nGranted) return {};
    const CSysError error = CSysError::FromErrno();  // before the unmapping below
    m_vBuffers.clear();
    RequestBuffers(0);
    return error;
  }

  bool PrepareReading() {
    const uint32_t nSize = m_format.fmt.pix.sizeimage;
    if (nSize == 0) {
      errno = EINVAL;
      return false;
    }
    // The buffer is made at the first read (ReadFrame).
    m_bReadMode = true;
    return true;
  }

  bool Broken() {
    m_bBroken = true;
    return false;
  }

  bool Queue(uint32_t nBuffer) {
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = nBuffer;
    if (m_ops.Ioctl(m_fd.Get(), VIDIOC_QBUF, &buf) < 0) return Broken();
    return true;
  }

  bool Requeue(const CFilled& filled) { return m_bReadMode || filled.nBuffer < 0 || Queue(filled.nBuffer); }

  // Counts a frame of the stream; true once the warm-up is over. nIndex is the frame's place in the
  // stream since its start as the device counts it (-1 when it does not), with the frames it dropped
  // while no buffer was free: those went by as well. The count stops at the end of the warm-up, so
  // that a stream that runs for years does not overflow it.
  bool PastWarmUp(int64_t nIndex = -1) {
    const int64_t nPlace = std::max<int64_t>(m_nFramesSinceStart, nIndex);
    if (nPlace >= m_nSkipFrames) {
      m_nFramesSinceStart = m_nSkipFrames;
      return true;
    }
    m_nFramesSinceStart = static_cast<int>(nPlace) + 1;
    return false;
  }

  // The place of a dequeued buffer's frame in the stream, from the device's sequence numbers: the
  // first buffer after the start holds the stream's first frame (the device fills its queue in
  // order), and later ones count from it.
  int64_t PlaceInStream(const v4l2_buffer& buf) {
    if (!m_bSequenceKnown) {
      m_bSequenceKnown = true;
      m_dwFirstSequence = buf.sequence;
    }
    return static_cast<int64_t>(static_cast<uint32_t>(buf.sequence - m_dwFirstSequence));
  }

  // The next frame the device has completed, without waiting; nBuffer -1 when there is none or the
  // stream broke.
  CFilled NextFilled() { return m_bReadMode ? ReadFrame() : Dequeue(); }

  CFilled Dequeue() {
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (m_ops.Ioctl(m_fd.Get(), VIDIOC_DQBUF, &buf) < 0) {
      if (errno != EAGAIN) Broken();
      return {};
    }
    CFilled filled;
    if (buf.index >= m_vBuffers.size()) {
      errno = EIO;
      Broken();
      return {};
    }
    filled.nBuffer = static_cast<int>(buf.index);
    filled.nBytes = std::min<size_t>(buf.bytesused, m_vBuffers[buf.index].Length());
    const bool bWarm = PastWarmUp(PlaceInStream(buf));
    filled.bUsable = bWarm && filled.nBytes > 0 && !(buf.flags & V4L2_BUF_FLAG_ERROR);
    if (bWarm && !filled.bUsable) m_sLastBadFrame = filled.nBytes == 0 ? "it was empty" : "the driver marked it damaged";
    return filled;
  }

  CFilled ReadFrame() {
    // Also after the buffer went into a frame (TakeReadFrame): a run that takes one frame makes one.
    if (m_vReadBuffer.size() < m_format.fmt.pix.sizeimage) m_vReadBuffer.resize(m_format.fmt.pix.sizeimage);
    const ssize_t n = m_ops.Read(m_fd.Get(), m_vReadBuffer.data(), m_vReadBuffer.size());
    if (n < 0) {
      if (errno != EAGAIN) Broken();
      return {};
    }
    CFilled filled;
    filled.nBuffer = 0;
    filled.nBytes = static_cast<size_t>(n);
    const bool bWarm = PastWarmUp();
    filled.bUsable = bWarm && n > 0;
    if (bWarm && !filled.bUsable) m_sLastBadFrame = "it was empty";
    return filled;
  }

  unsigned char* DataOf(const CFilled& filled) {
    return m_bReadMode ? m_vReadBuffer.data() : m_vBuffers[filled.nBuffer].Data();
  }

  bool Convert(const CFilled& filled, CRgbFrame& frame) {
    const v4l2_pix_format& pix = m_format.fmt.pix;
    if (m_bReadMode && m_bPlainRgb) return TakeReadFrame(filled, frame);
    frame.Resize(static_cast<int>(pix.width), static_cast<int>(pix.height));
    const int nResult = v4lconvert_convert(m_pConverter.get(), &m_format, &m_rgbFormat, DataOf(filled),
                                           static_cast<int>(filled.nBytes), frame.vPixels.data(),
                                           static_cast<int>(frame.vPixels.size()));
    if (nResult == static_cast<int>(frame.vPixels.size())) return true;
    const std::string sWhy = nResult < 0 ? ConverterMessage(m_pConverter.get()) : std::string();
    m_sLastBadFrame = "it could not be converted to RGB (" + (sWhy.empty() ? "a short frame" : sWhy) + ")";
    return false;
  }

  // A whole frame read in the frame's own format becomes the frame without a copy: the two buffers
  // change places, and the next read goes into what was the frame's buffer.
  bool TakeReadFrame(const CFilled& filled, CRgbFrame& frame) {
    const v4l2_pix_format& pix = m_format.fmt.pix;
    const size_t nSize = static_cast<size_t>(pix.width) * pix.height * 3;
    if (filled.nBytes != nSize) return false;
    frame.nWidth = static_cast<int>(pix.width);
    frame.nHeight = static_cast<int>(pix.height);
    frame.vPixels.swap(m_vReadBuffer);
    frame.vPixels.resize(nSize);
    return true;
  }

  // Only the frames skipped after a start can keep a picture waiting long (SkipFrames=1000 at 5
  // frames a second): a wait through them ends when cancelled, a picture past them is taken.
  bool Cancelled() const { return m_nFramesSinceStart < m_nSkipFrames && m_pCancel && m_pCancel->load(); }

  // Waits for the device to complete a frame; false on time-out or error (the stream is broken then),
  // or when the wait is cancelled (ECANCELED; the stream goes on). The wait looks at the cancel
  // flag every kCancelCheckMs.
  static constexpr int kCancelCheckMs = 100;
  bool WaitForFrame() {
    short nRevents = 0;
    int nResult = 0;
    for (int nWaited = 0; nResult == 0 && nWaited < CV4L2Driver::kFrameTimeoutMs; nWaited += kCancelCheckMs) {
      if (Cancelled()) {
        errno = ECANCELED;
        return false;
      }
      nResult = m_ops.Poll(m_fd.Get(), POLLIN, std::min(kCancelCheckMs, CV4L2Driver::kFrameTimeoutMs - nWaited), nRevents);
    }
    if (nResult < 0) return Broken();
    if (nResult == 0) {
      errno = ETIMEDOUT;
      return Broken();
    }
    if (nRevents & POLLIN) return true;
    // POLLERR or POLLHUP: the next dequeue tells why (ENODEV when unplugged).
    if (!m_bReadMode) Dequeue();
    if (!m_bBroken) errno = EIO;
    return Broken();
  }

  // Everything queued now is older than this call: hand it back unseen, then convert the first usable
  // frame the device completes after that.
  EFrameResult TakeFreshFrame(CRgbFrame& frame) {
    return TakeFresh([&](const CFilled& filled) { return Convert(filled, frame); });
  }

  // The most frames that can have been completed before a drain began: a streaming device holds no
  // more than its buffers, and a driver keeps only a few frames for read(). A drain stops there, so
  // that a device that completes frames faster than they are taken cannot keep it going for ever;
  // what comes later is newer than the call anyway.
  size_t MaxCompleted() const { return m_bReadMode ? kMaxReadQueue : m_vBuffers.size(); }
  static constexpr size_t kMaxReadQueue = 8;

  template <typename Use>
  EFrameResult TakeFresh(Use use) {
    size_t nDrained = 0;
    for (CFilled old = NextFilled(); old.nBuffer >= 0; old = NextFilled()) {
      if (!Requeue(old)) return EFrameResult::kFailed;
      if (++nDrained >= MaxCompleted()) break;
    }
    if (m_bBroken) return EFrameResult::kFailed;
    return TakeComing(use);
  }

  // The first usable frame the device completes from now on, in the order it completes them.
  template <typename Use>
  EFrameResult TakeComing(Use use) {
    m_sLastBadFrame.clear();
    const int nMaxTries = m_nSkipFrames + CV4L2Driver::kMaxBadFramesPerCapture;
    for (int nTries = 0; nTries < nMaxTries; ++nTries) {
      if (Cancelled()) {
        errno = ECANCELED;
        return EFrameResult::kFailed;
      }
      CFilled filled = NextFilled();
      if (m_bBroken) return EFrameResult::kFailed;
      if (filled.nBuffer < 0) {
        if (!WaitForFrame()) return EFrameResult::kFailed;
        filled = NextFilled();
        if (m_bBroken) return EFrameResult::kFailed;
        if (filled.nBuffer < 0) continue;
      }
      const bool bUsed = filled.bUsable && use(filled);
      if (!Requeue(filled)) return EFrameResult::kFailed;
      if (bUsed) return EFrameResult::kFrame;
    }
    m_sFailure = NodePath(m_nIndex) + " sent no usable frame in " + std::to_string(nMaxTries) + " (" +
                 FormatText(m_format.fmt.pix) + "; of the last, " +
                 (m_sLastBadFrame.empty() ? std::string("none came whole") : m_sLastBadFrame) + ")";
    errno = EIO;
    return EFrameResult::kFailed;
  }

  // The frame that follows the last one taken: the oldest the device has completed since, else the
  // next it completes; for averaging consecutive frames.
  EFrameResult TakeNextFrame(CRgbFrame& frame) {
    return TakeComing([&](const CFilled& filled) { return Convert(filled, frame); });
  }

  // The last usable frame of everything the device has completed; older ones go straight back.
  EFrameResult TakeNewestFrame(CRgbFrame& frame) {
    CFilled newest;
    size_t nDrained = 0;
    for (CFilled filled = NextFilled(); filled.nBuffer >= 0; filled = NextFilled()) {
      const bool bLast = ++nDrained >= MaxCompleted();
      if (!filled.bUsable) {
        if (!Requeue(filled)) return EFrameResult::kFailed;
      } else {
        if (newest.nBuffer >= 0 && !Requeue(newest)) return EFrameResult::kFailed;
        newest = filled;
      }
      if (bLast) break;
    }
    if (m_bBroken) return EFrameResult::kFailed;
    if (newest.nBuffer < 0) return EFrameResult::kNoFrame;
    const bool bConverted = Convert(newest, frame);
    if (!Requeue(newest)) return EFrameResult::kFailed;
    return bConverted ? EFrameResult::kFrame : EFrameResult::kNoFrame;
  }

  CV4L2DeviceOps& m_ops;
  const int m_nIndex;
  CUniqueFd m_fd;
  CConverter m_pConverter;
  std::vector<CMappedBuffer> m_vBuffers;
  std::vector<unsigned char> m_vReadBuffer;
  v4l2_format m_format{};
  v4l2_format m_rgbFormat{};
  uint32_t m_nGranted = 0;
  int m_nSkipFrames;
  int m_nFramesSinceStart = 0;
  bool m_bSequenceKnown = false;  // m_dwFirstSequence holds the sequence number of the stream's first frame
  uint32_t m_dwFirstSequence = 0;
  const std::atomic<bool>* m_pCancel;
  std::string m_sFailure;
  std::string m_sLastBadFrame;  // why the last frame after the warm-up was not used
  double m_dFrameRate = 0;  // 0: the device does not say
  bool m_bPlainRgb = false;  // frames come as the RGB24 of CRgbFrame
  bool m_bReadMode = false;
  bool m_bStarted = false;
  bool m_bBroken = false;
};

ENodeKind ProbeV4L2Node(CV4L2DeviceOps& ops, int nIndex, std::string& sName) {
  const int fd = ops.Open(NodePath(nIndex), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENODEV || errno == ENXIO ? ENodeKind::kAbsent : ENodeKind::kUnreadable;
  const CUniqueFd node(fd, ops);
  v4l2_capability cap{};
  if (ops.Ioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) {
    return errno == ENOTTY || errno == EINVAL ? ENodeKind::kOther : ENodeKind::kUnreadable;
  }
  if (!(NodeCapabilities(cap) & V4L2_CAP_VIDEO_CAPTURE)) return ENodeKind::kOther;
  sName = CardName(cap);
  return ENodeKind::kCapture;
}

CV4L2Driver::CV4L2Driver(CV4L2DeviceOps& ops, CCaptureRequest request) : m_ops(ops), m_request(std::move(request)) {}
CV4L2Driver::CV4L2Driver(std::unique_ptr<CV4L2DeviceOps> pOps, CCaptureRequest request)
    : m_pOwnedOps(std::move(pOps)), m_ops(*m_pOwnedOps), m_request(std::move(request)) {}
CV4L2Driver::~CV4L2Driver() { Close(); }

bool CV4L2Driver::Connect(int nIndex) {
  Close();
  if (nIndex < 0 || nIndex > kMaxDriverIndex) {
    errno = ENODEV;
    return false;
  }
  m_sFailure.clear();
  CSysResult<std::unique_ptr<CV4L2Stream>> opened =
      CV4L2Stream::Open(m_ops, nIndex, nullptr, m_request, m_pCancel, m_vWarnings, m_sFailure);
  if (opened.IsError()) return Report(opened.Error());
  m_pStream = opened.ReleaseValue();
  m_nIndex = nIndex;
  m_format = m_pStream->Format();
  m_nSettleTimeMs = m_pStream->SettleTimeMs();
  return true;
}

int CV4L2Driver::Width() const {
  return static_cast<int>(m_pStream ? m_pStream->Format().fmt.pix.width : m_format.fmt.pix.width);
}

uint32_t CV4L2Driver::PixelFormat() const {
  return m_pStream ? m_pStream->Format().fmt.pix.pixelformat : m_format.fmt.pix.pixelformat;
}

std::vector<std::string> CV4L2Driver::TakeWarnings() { return std::exchange(m_vWarnings, {}); }

int CV4L2Driver::Height() const {
  return static_cast<int>(m_pStream ? m_pStream->Format().fmt.pix.height : m_format.fmt.pix.height);
}

bool CV4L2Driver::StartStreaming() {
  if (m_nIndex < 0) {
    errno = EINVAL;
    return false;
  }
  m_bStreaming = true;
  if (!m_pStream) return Succeeded(Reopen());
  const CSysResult<> started = m_pStream->Start();
  if (!started.IsError()) return true;
  m_pStream.reset();
  return Report(started.Error());
}

void CV4L2Driver::StopStreaming() {
  m_bStreaming = false;
  m_pStream.reset();
}

int CV4L2Driver::SettleTimeMs() const { return m_pStream ? m_pStream->SettleTimeMs() : m_nSettleTimeMs; }

bool CV4L2Driver::SkipSettleFrames() { return m_bStreaming && m_pStream && m_pStream->SkipSettleFrames(); }

std::string CV4L2Driver::FailureText() const { return m_sFailure; }

void CV4L2Driver::SetCancelFlag(const std::atomic<bool>* pCancel) {
  m_pCancel = pCancel;
  if (m_pStream) m_pStream->SetCancelFlag(pCancel);
}

CSysResult<> CV4L2Driver::Reopen() {
  m_dwLastReopen = GetTickCount();
  m_pStream.reset();
  m_sFailure.clear();
  CSysResult<std::unique_ptr<CV4L2Stream>> opened =
      CV4L2Stream::Open(m_ops, m_nIndex, &m_format, m_request, m_pCancel, m_vWarnings, m_sFailure);
  if (opened.IsError()) {
    if (m_sFailure.empty()) m_sFailure = NodeStateText(m_nIndex, opened.Error().nErrno);
    return opened.Error();
  }
  std::unique_ptr<CV4L2Stream> pStream = opened.ReleaseValue();
  m_nSettleTimeMs = pStream->SettleTimeMs();
  if (m_bStreaming) {
    const CSysResult<> started = pStream->Start();
    if (started.IsError()) {
      m_sFailure = NodeStateText(m_nIndex, started.Error().nErrno);
      return started.Error();
    }
  }
  m_pStream = std::move(pStream);
  return {};
}

EFrameResult CV4L2Driver::TakeFrame(EFrameWait wait, CRgbFrame& frame) {
  return Take(wait, [&](CV4L2Stream& stream) { return stream.TakeFrame(wait, frame); });
}

EFrameResult CV4L2Driver::TakeCameraJpeg(std::vector<unsigned char>& vJpeg) {
  return Take(EFrameWait::kFresh, [&](CV4L2Stream& stream) { return stream.TakeCameraJpeg(vJpeg); });
}

template <typename Taker>
EFrameResult CV4L2Driver::Take(EFrameWait wait, Taker take) {
  if (m_nIndex < 0 || !m_bStreaming) {
    errno = EINVAL;
    return EFrameResult::kFailed;
  }
  const bool bSaving = wait != EFrameWait::kNewestIfAny;
  const bool bCanReopen = bSaving || GetTickCount() - m_dwLastReopen >= kPreviewReopenMs;
  bool bReopened = false;
  if (!m_pStream) {
    if (!bCanReopen) {
      errno = ENODEV;
      return EFrameResult::kFailed;
    }
    if (!Succeeded(Reopen())) return EFrameResult::kFailed;
    bReopened = true;
  }
  m_sFailure.clear();
  EFrameResult result = take(*m_pStream);
  if (result == EFrameResult::kFailed && m_pStream->IsBroken()) {
    // What broke the stream is what the caller is told, whatever the second chance meets; the text
    // says what the device is now.
    const CSysError lost = CSysError::FromErrno();
    m_pStream.reset();
    m_sFailure = NodeStateText(m_nIndex, lost.nErrno);
    // A saved picture gives a device that is back already (a USB glitch) one more chance; a stalled
    // one is not waited for twice.
    if (bSaving && !bReopened && lost.nErrno != ETIMEDOUT && !Reopen().IsError()) {
      result = take(*m_pStream);
      if (result == EFrameResult::kFrame) return result;
      if (m_pStream->IsBroken()) {
        m_sFailure = NodeStateText(m_nIndex, errno);
        m_pStream.reset();
      } else {
        m_sFailure = m_pStream->FailureText();
      }
    }
    Report(lost);
  } else if (result == EFrameResult::kFailed) {
    const int nError = errno;
    m_sFailure = m_pStream->FailureText();
    errno = nError;
  }
  return result;
}

void CV4L2Driver::Close() {
  m_pStream.reset();
  m_nIndex = -1;
  m_bStreaming = false;
  m_format = {};
}

}  // namespace corvisk
