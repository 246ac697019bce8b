// The V4L2 driver and the driver catalogue against fake UVC cameras.

#include "capture/v4l2driver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

#include "fakecamera.h"
#include "scopedenv.h"

namespace corvisk {
namespace {

using namespace std::chrono_literals;

// The view points into the frame's own pixels without copying them, so it is valid only while the
// frame lives and its pixel buffer stays in place.
test::CRgbView ViewOf(const CRgbFrame& frame) {
  return {frame.vPixels.data(), frame.nWidth, frame.nHeight, frame.Stride()};
}

// Compares the centre of each of the eight colour bars, away from the edges where neighbouring
// colours can blend. The tolerance is per channel and leaves room for YUV rounding or JPEG loss.
void ExpectBars(const CRgbFrame& frame, int nTolerance) {
  const test::CRgbView view = ViewOf(frame);
  for (int nBar = 0; nBar < 8; ++nBar) {
    const test::CRgb seen = test::BarCentre(view, nBar), want = test::kFakeBarColours[nBar];
    EXPECT_NEAR(seen.r, want.r, nTolerance) << "bar " << nBar;
    EXPECT_NEAR(seen.g, want.g, nTolerance) << "bar " << nBar;
    EXPECT_NEAR(seen.b, want.b, nTolerance) << "bar " << nBar;
  }
}

// Fake cameras in place of the kernel, no test pattern, and a check that every descriptor and
// mapping was given back once the drivers are gone.
class CV4L2DriverTest : public ::testing::Test {
 protected:
  // Runs after the test body has returned, when its local drivers are already destroyed, but
  // before m_cameras is. The streamed Faults().front() is evaluated only if the check fails, so it
  // is not called on an empty list.
  void TearDown() override {
    EXPECT_EQ(m_cameras.OpenDescriptors(), 0);
    EXPECT_EQ(m_cameras.LiveMappings(), 0);
    EXPECT_TRUE(m_cameras.Faults().empty()) << m_cameras.Faults().front();
  }

  // A driver connected and streaming at nIndex.
  std::unique_ptr<CV4L2Driver> Connected(int nIndex) {
    // The driver gets the fake cameras directly as its device layer. The checks are EXPECT rather
    // than ASSERT because ASSERT cannot return from a function with a result, so after a failure
    // the caller still receives a driver and the test goes on.
    auto pDriver = std::make_unique<CV4L2Driver>(m_cameras);
    EXPECT_TRUE(pDriver->Connect(nIndex)) << strerror(errno);
    EXPECT_TRUE(pDriver->StartStreaming()) << strerror(errno);
    return pDriver;
  }

  // The number is read back out of the picture, so it tells which frame was really delivered. Any
  // result other than a frame becomes -1, which fails the callers' comparisons with a lowest
  // expected number.
  int FreshFrameNumber(CV4L2Driver& driver) {
    CRgbFrame frame;
    if (driver.TakeFrame(EFrameWait::kFresh, frame) != EFrameResult::kFrame) return -1;
    return test::FrameNumberOf(ViewOf(frame));
  }

