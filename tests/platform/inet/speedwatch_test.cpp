// The low-speed rule on made-up byte counts and moments: slow lines that keep moving are never too
// slow, stalls and trickles are, and never before a whole window has passed.
#include "platform/inet/speedwatch.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvisk::inet {
namespace {

using std::chrono::milliseconds;

struct CSpeedCase {
  const char* pszName;
  uint32_t nLimit;
  uint32_t nWindowMs;
  // Bytes moved in all every nStepMs, for nSteps steps: nStartBytes + step * nBytesPerStep, but
  // nothing more after nStallAfterMs.
  uint32_t nStepMs;
  uint64_t nBytesPerStep;
  uint64_t nStallAfterMs;
  uint64_t nUntilMs;
  // The first moment (ms) it is too slow; 0: never until nUntilMs.
  uint64_t nTooSlowAtMs;
};

void PrintTo(const CSpeedCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class SpeedWatchTest : public testing::TestWithParam<CSpeedCase> {};

TEST_P(SpeedWatchTest, FirstTooSlowAt) {
  const CSpeedCase& c = GetParam();
  const CSpeedWatch::TimePoint start{};
  CSpeedWatch watch(c.nLimit, c.nWindowMs, start);
  uint64_t nBytes = 0, nFirst = 0;
  for (uint64_t nMs = 0; nMs <= c.nUntilMs && nFirst == 0; nMs += 10) {
    if (nMs > 0 && nMs % c.nStepMs == 0 && nMs <= c.nStallAfterMs) nBytes += c.nBytesPerStep;
    watch.Record(nBytes, start + milliseconds(nMs));
    if (watch.IsTooSlow(start + milliseconds(nMs))) nFirst = nMs;
  }
  EXPECT_EQ(nFirst, c.nTooSlowAtMs);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SpeedWatchTest,
    testing::Values(
        // 20 KB/s against a limit of 1 KB/s over a minute: never, however long.
        CSpeedCase{"SlowLineThatKeepsMoving", 1024, 60000, 1000, 20000, UINT64_MAX, 600000, 0},
        // Bursts of 64 KB every ten seconds: about 6.5 KB/s on average, never too slow.
        CSpeedCase{"Bursts", 1024, 60000, 10000, 65536, UINT64_MAX, 600000, 0},
        // A byte a second: too slow once the first minute is over.
        CSpeedCase{"OneByteASecond", 1024, 60000, 1000, 1, UINT64_MAX, 600000, 60000},
        // 1 KB every 59 s moves far less than the limit over any minute, though never silent long.
        CSpeedCase{"Trickle", 1024, 60000, 59000, 1024, UINT64_MAX, 600000, 60000},
        // Fast, then nothing: too slow one window after the last bytes came, not before.
        CSpeedCase{"StallAfterAFastStart", 1024, 60000, 100, 100000, 30000, 600000, 90000},
        // A limit of 0: only a whole window without a byte, however little came before.
        CSpeedCase{"SilenceOnly", 0, 5000, 1000, 1, UINT64_MAX, 60000, 0},
        CSpeedCase{"SilenceOnlyStall", 0, 5000, 1000, 1, 20000, 60000, 25000},
        // Exactly at the limit is enough.
        CSpeedCase{"AtTheLimit", 1000, 10000, 1000, 1000, UINT64_MAX, 120000, 0},
        CSpeedCase{"JustBelowTheLimit", 1000, 10000, 1000, 999, UINT64_MAX, 120000, 10000}),
    [](const testing::TestParamInfo<CSpeedCase>& info) { return std::string(info.param.pszName); });

TEST(SpeedWatchRulesTest, OffNeverJudgesAndCountsNeverGoBack) {
  const CSpeedWatch::TimePoint start{};
  CSpeedWatch off;
  EXPECT_FALSE(off.IsOn());
  EXPECT_FALSE(off.IsTooSlow(start + std::chrono::hours(100)));
  CSpeedWatch zeroWindow(1024, 0, start);
  EXPECT_FALSE(zeroWindow.IsTooSlow(start + std::chrono::hours(100)));

  // A count that goes back (an encrypted queue a little longer than its data) is no progress, and
  // the bytes that came before still count.
  CSpeedWatch watch(0, 1000, start);
  watch.Record(5000, start + milliseconds(500));
  watch.Record(4990, start + milliseconds(900));
  EXPECT_FALSE(watch.IsTooSlow(start + milliseconds(1400)));
  EXPECT_TRUE(watch.IsTooSlow(start + milliseconds(1500)));

  EXPECT_EQ(CSpeedWatch(1024, 60000, start).CheckInterval(), milliseconds(1000));
  EXPECT_EQ(CSpeedWatch(1024, 1000, start).CheckInterval(), milliseconds(62));
  EXPECT_EQ(CSpeedWatch(1024, 100, start).CheckInterval(), milliseconds(50));
}

}  // namespace
}  // namespace corvisk::inet
