// The main frame without a display, in this process, on a fake camera: between captures ten seconds
// apart or more, and while a one-shot capture that far away is waited for, the camera's stream is
// off (its light goes off), and it starts again in time to settle before the capture; captures
// closer together keep it streaming.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <filesystem>

#include "app/mainframe.h"
#include "app/settings.h"
#include "capture/v4l2deviceops.h"
#include "capture/v4l2driver.h"
#include "fakecamera.h"
#include "imagecheck.h"
#include "platform/profile.h"
#include "scopedenv.h"
#include "testutil.h"

namespace corvisk {
namespace {

struct RestCase {
  const char* pszName;
  const char* pszTimers;  // the settings of the schedule
  size_t nPictures;
  bool bRests;  // the stream is off while the next capture is waited for
};

class CameraRestTest : public testing::TestWithParam<RestCase> {
 protected:
  std::vector<std::string> Pictures() const { return test::ListDirectory(m_dir / "out"); }

  test::CTempDir m_dir;
  test::CFakeCameras m_cameras;
  CScopedDeviceOps m_ops{m_cameras};
  test::CScopedEnv m_noPattern{"CORVISK_TEST_PATTERN", std::nullopt};
  test::CScopedEnv m_tmp{"TMPDIR", m_dir.Path()};
};

TEST_P(CameraRestTest, StreamOffWhileAFarCaptureIsWaitedFor) {
  const RestCase& c = GetParam();
  std::filesystem::create_directories(m_dir / "out");
  m_cameras.Plug(0);
  test::WriteFileBytes(m_dir / "cam.ini", "[General]\nWidth=320\nHeight=240\nIncrementFilename=1\nFile=" +
                                              (m_dir / "out/p.jpg") + "\n" + c.pszTimers);
  CMainFrame frame(ReadSettings(CProfileFile::Load(m_dir / "cam.ini")));
  ASSERT_TRUE(frame.LoadFrame());
  frame.show();

  // Until the frame closes itself after its last capture, the camera's state every 50 ms while the
  // next capture is waited for.
  int nOff = 0, nOn = 0;
  QElapsedTimer timer;
  timer.start();
  QElapsedTimer sinceSample;
  sinceSample.start();
  while (frame.isVisible() && timer.elapsed() < 60000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
    if (sinceSample.elapsed() < 50 || Pictures().size() >= c.nPictures) continue;
    sinceSample.restart();
    ++(m_cameras.IsStreaming(0) ? nOn : nOff);
  }
  ASSERT_FALSE(frame.isVisible()) << "the run did not end";
  ASSERT_EQ(Pictures().size(), c.nPictures);
  if (c.bRests) {
    // On only for the time the camera takes to start and settle before the capture.
    EXPECT_GT(nOff, 3 * nOn) << nOff << " samples off, " << nOn << " on";
    EXPECT_EQ(m_cameras.StreamOffCount(0), 1);
    EXPECT_EQ(m_cameras.StreamOnCount(0), 2);
  } else {
    EXPECT_EQ(nOff, 0);
    EXPECT_EQ(m_cameras.StreamOffCount(0), 0);
    EXPECT_EQ(m_cameras.StreamOnCount(0), 1);
  }
  // The last picture was taken after the camera settled again.
  const std::string sLast = m_dir / ("out/" + Pictures().back());
  const std::string sRgb = test::DecodeToRgb(sLast);
  ASSERT_EQ(sRgb.size(), size_t{640 * 480 * 3});
  EXPECT_GE(test::FrameNumberOf({reinterpret_cast<const unsigned char*>(sRgb.data()), 640, 480, 640 * 3}),
            CV4L2Driver::kWarmUpFrames);
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, CameraRestTest,
    testing::Values(RestCase{"PeriodOfTenSeconds", "TimerInterval=50\nPeriodicInterval=10000\nMaxCaptures=2\n", 2, true},
                    RestCase{"PeriodOfFiveSeconds", "TimerInterval=50\nPeriodicInterval=5000\nMaxCaptures=2\n", 2, false},
                    RestCase{"OneShotTenSecondsAway", "TimerInterval=10000\n", 1, true}),
    [](const testing::TestParamInfo<RestCase>& info) { return std::string(info.param.pszName); });

}  // namespace
}  // namespace corvisk