  // Must stay ahead of m_ops: members are built in this order and destroyed in reverse, so the
  // cameras exist for as long as m_ops refers to them.
  test::CFakeCameras m_cameras;
  CScopedDeviceOps m_ops{m_cameras};
  test::CScopedEnv m_noPattern{"CORVISK_TEST_PATTERN", std::nullopt};
};

// Plugs six nodes that differ in what they report, then asks for every index from -1 to 10. Only
// 0, 3 and 7 count as capture devices; 1 and 4 have other capabilities, 5 cannot be opened, and
// the remaining indices have no node.
TEST_F(CV4L2DriverTest, DescriptionsByIndexFollowTheCaptureNodes) {
  test::CFakeCameraSpec webcam;
  webcam.sCard = "HD Webcam C270";
  m_cameras.Plug(0, webcam);
  test::CFakeCameraSpec metadata;  // the second node of a UVC camera
  metadata.dwDeviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
  m_cameras.Plug(1, metadata);
  test::CFakeCameraSpec oldDriver;  // fills capabilities only
  oldDriver.sCard = "Old Grabber";
  // Without separate capabilities for the node, the driver has to decide from the general
  // capabilities field.
  oldDriver.bHasDeviceCaps = false;
  oldDriver.dwDeviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE;
  m_cameras.Plug(3, oldDriver);
  test::CFakeCameraSpec output;
  output.dwDeviceCaps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
  m_cameras.Plug(4, output);
  test::CFakeCameraSpec forbidden;
  forbidden.nOpenErrno = EACCES;
  m_cameras.Plug(5, forbidden);
  test::CFakeCameraSpec longName;  // a card name that fills the field without a terminator
  // The card field of v4l2_capability is 32 bytes long, so these 32 letters leave no room for a
  // terminating zero. Reading the name without a bound would run on into the next field.
  longName.sCard = std::string(32, 'N');
  m_cameras.Plug(7, longName);

  const std::map<int, std::string> expected = {{0, "HD Webcam C270"}, {3, "Old Grabber"}, {7, std::string(32, 'N')}};
  // Starts below zero and ends beyond the last plugged node, so a negative index and gaps between
  // nodes are covered too.
  for (int nIndex = -1; nIndex <= 10; ++nIndex) {
    std::string sName = "unchanged";
    const auto it = expected.find(nIndex);
    EXPECT_EQ(DescribeCaptureDriver(nIndex, sName), it != expected.end()) << "index " << nIndex;
    if (it != expected.end()) {
      EXPECT_EQ(sName, it->second);
    }
    // Connecting works exactly where a description exists.
    EXPECT_EQ(ConnectCaptureDriver(nIndex) != nullptr, it != expected.end()) << "index " << nIndex;
  }
}

// Each case makes the connection fail at another point, from the missing node to starting the
// stream. The caller must see the errno of the step that failed, so the cleanup that follows may
// not overwrite it. ENOMEM is reported for refused buffers only because this model has no read()
// to fall back on.
TEST_F(CV4L2DriverTest, ConnectFailsAndReleasesEverything) {
  struct CCase {
    const char* pszName;
    // Changes a default model so that one step fails. Null means that no camera is plugged at all.
    std::function<void(test::CFakeCameraSpec&)> setUp;
    int nErrno;
  };
  const CCase cases[] = {
      {"no device", nullptr, ENOENT},
      {"open refused", [](auto& s) { s.nOpenErrno = EBUSY; }, EBUSY},
      {"not a V4L2 device", [](auto& s) { s.failingIoctls[VIDIOC_QUERYCAP] = ENOTTY; }, ENOTTY},
      {"metadata node", [](auto& s) { s.dwDeviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING; }, ENODEV},
      {"no format", [](auto& s) { s.failingIoctls[VIDIOC_G_FMT] = EIO; }, EIO},
      {"no buffers, no read()", [](auto& s) { s.failingIoctls[VIDIOC_REQBUFS] = ENOMEM; }, ENOMEM},
      {"buffers cannot be mapped", [](auto& s) { s.failingIoctls[VIDIOC_QUERYBUF] = EINVAL; }, EINVAL},
      {"no bandwidth", [](auto& s) { s.failingIoctls[VIDIOC_STREAMON] = ENOSPC; }, ENOSPC},
      {"neither streaming nor read()", [](auto& s) { s.dwDeviceCaps = V4L2_CAP_VIDEO_CAPTURE; }, ENOTSUP},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    if (c.setUp) {
      test::CFakeCameraSpec model;
      c.setUp(model);
      m_cameras.Plug(0, model);
    } else {
      m_cameras.Unplug(0);
    }
    // Cleared so that a value left by the case before cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(ConnectCaptureDriver(0), nullptr);
    EXPECT_EQ(errno, c.nErrno) << strerror(errno);
    // Counted after each case and not just in TearDown, so that a leak is reported under the name
    // of the case that caused it.
    EXPECT_EQ(m_cameras.OpenDescriptors(), 0);
    EXPECT_EQ(m_cameras.LiveMappings(), 0);
  }
}

// The same picture must arrive through mapped buffers and through read(), and in the last case
// through read() after the buffers were refused. The driver has to take over the format it finds
// instead of setting one of its own.
TEST_F(CV4L2DriverTest, FramesComeInTheDevicesFormatByEveryPath) {
  struct CCase {
    const char* pszName;
    uint32_t nPixelFormat;
    uint32_t dwCaps;
    bool bFailRequestBuffers;
    // MJPEG is lossy and gets 12 per channel, against 3 for the rounding of YUYV.
    int nTolerance;
    // Whether the stream has to be switched on: true for mapped buffers, false when frames come by
    // read().
    bool bStreams;
  };
  // Offers both ways, so a failed buffer request still leaves read() to use.
  constexpr uint32_t kBoth = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_READWRITE;
  const CCase cases[] = {
      {"mmap, YUYV", V4L2_PIX_FMT_YUYV, V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING, false, 3, true},
      {"mmap, MJPEG", V4L2_PIX_FMT_MJPEG, V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING, false, 12, true},
      {"read(), YUYV", V4L2_PIX_FMT_YUYV, V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE, false, 3, false},
      {"read() when buffers are refused", V4L2_PIX_FMT_YUYV, kBoth, true, 3, false},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    test::CFakeCameraSpec model;
    model.dwDeviceCaps = c.dwCaps;
    if (c.bFailRequestBuffers) model.failingIoctls[VIDIOC_REQBUFS] = ENOMEM;
    m_cameras.Plug(2, model);
    // Another program left the camera at 320 x 240; the connection keeps that.
    m_cameras.SetFormat(2, c.nPixelFormat, 320, 240);
    {
      // The driver lives only in this inner block. The checks below it therefore see the camera
      // after the driver has closed it.
      auto pDriver = Connected(2);
      EXPECT_EQ(pDriver->Width(), 320);
      EXPECT_EQ(pDriver->Height(), 240);
      CRgbFrame frame;
      ASSERT_EQ(pDriver->TakeFrame(EFrameWait::kFresh, frame), EFrameResult::kFrame);
      EXPECT_EQ(frame.nWidth, 320);
      EXPECT_EQ(frame.nHeight, 240);
      ExpectBars(frame, c.nTolerance);
      // A smaller number would mean that one of the frames skipped while the camera settles had
      // been delivered.
      EXPECT_GE(test::FrameNumberOf(ViewOf(frame)), CV4L2Driver::kWarmUpFrames);
      // The refused-buffers case must show 0 as well: falling back to read() may not start the
      // stream first.
      EXPECT_EQ(m_cameras.StreamOnCount(2), c.bStreams ? 1 : 0);
    }
    // Asks the device and not the frame: neither connecting nor closing may have changed the
    // format the other program set.
    EXPECT_EQ(m_cameras.Format(2).width, 320u);
    EXPECT_EQ(m_cameras.OpenDescriptors(), 0);
  }
}

TEST_F(CV4L2DriverTest, YuyvIsConvertedToRgb) {
  m_cameras.Plug(0);
  auto pDriver = Connected(0);
  CRgbFrame frame;
  ASSERT_EQ(pDriver->TakeFrame(EFrameWait::kFresh, frame), EFrameResult::kFrame);
  // Three bytes per pixel with no padding between rows, 921600 in all. It is an ASSERT because the
  // pixel lookups below need a buffer of that size.
  ASSERT_EQ(frame.vPixels.size(), 640u * 480 * 3);
  ExpectBars(frame, 3);
  // The grey band and the black and white code blocks.
  const test::CRgb grey = ViewOf(frame).At(320, 300);
  // Equal channels show that neutral chroma adds no tint, which the coloured bars alone would not
  // single out.
  EXPECT_NEAR(grey.r, 128, 3);
  EXPECT_NEAR(grey.g, 128, 3);
  EXPECT_NEAR(grey.b, 128, 3);
}

// A saved picture must show the present and not what was waiting in the buffers. Both ways of
// taking frames are tried, since each reaches the newest frame differently.
TEST_F(CV4L2DriverTest, SavedFramesAreFreshAfterAPause) {
  for (const bool bRead : {false, true}) {
    SCOPED_TRACE(bRead ? "read()" : "mmap");
    test::CFakeCameraSpec model;
    model.dwDeviceCaps = V4L2_CAP_VIDEO_CAPTURE | (bRead ? V4L2_CAP_READWRITE : V4L2_CAP_STREAMING);
    m_cameras.Plug(0, model);
    // With the clock frozen, the ten-second pause is made by AdvanceTime and the test does not
    // have to sleep.
    m_cameras.FreezeClock();
    auto pDriver = Connected(0);
    const int nFirst = FreshFrameNumber(*pDriver);
    EXPECT_GE(nFirst, CV4L2Driver::kWarmUpFrames);
    // Ten seconds in which nobody takes a frame: the queue fills with the oldest ones.
    m_cameras.AdvanceTime(10s);
    // At 30 frames a second, ten seconds complete 300 frames, and one is allowed for where the
    // pause falls within a frame period. If the first frame was number 5, the next must be at
    // least 304; an old one from the queue would be close to 6.
    EXPECT_GE(FreshFrameNumber(*pDriver), nFirst + 10 * 30 - 1);
  }
}

// Taking a frame off the device costs more than a frame period (a slow board, a sanitizer build):
// every look finds a newer frame completed, yet a saved picture and a preview tick still end.
class CSlowToTakeOps : public CV4L2DeviceOps {
 public:
  // Keeps a reference, so the cameras must outlive this object. Calls are passed on unchanged
  // except that taking a frame first moves the fake clock.
  explicit CSlowToTakeOps(test::CFakeCameras& cameras) : m_cameras(cameras) {}
  int Open(const std::string& sPath, int nFlags) override { return m_cameras.Open(sPath, nFlags); }
  int Close(int fd) override { return m_cameras.Close(fd); }
  int Ioctl(int fd, unsigned long nRequest, void* pArg) override {
    // 40 ms is longer than the 33 ms between frames, so another frame is complete by the time this
    // one is handed over. Other requests, such as queueing a buffer, cost no time.
    if (nRequest == VIDIOC_DQBUF) m_cameras.AdvanceTime(40ms);
    return m_cameras.Ioctl(fd, nRequest, pArg);
  }
  void* Mmap(size_t nLength, int nProt, int nFlags, int fd, off_t nOffset) override {
    return m_cameras.Mmap(nLength, nProt, nFlags, fd, nOffset);
  }
  int Munmap(void* pAddress, size_t nLength) override { return m_cameras.Munmap(pAddress, nLength); }
  ssize_t Read(int fd, void* pBuffer, size_t nCount) override {
    // The same delay for cameras without mapped buffers, where taking a frame is a plain read.
    m_cameras.AdvanceTime(40ms);
    return m_cameras.Read(fd, pBuffer, nCount);
  }
  int Poll(int fd, short nEvents, int nTimeoutMs, short& nRevents) override {
    return m_cameras.Poll(fd, nEvents, nTimeoutMs, nRevents);
  }

