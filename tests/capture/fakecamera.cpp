#include "fakecamera.h"

#include "capture/v4l2query.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>

namespace corvisk::test {

// From left to right. FakePictureAt picks the entry x * 8 / nWidth, and BarCentre samples the
// middle of the same bar, so a test can compare its result with the entry of that number.
const std::array<CRgb, 8> kFakeBarColours = {{{255, 255, 255},
                                               {255, 255, 0},
                                               {0, 255, 255},
                                               {0, 255, 0},
                                               {255, 0, 255},
                                               {255, 0, 0},
                                               {0, 0, 255},
                                               {0, 0, 0}}};

namespace {

// FakePictureAt draws this many bits and FrameNumberOf reads as many, so the number read back
// starts again at 0 after 65,535.
constexpr int kCodeBits = 16;
constexpr CRgb kGrey = {128, 128, 128};
constexpr size_t kPage = 4096;
// A request for more buffers isn't refused; VIDIOC_REQBUFS lowers it to this and tells the caller
// through req.count.
constexpr uint32_t kMaxBuffers = 32;
// Frames a device without streaming keeps for read(), oldest first.
constexpr size_t kReadQueue = 2;

struct CSize {
  uint32_t nWidth, nHeight;
};
// These are the sizes the camera enumerates, in this order. The size of a device's own model is
// accepted by S_FMT too, but isn't enumerated unless it is one of them.
constexpr CSize kSizes[] = {{320, 240}, {640, 480}, {1280, 720}};

// The frame rates of a format at a size, fastest first; empty when the camera has no such size.
std::vector<int> RatesOf(uint32_t nPixelFormat, uint32_t nWidth, uint32_t nHeight) {
  const bool bKnown = std::any_of(std::begin(kSizes), std::end(kSizes),
                                  [&](const CSize& s) { return s.nWidth == nWidth && s.nHeight == nHeight; });
  // A model's own size may lie outside the table. Then S_FMT leaves the rate alone, S_PARM offers
  // just the current rate, and the enumeration of intervals ends at once.
  if (!bKnown) return {};
  // Uncompressed pictures of the largest size come at 10 frames a second, while MJPEG at that size
  // still reaches 30, so the choice of format affects the rate.
  if (nPixelFormat == V4L2_PIX_FMT_YUYV && nWidth == 1280) return {10};
  return {30, 15};
}

using CFakeControl = CControlAnswer;
// Ranges and defaults are shared by all devices; the values live in each CDevice, filled from the
// defaults by Plug. Automatic white balance starts at 1, so the temperature starts inactive, and
// setting the read-only focus gives EACCES.
constexpr CFakeControl kFakeControls[] = {
    {V4L2_CID_BRIGHTNESS, "Brightness", V4L2_CTRL_TYPE_INTEGER, 0, 255, 1, 128, 0},
    {V4L2_CID_CONTRAST, "Contrast", V4L2_CTRL_TYPE_INTEGER, 0, 95, 1, 32, 0},
    {V4L2_CID_AUTO_WHITE_BALANCE, "White Balance Temperature, Auto", V4L2_CTRL_TYPE_BOOLEAN, 0, 1, 1, 1, 0},
    {V4L2_CID_WHITE_BALANCE_TEMPERATURE, "White Balance Temperature", V4L2_CTRL_TYPE_INTEGER, 2800, 6500, 10, 4600, 0},
    // As vivid has it: 32 bits, the highest among them.
    {kFakeBitmaskId, "Bitmask", V4L2_CTRL_TYPE_BITMASK, 0, 0x80402010, 0, 0x80002000, 0},
    {V4L2_CID_EXPOSURE_AUTO, "Exposure, Auto", V4L2_CTRL_TYPE_MENU, 0, 3, 1, 3, 0},
    {V4L2_CID_EXPOSURE_ABSOLUTE, "Exposure (Absolute)", V4L2_CTRL_TYPE_INTEGER, 3, 2047, 1, 250, 0},
    {V4L2_CID_FOCUS_ABSOLUTE, "Focus (absolute)", V4L2_CTRL_TYPE_INTEGER, 0, 250, 5, 0, V4L2_CTRL_FLAG_READ_ONLY},
};
// The menu has gaps: 0 and 2 lie within the control's range of 0 to 3 but have no item. The null
// for them makes both the menu query and an attempt to set them fail with EINVAL.
const char* ExposureMenuItem(uint32_t nIndex) {
  return nIndex == 1 ? "Manual Mode" : nIndex == 3 ? "Aperture Priority Mode" : nullptr;
}

const CFakeControl* FakeControlOf(uint32_t dwId) {
  for (const CFakeControl& c : kFakeControls) {
    if (c.dwId == dwId) return &c;
  }
  return nullptr;
}

// Buffer lengths also serve as mmap offsets, which have to be multiples of a page. A YUYV picture
// of 320x240 needs 153,600 bytes, which is 37.5 pages, and gets 38, or 155,648 bytes.
size_t PageAlign(size_t n) { return (n + kPage - 1) / kPage * kPage; }

// Full-range (JFIF) Y'CbCr, the same equations a JPEG encoder uses.
void RgbToYuv(const CRgb& c, int& y, int& u, int& v) {
  y = static_cast<int>(std::lround(0.299 * c.r + 0.587 * c.g + 0.114 * c.b));
  u = static_cast<int>(std::lround(128 - 0.168736 * c.r - 0.331264 * c.g + 0.5 * c.b));
  v = static_cast<int>(std::lround(128 + 0.5 * c.r - 0.418688 * c.g - 0.081312 * c.b));
  // Rounding can leave the range of a byte: pure red gives v = 128 + 127.5, rounded to 256, which
  // would wrap to 0 without the clamp.
  y = std::clamp(y, 0, 255);
  u = std::clamp(u, 0, 255);
  v = std::clamp(v, 0, 255);
}

// HSV with the hue in 0 to 179 (two degrees a step), saturation and value in 0 to 255.
void RgbToHsv180(const CRgb& c, unsigned char* p) {
  const int nMax = std::max({c.r, c.g, c.b}), nMin = std::min({c.r, c.g, c.b}), nRange = nMax - nMin;
  double dHue = 0;
  // Grey, black and white have no range, so their hue stays 0 and the division below is skipped.
  if (nRange > 0) {
    if (nMax == c.r) dHue = 60.0 * (c.g - c.b) / nRange;
    else if (nMax == c.g) dHue = 120 + 60.0 * (c.b - c.r) / nRange;
    else dHue = 240 + 60.0 * (c.r - c.g) / nRange;
    // Colours between red and magenta come out negative: magenta gives 60 * (0 - 255) / 255 = -60,
    // which becomes 300 and is stored as 150.
    if (dHue < 0) dHue += 360;
  }
  // A hue just under 360 rounds up to 180 when halved, which is the same red as 0; the remainder
  // brings it back into 0 to 179.
  p[0] = static_cast<unsigned char>(std::lround(dHue / 2) % 180);
  p[1] = static_cast<unsigned char>(nMax ? std::lround(255.0 * nRange / nMax) : 0);
  p[2] = static_cast<unsigned char>(nMax);
}

v4l2_pix_format MakeFormat(uint32_t nPixelFormat, uint32_t nWidth, uint32_t nHeight) {
  v4l2_pix_format pix{};
  pix.width = nWidth;
  pix.height = nHeight;
  pix.pixelformat = nPixelFormat;
  pix.field = V4L2_FIELD_NONE;
  const bool bBayer = nPixelFormat == V4L2_PIX_FMT_SBGGR8;
  const bool bHsv = nPixelFormat == V4L2_PIX_FMT_HSV24;
  // Compressed data has no fixed row length, hence 0 for MJPEG. Formats not named here count as
  // two bytes a pixel, as YUYV does.
  pix.bytesperline = nPixelFormat == V4L2_PIX_FMT_MJPEG ? 0 : bBayer ? nWidth : bHsv ? nWidth * 3 : nWidth * 2;
  // For MJPEG this is room to reserve rather than the size of a frame: two bytes a pixel, 614,400
  // at 640x480. REQBUFS sizes the buffers from it.
  pix.sizeimage = pix.bytesperline ? pix.bytesperline * nHeight : nWidth * nHeight * 2;
  pix.colorspace = V4L2_COLORSPACE_SRGB;
  return pix;
}

// The formats a model lists, in order.
std::vector<uint32_t> FormatsOf(const CFakeCameraSpec& model) {
  // YUYV must stay first and MJPEG second: VIDIOC_ENUM_FMT names the first two formats by their
  // index.
  std::vector<uint32_t> v = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG};
  v.insert(v.end(), model.vMoreFormats.begin(), model.vMoreFormats.end());
  return v;
}

bool IsSupportedFormat(const CFakeCameraSpec& model, uint32_t n) {
  const std::vector<uint32_t> v = FormatsOf(model);
  return std::find(v.begin(), v.end(), n) != v.end();
}

// The nearest size the camera has, as S_FMT and TRY_FMT adjust it.
CSize NearestSize(uint32_t nWidth, uint32_t nHeight, const CSize& extra) {
  // The search starts with the model's own size and replaces it only by one strictly nearer, so a
  // tie keeps the model's.
  CSize best = extra;
  auto distance = [&](const CSize& s) {
    // The differences of width and height are added: from 1000x700 it is 300 to 1280x720 and 580
    // to 640x480. The casts are needed because unsigned subtraction would wrap for a size smaller
    // than the one asked for.
    return std::abs(static_cast<long>(s.nWidth) - static_cast<long>(nWidth)) +
           std::abs(static_cast<long>(s.nHeight) - static_cast<long>(nHeight));
  };
  for (const CSize& s : kSizes) {
    if (distance(s) < distance(best)) best = s;
  }
  return best;
}

}  // namespace

