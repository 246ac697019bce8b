// The capture window: bitmap files read back by ImageMagick, and the live preview as it is painted.

#include "capture/avicapwnd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <cerrno>
#include <chrono>
#include <functional>

#include "capture/rgbrows.h"
#include "capture/v4l2driver.h"
#include "fakecamera.h"
#include "imagecheck.h"
#include "scopedenv.h"
#include "testutil.h"

namespace corvisk {
namespace {

constexpr int kBmpHeaderSize = 54;

// Runs the event loop until done() holds or 10 seconds have passed.
bool WaitUntil(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 10000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
  return true;
}

test::CRgb PixelOf(const QImage& image, int x, int y) {
  const QRgb rgb = image.pixel(x, y);
  return {qRed(rgb), qGreen(rgb), qBlue(rgb)};
}

bool Near(const test::CRgb& a, const test::CRgb& b, int nTolerance = 3) {
  return std::abs(a.r - b.r) <= nTolerance && std::abs(a.g - b.g) <= nTolerance && std::abs(a.b - b.b) <= nTolerance;
}

class CCaptureWindowTest : public ::testing::Test {
 protected:
  void TearDown() override {
    m_pWnd.reset();
    EXPECT_EQ(m_cameras.OpenDescriptors(), 0);
    EXPECT_EQ(m_cameras.LiveMappings(), 0);
    EXPECT_TRUE(m_cameras.Faults().empty());
  }

  CAVICapWnd& Window(int nWidth, int nHeight) {
    m_pWnd = std::make_unique<CAVICapWnd>();
    EXPECT_TRUE(m_pWnd->Create(WS_CHILD | WS_VISIBLE, 0, 0, nWidth, nHeight, nullptr, 100));
    return *m_pWnd;
  }

  QImage Shown() { return m_pWnd->grab().toImage().convertToFormat(QImage::Format_RGB32); }
  test::CRgb Background() const {
    const QColor c = m_pWnd->palette().color(m_pWnd->backgroundRole());
    return {c.red(), c.green(), c.blue()};
  }

  test::CFakeCameras m_cameras;
  CScopedDeviceOps m_ops{m_cameras};
  test::CScopedEnv m_noPattern{"CORVISK_TEST_PATTERN", std::nullopt};
  test::CTempDir m_dir;
  std::unique_ptr<CAVICapWnd> m_pWnd;
};

TEST(RgbRowsTest, EveryPixelOfEveryRowLengthKeepsItsChannels) {
  // Lengths around the widths of vector registers, so that every tail is met.
  for (int nPixels = 0; nPixels <= 40; ++nPixels) {
    std::vector<unsigned char> vSource;
    std::vector<uint32_t> vWant;
    for (int n = 0; n < nPixels; ++n) {
      const unsigned char r = static_cast<unsigned char>(n), g = static_cast<unsigned char>(100 + n),
                          b = static_cast<unsigned char>(255 - n);
      vSource.insert(vSource.end(), {r, g, b});
      vWant.push_back(0xff000000u | (uint32_t{r} << 16) | (uint32_t{g} << 8) | b);
    }
    std::vector<uint32_t> vSeen(static_cast<size_t>(nPixels) + 1, 0x12345678);
    ConvertRgb24ToRgb32(vSource.data(), vSeen.data(), nPixels);
    EXPECT_EQ(vSeen.back(), 0x12345678u) << nPixels << " pixels: written past the end";
    vSeen.pop_back();
    EXPECT_EQ(vSeen, vWant) << nPixels << " pixels";
  }
}

TEST_F(CCaptureWindowTest, SavesTheDevicesFrameAsABottomUp24BitBmp) {
  m_cameras.Plug(0);
  // An odd size: 318 pixels make 954 bytes a row, padded to 956.
  m_cameras.SetFormat(0, V4L2_PIX_FMT_YUYV, 318, 240);
  CAVICapWnd& wnd = Window(640, 480);
  ASSERT_TRUE(wnd.DriverConnect(0));
  EXPECT_EQ(wnd.FrameWidth(), 318);

  const std::string sPath = m_dir / "COR1234.tmp";
  test::WriteFileBytes(sPath, "");
  ASSERT_TRUE(wnd.FileSaveDIB(sPath)) << strerror(errno);
  EXPECT_EQ(test::ReadFileBytes(sPath).size(), size_t{kBmpHeaderSize + 956 * 240});

  const auto info = test::IdentifyImage(sPath);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sFormat, "BMP3");
  EXPECT_EQ(info->nWidth, 318);
  EXPECT_EQ(info->nHeight, 240);
  EXPECT_EQ(info->nBitsPerPixel, 24);

