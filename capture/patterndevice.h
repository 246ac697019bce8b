#pragma once
// CPatternDeviceOps: the table of device operations the drivers 0 to 9 are reached through. It
// passes every call to an inner table (the kernel's, or the tests' fake cameras), except those on the
// node of the test pattern, which it answers itself as a UVC-like camera does, so that formats,
// frame rates, controls and the listings take the same way for the pattern as for a camera:
//
//   - QUERYCAP: card "Corvisk Test Pattern", a capture device with read() I/O;
//   - ENUM_FMT, ENUM_FRAMESIZES, ENUM_FRAMEINTERVALS, G/S/TRY_FMT: YUYV and MJPG at 640x480, 1280x720
//     and 1920x1080 (and the size CORVISK_TEST_PATTERN names), and RGB3 at that size, the format it
//     starts in (the pictures of a run without camera settings are the drawn pattern itself); S_FMT
//     takes the nearest size and refuses with EBUSY while frames are being read;
//   - G/S_PARM: 30 or 15 frames per second;
//   - QUERYCTRL, QUERY_EXT_CTRL, QUERYMENU, G/S_CTRL, G/S/TRY_EXT_CTRLS: brightness, contrast and
//     saturation, which change the picture, and the menu power_line_frequency, which does not;
//   - read() and poll(): frames at the frame rate, drawn at the pattern's clock; MJPG frames carry no
//     Huffman tables, as many cameras send them.
//
// CORVISK_TEST_PATTERN_NOISE=N (1 to 128) adds random noise of up to N to every channel, different in
// every frame, for tests of averaging.

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "capture/testpattern.h"
#include "capture/v4l2deviceops.h"

namespace corvisk {

class CPatternDevice;

class CPatternDeviceOps final : public CV4L2DeviceOps {
 public:
  // nIndex -1: no pattern, every call goes to inner.
  CPatternDeviceOps(CV4L2DeviceOps& inner, int nIndex, CPatternSize size);
  ~CPatternDeviceOps() override;

  int Open(const std::string& sPath, int nFlags) override;
  int Close(int fd) override;
  int Ioctl(int fd, unsigned long nRequest, void* pArg) override;
  void* Mmap(size_t nLength, int nProt, int nFlags, int fd, off_t nOffset) override;
  int Munmap(void* pAddress, size_t nLength) override;
  ssize_t Read(int fd, void* pBuffer, size_t nCount) override;
  int Poll(int fd, short nEvents, int nTimeoutMs, short& nRevents) override;

  // The pattern's index; -1 when there is none.
  int PatternIndex() const { return m_nIndex; }

 private:
  bool IsPattern(int fd) const { return m_patternFds.count(fd) != 0; }

  CV4L2DeviceOps& m_inner;
  int m_nIndex;
  std::unique_ptr<CPatternDevice> m_pDevice;
  std::set<int> m_patternFds;
  std::set<int> m_nonBlocking;
};

// The catalogue's table: the active table with the test pattern at its index when
// CORVISK_TEST_PATTERN asks for one.
std::unique_ptr<CPatternDeviceOps> MakeCatalogueOps();

// The index the test pattern takes among the nodes of ops: the lowest that holds no video-capture
// device; -1 when every index has one.
int TestPatternIndex(CV4L2DeviceOps& ops);

// One frame of the pattern as the device sends it in dwPixelFormat (RGB3, YUYV or MJPG without
// Huffman tables) at nMilliseconds, with the default controls and no noise.
std::vector<unsigned char> PatternFrameBytes(uint32_t dwPixelFormat, int nWidth, int nHeight, long long nMilliseconds);

}  // namespace corvisk