 private:
  test::CFakeCameras& m_cameras;
};

// A loop that takes frames until none is left would never end here, so the driver has to bound its
// looks. A regression shows as a hanging test rather than as a failed check.
TEST_F(CV4L2DriverTest, TakingEndsWhenEveryLookFindsANewerFrame) {
  for (const bool bRead : {false, true}) {
    SCOPED_TRACE(bRead ? "read()" : "mmap");
    test::CFakeCameraSpec model;
    model.dwDeviceCaps = V4L2_CAP_VIDEO_CAPTURE | (bRead ? V4L2_CAP_READWRITE : V4L2_CAP_STREAMING);
    m_cameras.Plug(0, model);
    m_cameras.FreezeClock();
    CSlowToTakeOps slowOps(m_cameras);
    // Declared between slowOps and the driver, so the driver goes first and slowOps last when the
    // iteration ends.
    const CScopedDeviceOps scopedOps(slowOps);
    // Built by hand because Connected() would hand the driver m_cameras, without the delay.
    CV4L2Driver driver(slowOps);
    ASSERT_TRUE(driver.Connect(0)) << strerror(errno);
    ASSERT_TRUE(driver.StartStreaming()) << strerror(errno);
    CRgbFrame frame;
    EXPECT_EQ(driver.TakeFrame(EFrameWait::kFresh, frame), EFrameResult::kFrame);
    // Some 30 frames come due in this second, so the preview tick starts with a backlog while new
    // frames keep arriving.
    m_cameras.AdvanceTime(1s);
    EXPECT_EQ(driver.TakeFrame(EFrameWait::kNewestIfAny, frame), EFrameResult::kFrame);
    EXPECT_EQ(driver.TakeFrame(EFrameWait::kFresh, frame), EFrameResult::kFrame);
    driver.Close();
    m_cameras.Unplug(0);
  }
}

TEST_F(CV4L2DriverTest, PreviewTakesTheNewestFrameOfTheQueue) {
  m_cameras.Plug(0);
  m_cameras.FreezeClock();
  auto pDriver = Connected(0);
  int nLast = FreshFrameNumber(*pDriver);
  CRgbFrame frame;
  // No time has passed since the last frame, so there is nothing new. The preview must say so at
  // once instead of waiting or delivering the same frame again.
  EXPECT_EQ(pDriver->TakeFrame(EFrameWait::kNewestIfAny, frame), EFrameResult::kNoFrame);
  for (int n = 0; n < 5; ++n) {
    // Three frames complete in 100 ms; the newest of them is shown, the others are handed back.
    m_cameras.AdvanceTime(100ms);
    ASSERT_EQ(pDriver->TakeFrame(EFrameWait::kNewestIfAny, frame), EFrameResult::kFrame);
    const int nFrame = test::FrameNumberOf(ViewOf(frame));
    // From frame 5, for example, the preview must go to 8 and then 11. A result of 6 would be the
    // oldest frame in the queue.
    EXPECT_EQ(nFrame, nLast + 3);
    nLast = nFrame;
  }
  // Skipping to the newest frame has to work on the running stream. A restart would also empty the
  // queue, but it would show here as a second start.
  EXPECT_EQ(m_cameras.StreamOnCount(0), 1);
}

TEST_F(CV4L2DriverTest, DarkAndDamagedFramesAreNeverDelivered) {
  test::CFakeCameraSpec model;
  // The first ten frames are dark and would fail the colour check below if one were delivered.
  model.nDarkFrames = 10;
  model.nErrorEvery = 2;  // every odd-numbered frame is flagged and damaged
  m_cameras.Plug(0, model);
  m_cameras.FreezeClock();
  auto pDriver = Connected(0);
  for (int n = 0; n < 6; ++n) {
    CRgbFrame frame;
    // Even passes act as the preview and odd ones as a saved picture, so both kinds of waiting
    // have to filter frames.
    const EFrameWait wait = n % 2 ? EFrameWait::kFresh : EFrameWait::kNewestIfAny;
    // Three frames come due in each step, and of three consecutive numbers at least one is even
    // and so undamaged.
    m_cameras.AdvanceTime(100ms);
    const EFrameResult result = pDriver->TakeFrame(wait, frame);
    if (result == EFrameResult::kNoFrame) continue;  // the preview found nothing usable yet
    ASSERT_EQ(result, EFrameResult::kFrame);
    EXPECT_EQ(test::FrameNumberOf(ViewOf(frame)) % 2, 0);
    ExpectBars(frame, 3);
  }
}

TEST_F(CV4L2DriverTest, UnpluggedCameraFailsUntilItIsBack) {
  m_cameras.Plug(0);
  m_cameras.SetFormat(0, V4L2_PIX_FMT_YUYV, 320, 240);
  auto pDriver = Connected(0);
  ASSERT_GE(FreshFrameNumber(*pDriver), 0);

  m_cameras.Unplug(0);
  CRgbFrame frame;
  errno = 0;
  EXPECT_EQ(pDriver->TakeFrame(EFrameWait::kFresh, frame), EFrameResult::kFailed);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(pDriver->FailureText(), "/dev/video0 is gone; waiting for it to come back");
  EXPECT_EQ(pDriver->TakeFrame(EFrameWait::kNewestIfAny, frame), EFrameResult::kFailed);
  EXPECT_EQ(pDriver->TakeFrame(EFrameWait::kFresh, frame), EFrameResult::kFailed);
  EXPECT_EQ(pDriver->FailureText(), "/dev/video0 is gone; waiting for it to come back");
  EXPECT_FALSE(pDriver->IsOpen());
  EXPECT_EQ(m_cameras.OpenDescriptors(), 0);
  EXPECT_EQ(m_cameras.LiveMappings(), 0);

  // Plugged in again, the camera starts in its default format; the driver sets the old one.
  m_cameras.Plug(0);
  ASSERT_EQ(pDriver->TakeFrame(EFrameWait::kFresh, frame), EFrameResult::kFrame);
  EXPECT_EQ(frame.nWidth, 320);
  EXPECT_EQ(frame.nHeight, 240);
  EXPECT_EQ(m_cameras.Format(0).width, 320u);
  ExpectBars(frame, 3);
  EXPECT_GE(test::FrameNumberOf(ViewOf(frame)), CV4L2Driver::kWarmUpFrames);
}

// No frame is asked for while the camera is away. One call must therefore notice the dead
// descriptor, open the node again and deliver a frame, without reporting a failure first.
TEST_F(CV4L2DriverTest, CameraBackWithinOneCaptureIsUsedAtOnce) {
  m_cameras.Plug(0);
  auto pDriver = Connected(0);
  ASSERT_GE(FreshFrameNumber(*pDriver), 0);
  // A USB glitch: the old descriptor is dead, the node is back before the next capture.
  m_cameras.Unplug(0);
  m_cameras.Plug(0);
  EXPECT_GE(FreshFrameNumber(*pDriver), CV4L2Driver::kWarmUpFrames);
}

TEST_F(CV4L2DriverTest, StalledStreamIsRestarted) {
  m_cameras.Plug(0);
  m_cameras.FreezeClock();
  auto pDriver = Connected(0);
  ASSERT_GE(FreshFrameNumber(*pDriver), 0);
  m_cameras.Stall(0, true);
  errno = 0;
  EXPECT_EQ(FreshFrameNumber(*pDriver), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(pDriver->FailureText(), "/dev/video0 sent no frame for 3 s; it is opened again at the next picture");
  EXPECT_FALSE(pDriver->IsOpen());
  m_cameras.Stall(0, false);
  EXPECT_GE(FreshFrameNumber(*pDriver), CV4L2Driver::kWarmUpFrames);
  EXPECT_EQ(m_cameras.StreamOnCount(0), 2);
}

// The frames skipped after a start are the stream's first ones, counted by the device's sequence
// numbers: those it dropped while its buffers were full, before the first picture, count too. A
// device that does not number its frames has them counted as they are taken.
TEST_F(CV4L2DriverTest, SkippedFramesCountFromTheStartOfTheStream) {
  struct CCase {
    const char* pszName;
    bool bHasSequence;
    int nFirstAtLeast;
  };
  // A second after the start, 30 frames have gone by; the queue holds the first four.
  const CCase cases[] = {{"numbered frames", true, 30},
                         {"unnumbered frames", false, 30 + CV4L2Driver::kWarmUpFrames - 4}};
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    test::CFakeCameraSpec model;
    model.bHasSequence = c.bHasSequence;
    m_cameras.Plug(0, model);
    m_cameras.FreezeClock();
    auto pDriver = Connected(0);
    m_cameras.AdvanceTime(1s);
    const int nFrame = FreshFrameNumber(*pDriver);
    EXPECT_GE(nFrame, c.nFirstAtLeast);
    EXPECT_LE(nFrame, c.nFirstAtLeast + 1);
    pDriver.reset();
    m_cameras.Unplug(0);
  }
}

// A cancelled picture fails at once without waiting for its frames (a thousand to skip here) and
// leaves the stream as it was; the next picture after the cancel is lifted is taken as usual, and
// once the skipped frames are over a cancel no longer stops a picture (it waits one frame).
TEST_F(CV4L2DriverTest, ACancelledPictureEndsItsWaitAtOnce) {
  m_cameras.Plug(0);
  m_cameras.FreezeClock();
  CCaptureRequest request;
  request.nSkipFrames = 1000;
  CV4L2Driver driver(m_cameras, request);
  std::atomic<bool> bCancel{true};
  driver.SetCancelFlag(&bCancel);
  ASSERT_TRUE(driver.Connect(0));
  ASSERT_TRUE(driver.StartStreaming());
  CRgbFrame frame;
  errno = 0;
  EXPECT_EQ(driver.TakeFrame(EFrameWait::kFresh, frame), EFrameResult::kFailed);
  EXPECT_EQ(errno, ECANCELED);
  EXPECT_TRUE(driver.IsOpen());
  EXPECT_EQ(driver.FailureText(), "");
  bCancel = false;
  ASSERT_EQ(driver.TakeFrame(EFrameWait::kFresh, frame), EFrameResult::kFrame);
  EXPECT_GE(test::FrameNumberOf(ViewOf(frame)), 1000);
  bCancel = true;
  EXPECT_EQ(driver.TakeFrame(EFrameWait::kFresh, frame), EFrameResult::kFrame);
  EXPECT_EQ(m_cameras.StreamOnCount(0), 1);
}

// Close() is a decision of the caller, unlike the loss of a camera, after which TakeFrame
// reconnects.
TEST_F(CV4L2DriverTest, ClosedDriverHasNoFrames) {
  m_cameras.Plug(0);
  auto pDriver = Connected(0);
  pDriver->Close();
  EXPECT_EQ(m_cameras.OpenDescriptors(), 0);
  CRgbFrame frame;
  EXPECT_EQ(pDriver->TakeFrame(EFrameWait::kFresh, frame), EFrameResult::kFailed);
  // Closed, the driver does not come back by itself even though the camera is there.
  EXPECT_EQ(m_cameras.OpenDescriptors(), 0);
}

}  // namespace
}  // namespace corvisk
