/*
 * Pins down how a date and time become one signed count of seconds from 15 October 1582, and how
 * that count splits apart again. Tables feed SetDateTime and the CInstant constructor with the
 * edges of the range and with values that must be refused. A sweep then sends day numbers through
 * SplitDayNumber, SetDateTime, GetDate and GetTimeOfDay in turn, so an error in one link shows as
 * a mismatch. Clock readings are held against the C library under fixed TZ values, and the time of
 * day is also tested on its own.
 */
#include "datetime/instant.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "casename.h"
#include "envguard.h"

namespace corvisk {
namespace {

using test::PrintTo;

constexpr LCID kEnglishUS = 0x0409;
// Written out as a number, so that a change of MAX_DAYNUMBER makes the tests fail instead of
// moving along with it. The last day is 2146905911.
constexpr int64_t kLargestValidInstant = 185492670796799;  // MAX_DAYNUMBER * 86400 + 86399
// The time of day is subtracted, so the lowest instant is the last second of day -2147483647 and
// not its midnight.
constexpr int64_t kSmallestValidInstant = -185542587187199;  // MIN_DAYNUMBER * 86400 - 86399

struct DateTimeCase {
  // Becomes part of the googletest name, so it must be unique within its table and hold only
  // letters, digits and underscores.
  const char* pszName;
  int32_t nYear;
  uint16_t nMonth, nDay, nHour, nMinute, nSecond;
  int64_t nExpected;
};

class SetDateTimeTest : public testing::TestWithParam<DateTimeCase> {};

TEST_P(SetDateTimeTest, BuildsTheInstant) {
  const DateTimeCase& c = GetParam();
  // 42 is a valid instant that no row expects, so a SetDateTime that refuses its input but leaves
  // the old value in place is caught.
  CInstant instant(42);
  instant.SetDateTime(c.nYear, c.nMonth, c.nDay, c.nHour, c.nMinute, c.nSecond);
  EXPECT_EQ(instant.GetSeconds(), c.nExpected);
}

// The time is judged by its total, which must stay below 86400 seconds, and not field by field:
// 0:00:3600 passes as one o'clock, while 24:00:00 and 23:59:60 both total 86400 and fail. For 1
// June 2007, day 155092 * 86400 gives 13399948800, and 12:34:56 adds 45296.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetDateTimeTest,
    testing::Values(DateTimeCase{"DayZeroMidnight", 1582, 10, 15, 0, 0, 0, 0},
                    DateTimeCase{"DayBeforeMidnight", 1582, 10, 14, 0, 0, 0, -86400},
                    // Before day 0 the time of day counts away from zero.
                    DateTimeCase{"DayBeforeSixOClock", 1582, 10, 14, 6, 0, 0, -108000},
                    DateTimeCase{"June2007", 2007, 6, 1, 12, 34, 56, 13399994096},
                    DateTimeCase{"OnlyTheTotalIsTested", 2007, 6, 1, 0, 0, 3600, 13399948800 + 3600},
                    DateTimeCase{"LastSecondOfTheRange", 5879611, 7, 11, 23, 59, 59, kLargestValidInstant},
                    DateTimeCase{"FirstSecondOfTheRange", -5878028, 4, 6, 23, 59, 59, kSmallestValidInstant},
                    DateTimeCase{"Hour24", 2007, 6, 1, 24, 0, 0, INVALID_INSTANT},
                    DateTimeCase{"LeapSecond", 2007, 6, 1, 23, 59, 60, INVALID_INSTANT},
                    DateTimeCase{"LargestFields", 2007, 6, 1, 65535, 65535, 65535, INVALID_INSTANT},
                    DateTimeCase{"February29In1900", 1900, 2, 29, 0, 0, 0, INVALID_INSTANT},
                    DateTimeCase{"Month13", 2007, 13, 1, 0, 0, 0, INVALID_INSTANT},
                    DateTimeCase{"BeyondTheDayRange", 5879611, 7, 12, 0, 0, 0, INVALID_INSTANT}),
    [](const auto& info) { return std::string(info.param.pszName); });

struct PartsCase {
  const char* pszName;
  int64_t nInstant;
  int32_t nDayNumber;
  uint32_t nSecondOfDay;
};

class InstantPartsTest : public testing::TestWithParam<PartsCase> {};

TEST_P(InstantPartsTest, SplitsIntoDateAndTimeOfDay) {
  const CInstant instant(GetParam().nInstant);
  EXPECT_EQ(instant.GetDate().GetDayNumber(), GetParam().nDayNumber);
  EXPECT_EQ(instant.GetTimeOfDay().GetSecondOfDay(), GetParam().nSecondOfDay);
  // Validity has no column of its own: it is expected exactly when the row names a real day
  // number.
  EXPECT_EQ(instant.IsValid(), GetParam().nDayNumber != INVALID_DAYNUMBER);
}

// Dividing the magnitude gives the day and the rest: 108000 = 1 * 86400 + 21600, so -108000 is day
// -1 at six o'clock. A floor division would give day -2. INT64_MAX / 86400 is about 1.07e14, which
// does not fit 32 bits, so the range has to be checked before the day number is narrowed.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstantPartsTest,
    testing::Values(PartsCase{"Zero", 0, 0, 0}, PartsCase{"DayBeforeSixOClock", -108000, -1, 21600},
                    PartsCase{"DayBeforeMidnight", -86400, -1, 0},
                    PartsCase{"DayBeforeLastSecond", -172799, -1, 86399},
                    PartsCase{"June2007", 13399994096, 155092, 45296},
                    PartsCase{"LargestValid", kLargestValidInstant, MAX_DAYNUMBER, 86399},
                    PartsCase{"OneDayLater", kLargestValidInstant + 1, INVALID_DAYNUMBER, INVALID_SECONDOFDAY},
                    PartsCase{"SmallestValid", kSmallestValidInstant, MIN_DAYNUMBER, 86399},
                    PartsCase{"OneSecondEarlier", kSmallestValidInstant - 1, INVALID_DAYNUMBER, INVALID_SECONDOFDAY},
                    PartsCase{"Invalid", INVALID_INSTANT, INVALID_DAYNUMBER, INVALID_SECONDOFDAY},
                    PartsCase{"Largest", INT64_MAX, INVALID_DAYNUMBER, INVALID_SECONDOFDAY}),
    [](const auto& info) { return std::string(info.param.pszName); });

