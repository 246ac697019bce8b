#pragma once
// CFakeCameras: a table of device operations that stands in for the kernel with UVC-like cameras at
// /dev/video0 to /dev/video9. It answers QUERYCAP, the format ioctls, REQBUFS/QUERYBUF/QBUF/DQBUF,
// STREAMON/STREAMOFF and read(), keeps buffers and their mappings as the kernel does, and can be told
// to fail: at open, at a chosen ioctl, by being unplugged (ENODEV on every open descriptor), by stalling.
//
// Formats as a UVC camera offers them: YUYV and MJPG at 320x240, 640x480 and 1280x720; 30 and 15
// frames per second, except YUYV at 1280x720, which has only 10 (its bandwidth). A model may list
// more formats after those two, at the same sizes and rates, as vivid does: 8-bit Bayer (BA81,
// blue-green rows first) and 24-bit HSV (HSV3, hue 0 to 179, the hue range left at "default" as
// vivid may leave it) frames carry the picture, any other format's frames are blank. S_FMT and TRY_FMT
// take the nearest size, S_FMT and S_PARM refuse with EBUSY while buffers are allocated. Controls, as
// QUERYCTRL / QUERY_EXT_CTRL (with NEXT_CTRL), QUERYMENU, G/S_CTRL and G/S/TRY_EXT_CTRLS answer them:
// brightness, contrast, "White Balance Temperature, Auto" (bool) with "White Balance Temperature"
// (inactive and refused with EBUSY while the automatic one is on), a 32-bit "Bitmask" as vivid's,
// "Exposure, Auto" (a menu with gaps:
// 1 and 3), "Exposure (Absolute)" and a read-only "Focus (absolute)". Unknown controls give EINVAL,
// values out of range ERANGE.
//
// Time: frames complete at the camera's rate on a clock that runs with the real one, and a wait in
// poll() moves the clock forward instead of sleeping, so tests run at full speed. As with a real
// camera, once all queued buffers are full the frames that follow are dropped, and after a pause the
// queue holds the oldest frames.
//
// Picture: the top half holds eight colour bars (white, yellow, cyan, green, magenta, red, blue,
// black), the band below is grey, and the bottom quarter carries the frame's number since STREAMON in
// 16 black/white blocks (bit 0 on the left). The first nDarkFrames frames of a stream are black.

#include <linux/videodev2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "capture/v4l2deviceops.h"

namespace corvisk::test {

struct CFakeCameraSpec {
  std::string sCard = "Fake UVC Camera";
  // The node's own capabilities; the physical device's add META_CAPTURE, as UVC cameras have.
  uint32_t dwDeviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
  // False for an old driver that fills only capabilities (then dwDeviceCaps goes there).
  bool bHasDeviceCaps = true;
  uint32_t nWidth = 640;
  uint32_t nHeight = 480;
  uint32_t nPixelFormat = V4L2_PIX_FMT_YUYV;
  int nFramesPerSecond = 30;
  int nDarkFrames = 0;
  int nErrorEvery = 0;  // every n-th frame (n, 2n, ...) flagged V4L2_BUF_FLAG_ERROR; 0 for none
  int nOpenErrno = 0;   // open fails with this errno when not 0
  std::map<unsigned long, int> failingIoctls;  // ioctl request -> errno it fails with
  bool bHasExtControls = true;  // false: an old driver without QUERY_EXT_CTRL and the EXT_CTRLS ioctls
  bool bHasFrameRate = true;    // false: G_PARM without V4L2_CAP_TIMEPERFRAME, S_PARM refused
  int nCutEvery = 0;  // every n-th frame (n, 2n, ...) arrives cut off at half its length, unflagged
  std::vector<uint32_t> vMoreFormats;  // listed after YUYV and MJPG
  // Buffer sequence numbers as the kernel gives them (counting the frames dropped while no buffer
  // was free); false for a driver that leaves them 0.
  bool bHasSequence = true;
};

// Control ids of the fake camera that V4L2 has no name for.
constexpr uint32_t kFakeFocusId = V4L2_CID_FOCUS_ABSOLUTE;
constexpr uint32_t kFakeBitmaskId = 0x0098f906;  // vivid's

struct CRgb {
  int r, g, b;
};
// The colours of the eight bars, as RGB.
extern const std::array<CRgb, 8> kFakeBarColours;

// Where a test reads the picture back: an RGB24 image with rows top to bottom.
struct CRgbView {
  const unsigned char* pPixels;
  int nWidth;
  int nHeight;
  size_t nStride;
  CRgb At(int x, int y) const;
};
// The colour the camera's picture has at (x, y) in frame nFrame of a nWidth x nHeight stream.
CRgb FakePictureAt(uint32_t nWidth, uint32_t nHeight, uint32_t x, uint32_t y, int nFrame);
// The colour in the middle of bar nBar.
CRgb BarCentre(const CRgbView& view, int nBar);
// The frame number the picture carries.
int FrameNumberOf(const CRgbView& view);
// The mean brightness (0 to 255) of the whole picture.
double MeanBrightness(const CRgbView& view);

class CFakeCameras final : public CV4L2DeviceOps {
 public:
  CFakeCameras();
  ~CFakeCameras() override;
  CFakeCameras(const CFakeCameras&) = delete;
  CFakeCameras& operator=(const CFakeCameras&) = delete;