  const std::string sRgb = test::DecodeToRgb(sPath);
  ASSERT_EQ(sRgb.size(), size_t{318 * 240 * 3});
  const test::CRgbView view{reinterpret_cast<const unsigned char*>(sRgb.data()), 318, 240, 318 * 3};
  const int nFrame = test::FrameNumberOf(view);
  EXPECT_GE(nFrame, CV4L2Driver::kWarmUpFrames);
  int nWrong = 0;
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 318; ++x) {
      // Colour edges fall between pixel pairs that share their chroma; look away from them.
      const bool bNearEdge = x % (318 / 8) == 0 || (x + 1) % (318 / 8) == 0;
      if (!bNearEdge && !Near(view.At(x, y), test::FakePictureAt(318, 240, x, y, nFrame), 4)) ++nWrong;
    }
  }
  EXPECT_LT(nWrong, 318 * 240 / 50) << "pixels that differ from the camera's frame";
  EXPECT_TRUE(Near(view.At(5, 5), test::kFakeBarColours[0]));
  EXPECT_TRUE(Near(view.At(312, 5), test::kFakeBarColours[7]));
}

TEST_F(CCaptureWindowTest, SaveFailsWithoutAFrameOrAFile) {
  CAVICapWnd& wnd = Window(320, 240);
  const std::string sPath = m_dir / "out.bmp";
  EXPECT_FALSE(wnd.FileSaveDIB(sPath));  // not connected
  EXPECT_FALSE(wnd.DriverConnect(3));    // nothing at 3
  EXPECT_FALSE(wnd.FileSaveDIB(sPath));
  EXPECT_FALSE(test::ListDirectory(m_dir.Path()).size());

  m_cameras.Plug(0);
  ASSERT_TRUE(wnd.DriverConnect(0));
  errno = 0;
  EXPECT_FALSE(wnd.FileSaveDIB(m_dir / "missing/out.bmp"));
  EXPECT_EQ(errno, ENOENT);

  // Unplugged: no frame, and a file that is there stays as it was.
  test::WriteFileBytes(sPath, "old");
  m_cameras.Unplug(0);
  EXPECT_FALSE(wnd.FileSaveDIB(sPath));
  EXPECT_EQ(test::ReadFileBytes(sPath), "old");

  // Plugged in again: the next capture writes a whole picture again.
  m_cameras.Plug(0);
  ASSERT_TRUE(wnd.FileSaveDIB(sPath)) << strerror(errno);
  const auto info = test::IdentifyImage(sPath);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->nWidth, 640);
  EXPECT_EQ(info->nHeight, 480);
  EXPECT_EQ(test::ReadFileBytes(sPath).size(), size_t{kBmpHeaderSize + 640 * 480 * 3});
}

TEST_F(CCaptureWindowTest, SaveOverALongerFileLeavesTheBitmapAlone) {
  m_cameras.Plug(0);
  CAVICapWnd& wnd = Window(320, 240);
  ASSERT_TRUE(wnd.DriverConnect(0));
  const std::string sPath = m_dir / "long.tmp";
  test::WriteFileBytes(sPath, std::string(2 << 20, 'x'));
  ASSERT_TRUE(wnd.FileSaveDIB(sPath)) << strerror(errno);
  EXPECT_EQ(test::ReadFileBytes(sPath).size(), size_t{kBmpHeaderSize + 640 * 480 * 3});
  const auto info = test::IdentifyImage(sPath);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->nWidth, 640);
}

// The frame number a saved bitmap file carries.
int FrameNumberOfFile(const std::string& sPath, int nWidth, int nHeight) {
  const std::string sRgb = test::DecodeToRgb(sPath);
  if (sRgb.size() != size_t(nWidth) * nHeight * 3) return -1;
  return test::FrameNumberOf(
      {reinterpret_cast<const unsigned char*>(sRgb.data()), nWidth, nHeight, static_cast<size_t>(nWidth) * 3});
}