// The upper half holds the bars, the next quarter is grey and the last quarter shows the frame
// number; at 640x480 these are rows 0 to 239, 240 to 359 and 360 to 479. x must be below nWidth,
// or the bar's index leaves the table.
CRgb FakePictureAt(uint32_t nWidth, uint32_t nHeight, uint32_t x, uint32_t y, int nFrame) {
  if (y < nHeight / 2) return kFakeBarColours[x * 8 / nWidth];
  if (y < nHeight * 3 / 4) return kGrey;
  // The lowest bit is at the left. At a width of 640 each bit takes 40 pixels, so frame 5 is white
  // at 0 to 39 and 80 to 119 and black elsewhere.
  const uint32_t nBit = x * kCodeBits / nWidth;
  return ((nFrame >> nBit) & 1) ? CRgb{255, 255, 255} : CRgb{0, 0, 0};
}

// Steps by the view's stride, so rows may be padded. The position isn't checked.
CRgb CRgbView::At(int x, int y) const {
  const unsigned char* p = pPixels + static_cast<size_t>(y) * nStride + static_cast<size_t>(x) * 3;
  return {p[0], p[1], p[2]};
}

// Samples halfway down the bars and halfway across one of them: bar 2 of a 320-pixel picture
// covers 80 to 119 and is read at 5 * 320 / 16 = 100. Staying away from the edges keeps scaling
// and colour subsampling out of the result.
CRgb BarCentre(const CRgbView& view, int nBar) { return view.At((2 * nBar + 1) * view.nWidth / 16, view.nHeight / 4); }

// The inverse of the lowest quarter of FakePictureAt. Each bit is read at its centre, in the
// middle row of the band: at 320x240, bit 3 covers 60 to 79 and is read at (70, 210).
int FrameNumberOf(const CRgbView& view) {
  int nFrame = 0;
  for (int nBit = 0; nBit < kCodeBits; ++nBit) {
    const CRgb c = view.At((2 * nBit + 1) * view.nWidth / (2 * kCodeBits), view.nHeight * 7 / 8);
    // Compares the sum of the channels with half of full brightness, so a white or black blurred
    // by JPEG or scaling still gives the right bit.
    if (c.r + c.g + c.b > 3 * 128) nFrame |= 1 << nBit;
  }
  return nFrame;
}

// Averages the mean of the three channels over all pixels, on a scale of 0 to 255. The view must
// have at least one pixel, since the count is the divisor.
double MeanBrightness(const CRgbView& view) {
  double dSum = 0;
  for (int y = 0; y < view.nHeight; ++y) {
    for (int x = 0; x < view.nWidth; ++x) {
      const CRgb c = view.At(x, y);
      dSum += (c.r + c.g + c.b) / 3.0;
    }
  }
  return dSum / (static_cast<double>(view.nWidth) * view.nHeight);
}

// The state of one camera, kept alive by its slot, its descriptors and its mappings together.
// Plugging another camera into the slot makes a new object, so old descriptors never reach the new
// camera's state.
struct CFakeCameras::CDevice {
  // A buffer is with the client (both flags false), waiting to be filled (bQueued) or filled and
  // not yet fetched (bDone), never the last two at once. QBUF, FillBuffer and DQBUF move it round
  // in that order.
  struct CBuffer {
    bool bQueued = false;
    bool bDone = false;
    uint32_t nBytesUsed = 0;
    uint32_t nSequence = 0;
    uint32_t dwFlags = 0;
    timeval timestamp{};
  };

