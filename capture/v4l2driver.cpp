#include "capture/v4l2driver.h"

#include <fcntl.h>
#include <libv4lconvert.h>
#include <poll.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/ticks.h"

namespace corvisk {
namespace {

// Buffers asked for; the device may grant fewer.
constexpr uint32_t kBufferCount = 4;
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

}  // namespace

// One open video node, streaming or ready to: descriptor, converter and buffers, all released when it
// goes. Every operation that meets a device error marks the stream broken.
class CV4L2Stream {
 public:
  // Opens /dev/videoN; with pWanted that format is set first (a reopen), otherwise the device's
  // current one is kept. nullptr with errno set on failure.
  static std::unique_ptr<CV4L2Stream> Open(CV4L2DeviceOps& ops, int nIndex, const v4l2_format* pWanted) {
    auto pStream = std::make_unique<CV4L2Stream>(ops);
    if (pStream->OpenNode(nIndex, pWanted)) return pStream;
    const int nError = errno;
    pStream.reset();
    errno = nError;
    return nullptr;
  }

  explicit CV4L2Stream(CV4L2DeviceOps& ops) : m_ops(ops) {}

  ~CV4L2Stream() {
    Stop();
    const bool bHadBuffers = !m_vBuffers.empty();
    m_vBuffers.clear();
    if (bHadBuffers) RequestBuffers(0);
  }

  const v4l2_format& Format() const { return m_format; }
  bool IsBroken() const { return m_bBroken; }

  bool Start() {
    if (m_bStarted) return true;
    m_nFramesSinceStart = 0;
    if (m_bReadMode) {
      m_bStarted = true;
      // The first read starts the device's capture; keep what it may already have.
      ReadFrame();
      return !m_bBroken;
    }
    for (uint32_t n = 0; n < m_vBuffers.size(); ++n) {
      if (!Queue(n)) return false;
    }
    int nType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (m_ops.Ioctl(m_fd.Get(), VIDIOC_STREAMON, &nType) < 0) return Broken();
    m_bStarted = true;
    return true;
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
    if (!m_bStarted || m_bBroken) {
      errno = m_bBroken ? ENODEV : EINVAL;
      return EFrameResult::kFailed;
    }
    return wait == EFrameWait::kFresh ? TakeFreshFrame(frame) : TakeNewestFrame(frame);
  }

 private:
  // A frame the device handed over: an mmap buffer index (or the read buffer) and its size.
  struct CFilled {
    int nBuffer = -1;  // -1: nothing
    size_t nBytes = 0;
    bool bUsable = false;
  };

