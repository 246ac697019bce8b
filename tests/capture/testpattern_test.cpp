// The test pattern: when it exists, where it sits among the cameras, and that it moves.

#include "capture/testpattern.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "capture/v4l2driver.h"
#include "fakecamera.h"
#include "scopedenv.h"

namespace corvisk {
namespace {

// Checks when the generated pattern appears as a capture device, which index and size it gets, and
// how its picture follows the clock. Each test sets the environment variables first, swaps in fake
// cameras where the machine's real devices would interfere, and then describes or connects drivers
// by index. Captured frames are compared with each other or with a picture drawn directly for the
// same time. One test looks at the drawing function alone, without a driver.
bool NodeExists(int nIndex) {
  struct stat st {};
  return ::stat(("/dev/video" + std::to_string(nIndex)).c_str(), &st) == 0;
}

// First looks at the machine's real device nodes, then at fake cameras. The order matters: once
// the override below is in place, the driver functions no longer see the real ones.
TEST(TestPatternTest, WithoutTheVariableNoDriverAnswersAtAFreeIndex) {
  test::CScopedEnv noPattern("CORVISK_TEST_PATTERN", std::nullopt);
  // The kernel's own nodes: whatever exists here is left alone.
  for (int nIndex = 0; nIndex <= kMaxDriverIndex; ++nIndex) {
    if (NodeExists(nIndex)) continue;
    std::string sName;
    EXPECT_FALSE(DescribeCaptureDriver(nIndex, sName)) << "index " << nIndex;
    EXPECT_EQ(ConnectCaptureDriver(nIndex), nullptr) << "index " << nIndex;
  }
  // Fake cameras with gaps between them.
  test::CFakeCameras cameras;
  CScopedDeviceOps ops(cameras);
  cameras.Plug(0);
  cameras.Plug(2);
  for (int nIndex = 0; nIndex <= kMaxDriverIndex; ++nIndex) {
    std::string sName;
    // Index 1 lies between two cameras and the indexes above 2 follow them; without the variable,
    // both kinds of gap must stay empty.
    const bool bCamera = nIndex == 0 || nIndex == 2;
    EXPECT_EQ(DescribeCaptureDriver(nIndex, sName), bCamera) << "index " << nIndex;
    EXPECT_EQ(ConnectCaptureDriver(nIndex) != nullptr, bCamera) << "index " << nIndex;
  }
}

// Unset, empty and "0" mean no pattern. A usable size is taken as given, even an odd one such as
// 33x17. Other text, a zero width or a width of 99999 still switches the pattern on, but at
// 640x480.
TEST(TestPatternTest, TheVariableChoosesPresenceAndSize) {
  struct CCase {
    std::optional<std::string> value;
    std::optional<std::pair<int, int>> size;  // nothing: no pattern
  };
  const CCase cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},          {"0", std::nullopt},
      {"1", {{640, 480}}},          {"1920x1080", {{1920, 1080}}}, {"33x17", {{33, 17}}},
      {"yes", {{640, 480}}},        {"0x480", {{640, 480}}},     {"99999x10", {{640, 480}}},
  };
  test::CFakeCameras cameras;
  CScopedDeviceOps ops(cameras);
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Set inside the loop and before the driver is looked up, so each row sees its own value and
    // the earlier one is restored after it.
    test::CScopedEnv env("CORVISK_TEST_PATTERN", c.value);
    std::string sName;
    EXPECT_EQ(DescribeCaptureDriver(0, sName), c.size.has_value());
    auto pDriver = ConnectCaptureDriver(0);
    // ASSERT, because the lines after the size check use the pointer.
    ASSERT_EQ(pDriver != nullptr, c.size.has_value());
    if (!c.size) continue;
    EXPECT_EQ(sName, kTestPatternName);
    EXPECT_EQ(pDriver->Width(), c.size->first);
    EXPECT_EQ(pDriver->Height(), c.size->second);
    CRgbFrame frame;
    ASSERT_EQ(pDriver->TakeFrame(EFrameWait::kFresh, frame), EFrameResult::kFrame);
    EXPECT_EQ(frame.vPixels.size(), size_t(c.size->first) * size_t(c.size->second) * 3);
  }
}

TEST(TestPatternTest, TakesTheLowestIndexWithoutACaptureDevice) {
  test::CScopedEnv pattern("CORVISK_TEST_PATTERN", "1");
  struct CCase {
    const char* pszName;
    std::vector<std::pair<int, test::CFakeCameraSpec>> nodes;
    int nPatternIndex;  // -1: none
  };
  test::CFakeCameraSpec camera, metadata, forbidden;
  // Such a node can stream but offers no video capture, so its index still counts as free and the
  // pattern may take it.
  metadata.dwDeviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
  // The camera exists but cannot be opened. Its index counts as taken, so with another camera at 1
  // the pattern goes to 2.
  forbidden.nOpenErrno = EACCES;
  std::vector<std::pair<int, test::CFakeCameraSpec>> everywhere;
  for (int n = 0; n <= kMaxDriverIndex; ++n) everywhere.emplace_back(n, camera);
  const CCase cases[] = {
      {"no cameras", {}, 0},
      {"a camera with its metadata node", {{0, camera}, {1, metadata}}, 1},
      {"a gap", {{0, camera}, {2, camera}}, 1},
      {"a camera without access rights is no gap", {{0, forbidden}, {1, camera}}, 2},
      {"every index taken", everywhere, -1},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    // New for every row, so cameras from an earlier row cannot occupy an index.
    test::CFakeCameras cameras;
    CScopedDeviceOps ops(cameras);
    for (const auto& [nIndex, model] : c.nodes) cameras.Plug(nIndex, model);
    for (int nIndex = 0; nIndex <= kMaxDriverIndex; ++nIndex) {
      std::string sName;
      const bool bDescribed = DescribeCaptureDriver(nIndex, sName);
      // Real cameras are described too, so the name has to match as well. Both sides are compared
      // as truth values: the pattern must be at its index and nowhere else, and -1 matches no
      // index.
      EXPECT_EQ(bDescribed && sName == kTestPatternName, nIndex == c.nPatternIndex) << "index " << nIndex;
    }
  }
}

