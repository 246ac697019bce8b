#pragma once
// CV4L2Driver: the capture driver over a V4L2 video node, through a table of device operations.
//
// Streaming. A connection opens /dev/videoN, keeps the device's current format (VIDIOC_G_FMT; the
// window's size never changes it) and streams from then on: four mmap buffers
// (REQBUFS/QUERYBUF/mmap/QBUF/STREAMON), or read() for devices without V4L2_CAP_STREAMING. Frames are
// turned into RGB24 by libv4lconvert over the same table, so YUYV, MJPEG, Bayer and the rest work.
//
// The newest frame, without a thread. A device fills its queued buffers in order and, once all are
// full, drops what comes next; so whatever sits in the queue after a pause are the OLDEST frames. Every
// call therefore drains the queue (non-blocking DQBUF until EAGAIN) and puts each buffer straight back:
//   - the preview (kNewestIfAny) converts only the last buffer of the drain, and nothing when the
//     drain was empty;
//   - a saved picture (kFresh) throws the whole drain away and waits (poll) for the next buffer the
//     device completes, which was filled after the call began and is never stale.
// Buffers are never held between calls, so the device always has the full queue to fill. The first
// kWarmUpFrames frames after each start of the stream are skipped (cameras deliver dark frames while
// exposure settles), and so are buffers flagged V4L2_BUF_FLAG_ERROR, empty buffers and frames the
// converter rejects (a torn MJPEG frame, a short YUYV frame): a frame is always a whole frame the
// device delivered, never a made-up one.
//
// Unplugging. Any stream error (ENODEV when the camera is unplugged, EIO on a USB glitch, a poll error
// or kFrameTimeoutMs without a frame) closes the device: buffers unmapped, descriptor closed, the call
// fails. The driver keeps its index and format, and the next call opens /dev/videoN again, sets the
// same format (VIDIOC_S_FMT) and goes on; a saved picture tries that at once (also right after the
// error, for a device that came back within the same call), the preview at most once a second.
// While the node is missing or is no capture device, every call fails.

#include <linux/videodev2.h>

#include <cstdint>
#include <memory>

#include "capture/capturedriver.h"
#include "capture/v4l2deviceops.h"

namespace corvisk {

class CV4L2Stream;

class CV4L2Driver final : public CCaptureDriver {
 public:
  // Frames skipped after each start of streaming.
  static constexpr int kWarmUpFrames = 15;
  // A stream without a frame for this long counts as broken.
  static constexpr int kFrameTimeoutMs = 3000;
  // The most frames a saved picture waits through (warm-up, flagged or unconvertible frames).
  static constexpr int kMaxFramesPerCapture = kWarmUpFrames + 30;
  // How often the preview tries to reopen a lost device.
  static constexpr uint32_t kPreviewReopenMs = 1000;

  explicit CV4L2Driver(CV4L2DeviceOps& ops);
  ~CV4L2Driver() override;

  bool Connect(int nIndex) override;
  int Width() const override;
  int Height() const override;
  bool StartStreaming() override;
  void StopStreaming() override;
  EFrameResult TakeFrame(EFrameWait wait, CRgbFrame& frame) override;
  void Close() override;

  // True while the device is open (false after it was lost, until it is reopened).
  bool IsOpen() const { return m_pStream != nullptr; }

 private:
  bool Reopen();

  CV4L2DeviceOps& m_ops;
  int m_nIndex = -1;
  v4l2_format m_format{};  // the format connected with, set again on every reopen
  bool m_bStreaming = false;
  std::unique_ptr<CV4L2Stream> m_pStream;  // null when closed or lost
  uint32_t m_dwLastReopen = 0;
};

// What /dev/videoN is, as seen through ops.
enum class ENodeKind {
  kCapture,     // a V4L2 video-capture device
  kOther,       // opens, but is no video-capture device (a metadata node, an output, not V4L2 at all)
  kAbsent,      // no such node, or no driver behind it
  kUnreadable,  // exists but cannot be opened or queried (permissions, busy)
};
// Looks at /dev/videoN; for a capture device sName gets its card name.
ENodeKind ProbeV4L2Node(CV4L2DeviceOps& ops, int nIndex, std::string& sName);

}  // namespace corvisk