// Every instant SetDateTime builds splits back into its date and time, on both sides of day 0.
TEST(InstantTest, PartsRoundTripOverTheWholeRange) {
  // Shares no factor with 7 or with the 146097 days of the 400-year Gregorian cycle, so the
  // roughly 4,300 days visited fall on changing weekdays and places in that cycle.
  constexpr int64_t kStride = 999983;  // prime
  int nFailures = 0;
  // 64 bits are needed because n * 86400 reaches about 1.9e14. The failure limit is tested once
  // per day, so the four times of one day can still take the count to 13.
  for (int64_t n = MIN_DAYNUMBER; n <= MAX_DAYNUMBER && nFailures < 10; n += kStride) {
    const CDateParts parts = CCalendarDate::SplitDayNumber(static_cast<int32_t>(n));
    for (const uint32_t nSecond : {0u, 1u, 43200u, 86399u}) {
      CInstant instant;
      instant.SetDateTime(parts.m_nYear, parts.m_nMonth, parts.m_nDay, static_cast<uint16_t>(nSecond / 3600),
                          static_cast<uint16_t>(nSecond / 60 % 60), static_cast<uint16_t>(nSecond % 60));
      // The distance from zero grows with the time of day on both sides: day -1 at second 43200
      // gives -129600. The sign is left to the day number check.
      const int64_t nMagnitude = (n < 0 ? -n : n) * 86400 + nSecond;
      const bool bOk = instant.GetDate().GetDayNumber() == n && instant.GetTimeOfDay().GetSecondOfDay() == nSecond &&
                       (instant.GetSeconds() < 0 ? -instant.GetSeconds() : instant.GetSeconds()) == nMagnitude;
      if (!bOk) {
        ADD_FAILURE() << "day " << n << " second " << nSecond << " gives " << instant.GetSeconds();
        ++nFailures;
      }
    }
  }
}

