#include "ui/progressdisplay.h"

#include <gtest/gtest.h>

#include <clocale>
#include <deque>

namespace corvisk {
namespace {

TEST(ProgressTextTest, Sizes) {
  const struct {
    uint64_t nBytes;
    const char* pszText;
  } kCases[] = {
      {0, "0 Bytes"},
      {1023, "1023 Bytes"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.00 MB"},
      {5000000, "4.77 MB"},
      {10ull << 30, "10240.00 MB"},  // no gigabytes
      {UINT64_MAX, "17592186044416.00 MB"},
  };
  for (const auto& c : kCases) EXPECT_EQ(FormatSizeText(c.nBytes), c.pszText) << c.nBytes;
}

TEST(ProgressTextTest, Times) {
  const struct {
    uint32_t dwSeconds;
    const char* pszText;
  } kCases[] = {
      {0, "0 sec"},       {59, "59 sec"},   {60, "1 min"},          {61, "1 min 1 sec"},
      {3599, "59 min 59 sec"}, {7200, "120 min"}, {4294967295u, "71582788 min 15 sec"},
  };
  for (const auto& c : kCases) EXPECT_EQ(FormatTimeText(c.dwSeconds), c.pszText) << c.dwSeconds;
}

TEST(ProgressTextTest, Rates) {
  const struct {
    double dRate;
    const char* pszText;
  } kCases[] = {
      {0.0, "0 Bytes/Sec"},       {0.5, "512 Bytes/Sec"},    {0.99999, "1024 Bytes/Sec"},
      {1.0, "1.00 KB/Sec"},       {9.999, "10.00 KB/Sec"},   {10.0, "10 KB/Sec"},
      {12.4, "12 KB/Sec"},        {1234.56, "1235 KB/Sec"},
  };
  for (const auto& c : kCases) EXPECT_EQ(FormatTransferRate(c.dRate), c.pszText) << c.dRate;
}

TEST(ProgressTextTest, TimeLeftLine) {
  EXPECT_EQ(FormatTimeLeftLine(75, 300000, 1000000), "1 min 15 sec (293.0 KB of 976.6 KB copied)");
  EXPECT_EQ(FormatTimeLeftLine(0, 512, 512), "0 sec (512 Bytes of 512 Bytes copied)");
}

TEST(ProgressTextTest, PercentageCaption) {
  EXPECT_EQ(FormatPercentageCaption(42, "/web/cam.jpg"), "42% of /web/cam.jpg Completed");
}

TEST(ProgressTextTest, NumbersIgnoreTheCLocale) {
  // Qt applications run with the user's C locale; a German one must not turn 1.5 into 1,5.
  const char* pszOld = std::setlocale(LC_NUMERIC, nullptr);
  const std::string sOld = pszOld ? pszOld : "C";
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE locale here";
  EXPECT_EQ(FormatSizeText(1536), "1.5 KB");
  EXPECT_EQ(FormatTransferRate(2.5), "2.50 KB/Sec");
  std::setlocale(LC_NUMERIC, sOld.c_str());
}

TEST(ProgressTextTest, Percentages) {
  const struct {
    uint64_t nDone, nTotal;
    int nPercent;
  } kCases[] = {
      {999, 1000, 99}, {1000, 1000, 100}, {1, 1000, 0}, {0, 1, 0}, {5, 3, 166},
  };
  for (const auto& c : kCases) EXPECT_EQ(ComputePercentage(c.nDone, c.nTotal), c.nPercent) << c.nDone;
  EXPECT_EQ(ComputePercentage(10, 0), std::nullopt);
}

// A tick counter that gives the scripted values in order and counts the readings.
class CScriptedTicks {
 public:
  void Add(std::initializer_list<uint32_t> ticks) { m_ticks.insert(m_ticks.end(), ticks); }
  TickFunction Function() {
    return [this] {
      EXPECT_FALSE(m_ticks.empty()) << "more tick readings than scripted";
      if (m_ticks.empty()) return 0u;
      const uint32_t dw = m_ticks.front();
      m_ticks.pop_front();
      return dw;
    };
  }
  bool AllRead() const { return m_ticks.empty(); }

 private:
  std::deque<uint32_t> m_ticks;
};

class AdvanceProgressTest : public ::testing::Test {
 protected:
  CProgressUpdate Notify(uint64_t nDone, uint64_t nTotal = 100000, bool bSizeKnown = true,
                         uint64_t nResumeOffset = 0) {
    return AdvanceProgress(m_state, nDone, bSizeKnown, nTotal, nResumeOffset, m_ticks.Function());
  }
  CProgressState m_state;
  CScriptedTicks m_ticks;
};

TEST_F(AdvanceProgressTest, FirstNotificationTakesTheStartTickAndShowsOnlyThePercentage) {
  m_ticks.Add({5000, 5000});
  const CProgressUpdate update = Notify(1024);
  EXPECT_EQ(update.nPercent, 1);
  EXPECT_FALSE(update.dRate);
  EXPECT_FALSE(update.timeLeft);
  EXPECT_EQ(m_state.m_dwStartTick, 5000u);
  EXPECT_EQ(m_state.m_dwLastRateTick, 5000u);
  EXPECT_EQ(m_state.m_nLastPercent, 1);
  EXPECT_TRUE(m_ticks.AllRead());
}

TEST_F(AdvanceProgressTest, RateAndTimeLeftWaitForMoreThanOneSecond) {
  m_ticks.Add({5000, 5000});
  Notify(1000);
  m_ticks.Add({6000});  // exactly 1000 ms: nothing but the percentage
  CProgressUpdate update = Notify(20000);
  EXPECT_EQ(update.nPercent, 20);
  EXPECT_FALSE(update.dRate);
  EXPECT_FALSE(update.timeLeft);

  m_ticks.Add({6001});  // 1001 ms
  update = Notify(20500);
  EXPECT_FALSE(update.nPercent) << "20% is already shown";
  ASSERT_TRUE(update.dRate);
  EXPECT_DOUBLE_EQ(*update.dRate, 20500.0 / 1001);
  ASSERT_TRUE(update.timeLeft);
  // (1001 ms / 20500 bytes) * 79500 bytes left / 1000 = 3.88 s
  EXPECT_EQ(update.timeLeft->dwSeconds, 3u);
  EXPECT_EQ(update.timeLeft->nDone, 20500u);
  EXPECT_EQ(update.timeLeft->nTotal, 100000u);
  EXPECT_EQ(m_state.m_dwLastRateTick, 6001u);
  EXPECT_EQ(m_state.m_nLastBytes, 20500u);
  EXPECT_EQ(m_state.m_dwStartTick, 5000u) << "the start tick stays";

  m_ticks.Add({7002});  // 1001 ms after the last rate update: the rate covers that interval only
  update = Notify(30510);
  ASSERT_TRUE(update.dRate);
  EXPECT_DOUBLE_EQ(*update.dRate, 10.0);
  ASSERT_TRUE(update.timeLeft);
  EXPECT_EQ(update.timeLeft->dwSeconds, static_cast<uint32_t>(2002.0 / 30510 * 69490 / 1000));
  EXPECT_TRUE(m_ticks.AllRead());
}

TEST_F(AdvanceProgressTest, UnchangedPercentageIsNotReported) {
  m_ticks.Add({10, 10, 20, 30});
  EXPECT_EQ(Notify(500).nPercent, 0);
  EXPECT_FALSE(Notify(900).nPercent);
  EXPECT_EQ(Notify(1000).nPercent, 1);
}

TEST_F(AdvanceProgressTest, TickWrapBetweenRateUpdates) {
  m_ticks.Add({0xFFFFFF00u, 0xFFFFFF00u});
  Notify(1000);
  m_ticks.Add({0x000002F0u});  // 1008 ms later, across the wrap
  const CProgressUpdate update = Notify(11080);
  ASSERT_TRUE(update.dRate);
  EXPECT_DOUBLE_EQ(*update.dRate, 11080.0 / 1008) << "no rate update before: from 0 bytes";
  ASSERT_TRUE(update.timeLeft);
  EXPECT_EQ(update.timeLeft->dwSeconds, static_cast<uint32_t>(1008.0 / 11080 * 88920 / 1000));
}

TEST_F(AdvanceProgressTest, ResumeOffsetCountsForPercentageAndSizesButNotForTheEstimate) {
  m_ticks.Add({1000, 1000});
  EXPECT_EQ(Notify(500, 1500, true, 1000).nPercent, 60);  // (1000 + 500) / (1000 + 1500)
  m_ticks.Add({3001});
  const CProgressUpdate update = Notify(1000, 1500, true, 1000);
  EXPECT_EQ(update.nPercent, 80);
  ASSERT_TRUE(update.dRate);
  EXPECT_DOUBLE_EQ(*update.dRate, 1000.0 / 2001);
  ASSERT_TRUE(update.timeLeft);
  EXPECT_EQ(update.timeLeft->dwSeconds, 1u);  // 2001 ms for 1000 bytes, 500 to go
  EXPECT_EQ(update.timeLeft->nDone, 2000u);
  EXPECT_EQ(update.timeLeft->nTotal, 2500u);
}

TEST_F(AdvanceProgressTest, UnknownSizeShowsNothingAndRestartsTheClockEachTime) {
  m_ticks.Add({100, 100, 5000, 5000});
  EXPECT_FALSE(Notify(1024, 0, false).nPercent);
  const CProgressUpdate update = Notify(2048, 0, false);
  EXPECT_FALSE(update.nPercent);
  EXPECT_FALSE(update.dRate);
  EXPECT_EQ(m_state.m_nLastPercent, -1);
}

TEST_F(AdvanceProgressTest, KnownSizeOfZeroShowsNoPercentage) {
  m_ticks.Add({100, 100});
  EXPECT_FALSE(Notify(10, 0, true).nPercent);
  EXPECT_EQ(m_state.m_nLastPercent, -1);
}

}  // namespace
}  // namespace corvisk
