/*
 * Checks what the progress display says and when it says it. The text tests fill the same string
 * table entries by hand, so they pin the numbers and the choice of unit, not the wording. The
 * AdvanceProgress tests send notifications in sequence to one state kept in the fixture, with time
 * taken from scripted ticks. The script has to match the readings: two when the clock starts, one
 * for a later notification.
 */
#include "ui/progressdisplay.h"

#include <gtest/gtest.h>

#include <clocale>
#include <deque>

#include "platform/stringtable.h"

namespace corvisk {
namespace {

// A text of the table with its inserts, as a case expects it.
struct CText {
  uint32_t nId;
  const char* psz1;
  // Stays empty for a text with one insert, which goes through FormatString2 all the same.
  const char* psz2 = "";
  std::string Format() const { return FormatString2(nId, psz1, psz2); }
};

// The unit follows from the byte count before rounding: 1048575 is one byte short of a megabyte,
// so it stays in kilobytes and 1023.999 prints as 1024.0. UINT64_MAX becomes 2^64 as a double, and
// divided by 2^20 that is 17592186044416.
TEST(ProgressTextTest, Sizes) {
  const struct {
    uint64_t nBytes;
    CText text;
  } kCases[] = {
      {0, {IDS_BYTES, "0"}},
      {1023, {IDS_BYTES, "1023"}},
      {1024, {IDS_KILOBYTES, "1.0"}},
      {1536, {IDS_KILOBYTES, "1.5"}},
      {1048575, {IDS_KILOBYTES, "1024.0"}},
      {1048576, {IDS_MEGABYTES, "1.00"}},
      {5000000, {IDS_MEGABYTES, "4.77"}},
      {10ull << 30, {IDS_MEGABYTES, "10240.00"}},  // no gigabytes
      {UINT64_MAX, {IDS_MEGABYTES, "17592186044416.00"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(FormatSizeText(c.nBytes), c.text.Format()) << c.nBytes;
}

// A part that is zero is left out, so 60 gives minutes alone and 61 gives both. The largest value
// is 71582788 * 60 + 15.
TEST(ProgressTextTest, Times) {
  const struct {
    uint32_t dwSeconds;
    CText text;
  } kCases[] = {
      {0, {IDS_SECONDS, "0"}},
      {59, {IDS_SECONDS, "59"}},
      {60, {IDS_MINUTES, "1"}},
      {61, {IDS_MINUTES_AND_SECONDS, "1", "1"}},
      {3599, {IDS_MINUTES_AND_SECONDS, "59", "59"}},
      {7200, {IDS_MINUTES, "120"}},  // no hours
      {4294967295u, {IDS_MINUTES_AND_SECONDS, "71582788", "15"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(FormatTimeText(c.dwSeconds), c.text.Format()) << c.dwSeconds;
}

// Rates come in KB per second, and below 1 they are shown in bytes: 0.5 * 1024 = 512. Unit and
// decimals are chosen before rounding, so 0.99999 reads 1024 bytes, and 9.999 keeps its two
// decimals as 10.00 while 10.0 has none.
TEST(ProgressTextTest, Rates) {
  const struct {
    double dRate;
    CText text;
  } kCases[] = {
      {0.0, {IDS_BYTES_PER_SECOND, "0"}},     {0.5, {IDS_BYTES_PER_SECOND, "512"}},
      {0.99999, {IDS_BYTES_PER_SECOND, "1024"}}, {1.0, {IDS_KB_PER_SECOND, "1.00"}},
      {9.999, {IDS_KB_PER_SECOND, "10.00"}},  {10.0, {IDS_KB_PER_SECOND, "10"}},
      {12.4, {IDS_KB_PER_SECOND, "12"}},      {1234.56, {IDS_KB_PER_SECOND, "1235"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(FormatTransferRate(c.dRate), c.text.Format()) << c.dRate;
}

TEST(ProgressTextTest, TimeLeftLine) {
  const auto line = [](const std::string& sTime, const std::string& sDone, const std::string& sTotal) {
    return FormatString2(IDS_TIMELEFT_LINE, sTime, FormatString2(IDS_OF, sDone, sTotal));
  };
  // 75 s is 1 min 15 s; 300000 / 1024 = 292.97 and 1000000 / 1024 = 976.56, each rounded to one
  // decimal.
  EXPECT_EQ(FormatTimeLeftLine(75, 300000, 1000000),
            line(FormatString2(IDS_MINUTES_AND_SECONDS, "1", "15"), FormatString1(IDS_KILOBYTES, "293.0"),
                 FormatString1(IDS_KILOBYTES, "976.6")));
  EXPECT_EQ(FormatTimeLeftLine(0, 512, 512),
            line(FormatString1(IDS_SECONDS, "0"), FormatString1(IDS_BYTES, "512"), FormatString1(IDS_BYTES, "512")));
}

TEST(ProgressTextTest, PercentageCaption) {
  EXPECT_EQ(FormatPercentageCaption(42, "/web/cam.jpg"), FormatString2(IDS_PERCENTAGE_CAPTION, "42", "/web/cam.jpg"));
}

TEST(ProgressTextTest, NumbersIgnoreTheCLocale) {
  // Qt applications run with the user's C locale; a German one must not turn 1.5 into 1,5.
  const char* pszOld = std::setlocale(LC_NUMERIC, nullptr);
  // Copied at once, because the next setlocale call may overwrite the string behind the pointer.
  const std::string sOld = pszOld ? pszOld : "C";
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE locale here";
  EXPECT_EQ(FormatSizeText(1536), FormatString1(IDS_KILOBYTES, "1.5"));
  EXPECT_EQ(FormatTransferRate(2.5), FormatString1(IDS_KB_PER_SECOND, "2.50"));
  // The locale belongs to the whole process, so later tests would otherwise run with the German
  // one.
  std::setlocale(LC_NUMERIC, sOld.c_str());
}

// The result is cut, not rounded: 999 of 1000 is 99, so 100 is not shown before the last byte.
// More than the total is not clamped, as 5 of 3 gives 166, and a total of zero has no percentage.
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
  // The function refers to this object and takes from its queue, so the object must outlive it,
  // and functions from several calls continue the same script.
  TickFunction Function() {
    return [this] {
      EXPECT_FALSE(m_ticks.empty()) << "more tick readings than scripted";
      // EXPECT_FALSE records the failure but does not return, and front() on an empty deque is
      // undefined.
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
  // With the default total of 100000, each 1000 bytes are one percent. The state carries over from
  // call to call, so the order of notifications within a test matters.
  CProgressUpdate Notify(uint64_t nDone, uint64_t nTotal = 100000, bool bSizeKnown = true,
                         uint64_t nResumeOffset = 0) {
    return AdvanceProgress(m_state, nDone, bSizeKnown, nTotal, nResumeOffset, m_ticks.Function());
  }
  CProgressState m_state;
  CScriptedTicks m_ticks;
};

TEST_F(AdvanceProgressTest, FirstNotificationTakesTheStartTickAndShowsOnlyThePercentage) {
  // The first reading becomes the start tick and the second is compared with it; no time has
  // passed, so there is no rate yet.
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
  // The rate is (30510 - 20500) / 1001 = 10, but the estimate uses the average since the start:
  // 2002 ms / 30510 bytes * 69490 bytes left is about 4.56 s, cut to 4.
  update = Notify(30510);
  ASSERT_TRUE(update.dRate);
  EXPECT_DOUBLE_EQ(*update.dRate, 10.0);
  ASSERT_TRUE(update.timeLeft);
  EXPECT_EQ(update.timeLeft->dwSeconds, static_cast<uint32_t>(2002.0 / 30510 * 69490 / 1000));
  EXPECT_TRUE(m_ticks.AllRead());
}

// However soon the last bytes follow, the end is shown whole: 100% beside 0 sec and all of the size.
TEST_F(AdvanceProgressTest, TheCompletingNotificationShowsTheEndAtOnce) {
  m_ticks.Add({5000, 5000});
  Notify(1000);
  m_ticks.Add({6001});
  ASSERT_TRUE(Notify(60000).timeLeft);
  m_ticks.Add({6200});  // 199 ms after the last rate update
  // 199 ms would be too soon for an ordinary update, so the time left can only come from reaching
  // the total.
  const CProgressUpdate update = Notify(100000);
  EXPECT_EQ(update.nPercent, 100);
  EXPECT_FALSE(update.dRate) << "the rate keeps its throttle";
  ASSERT_TRUE(update.timeLeft);
  EXPECT_EQ(update.timeLeft->dwSeconds, 0u);
  EXPECT_EQ(update.timeLeft->nDone, 100000u);
  EXPECT_EQ(update.timeLeft->nTotal, 100000u);
}

TEST_F(AdvanceProgressTest, UnchangedPercentageIsNotReported) {
  // 500 bytes give 0%, which is reported because no percentage was shown before; 900 give 0% again
  // and stay silent; 1000 give 1%.
  m_ticks.Add({10, 10, 20, 30});
  EXPECT_EQ(Notify(500).nPercent, 0);
  EXPECT_FALSE(Notify(900).nPercent);
  EXPECT_EQ(Notify(1000).nPercent, 1);
}

TEST_F(AdvanceProgressTest, TickWrapBetweenRateUpdates) {
  m_ticks.Add({0xFFFFFF00u, 0xFFFFFF00u});
  Notify(1000);
  // Unsigned subtraction carries over the wrap: 0x2F0 - 0xFFFFFF00 is 0x3F0, which is 1008 ms.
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
  // The total of 1500 excludes the 1000 bytes already there, so the percentage is 2000 / 2500. The
  // estimate takes only the bytes of this transfer: 2001 ms / 1000 * 500 is just over 1 s, whereas
  // counting the offset as sent would give 0.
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
  // Two readings per call, because the last percentage stays at -1 and the second notification
  // starts the clock again. That is why the 4900 ms between them yield no rate.
  m_ticks.Add({100, 100, 5000, 5000});
  EXPECT_FALSE(Notify(1024, 0, false).nPercent);
  const CProgressUpdate update = Notify(2048, 0, false);
  EXPECT_FALSE(update.nPercent);
  EXPECT_FALSE(update.dRate);
  EXPECT_EQ(m_state.m_nLastPercent, -1);
}

TEST_F(AdvanceProgressTest, KnownSizeOfZeroShowsNoPercentage) {
  // A total of zero gives no percentage even when the size is known, so -1 stays as the mark that
  // nothing was shown.
  m_ticks.Add({100, 100});
  EXPECT_FALSE(Notify(10, 0, true).nPercent);
  EXPECT_EQ(m_state.m_nLastPercent, -1);
}

}  // namespace
}  // namespace corvisk
