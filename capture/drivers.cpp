// The catalogue of capture drivers 0 to 9: V4L2 video-capture nodes, and the test pattern in the
// first gap between them when CORVISK_TEST_PATTERN asks for it.

#include <cerrno>

#include "capture/capturedriver.h"
#include "capture/testpattern.h"
#include "capture/v4l2driver.h"

namespace corvisk {
namespace {

bool IsValidIndex(int nIndex) { return nIndex >= 0 && nIndex <= kMaxDriverIndex; }

// The index the test pattern takes: the lowest that holds no video-capture device; -1 when every
// index has one. A node that exists but cannot be looked at counts as a device, so that a camera
// without access rights is never taken over by the pattern.
int TestPatternIndex(CV4L2DeviceOps& ops) {
  for (int nIndex = 0; nIndex <= kMaxDriverIndex; ++nIndex) {
    std::string sIgnored;
    const ENodeKind kind = ProbeV4L2Node(ops, nIndex, sIgnored);
    if (kind == ENodeKind::kAbsent || kind == ENodeKind::kOther) return nIndex;
  }
  return -1;
}

std::optional<CPatternSize> TestPatternAt(CV4L2DeviceOps& ops, int nIndex) {
  auto size = TestPatternSetting();
  if (size && TestPatternIndex(ops) != nIndex) size.reset();
  return size;
}

}  // namespace

std::string CaptureNodePath(int nIndex) { return "/dev/video" + std::to_string(nIndex); }

bool DescribeCaptureDriver(int nIndex, std::string& sName) {
  if (!IsValidIndex(nIndex)) return false;
  CV4L2DeviceOps& ops = ActiveDeviceOps();
  if (ProbeV4L2Node(ops, nIndex, sName) == ENodeKind::kCapture) return true;
  if (TestPatternAt(ops, nIndex)) {
    sName = kTestPatternName;
    return true;
  }
  return false;
}

std::unique_ptr<CCaptureDriver> ConnectCaptureDriver(int nIndex) {
  if (!IsValidIndex(nIndex)) {
    errno = ENODEV;
    return nullptr;
  }
  CV4L2DeviceOps& ops = ActiveDeviceOps();
  std::unique_ptr<CCaptureDriver> pDriver;
  if (const auto size = TestPatternAt(ops, nIndex)) {
    pDriver = std::make_unique<CTestPatternDriver>(*size);
  } else {
    pDriver = std::make_unique<CV4L2Driver>(ops);
  }
  if (pDriver->Connect(nIndex) && pDriver->StartStreaming()) return pDriver;
  const int nError = errno;
  pDriver.reset();
  errno = nError;
  return nullptr;
}

}  // namespace corvisk