TEST(TestPatternTest, FramesASecondApartDiffer) {
  test::CScopedEnv pattern("CORVISK_TEST_PATTERN", "1");
  test::CFakeCameras cameras;
  CScopedDeviceOps ops(cameras);
  auto pDriver = ConnectCaptureDriver(0);
  ASSERT_NE(pDriver, nullptr);
  CRgbFrame first, second;
  ASSERT_EQ(pDriver->TakeFrame(EFrameWait::kFresh, first), EFrameResult::kFrame);
  // A real wait, since this pattern follows the running clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ(pDriver->TakeFrame(EFrameWait::kNewestIfAny, second), EFrameResult::kFrame);
  EXPECT_NE(first.vPixels, second.vPixels);
  pDriver->StopStreaming();
  // A stopped driver must fail here; asking for a frame does not start it again.
  EXPECT_EQ(pDriver->TakeFrame(EFrameWait::kFresh, second), EFrameResult::kFailed);
}

// First checks which clock texts are accepted, then that a held clock gives equal pictures.
// 12:34:56 is 45296 seconds, or 45296000 ms, and .7 adds 700. Hour 24, minute 60, a one-digit
// hour, a dot without a digit and two decimals are all turned down, and the clock then runs.
TEST(TestPatternTest, AHeldClockMakesEqualPictures) {
  struct CCase {
    const char* pszValue;
    std::optional<long long> held;  // milliseconds after midnight; nothing: the clock runs
  };
  const CCase cases[] = {
      {"12:34:56", 45296000},   {"12:34:56.7", 45296700}, {"00:00:00", 0},        {"23:59:59.9", 86399900},
      {"24:00:00", std::nullopt}, {"12:60:00", std::nullopt}, {"1:02:03", std::nullopt}, {"12:34:56.", std::nullopt},
      {"12-34-56", std::nullopt}, {"12:34:56.78", std::nullopt}, {"", std::nullopt},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.pszValue);
    test::CScopedEnv clock("CORVISK_TEST_PATTERN_CLOCK", c.pszValue);
    // The result is optional because 0 is a real time, midnight, and cannot stand for a running
    // clock.
    EXPECT_EQ(HeldPatternClock(), c.held);
  }

  test::CScopedEnv pattern("CORVISK_TEST_PATTERN", "320x240");
  test::CScopedEnv clock("CORVISK_TEST_PATTERN_CLOCK", "08:15:30.4");
  test::CFakeCameras cameras;
  CScopedDeviceOps ops(cameras);
  auto pDriver = ConnectCaptureDriver(0);
  ASSERT_NE(pDriver, nullptr);
  CRgbFrame first, second, drawn;
  ASSERT_EQ(pDriver->TakeFrame(EFrameWait::kFresh, first), EFrameResult::kFrame);
  // Gives a running clock 300 ms to move on, so equal pictures mean that it is really held.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(pDriver->TakeFrame(EFrameWait::kFresh, second), EFrameResult::kFrame);
  EXPECT_EQ(first.vPixels, second.vPixels);
  // 08:15:30.4 is 29730 seconds and 400 ms. Comparing with a direct drawing shows that the clock
  // is held at the right time and not just at some time.
  DrawTestPattern(drawn, 320, 240, (8 * 3600 + 15 * 60 + 30) * 1000LL + 400);
  EXPECT_EQ(first.vPixels, drawn.vPixels);
}

TEST(TestPatternTest, ClockAndBarsMoveWithTheTime) {
  CRgbFrame at, later, nextDay;
  DrawTestPattern(at, 320, 240, 12 * 3600000LL);
  DrawTestPattern(later, 320, 240, 12 * 3600000LL + 1000);
  // Exactly one day after the first picture, so the value passed is beyond 24 hours and has to
  // wrap around.
  DrawTestPattern(nextDay, 320, 240, 12 * 3600000LL + 24 * 3600000LL);
  EXPECT_NE(at.vPixels, later.vPixels);
  // Only the time of day counts.
  EXPECT_EQ(at.vPixels, nextDay.vPixels);
  // Tiny pictures still get the bars, with the clock cut off.
  CRgbFrame tiny;
  // The smallest possible picture: one pixel of three bytes, far too small for the clock.
  DrawTestPattern(tiny, 1, 1, 0);
  EXPECT_EQ(tiny.vPixels.size(), 3u);
}

}  // namespace
}  // namespace corvisk
