// The catalogue of capture drivers 0 to 9: V4L2 video-capture nodes, and the test pattern in the
// first gap between them when CORVISK_TEST_PATTERN asks for it, all reached through one table of
// device operations.

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "capture/cameradescription.h"
#include "capture/capturedriver.h"
#include "capture/patterndevice.h"
#include "capture/v4l2driver.h"

namespace corvisk {
namespace {

// The indices of the catalogue.
bool IsValidIndex(int nIndex) { return nIndex >= 0 && nIndex <= kMaxDriverIndex; }

}  // namespace

std::string CaptureNodePath(int nIndex) { return "/dev/video" + std::to_string(nIndex); }

// Asks the node afresh at each call; sName is written only when the result is true.
bool DescribeCaptureDriver(int nIndex, std::string& sName) {
  if (!IsValidIndex(nIndex)) return false;
  const std::unique_ptr<CV4L2DeviceOps> pOps = MakeCatalogueOps();
  return ProbeV4L2Node(*pOps, nIndex, sName) == ENodeKind::kCapture;
}

// Returns a driver that is already streaming, or null with errno set. An index out of range leaves
// pFailure untouched.
std::unique_ptr<CCaptureDriver> ConnectCaptureDriver(int nIndex, const CCaptureRequest& request, std::string* pFailure) {
  if (!IsValidIndex(nIndex)) {
    errno = ENODEV;
    return nullptr;
  }
  std::unique_ptr<CPatternDeviceOps> pOps = MakeCatalogueOps();
  CCaptureRequest adjusted = request;
  // The pattern's index has to be read before pOps is moved into the driver. Only a negative count
  // is replaced, so an explicit 15 holds for the pattern too.
  if (adjusted.nSkipFrames < 0 && pOps->PatternIndex() == nIndex) adjusted.nSkipFrames = 0;
  auto pDriver = std::make_unique<CV4L2Driver>(std::move(pOps), std::move(adjusted));
  if (pDriver->Connect(nIndex) && pDriver->StartStreaming()) return pDriver;
  // Destroying the driver closes the device, which can change errno, so the error is saved first
  // and put back last. The failure text is likewise copied while the driver still exists.
  const int nError = errno;
  if (pFailure) *pFailure = pDriver->FailureText();
  pDriver.reset();
  errno = nError;
  return nullptr;
}

}  // namespace corvisk

namespace corvisk {

bool DescribeCamera(int nIndex, bool bDetails, CCameraDescription& description) {
  if (!IsValidIndex(nIndex)) return false;
  const std::unique_ptr<CPatternDeviceOps> pOps = MakeCatalogueOps();
  std::string sName;
  if (ProbeV4L2Node(*pOps, nIndex, sName) != ENodeKind::kCapture) return false;
  const std::string sNode = "/dev/video" + std::to_string(nIndex);
  // The probe closed its own descriptor, so the node is opened a second time and may fail here
  // even though the probe succeeded.
  const int fd = pOps->Open(sNode, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // Declared after pOps and so destroyed before it: the descriptor is closed through a table that
  // still exists.
  const CUniqueFd node(fd, *pOps);
  v4l2_capability cap{};
  if (pOps->Ioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) return false;
  // Cleared only now, so a false return leaves the caller's description as it was.
  description = {};
  description.nIndex = nIndex;
  description.sNode = pOps->PatternIndex() == nIndex ? std::string() : sNode;
  description.sName = sName;
  const char* pszBus = reinterpret_cast<const char*>(cap.bus_info);
  // The length is bounded by the array, so a bus name that fills it without a terminating zero is
  // not read past its end.
  description.sBus = std::string(pszBus, strnlen(pszBus, sizeof cap.bus_info));
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // A device that does not tell its format is still described; current then keeps its default.
  if (pOps->Ioctl(fd, VIDIOC_G_FMT, &format) == 0) description.current = format.fmt.pix;
  description.currentRate = CurrentFrameRate(*pOps, fd);
  if (bDetails) {
    description.vFormats = EnumerateFormats(*pOps, fd);
    description.vControls = EnumerateControls(*pOps, fd);
  }
  return true;
}

}  // namespace corvisk