TEST(InstantTest, ClockReadingDropsTheMilliseconds) {
  SYSTEMTIME st;
  st.wYear = 2007;
  st.wMonth = 6;
  st.wDay = 1;
  st.wDayOfWeek = 3;  // wrong on purpose: not read
  st.wHour = 12;
  st.wMinute = 34;
  st.wSecond = 56;
  st.wMilliseconds = 789;
  EXPECT_EQ(CInstant::FromSystemTime(st).GetSeconds(), 13399994096);
  st.wMonth = 0;
  EXPECT_EQ(CInstant::FromSystemTime(st).GetSeconds(), INVALID_INSTANT);
}

// The instant that the fields of tm name, by std::chrono.
int64_t InstantOf(const std::tm& tm) {
  using namespace std::chrono;
  // tm counts years from 1900 and months from 0. The type day needs its full name because the
  // variable being declared already hides it.
  const sys_days day{year{tm.tm_year + 1900} / month{unsigned(tm.tm_mon + 1)} / std::chrono::day{unsigned(tm.tm_mday)}};
  const int64_t nDayNumber = (day - sys_days{year{1582} / October / 15}).count();
  // Adding the time of day is right only from day 0 on, which holds for present clock readings.
  return nDayNumber * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

time_t Now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

struct ZoneCase {
  const char* pszName;
  // POSIX TZ text, whose sign is the reverse of nOffset: JST-9 is nine hours ahead of UTC.
  const char* pszZone;
  int64_t nOffset;  // local time minus UTC, in seconds, at any moment (zones without summer time)
};

class ClockTest : public testing::TestWithParam<ZoneCase> {};

// A clock reading lies between the C library's readings before and after it, give or take two
// seconds for a clock that is stepped in between.
TEST_P(ClockTest, ReadsThePresentMoment) {
  // Must be set before either side reads the local zone, and stay alive until the conversions
  // below are done.
  const test::CScopedEnv env{{"TZ", GetParam().pszZone}};
  std::tm tmBefore{};
  std::tm tmAfter{};
  std::tm tmUtcBefore{};
  std::tm tmUtcAfter{};
  const time_t before = Now();
  const CInstant local = CInstant::CurrentLocal();
  const CInstant utc = CInstant::CurrentUTC();
  const time_t after = Now();
  // A failed conversion has to end the test, since a zeroed tm holds day 0 of a month and names no
  // date.
  ASSERT_NE(::localtime_r(&before, &tmBefore), nullptr);
  ASSERT_NE(::localtime_r(&after, &tmAfter), nullptr);
  ASSERT_NE(::gmtime_r(&before, &tmUtcBefore), nullptr);
  ASSERT_NE(::gmtime_r(&after, &tmUtcAfter), nullptr);
  EXPECT_GE(local.GetSeconds(), InstantOf(tmBefore) - 2);
  EXPECT_LE(local.GetSeconds(), InstantOf(tmAfter) + 2);
  EXPECT_GE(utc.GetSeconds(), InstantOf(tmUtcBefore) - 2);
  EXPECT_LE(utc.GetSeconds(), InstantOf(tmUtcAfter) + 2);
  // The clocks are read one after the other, so a second may tick over in between and shift the
  // difference by one.
  EXPECT_NEAR(static_cast<double>(local.GetSeconds() - utc.GetSeconds()), static_cast<double>(GetParam().nOffset), 2.0);
}

INSTANTIATE_TEST_SUITE_P(Zones, ClockTest,
                         testing::Values(ZoneCase{"Utc", "UTC0", 0}, ZoneCase{"Tokyo", "JST-9", 9 * 3600},
                                         ZoneCase{"Kathmandu", "<+0545>-5:45", 5 * 3600 + 45 * 60},
                                         ZoneCase{"BakerIsland", "<-12>12", -12 * 3600}),
                         [](const auto& info) { return std::string(info.param.pszName); });

struct TimeOfDayCase {
  const char* pszName;
  uint32_t nSecondOfDay;
  // nHour12 runs from 0 to 12: hours up to 12 stay as they are and later ones lose 12, so 23
  // becomes 11.
  uint16_t nHour, nMinute, nSecond, nHour12;
  const char* pszDesignator;
};

class TimeOfDayTest : public testing::TestWithParam<TimeOfDayCase> {};

TEST_P(TimeOfDayTest, GivesItsFields) {
  const TimeOfDayCase& c = GetParam();
  const CTimeOfDay time(c.nSecondOfDay);
  EXPECT_EQ(time.GetHour(), c.nHour);
  EXPECT_EQ(time.GetMinute(), c.nMinute);
  EXPECT_EQ(time.GetSecond(), c.nSecond);
  EXPECT_EQ(time.GetHour12(), c.nHour12);
  EXPECT_EQ(time.GetDesignator(kEnglishUS), c.pszDesignator);
  SYSTEMTIME st;
  // Set beforehand so that the zero expected below proves that GetAsSystemTime overwrites the
  // year.
  st.wYear = 2007;
  ASSERT_TRUE(time.GetAsSystemTime(st));
  EXPECT_EQ(st.wYear, 0);
  EXPECT_EQ(st.wMonth, 0);
  EXPECT_EQ(st.wDay, 0);
  EXPECT_EQ(st.wDayOfWeek, 0);
  EXPECT_EQ(st.wHour, c.nHour);
  EXPECT_EQ(st.wMinute, c.nMinute);
  EXPECT_EQ(st.wSecond, c.nSecond);
  EXPECT_EQ(st.wMilliseconds, 0);
}

// The dial counts 0 for the first hour and 12 for noon, and noon is still AM: the split is at 13:00.
INSTANTIATE_TEST_SUITE_P(Cases, TimeOfDayTest,
                         testing::Values(TimeOfDayCase{"Midnight", 0, 0, 0, 0, 0, "AM"},
                                         TimeOfDayCase{"HalfPastMidnight", 1800, 0, 30, 0, 0, "AM"},
                                         TimeOfDayCase{"Morning", 9 * 3600 + 8 * 60 + 7, 9, 8, 7, 9, "AM"},
                                         TimeOfDayCase{"Noon", 12 * 3600, 12, 0, 0, 12, "AM"},
                                         TimeOfDayCase{"HalfPastNoon", 12 * 3600 + 1800, 12, 30, 0, 12, "AM"},
                                         TimeOfDayCase{"LastSecondOfNoonHour", 13 * 3600 - 1, 12, 59, 59, 12, "AM"},
                                         TimeOfDayCase{"One", 13 * 3600, 13, 0, 0, 1, "PM"},
                                         TimeOfDayCase{"FivePastOne", 13 * 3600 + 300, 13, 5, 0, 1, "PM"},
                                         TimeOfDayCase{"Eleven", 23 * 3600, 23, 0, 0, 11, "PM"},
                                         TimeOfDayCase{"LastSecond", 86399, 23, 59, 59, 11, "PM"}),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST(InvalidTimeOfDayTest, HasNoSystemTimeOrDesignator) {
  // 90000 seconds would be 25:00:00: a value is refused for being out of range, not just for being
  // INVALID_SECONDOFDAY.
  for (const uint32_t nSecondOfDay : {INVALID_SECONDOFDAY, 90000u, UINT32_MAX}) {
    const CTimeOfDay time(nSecondOfDay);
    SYSTEMTIME st;
    EXPECT_FALSE(time.IsValid());
    EXPECT_FALSE(time.GetAsSystemTime(st)) << nSecondOfDay;
    EXPECT_EQ(time.GetDesignator(kEnglishUS), "") << nSecondOfDay;
  }
  // Without an argument the time of day is invalid, not midnight.
  EXPECT_FALSE(CTimeOfDay().IsValid());
  EXPECT_TRUE(CTimeOfDay(86399).IsValid());
}

}  // namespace
}  // namespace corvisk
