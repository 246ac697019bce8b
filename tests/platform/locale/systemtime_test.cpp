/*
 * Compares the clock readings GetLocalTime and GetSystemTime with the C library's own conversion
 * of the same moment. ExpectReadingMatches takes a reference time before and after the reading and
 * turns all three into plain seconds with FieldSeconds, so that ranges can be compared across day
 * and year ends. The suite repeats this under several values of TZ, each held by a guard during
 * the reading.
 */
#include "platform/locale/systemtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "casename.h"
#include "envguard.h"

namespace corvisk {
namespace {

using test::PrintTo;

using namespace std::chrono;

// Seconds since 1970 that the broken-down fields name, read as if they were UTC.
int64_t FieldSeconds(int nYear, unsigned nMonth, unsigned nDay, int nHour, int nMinute, int nSecond) {
  const sys_days day{year{nYear} / month{nMonth} / std::chrono::day{nDay}};
  // The fields are counted as they stand, with no zone applied: 2 January 1970 01:00:00 gives 1 *
  // 86400 + 3600 = 90000. The LL suffix keeps the product in 64 bits.
  return day.time_since_epoch().count() * 86400LL + nHour * 3600 + nMinute * 60 + nSecond;
}

int64_t FieldSeconds(const SYSTEMTIME& st) {
  return FieldSeconds(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
}

int64_t FieldSeconds(const std::tm& tm) {
  // In std::tm the year counts from 1900 and the month from 0, unlike in SYSTEMTIME.
  return FieldSeconds(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
}

time_t Now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

unsigned WeekdayOf(const SYSTEMTIME& st) {
  // Computed from the date alone; the encoding runs from 0 for Sunday to 6 for Saturday, as
  // wDayOfWeek does.
  return weekday{sys_days{year{st.wYear} / month{st.wMonth} / day{st.wDay}}}.c_encoding();
}

// A reading must lie between the readings of the reference clock before and after it, give or take
// two seconds for a clock that is stepped in between.
template <typename FnRead, typename FnBreakDown>
void ExpectReadingMatches(FnRead fnRead, FnBreakDown fnBreakDown) {
  std::tm tmBefore{};
  std::tm tmAfter{};
  // The order matters: the reading has to fall between the two reference times.
  const time_t before = Now();
  const SYSTEMTIME st = fnRead();
  const time_t after = Now();
  ASSERT_NE(fnBreakDown(&before, &tmBefore), nullptr);
  ASSERT_NE(fnBreakDown(&after, &tmAfter), nullptr);
  EXPECT_GE(FieldSeconds(st), FieldSeconds(tmBefore) - 2);
  EXPECT_LE(FieldSeconds(st), FieldSeconds(tmAfter) + 2);
  EXPECT_EQ(st.wDayOfWeek, WeekdayOf(st));
  EXPECT_LT(st.wMilliseconds, 1000);
  EXPECT_LT(st.wSecond, 60);
}

struct ZoneCase {
  const char* pszName;
  const char* pszZone;
};

class SystemTimeTest : public testing::TestWithParam<ZoneCase> {};

TEST_P(SystemTimeTest, LocalTimeFollowsTheTimeZone) {
  const test::CScopedEnv env{{"TZ", GetParam().pszZone}};
  ExpectReadingMatches(GetLocalTime, ::localtime_r);
}

TEST_P(SystemTimeTest, SystemTimeIsUtcWhateverTheTimeZone) {
  const test::CScopedEnv env{{"TZ", GetParam().pszZone}};
  ExpectReadingMatches(GetSystemTime, ::gmtime_r);
}

// POSIX zone strings need no zone database.
INSTANTIATE_TEST_SUITE_P(Zones, SystemTimeTest,
                         testing::Values(ZoneCase{"Utc", "UTC0"}, ZoneCase{"Tokyo", "JST-9"},
                                         ZoneCase{"Kathmandu", "<+0545>-5:45"},
                                         ZoneCase{"NewYork", "EST5EDT,M3.2.0,M11.1.0"},
                                         ZoneCase{"BakerIsland", "<-12>12"}),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST(ClockTest, LocalTimeSeesAChangedTimeZone) {
  int64_t nTokyo = 0;
  int64_t nUtc = 0;
  {
    const test::CScopedEnv env{{"TZ", "JST-9"}};
    nTokyo = FieldSeconds(GetLocalTime());
  }
  {
    const test::CScopedEnv env{{"TZ", "UTC0"}};
    nUtc = FieldSeconds(GetLocalTime());
  }
  // Both readings are of nearly the same instant, so the fields differ by the zone offset, 9 *
  // 3600 = 32400 seconds. The tolerance covers the time that passes between them.
  EXPECT_NEAR(static_cast<double>(nTokyo - nUtc), 9 * 3600.0, 2.0);
}

}  // namespace
}  // namespace corvisk
