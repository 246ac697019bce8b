#pragma once
// The capture driver interface behind the capture window, and the catalogue of drivers 0 to 9.
//
// Drivers by index: index N (0 to 9) is /dev/videoN when that node is a V4L2 video-capture device,
// described by its card name. When the environment has CORVISK_TEST_PATTERN set, the built-in test
// pattern ("Corvisk Test Pattern") takes the lowest index whose node is not such a device. Without
// the variable no other driver exists, so a missing camera is never replaced by a made-up picture.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/capturerequest.h"

namespace corvisk {

// The highest driver index there is.
constexpr int kMaxDriverIndex = 9;

// A picture in RGB24: three bytes per pixel (red, green, blue), rows top to bottom, no padding.
struct CRgbFrame {
  int nWidth = 0;
  int nHeight = 0;
  std::vector<unsigned char> vPixels;

  // Sets the size, keeping the allocation when it is big enough.
  void Resize(int nNewWidth, int nNewHeight) {
    nWidth = nNewWidth;
    nHeight = nNewHeight;
    vPixels.resize(static_cast<size_t>(nWidth) * static_cast<size_t>(nHeight) * 3);
  }
  size_t Stride() const { return static_cast<size_t>(nWidth) * 3; }
};

// Which frame TakeFrame delivers.
enum class EFrameWait {
  // The newest frame the device completed since the last call, without waiting; the preview's choice.
  kNewestIfAny,
  // A frame the device completes after this call began, waiting for it; for saving a picture.
  kFresh,
  // The frame that follows the one taken last, waiting for it; for averaging consecutive frames.
  kNext,
};

enum class EFrameResult {
  kFrame,    // the frame was delivered
  kNoFrame,  // nothing new yet (kNewestIfAny only)
  kFailed,   // no frame can be had: not connected, device gone, stream stalled or broken
};

// One capture driver: connects to the device at an index, streams while connected, hands out its
// frames as RGB24. Frames are always whole frames the device delivered.
class CCaptureDriver {
 public:
  virtual ~CCaptureDriver() = default;
  // Opens the device at nIndex and reads its current format; false when it cannot be opened.
  virtual bool Connect(int nIndex) = 0;
  // The size of the device's current format (0 x 0 before a connection).
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual bool StartStreaming() = 0;
  // Stops the stream (the camera's light goes off) and lets the device go, so that other programs
  // can use it, until StartStreaming.
  virtual void StopStreaming() = 0;
  // About how long the device takes from StartStreaming to the first frame after those skipped
  // while it settles, in milliseconds.
  virtual int SettleTimeMs() const = 0;
  // Hands back, unconverted, the frames the device has completed while it settles, counting them
  // among the frames skipped; true while more are to be skipped.
  virtual bool SkipSettleFrames() = 0;
  // The pixel format frames come in (a V4L2 FourCC; 0 before a connection).
  virtual uint32_t PixelFormat() const = 0;
  // Fills frame (resized to the format) with a frame as wait says.
  virtual EFrameResult TakeFrame(EFrameWait wait, CRgbFrame& frame) = 0;
  // A fresh frame of a JPEG format as the device sent it, made a standalone JPEG file (the standard
  // Huffman tables added when it has none); damaged frames are skipped. kFailed (errno EINVAL) when
  // the format is no JPEG format.
  virtual EFrameResult TakeCameraJpeg(std::vector<unsigned char>& vJpeg) = 0;
  // What differed from the request since the last call (a size not offered, a control refused).
  virtual std::vector<std::string> TakeWarnings() = 0;
  // What the last failed connect or frame left the camera at, in the user's words, beyond errno's
  // text: "/dev/video0 is gone; waiting for it to come back", a format that cannot be converted;
  // empty when errno says it all.
  virtual std::string FailureText() const = 0;
  // While *pCancel is true (set from any thread), a wait through the frames skipped after a start
  // ends at once with ECANCELED (a picture past them is taken); nullptr for waits that end only by
  // themselves.
  virtual void SetCancelFlag(const std::atomic<bool>* pCancel) = 0;
  // Releases the device; the driver may be connected again.
  virtual void Close() = 0;
};

// The device node that driver nIndex (0 to 9) opens: /dev/videoN.
std::string CaptureNodePath(int nIndex);
// The description of the driver at nIndex; false when there is none.
bool DescribeCaptureDriver(int nIndex, std::string& sName);
// The driver at nIndex, connected with the request and streaming; nullptr (errno set) when there is
// none or it cannot be opened, with *pFailure (when given) as FailureText says.
std::unique_ptr<CCaptureDriver> ConnectCaptureDriver(int nIndex, const CCaptureRequest& request = {},
                                                     std::string* pFailure = nullptr);


}  // namespace corvisk