  // A camera appears at /dev/videoN (in its default format), or goes: every descriptor open on it
  // then fails with ENODEV, as after a USB unplug; its mappings stay readable until unmapped.
  void Plug(int nIndex, CFakeCameraSpec model = {});
  void Unplug(int nIndex);
  bool IsPlugged(int nIndex) const;
  // The model of the camera plugged at nIndex, to change its failures while it runs.
  CFakeCameraSpec& Model(int nIndex);
  // The camera stops completing frames (true) or goes on (false).
  void Stall(int nIndex, bool bStalled);
  // The camera's format now, and the format its last S_FMT asked for.
  v4l2_pix_format Format(int nIndex) const;
  v4l2_pix_format AskedFormat(int nIndex) const;
  // How often STREAMON succeeded on the camera plugged at nIndex, how often STREAMOFF ended its
  // stream, and whether it streams now (after STREAMON, or while read() is used, until STREAMOFF or
  // the last descriptor closes).
  int StreamOnCount(int nIndex) const;
  int StreamOffCount(int nIndex) const;
  bool IsStreaming(int nIndex) const;
  // The camera's control of that id now, and its frames per second.
  int64_t ControlValue(int nIndex, uint32_t dwId) const;
  int FrameRate(int nIndex) const;

  // Moves the camera clock forward, as if that much time had passed.
  void AdvanceTime(std::chrono::microseconds duration);
  // From now on the camera clock moves only by AdvanceTime and by waits, for tests that count frames.
  void FreezeClock();
  // Changes the camera's format as another program could have (any size, unlike S_FMT).
  void SetFormat(int nIndex, uint32_t nPixelFormat, uint32_t nWidth, uint32_t nHeight);

  // What is left over: open descriptors, live mappings, and misuse (unknown descriptors or mappings
  // handed back, for example) as text.
  int OpenDescriptors() const;
  int LiveMappings() const;
  const std::vector<std::string>& Faults() const { return m_vFaults; }

  int Open(const std::string& sPath, int nFlags) override;
  int Close(int fd) override;
  int Ioctl(int fd, unsigned long nRequest, void* pArg) override;
  void* Mmap(size_t nLength, int nProt, int nFlags, int fd, off_t nOffset) override;
  int Munmap(void* pAddress, size_t nLength) override;
  ssize_t Read(int fd, void* pBuffer, size_t nCount) override;
  int Poll(int fd, short nEvents, int nTimeoutMs, short& nRevents) override;

 private:
  struct CDevice;
  struct CHandle {
    std::shared_ptr<CDevice> pDevice;
    bool bNonBlocking = false;
  };
  struct CMapping {
    std::shared_ptr<CDevice> pDevice;
    uint32_t nBuffer;
    size_t nLength;
  };

  int64_t NowUs() const;
  CHandle* HandleOf(int fd);
  int DoIoctl(int fd, CHandle& handle, unsigned long nRequest, void* pArg);
  void ReleaseStreaming(CDevice& device);
  void CompleteFrames(CDevice& device);
  void FillBuffer(CDevice& device, uint32_t nBuffer, int nFrame);
  std::vector<unsigned char> RenderFrame(const CDevice& device, int nFrame) const;
  // Microseconds until the device completes its next frame into a free buffer; -1 when it will not.
  int64_t NextCompletionUs(CDevice& device) const;
  bool HasFrameReady(CDevice& device);
  int ControlIoctl(CDevice& device, unsigned long nRequest, void* pArg);
  void Fault(const std::string& sText) { m_vFaults.push_back(sText); }

  std::array<std::shared_ptr<CDevice>, 10> m_devices;
  std::map<int, CHandle> m_handles;
  std::map<void*, CMapping> m_mappings;
  std::vector<std::string> m_vFaults;
  int64_t m_nSkewUs = 0;  // added to the real clock; the whole clock when frozen
  bool m_bFrozen = false;
};

}  // namespace corvisk::test
