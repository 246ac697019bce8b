#pragma once
// CV4L2Driver: the capture driver over a V4L2 video node, through a table of device operations.
//
// Format. A connection opens /dev/videoN and keeps the device's current format (VIDIOC_G_FMT; the
// window's size never changes it) unless the request asks for a size or pixel format: then it looks
// at what the device offers (ENUM_FMT, ENUM_FRAMESIZES, ENUM_FRAMEINTERVALS), asks for the nearest
// (VIDIOC_S_FMT), reads back what the driver chose and warns of every difference. The frame rate
// (VIDIOC_S_PARM) and the controls (S_EXT_CTRLS) of the request are set the same way, at connect and
// on every reopen. Only formats the conversion takes are chosen (a trial conversion of a small blank
// frame tells): one that cannot be converted, asked for or left by another program, is replaced by
// the best one that can, with a warning; when none can be had the connect fails (ENOTSUP) and
// FailureText says why.
//
// Streaming. The device streams from the connection on: four mmap buffers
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
// exposure settles; the request's nSkipFrames), counted by the buffers' sequence numbers from the
// stream's start, so that the frames the device dropped while its queue was full count too; and so
// are buffers flagged V4L2_BUF_FLAG_ERROR, empty buffers and frames the converter rejects (a torn
// MJPEG frame, a short YUYV frame): a frame is always a whole frame the device delivered, never a
// made-up one. A wait through the skipped frames ends at once, with ECANCELED, while the cancel flag
// is set.
//
// Unplugging. Any stream error (ENODEV when the camera is unplugged, EIO on a USB glitch, a poll error
// or kFrameTimeoutMs without a frame) closes the device: buffers unmapped, descriptor closed, the call
// fails. The driver keeps its index and format, and the next call opens /dev/videoN again, sets the
// same format (VIDIOC_S_FMT) and goes on; a saved picture tries that at once (also right after the
// error, for a device that came back within the same call), the preview at most once a second.
// While the node is missing or is no capture device, every call fails, and FailureText says so
// ("/dev/video0 is gone; waiting for it to come back").
//
// At rest (StopStreaming) the device is let go whole, buffers and descriptor, so that other
// programs can use it; StartStreaming opens it again as a reopen does, in the same format.

#include <linux/videodev2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/capturedriver.h"
#include "capture/v4l2deviceops.h"
#include "platform/erroror.h"

namespace corvisk {

class CV4L2Stream;

class CV4L2Driver final : public CCaptureDriver {
 public:
  // Frames skipped after each start of streaming unless the request says otherwise.
  static constexpr int kWarmUpFrames = kDefaultSkipFrames;
  // A stream without a frame for this long counts as broken.
  static constexpr int kFrameTimeoutMs = 3000;
  // The most frames a saved picture waits through beyond the skipped ones (flagged, unconvertible
  // or damaged frames).
  static constexpr int kMaxBadFramesPerCapture = 30;
  // How often the preview tries to reopen a lost device.
  static constexpr uint32_t kPreviewReopenMs = 1000;

  explicit CV4L2Driver(CV4L2DeviceOps& ops, CCaptureRequest request = {});
  // The driver owns its table (the catalogue's, which holds the test pattern's state).
  CV4L2Driver(std::unique_ptr<CV4L2DeviceOps> pOps, CCaptureRequest request);
  ~CV4L2Driver() override;

  bool Connect(int nIndex) override;
  int Width() const override;
  int Height() const override;
  bool StartStreaming() override;
  // Closes the device; StartStreaming opens it again in the same format.
  void StopStreaming() override;
  int SettleTimeMs() const override;
  bool SkipSettleFrames() override;
  uint32_t PixelFormat() const override;
  EFrameResult TakeFrame(EFrameWait wait, CRgbFrame& frame) override;
  EFrameResult TakeCameraJpeg(std::vector<unsigned char>& vJpeg) override;
  std::vector<std::string> TakeWarnings() override;
  std::string FailureText() const override;
  void SetCancelFlag(const std::atomic<bool>* pCancel) override;
  void Close() override;

  // True while the device is open (false after it was lost, until it is reopened).
  bool IsOpen() const { return m_pStream != nullptr; }

 private:
  CSysResult<> Reopen();
  // Runs take on the stream, reopening a lost device first as wait allows.
  template <typename Taker>
  EFrameResult Take(EFrameWait wait, Taker take);

  std::unique_ptr<CV4L2DeviceOps> m_pOwnedOps;
  CV4L2DeviceOps& m_ops;
  CCaptureRequest m_request;
  std::vector<std::string> m_vWarnings;
  int m_nIndex = -1;
  v4l2_format m_format{};  // the format connected with, set again on every reopen
  bool m_bStreaming = false;
  std::unique_ptr<CV4L2Stream> m_pStream;  // null when closed, lost or stopped
  uint32_t m_dwLastReopen = 0;
  int m_nSettleTimeMs = 0;  // of the stream last opened
  const std::atomic<bool>* m_pCancel = nullptr;
  std::string m_sFailure;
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
