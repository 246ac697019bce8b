// The catalogue of capture drivers 0 to 9: V4L2 video-capture nodes, and the test pattern in the
// first gap between them when CORVISK_TEST_PATTERN asks for it, all reached through one table of
// device operations.

#include <cerrno>

#include "capture/capturedriver.h"
#include "capture/patterndevice.h"
#include "capture/v4l2driver.h"

namespace corvisk {
namespace {

bool IsValidIndex(int nIndex) { return nIndex >= 0 && nIndex <= kMaxDriverIndex; }

}  // namespace

bool DescribeCaptureDriver(int nIndex, std::string& sName) {
  if (!IsValidIndex(nIndex)) return false;
  const std::unique_ptr<CV4L2DeviceOps> pOps = MakeCatalogueOps();
  return ProbeV4L2Node(*pOps, nIndex, sName) == ENodeKind::kCapture;
}

std::unique_ptr<CCaptureDriver> ConnectCaptureDriver(int nIndex, const CCaptureRequest& request) {
  if (!IsValidIndex(nIndex)) {
    errno = ENODEV;
    return nullptr;
  }
  std::unique_ptr<CPatternDeviceOps> pOps = MakeCatalogueOps();
  CCaptureRequest adjusted = request;
  if (adjusted.nSkipFrames < 0 && pOps->PatternIndex() == nIndex) adjusted.nSkipFrames = 0;
  auto pDriver = std::make_unique<CV4L2Driver>(std::move(pOps), std::move(adjusted));
  if (pDriver->Connect(nIndex) && pDriver->StartStreaming()) return pDriver;
  const int nError = errno;
  pDriver.reset();
  errno = nError;
  return nullptr;
}

}  // namespace corvisk