  int nIndex = 0;
  CFakeCameraSpec model;
  // Cleared when the camera is unplugged or replaced; descriptors still open then get ENODEV.
  bool bPresent = true;
  bool bStalled = false;
  v4l2_pix_format format{};
  v4l2_pix_format asked{};  // by the last S_FMT
  int nOwnerFd = -1;  // the descriptor the buffers belong to
  std::vector<CBuffer> vBuffers;
  // Already rounded to pages, and also the distance between the mmap offsets of two buffers. It is
  // 0 until buffers are first requested, and freeing them doesn't reset it.
  size_t nBufferLength = 0;
  // Buffer indices in the order the client queued them; frames fill them from the front and move
  // them to the back of done, so frames are fetched in the order they were taken.
  std::deque<uint32_t> queued;
  std::deque<uint32_t> done;
  bool bStreaming = false;
  bool bReading = false;  // read() has started the capture
  std::deque<int> readFrames;
  // The time that frame 0 began, set by STREAMON or by the first read() or poll(). With nNextFrame
  // and the rate it fixes when each frame is due.
  int64_t nStartUs = 0;
  int nNextFrame = 0;
  int nStreamOns = 0;
  int nStreamOffs = 0;
  std::map<uint32_t, int64_t> controls;

  bool CanCapture() const { return model.dwDeviceCaps & V4L2_CAP_VIDEO_CAPTURE; }
  // 33,333 microseconds at 30 frames a second. The lower bound of 1 keeps a model without a rate
  // from dividing by zero.
  int64_t PeriodUs() const { return 1000000 / std::max(1, model.nFramesPerSecond); }
  // A frame is ready at the end of its period: at 10 frames a second, frame 0 comes 100 ms after
  // the start and frame 1 after 200 ms.
  int64_t CompletionUs(int nFrame) const { return nStartUs + (nFrame + 1) * PeriodUs(); }
};

CFakeCameras::CFakeCameras() = default;

// Gives back the descriptors and memory that the code under test left open, so one leaking test
// doesn't burden the next.
CFakeCameras::~CFakeCameras() {
  for (auto& [fd, handle] : m_handles) ::close(fd);
  for (auto& [p, mapping] : m_mappings) ::munmap(p, mapping.nLength);
}

void CFakeCameras::Plug(int nIndex, CFakeCameraSpec model) {
  auto pDevice = std::make_shared<CDevice>();
  pDevice->nIndex = nIndex;
  // The format has to be taken from the model before the next statement moves the model away.
  pDevice->format = MakeFormat(model.nPixelFormat, model.nWidth, model.nHeight);
  pDevice->model = std::move(model);
  for (const CFakeControl& c : kFakeControls) pDevice->controls[c.dwId] = c.nDefault;
  // Descriptors of the replaced camera keep the old object, which must learn that it is gone. The
  // bounds check of at() comes first, so the plain index after it is in range.
  if (m_devices.at(nIndex)) m_devices[nIndex]->bPresent = false;
  m_devices.at(nIndex) = std::move(pDevice);
}

void CFakeCameras::Unplug(int nIndex) {
  if (!m_devices.at(nIndex)) return;
  // Has to come before the slot is emptied: open descriptors still share the object and see the
  // change through it.
  m_devices[nIndex]->bPresent = false;
  m_devices[nIndex].reset();
}

bool CFakeCameras::IsPlugged(int nIndex) const { return m_devices.at(nIndex) != nullptr; }

// A live reference: changes take effect with the next call or frame. The slot must hold a camera,
// which is also true of the other accessors that look into a device.
CFakeCameraSpec& CFakeCameras::Model(int nIndex) { return m_devices.at(nIndex)->model; }

void CFakeCameras::Stall(int nIndex, bool bStalled) {
  CDevice& device = *m_devices.at(nIndex);
  if (device.bStalled && !bStalled) {
    // Frames pick up from now on, as a camera that recovers does.
    device.nNextFrame = static_cast<int>(std::max<int64_t>(0, (NowUs() - device.nStartUs) / device.PeriodUs()));
  }
  device.bStalled = bStalled;
}

v4l2_pix_format CFakeCameras::Format(int nIndex) const { return m_devices.at(nIndex)->format; }
// What the client wrote in its last S_FMT, before the camera adjusted it. Format gives what the
// camera made of it.
v4l2_pix_format CFakeCameras::AskedFormat(int nIndex) const { return m_devices.at(nIndex)->asked; }

int CFakeCameras::StreamOnCount(int nIndex) const { return m_devices.at(nIndex)->nStreamOns; }
int CFakeCameras::StreamOffCount(int nIndex) const { return m_devices.at(nIndex)->nStreamOffs; }
// A capture started by read() or poll() counts as well, although it has no STREAMON and doesn't
// show in the counters.
bool CFakeCameras::IsStreaming(int nIndex) const {
  const CDevice& device = *m_devices.at(nIndex);
  return device.bStreaming || device.bReading;
}

int64_t CFakeCameras::ControlValue(int nIndex, uint32_t dwId) const { return m_devices.at(nIndex)->controls.at(dwId); }

// The model's rate is also the current one: S_PARM and S_FMT overwrite it.
int CFakeCameras::FrameRate(int nIndex) const { return m_devices.at(nIndex)->model.nFramesPerSecond; }

void CFakeCameras::AdvanceTime(std::chrono::microseconds duration) { m_nSkewUs += duration.count(); }

int CFakeCameras::OpenDescriptors() const { return static_cast<int>(m_handles.size()); }

int CFakeCameras::LiveMappings() const { return static_cast<int>(m_mappings.size()); }

// The steady clock plus all time skipped so far. Once frozen, m_nSkewUs is itself the time, and it
// moves only through AdvanceTime and simulated waits.
int64_t CFakeCameras::NowUs() const {
  if (m_bFrozen) return m_nSkewUs;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(now).count() + m_nSkewUs;
}

void CFakeCameras::FreezeClock() {
  // The time must be read before the flag is set, since NowUs changes its meaning with the flag.
  // Done in this order the clock stops where it was instead of jumping, and a second call changes
  // nothing.
  m_nSkewUs = NowUs();
  m_bFrozen = true;
}

// Changes the format without the client's doing: no check for buffers, no new rate, and
// AskedFormat stays as it was.
void CFakeCameras::SetFormat(int nIndex, uint32_t nPixelFormat, uint32_t nWidth, uint32_t nHeight) {
  m_devices.at(nIndex)->format = MakeFormat(nPixelFormat, nWidth, nHeight);
}

// The pointer leads into the map and is void once Close erases the entry.
CFakeCameras::CHandle* CFakeCameras::HandleOf(int fd) {
  const auto it = m_handles.find(fd);
  return it == m_handles.end() ? nullptr : &it->second;
}