// Lets the window's timers run for about nMs of real time.
void RunEventsFor(int nMs) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < nMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(2);
  }
}

TEST_F(CCaptureWindowTest, StandbyStopsTheStreamUntilAPictureWakesIt) {
  for (const bool bRead : {false, true}) {
    SCOPED_TRACE(bRead ? "read()" : "mmap buffers");
    test::CFakeCameraSpec model;
    if (bRead) model.dwDeviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE;
    m_cameras.Plug(0, model);
    CAVICapWnd& wnd = Window(320, 240);
    ASSERT_TRUE(wnd.DriverConnect(0));
    ASSERT_TRUE(wnd.FileSaveDIB(m_dir / "first.bmp"));
    EXPECT_TRUE(m_cameras.IsStreaming(0));

    ASSERT_TRUE(wnd.Standby());
    EXPECT_TRUE(wnd.IsStandingBy());
    EXPECT_FALSE(m_cameras.IsStreaming(0)) << "the camera's light is off";
    EXPECT_EQ(m_cameras.OpenDescriptors(), 0) << "the camera is let go";
    if (!bRead) {
      EXPECT_EQ(m_cameras.StreamOffCount(0), 1);
    }

    // The picture starts the stream again and waits for the camera to settle.
    ASSERT_TRUE(wnd.FileSaveDIB(m_dir / "woken.bmp")) << strerror(errno);
    EXPECT_FALSE(wnd.IsStandingBy());
    EXPECT_TRUE(m_cameras.IsStreaming(0));
    if (!bRead) {
      EXPECT_EQ(m_cameras.StreamOnCount(0), 2);
    }
    EXPECT_GE(FrameNumberOfFile(m_dir / "woken.bmp", 640, 480), CV4L2Driver::kWarmUpFrames);
    m_pWnd.reset();
    m_cameras.Unplug(0);
  }
}

// At rest the camera is let go whole: another program can take its buffers, stream and even change
// its format; the next picture takes the camera again in the format it had.
TEST_F(CCaptureWindowTest, AtRestAnotherProgramCanUseTheCamera) {
  m_cameras.Plug(0);
  CCaptureRequest request;
  request.nWidth = 320;
  request.nHeight = 240;
  CAVICapWnd& wnd = Window(320, 240);
  wnd.SetCaptureRequest(request);
  ASSERT_TRUE(wnd.DriverConnect(0));
  ASSERT_TRUE(wnd.Standby());
  EXPECT_EQ(m_cameras.OpenDescriptors(), 0);

  const int fd = m_cameras.Open("/dev/video0", O_RDWR | O_NONBLOCK);
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
  format.fmt.pix.width = 1280;
  format.fmt.pix.height = 720;
  EXPECT_EQ(m_cameras.Ioctl(fd, VIDIOC_S_FMT, &format), 0) << strerror(errno);
  v4l2_requestbuffers req{};
  req.count = 2;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  EXPECT_EQ(m_cameras.Ioctl(fd, VIDIOC_REQBUFS, &req), 0) << strerror(errno);
  int nType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  EXPECT_EQ(m_cameras.Ioctl(fd, VIDIOC_STREAMON, &nType), 0) << strerror(errno);
  EXPECT_EQ(m_cameras.Ioctl(fd, VIDIOC_STREAMOFF, &nType), 0);
  req.count = 0;
  EXPECT_EQ(m_cameras.Ioctl(fd, VIDIOC_REQBUFS, &req), 0);
  m_cameras.Close(fd);

  ASSERT_TRUE(wnd.FileSaveDIB(m_dir / "after.bmp")) << strerror(errno);
  EXPECT_EQ(m_cameras.Format(0).pixelformat, uint32_t{V4L2_PIX_FMT_YUYV});
  EXPECT_EQ(m_cameras.Format(0).width, 320u);
  EXPECT_GE(FrameNumberOfFile(m_dir / "after.bmp", 320, 240), CV4L2Driver::kWarmUpFrames);
}

