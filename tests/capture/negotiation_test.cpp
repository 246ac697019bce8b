// What the driver asks of a camera and what it reports: sizes, pixel formats, frame rates, controls
// and the frames skipped after a start, against fake UVC cameras that answer as drivers do.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "capture/mjpegframe.h"
#include "capture/v4l2driver.h"
#include "capture/v4l2query.h"
#include "fakecamera.h"
#include "scopedenv.h"

namespace corvisk {
namespace {

// Connects CV4L2Driver to fake cameras and compares three views of the outcome: the warnings, what
// the driver reports, and what the camera itself ends up holding. A typical test plugs a model,
// fills a CCaptureRequest, and calls Connected(), which connects, starts the stream and keeps the
// warnings; then it takes frames to see that the negotiated state really delivers pictures. ViewOf
// passes on a pointer to the frame's pixels, so the frame must outlive the view. Tests that need a
// connect to fail or be refused call Connect themselves and hold the buffers through a second
// descriptor.
test::CRgbView ViewOf(const CRgbFrame& frame) {
  return {frame.vPixels.data(), frame.nWidth, frame.nHeight, frame.Stride()};
}

class CNegotiationTest : public ::testing::Test {
 protected:
  // Runs after the test body, when its local drivers are already destroyed, so a descriptor or
  // mapping still counted here was leaked. A descriptor that a test opens itself must be closed by
  // that test.
  void TearDown() override {
    EXPECT_EQ(m_cameras.OpenDescriptors(), 0);
    EXPECT_EQ(m_cameras.LiveMappings(), 0);
    // The streamed message is evaluated only when the expectation fails, that is when there is a
    // fault, so front() is not called on an empty list.
    EXPECT_TRUE(m_cameras.Faults().empty()) << m_cameras.Faults().front();
  }

  // A driver connected and streaming at 0 with the request; its warnings in m_vWarnings.
  std::unique_ptr<CV4L2Driver> Connected(const CCaptureRequest& request) {
    auto pDriver = std::make_unique<CV4L2Driver>(m_cameras, request);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(pDriver->Connect(0)) << strerror(errno);
    EXPECT_TRUE(pDriver->StartStreaming()) << strerror(errno);
    // Collected after the stream has started, so warnings from both steps are included.
    m_vWarnings = pDriver->TakeWarnings();
    return pDriver;
  }

  std::string Warnings() const {
    std::string s;
    for (const auto& w : m_vWarnings) s += w + "\n";
    return s;
  }