int CFakeCameras::Open(const std::string& sPath, int nFlags) {
  const std::string sPrefix = "/dev/video";
  int nIndex = -1;
  // Exactly one digit may follow the prefix, so /dev/video3 is looked up and /dev/video12 gives
  // ENOENT.
  if (sPath.size() == sPrefix.size() + 1 && sPath.compare(0, sPrefix.size(), sPrefix) == 0 &&
      std::isdigit(static_cast<unsigned char>(sPath.back()))) {
    nIndex = sPath.back() - '0';
  }
  if (nIndex < 0 || !m_devices[nIndex]) {
    errno = ENOENT;
    return -1;
  }
  if (m_devices[nIndex]->model.nOpenErrno) {
    errno = m_devices[nIndex]->model.nOpenErrno;
    return -1;
  }
  // A real descriptor keeps the numbers unique, and anything the converter does to it harmless.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Sharing the device lets the descriptor outlive an Unplug. The non-blocking flag belongs to the
  // descriptor, so two clients of one camera may differ in it.
  m_handles[fd] = CHandle{m_devices[nIndex], (nFlags & O_NONBLOCK) != 0};
  return fd;
}

int CFakeCameras::Close(int fd) {
  CHandle* pHandle = HandleOf(fd);
  if (!pHandle) {
    Fault("close of unknown descriptor " + std::to_string(fd));
    errno = EBADF;
    return -1;
  }
  // A copy, because erasing the handle may drop the last other reference to an unplugged camera,
  // and the device is still used after that.
  const std::shared_ptr<CDevice> pDevice = pHandle->pDevice;
  CDevice& device = *pDevice;
  // Closing the descriptor that owns the buffers stops the stream and frees them, so another
  // client can request its own. Closing any other leaves the stream running.
  if (device.nOwnerFd == fd) {
    ReleaseStreaming(device);
    device.vBuffers.clear();
    device.nOwnerFd = -1;
  }
  // Has to precede the search below, which would otherwise find this very descriptor and never end
  // the read capture.
  m_handles.erase(fd);
  ::close(fd);
  // As with the kernel's, a capture started by read() ends when the last descriptor closes.
  if (std::none_of(m_handles.begin(), m_handles.end(), [&](const auto& entry) { return entry.second.pDevice == pDevice; })) {
    device.bReading = false;
    device.readFrames.clear();
  }
  return 0;
}

// Takes all buffers out of both queues and hands them back to the client, but doesn't free them:
// after STREAMOFF they can be queued again. Callers that free them clear vBuffers themselves.
void CFakeCameras::ReleaseStreaming(CDevice& device) {
  device.bStreaming = false;
  device.queued.clear();
  device.done.clear();
  for (auto& buffer : device.vBuffers) buffer.bQueued = buffer.bDone = false;
}

int CFakeCameras::Ioctl(int fd, unsigned long nRequest, void* pArg) {
  CHandle* pHandle = HandleOf(fd);
  if (!pHandle) {
    Fault("ioctl on unknown descriptor " + std::to_string(fd));
    errno = EBADF;
    return -1;
  }
  if (!pHandle->pDevice->bPresent) {
    errno = ENODEV;
    return -1;
  }
  // An error the test has planted for this request is returned before anything is looked at or
  // changed, so the device's state stays as if the call hadn't been made.
  const auto& failing = pHandle->pDevice->model.failingIoctls;
  if (const auto it = failing.find(nRequest); it != failing.end()) {
    errno = it->second;
    return -1;
  }
  const int nResult = DoIoctl(fd, *pHandle, nRequest, pArg);
  return nResult;
}