TEST_F(CCaptureWindowTest, AfterAWakeUpTheSettleFramesAreSkippedAsTheyCome) {
  m_cameras.Plug(0);
  m_cameras.FreezeClock();
  CAVICapWnd& wnd = Window(320, 240);
  ASSERT_TRUE(wnd.DriverConnect(0));
  ASSERT_TRUE(wnd.Standby());
  ASSERT_TRUE(wnd.WakeUp());
  // A second of the camera's frames (30), a tenth of a second at a time, in which the window takes
  // each frame the camera completes: the warm-up is over when the picture is asked for.
  constexpr int kFramesPassed = 30;
  for (int n = 0; n < 10; ++n) {
    m_cameras.AdvanceTime(std::chrono::milliseconds(100));
    RunEventsFor(60);
  }
  ASSERT_TRUE(wnd.FileSaveDIB(m_dir / "settled.bmp"));
  // Without them taken, the camera would have dropped all but the four it can hold, and the
  // picture would wait for eleven more.
  const int nFrame = FrameNumberOfFile(m_dir / "settled.bmp", 640, 480);
  EXPECT_GE(nFrame, kFramesPassed);
  EXPECT_LE(nFrame, kFramesPassed + 2);
}

TEST_F(CCaptureWindowTest, PreviewIsUnscaledAtTheTopLeft) {
  struct CCase {
    const char* pszName;
    int nWidth, nHeight;
    // Points in the window and what they show: a bar of the frame, or the background (-1).
    std::vector<std::tuple<int, int, int>> points;
  };
  const CCase cases[] = {
      {"window larger than the frame", 400, 300, {{20, 60, 0}, {300, 60, 7}, {360, 10, -1}, {10, 280, -1}}},
      // Scaled down, x = 190 would show bar 7 (black); unscaled it is bar 4 (magenta).
      {"window smaller than the frame", 200, 150, {{20, 60, 0}, {190, 10, 4}, {130, 100, 3}}},
  };
  m_cameras.Plug(0);
  m_cameras.SetFormat(0, V4L2_PIX_FMT_YUYV, 320, 240);
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CAVICapWnd& wnd = Window(c.nWidth, c.nHeight);
    ASSERT_TRUE(wnd.DriverConnect(0));
    wnd.PreviewRate(20);
    wnd.Preview(true);
    auto shows = [&](int x, int y, int nBar) {
      const test::CRgb seen = PixelOf(Shown(), x, y);
      return Near(seen, nBar < 0 ? Background() : test::kFakeBarColours[nBar]);
    };
    ASSERT_TRUE(WaitUntil([&] { return shows(20, 60, 0); }));
    for (const auto& [x, y, nBar] : c.points) EXPECT_TRUE(shows(x, y, nBar)) << x << "," << y;
  }
}

TEST_F(CCaptureWindowTest, ScaledPreviewShowsTheWholeFrameWithItsAspectTurnedAsThePicture) {
  struct CCase {
    const char* pszName;
    int nWidth, nHeight;
    CPictureOptions options;
    std::vector<std::tuple<int, int, int>> points;  // as above
  };
  CPictureOptions scaled;
  scaled.bScalePreview = true;
  CPictureOptions mirrored = scaled;
  mirrored.nFlip = 1;
  CPictureOptions turned = scaled;
  turned.nRotate = 90;
  const CCase cases[] = {
      // 640x480 into 200x150: the eighth bar (black) at the right edge.
      {"same aspect", 200, 150, scaled, {{5, 30, 0}, {195, 30, 7}, {110, 30, 4}}},
      // Into 400x150: 200x150 in the middle, the background left and right.
      {"wider window", 400, 150, scaled, {{105, 30, 0}, {295, 30, 7}, {50, 30, -1}, {350, 30, -1}}},
      // The first point waited for is never black, which the background is.
      {"mirrored", 200, 150, mirrored, {{195, 30, 0}, {5, 30, 7}}},
      // Turned clockwise, 480x640 into 150x200: the first bar's column is now the top row.
      {"turned", 150, 200, turned, {{75, 5, 0}, {75, 195, 7}}},
  };
  m_cameras.Plug(0);
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CAVICapWnd& wnd = Window(c.nWidth, c.nHeight);
    wnd.SetPictureOptions(c.options);
    ASSERT_TRUE(wnd.DriverConnect(0));
    wnd.PreviewRate(20);
    wnd.Preview(true);
    auto shows = [&](int x, int y, int nBar) {
      const test::CRgb seen = PixelOf(Shown(), x, y);
      return Near(seen, nBar < 0 ? Background() : test::kFakeBarColours[nBar], 12);
    };
    const auto& [x0, y0, nBar0] = c.points.front();
    ASSERT_TRUE(WaitUntil([&] { return shows(x0, y0, nBar0); }));
    for (const auto& [x, y, nBar] : c.points) EXPECT_TRUE(shows(x, y, nBar)) << x << "," << y;
  }
}