  test::CFakeCameras m_cameras;
  // Refers to m_cameras, so it must be declared after it and is destroyed before it.
  CScopedDeviceOps m_ops{m_cameras};
  test::CScopedEnv m_noPattern{"CORVISK_TEST_PATTERN", std::nullopt};
  std::vector<std::string> m_vWarnings;
};

// Each case gives a request and the format, size, rate and warnings expected from it. A size of 0
// or an empty format name means that part is not asked for.
TEST_F(CNegotiationTest, SizeAndFormatAsAskedOrTheNearestWithOneWarning) {
  struct CCase {
    const char* pszName;
    int nWidth, nHeight;
    const char* pszPixelFormat;  // "" for none
    uint32_t nWantWidth, nWantHeight;
    uint32_t nWantFormat;
    int nWantRate;
    std::vector<std::string> warnings;
  };
  // At 640x480 YUYV and MJPG both reach 30 fps, so the first listed wins; at 1280x720 YUYV manages
  // 10 and MJPG 30, so MJPG wins unless YUYV is asked for by name. For 1000x700, 1280x720 is off
  // by 280 and 20, while 640x480 is off by 360 and 220. An unknown format costs only the format:
  // the 320x240 asked for is kept.
  const CCase cases[] = {
      {"offered size, fastest format is the first listed", 640, 480, "", 640, 480, V4L2_PIX_FMT_YUYV, 30, {}},
      {"MJPG is the fastest at 1280x720", 1280, 720, "", 1280, 720, V4L2_PIX_FMT_MJPEG, 30, {}},
      {"the format asked for, however slow", 1280, 720, "YUYV", 1280, 720, V4L2_PIX_FMT_YUYV, 10, {}},
      {"nearest size", 1000, 700, "", 1280, 720, V4L2_PIX_FMT_MJPEG, 30,
       {"the camera offers no 1000x700; the nearest size it offers, 1280x720, is used"}},
      {"nearest size, small", 100, 100, "MJPG", 320, 240, V4L2_PIX_FMT_MJPEG, 30,
       {"the camera offers no 100x100; the nearest size it offers, 320x240, is used"}},
      {"only a pixel format: the current size", 0, 0, "MJPG", 640, 480, V4L2_PIX_FMT_MJPEG, 30, {}},
      {"a format the camera lacks", 320, 240, "H264", 320, 240, V4L2_PIX_FMT_YUYV, 30,
       {"the camera offers no pixel format H264 (it offers YUYV, MJPG); its fastest format is used"}},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    m_cameras.Plug(0);
    CCaptureRequest request;
    request.nWidth = c.nWidth;
    request.nHeight = c.nHeight;
    // An empty name leaves the request's own default in place; a name given here must parse, since
    // the optional is dereferenced unchecked.
    if (*c.pszPixelFormat) request.dwPixelFormat = *ParseFourCC(c.pszPixelFormat);
    auto pDriver = Connected(request);
    EXPECT_EQ(m_vWarnings, c.warnings);
    EXPECT_EQ(pDriver->Width(), int(c.nWantWidth));
    EXPECT_EQ(pDriver->Height(), int(c.nWantHeight));
    // Compared as text so that a failure prints the four letters rather than a number.
    EXPECT_EQ(FourCCText(pDriver->PixelFormat()), FourCCText(c.nWantFormat));
    // Asks the camera as well as the driver, so a driver that merely reports what was requested
    // would be caught.
    EXPECT_EQ(m_cameras.Format(0).width, c.nWantWidth);
    EXPECT_EQ(m_cameras.FrameRate(0), c.nWantRate);
    CRgbFrame frame;
    // A decoded frame of the right size shows that the stream really runs in the negotiated
    // format.
    ASSERT_EQ(pDriver->TakeFrame(EFrameWait::kFresh, frame), EFrameResult::kFrame);
    EXPECT_EQ(frame.nWidth, int(c.nWantWidth));
    EXPECT_EQ(frame.nHeight, int(c.nWantHeight));
  }
}

TEST_F(CNegotiationTest, AFormatRefusedWhileAnotherProgramStreamsKeepsTheCurrentOne) {
  m_cameras.Plug(0);
  // Another program holds the camera's buffers.
  const int fdOther = m_cameras.Open("/dev/video0", O_RDWR);
  v4l2_requestbuffers req{};
  req.count = 2;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  // Once buffers are allocated on this descriptor, the camera answers changes of format or rate
  // from others with EBUSY, whose text appears in the warnings below.
  ASSERT_EQ(m_cameras.Ioctl(fdOther, VIDIOC_REQBUFS, &req), 0);
  CCaptureRequest request;
  request.nWidth = 1280;
  request.nHeight = 720;
  request.nFrameRate = 15;
  auto pDriver = std::make_unique<CV4L2Driver>(m_cameras, request);
  // The result is left unchecked; this test reads the warnings gathered during the connect and
  // does not start a stream.
  pDriver->Connect(0);
  const std::vector<std::string> vWarnings = pDriver->TakeWarnings();
  // Fatal on a mismatch, because the next lines index both entries. MJPG is named in the first
  // although the request gave no format, since it is the fastest at 1280x720.
  ASSERT_EQ(vWarnings.size(), 2u);
  EXPECT_EQ(vWarnings[0], "the camera refused the format MJPG 1280x720 (Device or resource busy); it stays at YUYV 640x480");
  EXPECT_EQ(vWarnings[1], "the camera refused FrameRate=15 (Device or resource busy)");
  EXPECT_EQ(m_cameras.Format(0).width, 640u);
  pDriver.reset();
  m_cameras.Close(fdOther);
}

// Formats the conversion has no code for (VYUY here, as vivid lists it) are never streamed: the best
// format that converts is used instead, with a warning that says why; a format listed beyond the
// 64th is found (8-bit Bayer, which the conversion decodes).
TEST_F(CNegotiationTest, FormatsTheConversionCannotTakeAreReplacedByTheBestThatItCan) {
  constexpr uint32_t kVyuy = V4L2_PIX_FMT_VYUY;
  // Formats enough to pass 64, none of which converts, then BA81.
  std::vector<uint32_t> vMany;
  // Makes the codes ZZ00 to ZZ69; n = 37 gives '3' and '7', so ZZ37. After the camera's own YUYV
  // and MJPG and these 70, BA81 is the 73rd format, well past the 64th.
  for (uint32_t n = 0; n < 70; ++n) vMany.push_back(v4l2_fourcc('Z', 'Z', '0' + n / 10, '0' + n % 10));
  vMany.push_back(V4L2_PIX_FMT_SBGGR8);
  struct CCase {
    const char* pszName;
    std::vector<uint32_t> vMoreFormats;
    uint32_t dwLeftIn;  // the format another program left the camera in; 0: its default
    const char* pszAsked;
    uint32_t dwWant;
    std::vector<std::string> warnings;
  };
  // The second case asks for nothing and still gets a replacement: a format left by another
  // program is kept only if it converts. The last two expect no warning, because the format asked
  // for is found and used as it is.
  const CCase cases[] = {
      {"asked for one that cannot be converted", {kVyuy}, 0, "VYUY", V4L2_PIX_FMT_YUYV,
       {"the camera's pixel format VYUY cannot be converted to RGB (Unknown src format in conversion); its fastest "
        "format that can is used"}},
      {"left by another program in one, no camera keys", {kVyuy}, kVyuy, "", V4L2_PIX_FMT_YUYV,
       {"the camera was left in VYUY 640x480, which cannot be converted to RGB (Unknown src format in conversion); "
        "YUYV 640x480 is used"}},
      {"asked for one listed beyond the 64th", vMany, 0, "BA81", V4L2_PIX_FMT_SBGGR8, {}},
      {"HSV whose hue range the driver leaves at its default", {V4L2_PIX_FMT_HSV24}, 0, "HSV3", V4L2_PIX_FMT_HSV24, {}},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    test::CFakeCameraSpec model;
    model.vMoreFormats = c.vMoreFormats;
    m_cameras.Plug(0, model);
    // Must come after Plug, which starts the camera in its defaults, and before the driver
    // connects and reads the current format.
    if (c.dwLeftIn) m_cameras.SetFormat(0, c.dwLeftIn, 640, 480);
    CCaptureRequest request;
    if (*c.pszAsked) request.dwPixelFormat = *ParseFourCC(c.pszAsked);
    auto pDriver = Connected(request);
    EXPECT_EQ(m_vWarnings, c.warnings);
    EXPECT_EQ(FourCCText(pDriver->PixelFormat()), FourCCText(c.dwWant));
    CRgbFrame frame;
    ASSERT_EQ(pDriver->TakeFrame(EFrameWait::kFresh, frame), EFrameResult::kFrame) << strerror(errno);
    const test::CRgbView view = ViewOf(frame);
    // Checking the colours of all eight bars shows that the format is decoded correctly and not
    // merely accepted. The tolerance of 8 leaves room for small errors in the conversion.
    for (int nBar = 0; nBar < 8; ++nBar) {
      const test::CRgb seen = test::BarCentre(view, nBar), want = test::kFakeBarColours[nBar];
      EXPECT_NEAR(seen.r, want.r, 8) << "bar " << nBar;
      EXPECT_NEAR(seen.g, want.g, 8) << "bar " << nBar;
      EXPECT_NEAR(seen.b, want.b, 8) << "bar " << nBar;
    }
    // The driver is released before its camera is unplugged, so the next case starts with an empty
    // index.
    pDriver.reset();
    m_cameras.Unplug(0);
  }
}

// HSV is asked for with the hue range the conversion reads: vivid, left to choose after a Bayer or
// RGB format, sends hue 0 to 255 and calls it "default", and the colours come out wrong.
TEST_F(CNegotiationTest, HsvIsAskedForWithItsHueRange) {
  test::CFakeCameraSpec model;
  model.vMoreFormats = {V4L2_PIX_FMT_HSV24};
  m_cameras.Plug(0, model);
  CCaptureRequest request;
  request.dwPixelFormat = V4L2_PIX_FMT_HSV24;
  auto pDriver = Connected(request);
  // This is the format as the driver requested it, which can differ from the one the camera
  // settled on.
  const v4l2_pix_format asked = m_cameras.AskedFormat(0);
  EXPECT_EQ(asked.pixelformat, uint32_t{V4L2_PIX_FMT_HSV24});
  // V4L2 takes the extended fields, flags and hsv_enc among them, as valid only when priv holds
  // this magic value. The flag checked next is what lets an application choose the encoding on a
  // capture device; without it hsv_enc is the driver's to fill in.
  EXPECT_EQ(asked.priv, uint32_t{V4L2_PIX_FMT_PRIV_MAGIC});
  EXPECT_TRUE(asked.flags & V4L2_PIX_FMT_FLAG_SET_CSC);
  EXPECT_EQ(asked.hsv_enc, uint32_t{V4L2_HSV_ENC_180});
}

TEST_F(CNegotiationTest, EveryFormatTheDriverListsIsEnumerated) {
  test::CFakeCameraSpec model;
  // 81 extra formats, ZZ00 to ZZ80, join YUYV and MJPG, which gives the 83 expected below. The
  // last one must be ZZ80 with its three sizes, so neither the formats nor their sizes may be cut
  // short at the end of a long list.
  for (uint32_t n = 0; n < 81; ++n) model.vMoreFormats.push_back(v4l2_fourcc('Z', 'Z', '0' + n / 10, '0' + n % 10));
  m_cameras.Plug(0, model);
  const int fd = m_cameras.Open("/dev/video0", O_RDWR);
  const std::vector<CPixelFormatInfo> vFormats = EnumerateFormats(m_cameras, fd);
  m_cameras.Close(fd);
  ASSERT_EQ(vFormats.size(), 83u);
  EXPECT_EQ(FourCCText(vFormats.back().dwPixelFormat), "ZZ80");
  EXPECT_EQ(vFormats.back().vSizes.size(), 3u);
}

// Nothing that converts can be had: the camera is in a format that cannot be converted and refuses
// the one that can while another program holds its buffers. The connect fails and says why.
TEST_F(CNegotiationTest, WithoutAFormatThatConvertsTheConnectFailsAndSaysWhy) {
  test::CFakeCameraSpec model;
  model.vMoreFormats = {V4L2_PIX_FMT_VYUY};
  m_cameras.Plug(0, model);
  // The format is set before the other descriptor takes its buffers, because afterwards the camera
  // would refuse the change.
  m_cameras.SetFormat(0, V4L2_PIX_FMT_VYUY, 640, 480);
  const int fdOther = m_cameras.Open("/dev/video0", O_RDWR);
  v4l2_requestbuffers req{};
  req.count = 2;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  ASSERT_EQ(m_cameras.Ioctl(fdOther, VIDIOC_REQBUFS, &req), 0);
  auto pDriver = std::make_unique<CV4L2Driver>(m_cameras, CCaptureRequest{});
  // Cleared so that the value checked below must have been set by the connect.
  errno = 0;
  EXPECT_FALSE(pDriver->Connect(0));
  EXPECT_EQ(errno, ENOTSUP);
  // The text starts in lower case with "its", so it reads as the continuation of a sentence that
  // has already named the camera.
  EXPECT_EQ(pDriver->FailureText(),
            "its pixel format VYUY cannot be converted to RGB (Unknown src format in conversion), and it did not take "
            "YUYV, which can");
  pDriver.reset();
  m_cameras.Close(fdOther);
}

TEST_F(CNegotiationTest, FrameRateAsAskedOrTheNearestWithAWarning) {
  struct CCase {
    int nAsked;
    bool bHasFrameRate;
    int nWant;
    std::vector<std::string> warnings;
  };
  // The camera offers 30 and 15 fps in its default format. 25 is 5 away from 30 and 10 away from
  // 15, so 30 is used; 5 is nearest to 15. A camera that cannot set its rate stays at 30 even when
  // asked for a rate it would otherwise offer.
  const CCase cases[] = {
      {15, true, 15, {}},
      {30, true, 30, {}},
      {25, true, 30, {"the camera offers no 25 frames per second here; 30 are used"}},
      {5, true, 15, {"the camera offers no 5 frames per second here; 15 are used"}},
      {15, false, 30, {"the camera cannot set its frame rate; FrameRate=15 is ignored"}},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.nAsked);
    test::CFakeCameraSpec model;
    model.bHasFrameRate = c.bHasFrameRate;
    m_cameras.Plug(0, model);
    CCaptureRequest request;
    request.nFrameRate = c.nAsked;
    auto pDriver = Connected(request);
    EXPECT_EQ(m_vWarnings, c.warnings);
    EXPECT_EQ(m_cameras.FrameRate(0), c.nWant);
  }
}

// Runs the same request through the newer and the older control interface; values and warnings
// must be identical.
TEST_F(CNegotiationTest, ControlsAreSetByTheirNamesAndEachProblemWarns) {
  for (const bool bExtended : {true, false}) {
    SCOPED_TRACE(bExtended ? "QUERY_EXT_CTRL and S_EXT_CTRLS" : "an old driver: QUERYCTRL and S_CTRL");
    test::CFakeCameraSpec model;
    model.bHasExtControls = bExtended;
    m_cameras.Plug(0, model);
    CCaptureRequest request;
    // The order matters: the temperature is accepted because the entry before it switches the
    // automatic balance off. exposure_auto appears twice to show that a bad later value does not
    // undo the good earlier one.
    request.vControls = {{"brightness", 200},
                         {"white_balance_temperature_auto", 0},
                         {"white_balance_temperature", 4000},  // accepted once the automatic one is off
                         {"exposure_auto", 1},
                         {"exposure_absolute", 100},
                         {"gain", 3},
                         {"contrast", 96},
                         {"exposure_auto", 2},
                         {"focus_absolute", 10}};
    auto pDriver = Connected(request);
    // The warnings follow the order of the request. exposure_auto=2 lies within the range 0 to 3
    // but fails, since the menu has items 1 and 3 alone; contrast=96 is one above its limit of 95.
    const std::vector<std::string> want = {
        "the camera has no control \"gain\" (corvisk --list-controls lists its controls); it is left out",
        "camera control contrast=96 is outside 0 to 95; it is left out",
        "camera control exposure_auto=2 is no item of its menu; it is left out",
        "the camera's control focus_absolute is read-only; focus_absolute=10 is left out",
    };
    EXPECT_EQ(m_vWarnings, want) << Warnings();
    EXPECT_EQ(m_cameras.ControlValue(0, V4L2_CID_BRIGHTNESS), 200);
    EXPECT_EQ(m_cameras.ControlValue(0, V4L2_CID_AUTO_WHITE_BALANCE), 0);
    EXPECT_EQ(m_cameras.ControlValue(0, V4L2_CID_WHITE_BALANCE_TEMPERATURE), 4000);
    EXPECT_EQ(m_cameras.ControlValue(0, V4L2_CID_EXPOSURE_AUTO), 1);
    EXPECT_EQ(m_cameras.ControlValue(0, V4L2_CID_EXPOSURE_ABSOLUTE), 100);
    // Still the default of 32: the value outside the range was dropped, not clamped to 95.
    EXPECT_EQ(m_cameras.ControlValue(0, V4L2_CID_CONTRAST), 32);
    // Capturing goes on.
    CRgbFrame frame;
    EXPECT_EQ(pDriver->TakeFrame(EFrameWait::kFresh, frame), EFrameResult::kFrame);
  }
}

TEST_F(CNegotiationTest, AControlTheCameraRefusesWarnsWithTheReason) {
  m_cameras.Plug(0);
  CCaptureRequest request;
  request.vControls = {{"white_balance_temperature", 4000}};  // the automatic one is still on
  auto pDriver = Connected(request);
  // The same value succeeds in the test above, where the automatic balance is off. The refusal is
  // a warning, so the connect and the stream start still succeed.
  EXPECT_EQ(m_vWarnings, std::vector<std::string>{
                             "the camera refused control white_balance_temperature=4000 (Device or resource busy)"});
}

TEST_F(CNegotiationTest, AfterAReplugFormatRateAndControlsAreSetAgain) {
  m_cameras.Plug(0);
  CCaptureRequest request;
  // Size, format, rate and brightness all differ from the camera's defaults (640x480 YUYV, 30 fps,
  // 128), so a setting that is not applied again after the replug shows up.
  request.nWidth = 320;
  request.nHeight = 240;
  request.dwPixelFormat = V4L2_PIX_FMT_MJPEG;
  request.nFrameRate = 15;
  request.vControls = {{"brightness", 10}};
  auto pDriver = Connected(request);
  EXPECT_TRUE(m_vWarnings.empty()) << Warnings();
  m_cameras.Unplug(0);
  m_cameras.Plug(0);  // back in its defaults
  CRgbFrame frame;
  // The driver was not told of the replug; this call has to notice the dead descriptor, open the
  // node again and set everything before it returns a frame.
  ASSERT_EQ(pDriver->TakeFrame(EFrameWait::kFresh, frame), EFrameResult::kFrame);
  EXPECT_EQ(frame.nWidth, 320);
  EXPECT_EQ(m_cameras.Format(0).pixelformat, uint32_t{V4L2_PIX_FMT_MJPEG});
  EXPECT_EQ(m_cameras.FrameRate(0), 15);
  EXPECT_EQ(m_cameras.ControlValue(0, V4L2_CID_BRIGHTNESS), 10);
  // Setting the same values again after the replug must add no warnings.
  EXPECT_TRUE(pDriver->TakeWarnings().empty());
}

TEST_F(CNegotiationTest, SkippedFramesAfterAStartAndConsecutiveFrames) {
  struct CCase {
    int nSkip;
    int nFirstAtLeast;
  };
  // A skip of -1 stands for the driver's default, expected to be 15 frames; 0 skips none.
  for (const CCase& c : {CCase{-1, 15}, CCase{0, 0}, CCase{40, 40}}) {
    SCOPED_TRACE(c.nSkip);
    test::CFakeCameraSpec model;
    // As many dark frames as are to be skipped, so a frame delivered even one too early would be
    // dark.
    model.nDarkFrames = c.nSkip < 0 ? 15 : c.nSkip;
    m_cameras.Plug(0, model);
    // With the clock frozen, the frame numbers do not depend on how fast the test runs.
    m_cameras.FreezeClock();
    CCaptureRequest request;
    request.nSkipFrames = c.nSkip;
    auto pDriver = Connected(request);
    CRgbFrame frame;
    ASSERT_EQ(pDriver->TakeFrame(EFrameWait::kFresh, frame), EFrameResult::kFrame);
    const int nFirst = test::FrameNumberOf(ViewOf(frame));
    // The first picture may come up to two frames late: for a skip of 40, numbers 40, 41 and 42
    // pass.
    EXPECT_GE(nFirst, c.nFirstAtLeast);
    EXPECT_LT(nFirst, c.nFirstAtLeast + 3);
    EXPECT_GT(test::MeanBrightness(ViewOf(frame)), 50) << "a dark frame of the settling camera";
    for (int n = 1; n <= 4; ++n) {
      // kNext must hand out frames without gaps, so the nth one after the first is numbered nFirst
      // + n.
      ASSERT_EQ(pDriver->TakeFrame(EFrameWait::kNext, frame), EFrameResult::kFrame);
      EXPECT_EQ(test::FrameNumberOf(ViewOf(frame)), nFirst + n);
    }
  }
}

TEST_F(CNegotiationTest, CameraJpegIsTheFrameAsSentAndCutFramesAreSkipped) {
  test::CFakeCameraSpec model;
  model.nPixelFormat = V4L2_PIX_FMT_MJPEG;
  model.nCutEvery = 2;  // every odd-numbered frame arrives cut off
  m_cameras.Plug(0, model);
  m_cameras.FreezeClock();
  auto pDriver = Connected({});
  for (int n = 0; n < 4; ++n) {
    std::vector<unsigned char> vJpeg;
    ASSERT_EQ(pDriver->TakeCameraJpeg(vJpeg), EFrameResult::kFrame);
    // Guards the index size() - 2 below, which would wrap around on an empty vector.
    ASSERT_GE(vJpeg.size(), 4u);
    // FF D9 is the JPEG end-of-image marker; a frame that was cut off lacks it.
    EXPECT_EQ(vJpeg[vJpeg.size() - 2], 0xFF);
    EXPECT_EQ(vJpeg.back(), 0xD9);
    // Cameras may leave the Huffman tables out of MJPEG frames, but a standalone JPEG file needs
    // them for ordinary readers to decode it.
    EXPECT_TRUE(HasHuffmanTables(vJpeg));
  }
  // Changes the plugged camera while the stream runs, so the same driver goes from usable frames
  // to none.
  m_cameras.Model(0).nCutEvery = 1;  // every frame cut off: none is stored
  std::vector<unsigned char> vJpeg;
  errno = 0;
  // With no whole frame to be had, the call must give up with EIO instead of waiting without end.
  EXPECT_EQ(pDriver->TakeCameraJpeg(vJpeg), EFrameResult::kFailed);
  EXPECT_EQ(errno, EIO);
}

TEST_F(CNegotiationTest, CameraJpegNeedsAJpegFormat) {
  m_cameras.Plug(0);
  // The camera starts in YUYV, so there is no JPEG data to pass on. EINVAL tells this apart from
  // the EIO of a camera whose JPEG frames are all damaged.
  auto pDriver = Connected({});
  std::vector<unsigned char> vJpeg;
  errno = 0;
  EXPECT_EQ(pDriver->TakeCameraJpeg(vJpeg), EFrameResult::kFailed);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace corvisk