int CFakeCameras::DoIoctl(int fd, CHandle& handle, unsigned long nRequest, void* pArg) {
  CDevice& device = *handle.pDevice;
  auto fail = [](int nErrno) {
    errno = nErrno;
    return -1;
  };
  auto isCaptureType = [&](uint32_t nType) { return device.CanCapture() && nType == V4L2_BUF_TYPE_VIDEO_CAPTURE; };
  // False while nobody owns the buffers, so any descriptor may then set formats or request
  // buffers.
  auto notOwner = [&] { return device.nOwnerFd != -1 && device.nOwnerFd != fd; };

  switch (nRequest) {
    case VIDIOC_QUERYCAP: {
      auto& cap = *static_cast<v4l2_capability*>(pArg);
      cap = {};
      std::memcpy(cap.driver, "uvcvideo", sizeof "uvcvideo");
      std::memcpy(cap.card, device.model.sCard.data(), std::min(sizeof cap.card, device.model.sCard.size()));
      const std::string sBus = "usb-0000:00:14.0-" + std::to_string(device.nIndex + 1);
      std::memcpy(cap.bus_info, sBus.c_str(), std::min(sizeof cap.bus_info - 1, sBus.size()));
      cap.version = 0x060100;
      // With device_caps, capabilities describes the whole camera and includes video capture even
      // for a node that can't capture; a client has to look at device_caps to tell. Without it,
      // capabilities is all there is and speaks for the node.
      if (device.model.bHasDeviceCaps) {
        cap.device_caps = device.model.dwDeviceCaps;
        cap.capabilities = device.model.dwDeviceCaps | V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE |
                           V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT | V4L2_CAP_DEVICE_CAPS;
      } else {
        cap.capabilities = device.model.dwDeviceCaps;
      }
      return 0;
    }
    case VIDIOC_G_FMT: {
      auto& fmt = *static_cast<v4l2_format*>(pArg);
      if (!isCaptureType(fmt.type)) return fail(EINVAL);
      fmt.fmt.pix = device.format;
      return 0;
    }
    case VIDIOC_TRY_FMT:
    case VIDIOC_S_FMT: {
      auto& fmt = *static_cast<v4l2_format*>(pArg);
      if (!isCaptureType(fmt.type)) return fail(EINVAL);
      // Recorded before the adjustment and before a possible EBUSY, so a refused request can be
      // examined too.
      if (nRequest == VIDIOC_S_FMT) device.asked = fmt.fmt.pix;
      // As V4L2 has it, an unknown format or size isn't an error: the camera puts in what it has,
      // and the client must read the structure again.
      const uint32_t nPixelFormat =
          IsSupportedFormat(device.model, fmt.fmt.pix.pixelformat) ? fmt.fmt.pix.pixelformat : V4L2_PIX_FMT_YUYV;
      const CSize size = NearestSize(fmt.fmt.pix.width, fmt.fmt.pix.height, {device.model.nWidth, device.model.nHeight});
      fmt.fmt.pix = MakeFormat(nPixelFormat, size.nWidth, size.nHeight);
      if (nRequest == VIDIOC_S_FMT) {
        // The caller's own buffers block the change as well, because their length was computed
        // from the old format. TRY_FMT never gets this far and leaves the device alone.
        if (notOwner() || !device.vBuffers.empty()) return fail(EBUSY);
        device.format = fmt.fmt.pix;
        // As a UVC driver does, a new format starts at its fastest rate.
        const std::vector<int> vRates = RatesOf(device.format.pixelformat, device.format.width, device.format.height);
        if (!vRates.empty()) device.model.nFramesPerSecond = vRates.front();
      }
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto& desc = *static_cast<v4l2_fmtdesc*>(pArg);
      const std::vector<uint32_t> vFormats = FormatsOf(device.model);
      if (!isCaptureType(desc.type) || desc.index >= vFormats.size()) return fail(EINVAL);
      // Saved because the next statement clears the structure they were passed in.
      const uint32_t nIndex = desc.index, nType = desc.type;
      desc = {};
      desc.index = nIndex;
      desc.type = nType;
      desc.pixelformat = vFormats[nIndex];
      desc.flags = desc.pixelformat == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
      const std::string sDescription = nIndex == 0 ? "YUYV 4:2:2" : nIndex == 1 ? "Motion-JPEG" : "Format " + std::to_string(nIndex);
      std::memcpy(desc.description, sDescription.c_str(), sDescription.size() + 1);
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto& size = *static_cast<v4l2_frmsizeenum*>(pArg);
      if (!device.CanCapture() || !IsSupportedFormat(device.model, size.pixel_format) || size.index >= std::size(kSizes)) {
        return fail(EINVAL);
      }
      size.type = V4L2_FRMSIZE_TYPE_DISCRETE;
      size.discrete.width = kSizes[size.index].nWidth;
      size.discrete.height = kSizes[size.index].nHeight;
      return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto& interval = *static_cast<v4l2_frmivalenum*>(pArg);
      // V4L2 enumerations are asked with rising indices until EINVAL, so an unknown size, with its
      // empty list, ends at index 0.
      const std::vector<int> vRates = RatesOf(interval.pixel_format, interval.width, interval.height);
      if (!device.CanCapture() || !IsSupportedFormat(device.model, interval.pixel_format) ||
          interval.index >= vRates.size()) {
        return fail(EINVAL);
      }
      interval.type = V4L2_FRMIVAL_TYPE_DISCRETE;
      interval.discrete = {1, static_cast<uint32_t>(vRates[interval.index])};
      return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
      auto& parm = *static_cast<v4l2_streamparm*>(pArg);
      if (!isCaptureType(parm.type)) return fail(EINVAL);
      if (nRequest == VIDIOC_S_PARM) {
        if (!device.model.bHasFrameRate) return fail(EINVAL);
        if (notOwner() || !device.vBuffers.empty()) return fail(EBUSY);
        const v4l2_fract asked = parm.parm.capture.timeperframe;
        // V4L2 gives the time for a frame, the inverse of the rate: 1/20 s asks for 20. A
        // numerator of 0 would divide by zero and becomes 1000 instead, to which the fastest rate
        // is the nearest.
        const double dAsked = asked.numerator ? double(asked.denominator) / asked.numerator : 1000;
        std::vector<int> vRates = RatesOf(device.format.pixelformat, device.format.width, device.format.height);
        if (vRates.empty()) vRates = {device.model.nFramesPerSecond};
        int nBest = vRates.front();
        for (int n : vRates) {
          // The list runs from fast to slow and only a strictly nearer rate replaces the best, so
          // 22.5, halfway between 30 and 15, gives 30.
          if (std::fabs(n - dAsked) < std::fabs(nBest - dAsked)) nBest = n;
        }
        device.model.nFramesPerSecond = nBest;
      }
      // The answer carries the rate chosen, not the one asked for. A camera that can't change its
      // rate still reports it, but without the capability flag.
      parm.parm.capture = {};
      parm.parm.capture.capability = device.model.bHasFrameRate ? V4L2_CAP_TIMEPERFRAME : 0;
      parm.parm.capture.timeperframe = {1, static_cast<uint32_t>(device.model.nFramesPerSecond)};
      return 0;
    }
    case VIDIOC_QUERYCTRL:
    case VIDIOC_QUERY_EXT_CTRL:
    case VIDIOC_QUERYMENU:
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL:
    case VIDIOC_G_EXT_CTRLS:
    case VIDIOC_S_EXT_CTRLS:
    case VIDIOC_TRY_EXT_CTRLS:
      return ControlIoctl(device, nRequest, pArg);
    case VIDIOC_REQBUFS: {
      auto& req = *static_cast<v4l2_requestbuffers*>(pArg);
      if (!isCaptureType(req.type) || !(device.model.dwDeviceCaps & V4L2_CAP_STREAMING)) return fail(EINVAL);
      if (req.memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
      // A running capture must be stopped first, whether it was started by STREAMON or by read();
      // replacing idle buffers of one's own is allowed.
      if (notOwner() || device.bStreaming || device.bReading) return fail(EBUSY);
      ReleaseStreaming(device);
      device.vBuffers.clear();
      device.nOwnerFd = -1;
      // The old buffers are gone and the ownership is given up by now, so a count of 0 is the way
      // to free them and unlock the format.
      if (req.count == 0) return 0;
      req.count = std::min(req.count, kMaxBuffers);
      device.nBufferLength = PageAlign(device.format.sizeimage);
      device.vBuffers.resize(req.count);
      device.nOwnerFd = fd;
      return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF: {
      auto& buf = *static_cast<v4l2_buffer*>(pArg);
      if (!isCaptureType(buf.type) || buf.memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
      if (notOwner()) return fail(EBUSY);
      if (nRequest == VIDIOC_DQBUF) {
        if (!device.bStreaming) return fail(EINVAL);
        CompleteFrames(device);
        // A blocking call moves the clock to the moment the next frame is due and completes it
        // then. When no frame can ever come, because the camera is stalled or no buffer is queued,
        // it gives EIO where a blocking wait would hang the test.
        if (device.done.empty()) {
          if (handle.bNonBlocking) return fail(EAGAIN);
          const int64_t nWaitUs = NextCompletionUs(device);
          if (nWaitUs < 0) return fail(EIO);
          m_nSkewUs += nWaitUs;
          CompleteFrames(device);
        }
        buf.index = device.done.front();
        device.done.pop_front();
        // With both flags false the buffer belongs to the client again, and QBUF will take it
        // back.
        device.vBuffers[buf.index].bDone = false;
      }
      if (buf.index >= device.vBuffers.size()) return fail(EINVAL);
      CDevice::CBuffer& buffer = device.vBuffers[buf.index];
      if (nRequest == VIDIOC_QBUF) {
        // Queuing a buffer that is already waiting, or filled but not yet fetched, would put its
        // index into the queues twice.
        if (buffer.bQueued || buffer.bDone) return fail(EINVAL);
        buffer.bQueued = true;
        device.queued.push_back(buf.index);
        buf.flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_QUEUED;
        return 0;
      }
      buf.length = static_cast<uint32_t>(device.nBufferLength);
      // Mmap divides the offset by the same length to find the buffer again.
      buf.m.offset = static_cast<uint32_t>(buf.index * device.nBufferLength);
      buf.field = V4L2_FIELD_NONE;
      buf.bytesused = buffer.nBytesUsed;
      buf.sequence = buffer.nSequence;
      buf.timestamp = buffer.timestamp;
      // The error flag of a damaged frame is shown only by the DQBUF that delivers it; QUERYBUF
      // leaves it out.
      buf.flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | (buffer.bQueued ? V4L2_BUF_FLAG_QUEUED : 0) |
                  (buffer.bDone ? V4L2_BUF_FLAG_DONE : 0) | (nRequest == VIDIOC_DQBUF ? buffer.dwFlags : 0);
      return 0;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
      if (!isCaptureType(*static_cast<int*>(pArg))) return fail(EINVAL);
      if (notOwner()) return fail(EBUSY);
      if (nRequest == VIDIOC_STREAMOFF) {
        // Turning off a stream that isn't on succeeds and still takes back queued buffers, but
        // only a stream that really ends is counted.
        if (device.bStreaming) ++device.nStreamOffs;
        ReleaseStreaming(device);
        return 0;
      }
      if (device.vBuffers.empty()) return fail(EINVAL);
      // A second STREAMON succeeds without starting anew. A fresh start resets the time base and
      // numbers its frames from 0 again.
      if (!device.bStreaming) {
        device.bStreaming = true;
        device.nStartUs = NowUs();
        device.nNextFrame = 0;
        ++device.nStreamOns;
      }
      return 0;
    }
    default:
      return fail(ENOTTY);
  }
}

int CFakeCameras::ControlIoctl(CDevice& device, unsigned long nRequest, void* pArg) {
  auto fail = [](int nError) {
    errno = nError;
    return -1;
  };
  const bool bExtended = nRequest == VIDIOC_QUERY_EXT_CTRL || nRequest == VIDIOC_G_EXT_CTRLS ||
                         nRequest == VIDIOC_S_EXT_CTRLS || nRequest == VIDIOC_TRY_EXT_CTRLS;
  if (bExtended && !device.model.bHasExtControls) return fail(ENOTTY);
  // The temperature can't be set while automatic white balance is on. It is worked out at each
  // call, so switching the automatic off makes it available at once.
  auto inactive = [&](uint32_t dwId) {
    return dwId == V4L2_CID_WHITE_BALANCE_TEMPERATURE && device.controls[V4L2_CID_AUTO_WHITE_BALANCE] != 0;
  };
  // Checks a value for a control; 0 when it may be set.
  auto check = [&](uint32_t dwId, int64_t nValue) {
    const CFakeControl* p = FakeControlOf(dwId);
    if (!p) return EINVAL;
    if (p->dwFlags & V4L2_CTRL_FLAG_READ_ONLY) return EACCES;
    // Compared bit by bit, since a mask with its highest bit set arrives as a negative 32-bit
    // number and would fail a test of the range. 0x80002000 has a bit outside 0x80402010 and gives
    // ERANGE; 0x80000010 passes.
    if (p->nType == V4L2_CTRL_TYPE_BITMASK) return (static_cast<uint32_t>(nValue) & ~static_cast<uint32_t>(p->nMaximum)) ? ERANGE : 0;
    if (nValue < p->nMinimum || nValue > p->nMaximum) return ERANGE;
    if (p->nType == V4L2_CTRL_TYPE_MENU && !ExposureMenuItem(static_cast<uint32_t>(nValue))) return EINVAL;
    if (inactive(dwId)) return EBUSY;
    return 0;
  };
  switch (nRequest) {
    case VIDIOC_QUERYCTRL:
    case VIDIOC_QUERY_EXT_CTRL: {
      const uint32_t dwId = nRequest == VIDIOC_QUERYCTRL ? static_cast<v4l2_queryctrl*>(pArg)->id
                                                         : static_cast<v4l2_query_ext_ctrl*>(pArg)->id;
      const CFakeControl* pControl = QueriedControl(kFakeControls, std::size(kFakeControls), dwId);
      if (!pControl) return fail(EINVAL);
      // The found control's own id is used because the id asked for may carry V4L2's flag for the
      // next control.
      AnswerControlQuery(*pControl, inactive(pControl->dwId) ? V4L2_CTRL_FLAG_INACTIVE : 0, nRequest, pArg);
      return 0;
    }
    case VIDIOC_QUERYMENU: {
      auto& menu = *static_cast<v4l2_querymenu*>(pArg);
      const char* pszItem = menu.id == V4L2_CID_EXPOSURE_AUTO ? ExposureMenuItem(menu.index) : nullptr;
      if (!pszItem) return fail(EINVAL);
      std::strncpy(reinterpret_cast<char*>(menu.name), pszItem, sizeof menu.name - 1);
      return 0;
    }
    case VIDIOC_G_CTRL: {
      auto& c = *static_cast<v4l2_control*>(pArg);
      // The check has to come first: indexing the map with an unknown id would add an entry for
      // it.
      if (!FakeControlOf(c.id)) return fail(EINVAL);
      c.value = static_cast<int32_t>(device.controls[c.id]);
      return 0;
    }
    case VIDIOC_S_CTRL: {
      auto& c = *static_cast<v4l2_control*>(pArg);
      if (const int nError = check(c.id, c.value)) return fail(nError);
      device.controls[c.id] = c.value;
      return 0;
    }
    default: {
      auto& ctrls = *static_cast<v4l2_ext_controls*>(pArg);
      // All values are checked before any is stored, so a failing call sets nothing and error_idx
      // names the culprit. Each is judged by the state before the call: switching automatic white
      // balance off and setting the temperature in one call still gives EBUSY.
      for (uint32_t n = 0; n < ctrls.count; ++n) {
        v4l2_ext_control& c = ctrls.controls[n];
        const int nError = nRequest == VIDIOC_G_EXT_CTRLS ? (FakeControlOf(c.id) ? 0 : EINVAL) : check(c.id, c.value);
        if (nError) {
          ctrls.error_idx = n;
          return fail(nError);
        }
        if (nRequest == VIDIOC_G_EXT_CTRLS) c.value = static_cast<int32_t>(device.controls[c.id]);
      }
      if (nRequest == VIDIOC_S_EXT_CTRLS) {
        for (uint32_t n = 0; n < ctrls.count; ++n) device.controls[ctrls.controls[n].id] = ctrls.controls[n].value;
      }
      return 0;
    }
  }
}

// Brings the capture up to the present, completing each frame that is due in order. Calling it
// again at the same time does nothing more, so every path that looks for a frame may call it
// first.
void CFakeCameras::CompleteFrames(CDevice& device) {
  if (device.bStalled || !device.bPresent) return;
  const int64_t nNow = NowUs();
  if (device.bStreaming) {
    while (device.CompletionUs(device.nNextFrame) <= nNow) {
      if (device.queued.empty()) {
        // No buffer to fill: every frame until the one in progress is dropped.
        device.nNextFrame = static_cast<int>((nNow - device.nStartUs) / device.PeriodUs());
        break;
      }
      const uint32_t nBuffer = device.queued.front();
      device.queued.pop_front();
      FillBuffer(device, nBuffer, device.nNextFrame++);
    }
  } else if (device.bReading) {
    while (device.CompletionUs(device.nNextFrame) <= nNow) {
      // A full queue keeps its old frames and drops the new ones, so a slow reader first gets
      // stale pictures. Only numbers are stored; Read draws the picture.
      if (device.readFrames.size() >= kReadQueue) {
        device.nNextFrame = static_cast<int>((nNow - device.nStartUs) / device.PeriodUs());
        break;
      }
      device.readFrames.push_back(device.nNextFrame++);
    }
  }
}

void CFakeCameras::FillBuffer(CDevice& device, uint32_t nBuffer, int nFrame) {
  CDevice::CBuffer& buffer = device.vBuffers[nBuffer];
  // Counts from one: with nErrorEvery at 3, frames 2, 5 and 8 are damaged. 0 turns it off.
  const bool bFlagged = device.model.nErrorEvery > 0 && (nFrame + 1) % device.model.nErrorEvery == 0;
  std::vector<unsigned char> vBytes = RenderFrame(device, nFrame);
  // A flagged frame arrived damaged: its upper half is lost (its number below stays readable).
  if (bFlagged) std::fill(vBytes.begin(), vBytes.begin() + static_cast<long>(vBytes.size() / 2), 0);
  // A cut frame lost its second half on the way, and nobody said so.
  if (device.model.nCutEvery > 0 && (nFrame + 1) % device.model.nCutEvery == 0) vBytes.resize(vBytes.size() / 2);
  // The client's memory is private to this process, so the frame is copied into every mapping of
  // this buffer. A buffer that isn't mapped completes all the same.
  for (auto& [p, mapping] : m_mappings) {
    if (mapping.pDevice.get() == &device && mapping.nBuffer == nBuffer) {
      std::memcpy(p, vBytes.data(), std::min(vBytes.size(), mapping.nLength));
    }
  }
  const int64_t nCompletion = device.CompletionUs(nFrame);
  buffer.bQueued = false;
  buffer.bDone = true;
  // A cut frame reports its halved size and no error flag, so a client can recognise it only by
  // its length or content.
  buffer.nBytesUsed = static_cast<uint32_t>(std::min(vBytes.size(), device.nBufferLength));
  buffer.nSequence = device.model.bHasSequence ? static_cast<uint32_t>(nFrame) : 0;
  buffer.dwFlags = bFlagged ? V4L2_BUF_FLAG_ERROR : 0;
  // The time the frame was due, not the time it was fetched, so timestamps stay evenly spaced
  // however late the client comes. 2,345,678 microseconds become 2 s and 345,678.
  buffer.timestamp = {static_cast<time_t>(nCompletion / 1000000), static_cast<suseconds_t>(nCompletion % 1000000)};
  device.done.push_back(nBuffer);
}

std::vector<unsigned char> CFakeCameras::RenderFrame(const CDevice& device, int nFrame) const {
  const uint32_t w = device.format.width, h = device.format.height;
  // The first frames are black all over, number included, so FrameNumberOf reads 0 from each of
  // them.
  const bool bDark = nFrame < device.model.nDarkFrames;
  auto colourAt = [&](uint32_t x, uint32_t y) { return bDark ? CRgb{0, 0, 0} : FakePictureAt(w, h, x, y, nFrame); };
  if (device.format.pixelformat == V4L2_PIX_FMT_SBGGR8) {
    // Blue and green on even rows, green and red on odd ones.
    std::vector<unsigned char> vBytes(static_cast<size_t>(w) * h);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const CRgb c = colourAt(x, y);
        const int n = (y % 2 == 0) ? (x % 2 == 0 ? c.b : c.g) : (x % 2 == 0 ? c.g : c.r);
        vBytes[static_cast<size_t>(y) * w + x] = static_cast<unsigned char>(n);
      }
    }
    return vBytes;
  }
  if (device.format.pixelformat == V4L2_PIX_FMT_HSV24) {
    std::vector<unsigned char> vBytes(static_cast<size_t>(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        RgbToHsv180(colourAt(x, y), vBytes.data() + (static_cast<size_t>(y) * w + x) * 3);
      }
    }
    return vBytes;
  }
  // Formats that can't be drawn give a frame of the right size filled with zeros.
  if (device.format.pixelformat != V4L2_PIX_FMT_YUYV && device.format.pixelformat != V4L2_PIX_FMT_MJPEG) {
    return std::vector<unsigned char>(device.format.sizeimage, 0);
  }
  if (device.format.pixelformat == V4L2_PIX_FMT_YUYV) {
    // The picture has few colours: convert each once.
    std::map<int, std::array<int, 3>> yuvOf;
    auto yuv = [&](const CRgb& c) -> const std::array<int, 3>& {
      // The colour packed into 24 bits is the key. References into a std::map survive later
      // insertions, which lets the caller hold the left pixel's entry while the right one's is
      // added.
      auto [it, bNew] = yuvOf.try_emplace((c.r << 16) | (c.g << 8) | c.b);
      if (bNew) RgbToYuv(c, it->second[0], it->second[1], it->second[2]);
      return it->second;
    };
    std::vector<unsigned char> vBytes(static_cast<size_t>(w) * h * 2);
    unsigned char* p = vBytes.data();
    for (uint32_t y = 0; y < h; ++y) {
      // Two pixels share four bytes, Y U Y V, and the colour of the left one serves both. The
      // width must be even, or the last step would read and write beyond the row.
      for (uint32_t x = 0; x < w; x += 2, p += 4) {
        const auto& left = yuv(colourAt(x, y));
        const auto& right = yuv(colourAt(x + 1, y));
        p[0] = static_cast<unsigned char>(left[0]);
        p[1] = static_cast<unsigned char>(left[1]);
        p[2] = static_cast<unsigned char>(right[0]);
        p[3] = static_cast<unsigned char>(left[2]);
      }
    }
    return vBytes;
  }
  std::vector<unsigned char> vRgb(static_cast<size_t>(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const CRgb c = colourAt(x, y);
      unsigned char* p = vRgb.data() + (static_cast<size_t>(y) * w + x) * 3;
      p[0] = static_cast<unsigned char>(c.r);
      p[1] = static_cast<unsigned char>(c.g);
      p[2] = static_cast<unsigned char>(c.b);
    }
  }
  tjhandle hCompressor = tjInitCompress();
  unsigned char* pJpeg = nullptr;
  unsigned long nJpegSize = 0;
  std::vector<unsigned char> vJpeg;
  // The null pointer lets TurboJPEG allocate the output, and a pitch of 0 means rows without
  // padding. If compression fails the frame is returned empty.
  if (tjCompress2(hCompressor, vRgb.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGB, &pJpeg, &nJpegSize,
                  TJSAMP_422, 95, 0) == 0) {
    vJpeg.assign(pJpeg, pJpeg + nJpegSize);
  }
  tjFree(pJpeg);
  tjDestroy(hCompressor);
  return vJpeg;
}

// Microseconds until the next frame, 0 when it is already due and -1 when none will come: stalled,
// streaming without a queued buffer, or no capture running. Callers must handle -1 before adding
// the result to the clock.
int64_t CFakeCameras::NextCompletionUs(CDevice& device) const {
  if (device.bStalled) return -1;
  if (device.bStreaming && device.queued.empty()) return -1;
  if (!device.bStreaming && !device.bReading) return -1;
  return std::max<int64_t>(0, device.CompletionUs(device.nNextFrame) - NowUs());
}

bool CFakeCameras::HasFrameReady(CDevice& device) {
  CompleteFrames(device);
  return device.bStreaming ? !device.done.empty() : !device.readFrames.empty();
}

void* CFakeCameras::Mmap(size_t nLength, int nProt, int nFlags, int fd, off_t nOffset) {
  CHandle* pHandle = HandleOf(fd);
  if (!pHandle) {
    errno = EBADF;
    return MAP_FAILED;
  }
  CDevice& device = *pHandle->pDevice;
  if (!device.bPresent) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  // The length is tested for 0 before it is used as a divisor. As V4L2 asks, one call maps exactly
  // one whole buffer; the offset names it and is no position in a file.
  if (!(nFlags & MAP_SHARED) || device.nBufferLength == 0 || nOffset % static_cast<off_t>(device.nBufferLength) != 0 ||
      nLength != device.nBufferLength) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  const auto nBuffer = static_cast<uint32_t>(nOffset / static_cast<off_t>(device.nBufferLength));
  if (nBuffer >= device.vBuffers.size()) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  // Ordinary zeroed memory takes the place of the camera's, and FillBuffer copies frames into it.
  // The client still has to ask for MAP_SHARED, as it must with a driver.
  void* p = ::mmap(nullptr, nLength, nProt, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return p;
  m_mappings[p] = CMapping{pHandle->pDevice, nBuffer, nLength};
  return p;
}

int CFakeCameras::Munmap(void* pAddress, size_t nLength) {
  const auto it = m_mappings.find(pAddress);
  // Only a whole mapping at its exact address can be undone. Anything else is recorded as a fault,
  // so a wrong length shows even if the client ignores the return value.
  if (it == m_mappings.end() || it->second.nLength != nLength) {
    Fault("munmap of an unknown mapping");
    errno = EINVAL;
    return -1;
  }
  ::munmap(pAddress, nLength);
  m_mappings.erase(it);
  return 0;
}

ssize_t CFakeCameras::Read(int fd, void* pBuffer, size_t nCount) {
  CHandle* pHandle = HandleOf(fd);
  if (!pHandle) {
    errno = EBADF;
    return -1;
  }
  CDevice& device = *pHandle->pDevice;
  if (!device.bPresent) {
    errno = ENODEV;
    return -1;
  }
  if (!device.CanCapture() || !(device.model.dwDeviceCaps & V4L2_CAP_READWRITE)) {
    errno = EINVAL;
    return -1;
  }
  // The two ways of capturing exclude each other: requested buffers block read() even before the
  // stream is on.
  if (device.bStreaming || !device.vBuffers.empty()) {
    errno = EBUSY;
    return -1;
  }
  // The first call starts the capture, so its frame 0 is due one period later; a non-blocking
  // reader gets EAGAIN until then.
  if (!device.bReading) {
    device.bReading = true;
    device.nStartUs = NowUs();
    device.nNextFrame = 0;
  }
  CompleteFrames(device);
  if (device.readFrames.empty()) {
    if (pHandle->bNonBlocking) {
      errno = EAGAIN;
      return -1;
    }
    const int64_t nWaitUs = NextCompletionUs(device);
    if (nWaitUs < 0) {
      errno = EIO;
      return -1;
    }
    m_nSkewUs += nWaitUs;
    CompleteFrames(device);
  }
  const int nFrame = device.readFrames.front();
  // The frame is used up even if nCount is smaller than it is; the next call starts with the next
  // frame, not with the rest of this one.
  device.readFrames.pop_front();
  const std::vector<unsigned char> vBytes = RenderFrame(device, nFrame);
  const size_t n = std::min(nCount, vBytes.size());
  std::memcpy(pBuffer, vBytes.data(), n);
  return static_cast<ssize_t>(n);
}

// Handles one descriptor and returns what poll() would: 1 when nRevents has something to say,
// errors included, and 0 for a time-out.
int CFakeCameras::Poll(int fd, short nEvents, int nTimeoutMs, short& nRevents) {
  nRevents = 0;
  CHandle* pHandle = HandleOf(fd);
  if (!pHandle) {
    nRevents = POLLNVAL;
    return 1;
  }
  CDevice& device = *pHandle->pDevice;
  if (!device.bPresent) {
    nRevents = POLLERR | POLLHUP | POLLPRI;
    return 1;
  }
  if (!device.bStreaming) {
    // Without streaming, a wait for input starts the capture for read(), as the kernel does.
    const bool bCanRead = (device.model.dwDeviceCaps & V4L2_CAP_READWRITE) && device.vBuffers.empty();
    if (!bCanRead || !(nEvents & POLLIN)) {
      nRevents = POLLERR;
      return 1;
    }
    if (!device.bReading) {
      device.bReading = true;
      device.nStartUs = NowUs();
      device.nNextFrame = 0;
    }
  }
  if (!HasFrameReady(device)) {
    const int64_t nWaitUs = NextCompletionUs(device);
    // When the frame comes too late, only the time-out passes: with 50 ms allowed and a frame due
    // in 70, the clock moves by 50 and the next call finds 20 left.
    if (nWaitUs < 0 || (nTimeoutMs >= 0 && nWaitUs > nTimeoutMs * int64_t{1000})) {
      // A negative time-out means to wait for ever. Where no frame can come, the fault is recorded
      // and the call returns, so the test fails instead of hanging.
      if (nTimeoutMs < 0) Fault("poll without time-out that would never return");
      m_nSkewUs += std::max(0, nTimeoutMs) * int64_t{1000};
      return 0;
    }
    m_nSkewUs += nWaitUs;
    if (!HasFrameReady(device)) return 0;
  }
  nRevents = nEvents & (POLLIN | POLLRDNORM);
  return 1;
}

}  // namespace corvisk::test