  bool OpenNode(int nIndex, const v4l2_format* pWanted) {
    const int fd = m_ops.Open(NodePath(nIndex), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    m_fd = CDeviceFd(m_ops, fd);
    v4l2_capability cap;
    if (!QueryCaptureNode(m_ops, fd, cap)) return false;
    const uint32_t dwCaps = NodeCapabilities(cap);
    if (!(dwCaps & (V4L2_CAP_STREAMING | V4L2_CAP_READWRITE))) {
      errno = ENOTSUP;
      return false;
    }
    if (!ReadFormat(pWanted)) return false;
    m_pConverter.reset(v4lconvert_create_with_dev_ops(fd, &m_ops, &ConverterDevOps()));
    if (!m_pConverter) {
      errno = ENOMEM;
      return false;
    }
    if ((dwCaps & V4L2_CAP_STREAMING) && MapBuffers()) return true;
    if (!(dwCaps & V4L2_CAP_READWRITE)) return false;
    return PrepareReading();
  }

  // The format frames come in; a reopen asks for the format of the first connection again, and the
  // device's answer is what counts.
  bool ReadFormat(const v4l2_format* pWanted) {
    if (pWanted) {
      v4l2_format wanted = *pWanted;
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

  bool MapBuffers() {
    if (!RequestBuffers(kBufferCount) || m_nGranted == 0) return false;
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
    if (m_vBuffers.size() == m_nGranted) return true;
    const int nError = errno;
    m_vBuffers.clear();
    RequestBuffers(0);
    errno = nError;
    return false;
  }

  bool PrepareReading() {
    const uint32_t nSize = m_format.fmt.pix.sizeimage;
    if (nSize == 0) {
      errno = EINVAL;
      return false;
    }
    m_bReadMode = true;
    m_vReadBuffer.resize(nSize);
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

  // Counts a frame of the stream; true once the warm-up is over. The count stops there, so that a
  // stream that runs for years does not overflow it.
  bool PastWarmUp() {
    if (m_nFramesSinceStart > CV4L2Driver::kWarmUpFrames) return true;
    return ++m_nFramesSinceStart > CV4L2Driver::kWarmUpFrames;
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
    const bool bWarm = PastWarmUp();
    filled.bUsable = bWarm && filled.nBytes > 0 && !(buf.flags & V4L2_BUF_FLAG_ERROR);
    return filled;
  }

  CFilled ReadFrame() {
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
    return filled;
  }

  unsigned char* DataOf(const CFilled& filled) {
    return m_bReadMode ? m_vReadBuffer.data() : m_vBuffers[filled.nBuffer].Data();
  }

  bool Convert(const CFilled& filled, CRgbFrame& frame) {
    const v4l2_pix_format& pix = m_format.fmt.pix;
    frame.Resize(static_cast<int>(pix.width), static_cast<int>(pix.height));
    const int nResult = v4lconvert_convert(m_pConverter.get(), &m_format, &m_rgbFormat, DataOf(filled),
                                           static_cast<int>(filled.nBytes), frame.vPixels.data(),
                                           static_cast<int>(frame.vPixels.size()));
    return nResult == static_cast<int>(frame.vPixels.size());
  }

  // Waits for the device to complete a frame; false on time-out or error (the stream is broken then).
  bool WaitForFrame() {
    short nRevents = 0;
    const int nResult = m_ops.Poll(m_fd.Get(), POLLIN, CV4L2Driver::kFrameTimeoutMs, nRevents);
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
    for (CFilled old = NextFilled(); old.nBuffer >= 0; old = NextFilled()) {
      if (!Requeue(old)) return EFrameResult::kFailed;
    }
    if (m_bBroken) return EFrameResult::kFailed;
    for (int nTries = 0; nTries < CV4L2Driver::kMaxFramesPerCapture; ++nTries) {
      if (!WaitForFrame()) return EFrameResult::kFailed;
      const CFilled filled = NextFilled();
      if (m_bBroken) return EFrameResult::kFailed;
      const bool bConverted = filled.bUsable && Convert(filled, frame);
      if (!Requeue(filled)) return EFrameResult::kFailed;
      if (bConverted) return EFrameResult::kFrame;
    }
    errno = EIO;
    return EFrameResult::kFailed;
  }

  // The last usable frame of everything the device has completed; older ones go straight back.
  EFrameResult TakeNewestFrame(CRgbFrame& frame) {
    CFilled newest;
    for (CFilled filled = NextFilled(); filled.nBuffer >= 0; filled = NextFilled()) {
      if (!filled.bUsable) {
        if (!Requeue(filled)) return EFrameResult::kFailed;
        continue;
      }
      if (newest.nBuffer >= 0 && !Requeue(newest)) return EFrameResult::kFailed;
      newest = filled;
    }
    if (m_bBroken) return EFrameResult::kFailed;
    if (newest.nBuffer < 0) return EFrameResult::kNoFrame;
    const bool bConverted = Convert(newest, frame);
    if (!Requeue(newest)) return EFrameResult::kFailed;
    return bConverted ? EFrameResult::kFrame : EFrameResult::kNoFrame;
  }

  CV4L2DeviceOps& m_ops;
  CDeviceFd m_fd;
  CConverter m_pConverter;
  std::vector<CMappedBuffer> m_vBuffers;
  std::vector<unsigned char> m_vReadBuffer;
  v4l2_format m_format{};
  v4l2_format m_rgbFormat{};
  uint32_t m_nGranted = 0;
  int m_nFramesSinceStart = 0;
  bool m_bReadMode = false;
  bool m_bStarted = false;
  bool m_bBroken = false;
};

ENodeKind ProbeV4L2Node(CV4L2DeviceOps& ops, int nIndex, std::string& sName) {
  const int fd = ops.Open(NodePath(nIndex), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENODEV || errno == ENXIO ? ENodeKind::kAbsent : ENodeKind::kUnreadable;
  CDeviceFd node(ops, fd);
  v4l2_capability cap{};
  if (ops.Ioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) {
    return errno == ENOTTY || errno == EINVAL ? ENodeKind::kOther : ENodeKind::kUnreadable;
  }
  if (!(NodeCapabilities(cap) & V4L2_CAP_VIDEO_CAPTURE)) return ENodeKind::kOther;
  sName = CardName(cap);
  return ENodeKind::kCapture;
}

CV4L2Driver::CV4L2Driver(CV4L2DeviceOps& ops) : m_ops(ops) {}
CV4L2Driver::~CV4L2Driver() { Close(); }

bool CV4L2Driver::Connect(int nIndex) {
  Close();
  if (nIndex < 0 || nIndex > kMaxDriverIndex) {
    errno = ENODEV;
    return false;
  }
  m_pStream = CV4L2Stream::Open(m_ops, nIndex, nullptr);
  if (!m_pStream) return false;
  m_nIndex = nIndex;
  m_format = m_pStream->Format();
  return true;
}

int CV4L2Driver::Width() const {
  return static_cast<int>(m_pStream ? m_pStream->Format().fmt.pix.width : m_format.fmt.pix.width);
}

int CV4L2Driver::Height() const {
  return static_cast<int>(m_pStream ? m_pStream->Format().fmt.pix.height : m_format.fmt.pix.height);
}

bool CV4L2Driver::StartStreaming() {
  if (m_nIndex < 0) {
    errno = EINVAL;
    return false;
  }
  m_bStreaming = true;
  if (!m_pStream) return Reopen();
  if (m_pStream->Start()) return true;
  const int nError = errno;
  m_pStream.reset();
  errno = nError;
  return false;
}

void CV4L2Driver::StopStreaming() {
  m_bStreaming = false;
  if (m_pStream) m_pStream->Stop();
}

bool CV4L2Driver::Reopen() {
  m_dwLastReopen = GetTickCount();
  m_pStream = CV4L2Stream::Open(m_ops, m_nIndex, &m_format);
  if (m_pStream && m_bStreaming && !m_pStream->Start()) {
    const int nError = errno;
    m_pStream.reset();
    errno = nError;
  }
  return m_pStream != nullptr;
}

EFrameResult CV4L2Driver::TakeFrame(EFrameWait wait, CRgbFrame& frame) {
  if (m_nIndex < 0 || !m_bStreaming) {
    errno = EINVAL;
    return EFrameResult::kFailed;
  }
  const bool bCanReopen = wait == EFrameWait::kFresh || GetTickCount() - m_dwLastReopen >= kPreviewReopenMs;
  bool bReopened = false;
  if (!m_pStream) {
    if (!bCanReopen || !Reopen()) return EFrameResult::kFailed;
    bReopened = true;
  }
  EFrameResult result = m_pStream->TakeFrame(wait, frame);
  if (result == EFrameResult::kFailed && m_pStream->IsBroken()) {
    const int nError = errno;
    m_pStream.reset();
    // A saved picture gives a device that is back already (a USB glitch) one more chance; a stalled
    // one is not waited for twice.
    if (wait == EFrameWait::kFresh && !bReopened && nError != ETIMEDOUT && Reopen()) {
      result = m_pStream->TakeFrame(wait, frame);
      if (result == EFrameResult::kFrame) return result;
      if (m_pStream->IsBroken()) m_pStream.reset();
    }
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