TEST_F(CCaptureWindowTest, PreviewFollowsTheCameraAndStopsWhenItGoes) {
  m_cameras.Plug(0);
  m_cameras.SetFormat(0, V4L2_PIX_FMT_YUYV, 320, 240);
  CAVICapWnd& wnd = Window(400, 300);
  ASSERT_TRUE(wnd.DriverConnect(0));
  wnd.PreviewRate(20);
  wnd.Preview(true);
  auto shownFrame = [&] {
    const QImage image = Shown();
    const QImage frame = image.copy(0, 0, 320, 240).convertToFormat(QImage::Format_RGB888);
    return test::FrameNumberOf({frame.constBits(), 320, 240, static_cast<size_t>(frame.bytesPerLine())});
  };
  auto showsFrame = [&] { return Near(PixelOf(Shown(), 20, 60), test::kFakeBarColours[0]); };
  ASSERT_TRUE(WaitUntil(showsFrame));
  const int nFirst = shownFrame();
  ASSERT_TRUE(WaitUntil([&] { return shownFrame() > nFirst; })) << "the preview shows new frames";

  m_cameras.Unplug(0);
  ASSERT_TRUE(WaitUntil([&] { return Near(PixelOf(Shown(), 20, 60), Background()); })) << "blank once unplugged";
  m_cameras.Plug(0);
  ASSERT_TRUE(WaitUntil(showsFrame)) << "back once plugged in";

  // Switched off, the preview keeps its last frame.
  wnd.Preview(false);
  const int nStopped = shownFrame();
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(shownFrame(), nStopped);
}

TEST_F(CCaptureWindowTest, TestPatternFramesASecondApartDiffer) {
  test::CScopedEnv pattern("CORVISK_TEST_PATTERN", "160x120");
  CAVICapWnd& wnd = Window(640, 480);
  std::string sName;
  ASSERT_TRUE(CAVICapWnd::GetDriverDescription(0, sName));
  EXPECT_EQ(sName, "Corvisk Test Pattern");
  ASSERT_TRUE(wnd.DriverConnect(0));
  const std::string sFirst = m_dir / "first.bmp", sSecond = m_dir / "second.bmp";
  ASSERT_TRUE(wnd.FileSaveDIB(sFirst));
  QThread::msleep(1000);
  ASSERT_TRUE(wnd.FileSaveDIB(sSecond));
  for (const std::string& sPath : {sFirst, sSecond}) {
    const auto info = test::IdentifyImage(sPath);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->nWidth, 160);
    EXPECT_EQ(info->nHeight, 120);
    EXPECT_EQ(info->nBitsPerPixel, 24);
  }
  const std::string sFirstRgb = test::DecodeToRgb(sFirst), sSecondRgb = test::DecodeToRgb(sSecond);
  ASSERT_EQ(sFirstRgb.size(), size_t{160 * 120 * 3});
  EXPECT_NE(sFirstRgb, sSecondRgb);
  // The top row is made of the colour bars.
  const test::CRgbView view{reinterpret_cast<const unsigned char*>(sFirstRgb.data()), 160, 120, 160 * 3};
  for (int x = 0; x < 160; x += 10) {
    const test::CRgb c = view.At(x, 0);
    EXPECT_TRUE(std::any_of(test::kFakeBarColours.begin(), test::kFakeBarColours.end(),
                            [&](const test::CRgb& bar) { return Near(c, bar, 0); }))
        << "x " << x;
  }
}

}  // namespace
}  // namespace corvisk
