// Timers that cannot be armed, with the real program: headless a run ends instead of waiting for a
// capture that can never come; with a display the window stays open, as its menu still captures.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "casename.h"
#include "testutil.h"
#include "xvfb.h"

namespace corvisk {
namespace {

using test::CRunResult;
using test::CTempDir;
using test::kUnset;

struct CTimerCase {
  const char* pszName;
  std::string sKeys;
  int nExitStatus;
  std::vector<std::string> pictures;
  std::string sStderr;
};

using test::PrintTo;

class UnarmableTimerTest : public testing::TestWithParam<CTimerCase> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(m_dir / "tmp");
    std::filesystem::create_directories(m_dir / "out");
    test::WriteFileBytes(m_dir / "cam.ini",
                         "[General]\nWidth=320\nHeight=240\nFile=out/cam.jpg\nIncrementFilename=1\n" + GetParam().sKeys);
  }
  std::map<std::string, std::string> Env() const {
    return {{"DISPLAY", kUnset},          {"WAYLAND_DISPLAY", kUnset}, {"QT_QPA_PLATFORM", kUnset},
            {"XDG_RUNTIME_DIR", kUnset},  {"TMPDIR", m_dir / "tmp"},    {"CORVISK_TEST_PATTERN", "1"}};
  }
  CTempDir m_dir;
};

// A run that waited for ever is killed after 30 s (status 137).
TEST_P(UnarmableTimerTest, HeadlessTheRunReportsItOnceAndEnds) {
  const CRunResult r = test::RunProgram({test::ProgramPath(), "cam.ini"}, Env(), m_dir.Path(), 30);
  EXPECT_EQ(r.nExitStatus, GetParam().nExitStatus) << r.sStderr;
  EXPECT_EQ(r.sStderr, GetParam().sStderr);
  EXPECT_EQ(test::ListDirectory(m_dir / "out"), GetParam().pictures);
  EXPECT_EQ(test::ListDirectory(m_dir / "tmp"), std::vector<std::string>{});
}

// Under a display the window stays up without a timed capture until it is closed (here by SIGTERM,
// which ends it as "Exit" does: no capture failed, status 0) and nothing is reported.
TEST_P(UnarmableTimerTest, WithADisplayTheWindowStaysOpen) {
  test::CXvfbServer xvfb;
  std::string sError;
  ASSERT_TRUE(xvfb.Start(&sError)) << sError;
  std::map<std::string, std::string> env = Env();
  env.erase("DISPLAY");
  const test::CWindowRunResult r =
      test::RunUntilWindowThenSignal(xvfb, {test::ProgramPath(), "cam.ini"}, env, m_dir.Path(), "Corvisk", "TERM");
  EXPECT_TRUE(r.bWindowShown);
  EXPECT_EQ(r.run.nExitStatus, 0) << r.run.sStderr;
  EXPECT_EQ(r.run.sStderr, "");
  EXPECT_EQ(test::ListDirectory(m_dir / "tmp"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnarmableTimerTest,
    testing::Values(
        CTimerCase{"negative_timer_interval", "TimerInterval=-5\n", 2, {},
                   "corvisk: TimerInterval -5 cannot be used as a timer interval\n"},
        CTimerCase{"timer_interval_minus_one", "TimerInterval=-1\nPeriodicInterval=100\n", 2, {},
                   "corvisk: TimerInterval -1 cannot be used as a timer interval\n"},
        CTimerCase{"periodic_interval_below_minus_one", "TimerInterval=50\nPeriodicInterval=-5\nMaxCaptures=3\n", 0,
                   {"cam0.jpg"}, "corvisk: PeriodicInterval -5 cannot be used as a timer interval\n"}),
    [](const testing::TestParamInfo<CTimerCase>& info) { return std::string(info.param.pszName); });

}  // namespace
}  // namespace corvisk
