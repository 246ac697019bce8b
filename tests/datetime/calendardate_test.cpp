/*
 * Checks the date class at hand-picked points: joining dates into day numbers and splitting them,
 * leap years, nth weekdays, moves by weeks, week numbers, conversion to SYSTEMTIME and names. Most
 * groups are tables of named cases run by one parameterised test, so a new edge case is usually
 * one more row. Day 0 is 15 October 1582 and weekdays run from 1 for Sunday to 7 for Saturday.
 * Impossible or out-of-range input has to end in INVALID_DAYNUMBER, never in a wrapped number.
 * Some tables compute their expected day numbers with DateOf, and so rely on the joining tested
 * first.
 */
#include "datetime/calendardate.h"

#include <gtest/gtest.h>

#include <string>

#include "casename.h"

namespace corvisk {
namespace {

using test::PrintTo;

constexpr LCID kEnglishUS = 0x0409;  // week starts on Sunday
constexpr LCID kGerman = 0x0407;     // week starts on Monday
constexpr LCID kUnknownLcid = 0x7777;

// Parts that do not form a date give an invalid date rather than an error, which the rejection
// tests use.
CCalendarDate DateOf(int32_t nYear, uint16_t nMonth, uint16_t nDay) {
  CCalendarDate date;
  date.SetDate(nYear, nMonth, nDay);
  return date;
}

std::string Describe(const CDateParts& parts) {
  return std::to_string(parts.m_nYear) + "-" + std::to_string(parts.m_nMonth) + "-" + std::to_string(parts.m_nDay);
}

// One date written in both forms, with the weekday from 1 for Sunday and the day of the year from
// 1.
struct DayCase {
  const char* pszName;
  int32_t nYear;
  uint16_t nMonth;
  uint16_t nDay;
  int32_t nDayNumber;
  int32_t nDayOfWeek;
  uint16_t nDayOfYear;
};

class DayNumberTest : public testing::TestWithParam<DayCase> {};

// Checks both directions against fixed numbers, so that two errors cancelling each other out in a
// round trip would still be found.
TEST_P(DayNumberTest, JoinsAndSplits) {
  const DayCase& c = GetParam();
  int32_t nDayNumber = 0;
  ASSERT_TRUE(CCalendarDate::DayNumberFromDate(c.nYear, c.nMonth, c.nDay, nDayNumber));
  EXPECT_EQ(nDayNumber, c.nDayNumber);
  const CDateParts parts = CCalendarDate::SplitDayNumber(c.nDayNumber);
  EXPECT_EQ(parts.m_nYear, c.nYear);
  EXPECT_EQ(parts.m_nMonth, c.nMonth);
  EXPECT_EQ(parts.m_nDay, c.nDay);
  EXPECT_EQ(parts.m_nDayOfWeek, c.nDayOfWeek);
  EXPECT_EQ(parts.m_nDayOfYear, c.nDayOfYear);
  EXPECT_EQ(CCalendarDate(c.nDayNumber).GetDayOfWeek(), c.nDayOfWeek);
}

// The weekday follows from the day number as (n + 5) mod 7 + 1, because day 0 is a Friday, 6. For
// 154941 the remainder by 7 is 3, which gives 2, a Monday. The last day of 2007 is 364 days later,
// exactly 52 weeks, and so a Monday too. Year 0 exists and has 366 days, and its last day comes
// right before 1 January of year 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, DayNumberTest,
    testing::Values(DayCase{"DayZeroIsAFriday", 1582, 10, 15, 0, 6, 288},
                    DayCase{"NoJulianGap", 1582, 10, 14, -1, 5, 287},
                    DayCase{"FirstOfYearOne", 1, 1, 1, -577735, 2, 1},
                    DayCase{"LastOfYearZeroIsDay366", 0, 12, 31, -577736, 1, 366},
                    DayCase{"LeapDay2000", 2000, 2, 29, 152443, 3, 60},
                    DayCase{"CenturyCorrection1701", 1701, 1, 1, 43177, 7, 1},
                    DayCase{"FirstOf2007", 2007, 1, 1, 154941, 2, 1},
                    DayCase{"LastOf2007", 2007, 12, 31, 155305, 2, 365},
                    DayCase{"LastValidDay", 5879611, 7, 11, MAX_DAYNUMBER, 2, 192},
                    DayCase{"FirstValidDay", -5878028, 4, 6, MIN_DAYNUMBER, 5, 97}),
    [](const auto& info) { return std::string(info.param.pszName); });

struct LeapCase {
  int32_t nYear;
  bool bLeap;
};

class LeapYearTest : public testing::TestWithParam<LeapCase> {};

// The leap rule shows in three functions that must agree. 1 March is day 31 + 28 + 1 = 60, or 61
// in a leap year.
TEST_P(LeapYearTest, FollowsTheGregorianRule) {
  EXPECT_EQ(CCalendarDate::IsLeapYear(GetParam().nYear), GetParam().bLeap);
  EXPECT_EQ(CCalendarDate::GetDaysInMonth(GetParam().nYear, 2), GetParam().bLeap ? 29 : 28);
  EXPECT_EQ(CCalendarDate::GetDayOfYear(GetParam().nYear, 3, 1), GetParam().bLeap ? 61 : 60);
}

// A year is a leap year if 4 divides it, but a century only if 400 does. The rule goes on below
// year 1, so 0, -4 and -400 are leap years and -100 is not.
INSTANTIATE_TEST_SUITE_P(Cases, LeapYearTest,
                         testing::Values(LeapCase{2000, true}, LeapCase{0, true}, LeapCase{-400, true},
                                         LeapCase{-4, true}, LeapCase{2004, true}, LeapCase{1900, false},
                                         LeapCase{-100, false}, LeapCase{1582, false}, LeapCase{2007, false},
                                         LeapCase{-1, false}),
                         [](const auto& info) {
                           // Names the case after its year, with Minus for the sign, which a test
                           // name may not contain.
                           return (info.param.nYear < 0 ? "Minus" : "") + std::to_string(std::abs(info.param.nYear));
                         });

// Zero is a length that no day fits into, so a month outside 1 to 12 can be told from a real one
// without a separate flag.
TEST(CalendarDateTest, MonthLengthsOutsideTheYearAreZero) {
  EXPECT_EQ(CCalendarDate::GetDaysInMonth(2007, 0), 0);
  EXPECT_EQ(CCalendarDate::GetDaysInMonth(2007, 13), 0);
  EXPECT_EQ(CCalendarDate::GetDaysInMonth(2007, 4), 30);
  EXPECT_EQ(CCalendarDate::GetDaysInMonth(2007, 12), 31);
}

struct RejectedCase {
  const char* pszName;
  int32_t nYear;
  uint16_t nMonth;
  uint16_t nDay;
};

class RejectedDateTest : public testing::TestWithParam<RejectedCase> {};

// Two interfaces refuse the same input differently: the static function returns false and leaves
// its output alone, while the date object becomes invalid.
TEST_P(RejectedDateTest, GivesFalseAndTheInvalidDate) {
  const RejectedCase& c = GetParam();
  // An arbitrary value that shows whether a refused call writes to its output.
  int32_t nDayNumber = 12345;
  EXPECT_FALSE(CCalendarDate::DayNumberFromDate(c.nYear, c.nMonth, c.nDay, nDayNumber));
  EXPECT_EQ(nDayNumber, 12345) << "left untouched";
  EXPECT_EQ(DateOf(c.nYear, c.nMonth, c.nDay).GetDayNumber(), INVALID_DAYNUMBER);
}

// The range cases sit directly beside the limits: 5879611-7-11 is the last valid day and
// 5879611-7-12 is refused, and at the other end -5878028-4-6 is valid and the day before is not.
// The extreme years would overflow a calculation done in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedDateTest,
    testing::Values(RejectedCase{"MonthZero", 2007, 0, 1}, RejectedCase{"Month13", 2007, 13, 1},
                    RejectedCase{"MonthMax", 2007, 65535, 1}, RejectedCase{"January32", 2007, 1, 32},
                    RejectedCase{"April31", 2007, 4, 31}, RejectedCase{"February29In1900", 1900, 2, 29},
                    RejectedCase{"DayZero", 2007, 3, 0}, RejectedCase{"DayMax", 2007, 3, 65535},
                    // Day numbers beyond the 32-bit range are refused rather than wrapped around.
                    RejectedCase{"DayAfterTheLastValid", 5879611, 7, 12},
                    RejectedCase{"YearAfterTheLastValid", 5879612, 1, 1},
                    RejectedCase{"LargestYear", INT32_MAX, 12, 31},
                    RejectedCase{"DayBeforeTheFirstValid", -5878028, 4, 5},
                    RejectedCase{"YearBeforeTheFirstValid", -5878029, 12, 31},
                    RejectedCase{"SmallestYear", INT32_MIN, 1, 1}),
    [](const auto& info) { return std::string(info.param.pszName); });

struct NthDayCase {
  const char* pszName;
  int32_t nYear;
  uint16_t nMonth;
  // From 1 to 4 counts from the start of the month; 5 means the last such weekday, even if the
  // month has only four.
  uint16_t n;
  int32_t nDayOfWeek;
  int32_t nExpectedDayNumber;  // INVALID_DAYNUMBER when the date becomes invalid
};

class NthDayOfWeekTest : public testing::TestWithParam<NthDayCase> {};

TEST_P(NthDayOfWeekTest, FindsTheWeekday) {
  const NthDayCase& c = GetParam();
  // Starts as a valid date, so an invalid result can only come from the call and not from the
  // initial state.
  CCalendarDate date(0);
  date.SetNthDayOfWeek(c.nYear, c.nMonth, c.n, c.nDayOfWeek);
  EXPECT_EQ(date.GetDayNumber(), c.nExpectedDayNumber) << Describe(CCalendarDate::SplitDayNumber(date.GetDayNumber()));
}

// Lets the table below name the expected date instead of a bare number.
int32_t DayNumberOf(int32_t nYear, uint16_t nMonth, uint16_t nDay) { return DateOf(nYear, nMonth, nDay).GetDayNumber(); }

// 1 February 2007 is a Thursday, so the first Sunday is the 4th and the last one the 25th; the
// first Wednesday is the 7th and the fourth the 28th. In the last row the final Sunday of July is
// the 31st, but the valid range ends on the 11th. In the row before it, finding the end of
// December by way of the next year would overflow.
INSTANTIATE_TEST_SUITE_P(
    Cases, NthDayOfWeekTest,
    testing::Values(NthDayCase{"LastSundayOfFebruary2007", 2007, 2, 5, 1, DayNumberOf(2007, 2, 25)},
                    NthDayCase{"SecondTuesdayOfMarch2007", 2007, 3, 2, 3, DayNumberOf(2007, 3, 13)},
                    NthDayCase{"FourthWednesdayIsDay28", 2007, 2, 4, 4, DayNumberOf(2007, 2, 28)},
                    NthDayCase{"FirstMondayIsDay1", 2007, 1, 1, 2, DayNumberOf(2007, 1, 1)},
                    NthDayCase{"LastMondayOfDecemberIsDay31", 2007, 12, 5, 2, DayNumberOf(2007, 12, 31)},
                    NthDayCase{"FirstFridayOfOctober1582", 1582, 10, 1, 6, DayNumberOf(1582, 10, 1)},
                    NthDayCase{"LastSundayBeforeYearOne", 0, 12, 5, 1, DayNumberOf(0, 12, 31)},
                    NthDayCase{"NZero", 2007, 2, 0, 1, INVALID_DAYNUMBER},
                    NthDayCase{"NSix", 2007, 2, 6, 1, INVALID_DAYNUMBER},
                    NthDayCase{"Month13", 2007, 13, 1, 1, INVALID_DAYNUMBER},
                    NthDayCase{"MonthZeroLast", 2007, 0, 5, 1, INVALID_DAYNUMBER},
                    NthDayCase{"LastOfDecemberInTheLargestYear", INT32_MAX, 12, 5, 1, INVALID_DAYNUMBER},
                    NthDayCase{"BeyondTheLastValidDay", 5879611, 7, 5, 1, INVALID_DAYNUMBER}),
    [](const auto& info) { return std::string(info.param.pszName); });

struct WeeksCase {
  const char* pszName;
  int32_t nStart;
  int32_t nWeeks;
  int32_t nExpected;
};

class AddWeeksTest : public testing::TestWithParam<WeeksCase> {};

// The result is either the exact day or INVALID_DAYNUMBER. It does not stop at the limit.
TEST_P(AddWeeksTest, MovesOrBecomesInvalid) {
  CCalendarDate date(GetParam().nStart);
  date.AddWeeks(GetParam().nWeeks);
  EXPECT_EQ(date.GetDayNumber(), GetParam().nExpected);
}

// From MAX_DAYNUMBER - 3 a week leads 4 days past the end, so the date becomes invalid. INT32_MAX
// weeks are some 15 billion days, more than 32 bits hold, and must not wrap into the range. In the
// last row MAX_DAYNUMBER + 1 less a week would be a valid number, but a date that is invalid to
// begin with stays so.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddWeeksTest,
    testing::Values(WeeksCase{"OneForward", 0, 1, 7}, WeeksCase{"OneBack", 0, -1, -7},
                    WeeksCase{"ToTheLastValidDay", MAX_DAYNUMBER - 7, 1, MAX_DAYNUMBER},
                    WeeksCase{"PastTheLastValidDay", MAX_DAYNUMBER - 3, 1, INVALID_DAYNUMBER},
                    WeeksCase{"ToTheFirstValidDay", MIN_DAYNUMBER + 7, -1, MIN_DAYNUMBER},
                    WeeksCase{"BeforeTheFirstValidDay", MIN_DAYNUMBER + 3, -1, INVALID_DAYNUMBER},
                    WeeksCase{"MostWeeksForward", 0, INT32_MAX, INVALID_DAYNUMBER},
                    WeeksCase{"MostWeeksBack", 0, INT32_MIN, INVALID_DAYNUMBER},
                    WeeksCase{"InvalidStaysInvalid", INVALID_DAYNUMBER, 1, INVALID_DAYNUMBER},
                    WeeksCase{"InvalidStaysInvalidGoingBack", INVALID_DAYNUMBER, -1, INVALID_DAYNUMBER},
                    WeeksCase{"OutOfRangeIsInvalid", MAX_DAYNUMBER + 1, -1, INVALID_DAYNUMBER}),
    [](const auto& info) { return std::string(info.param.pszName); });

struct WeekOfYearCase {
  const char* pszName;
  int32_t nYear;
  uint16_t nMonth;
  uint16_t nDay;
  // Expected week when weeks start on Monday.
  uint16_t nMondayFirst;
  // Expected week when weeks start on Sunday.
  uint16_t nSundayFirst;
};

class WeekOfYearTest : public testing::TestWithParam<WeekOfYearCase> {};

// Week 1 begins on the year's first such weekday, and the days before it are week 0. In 2007,
// counting from Monday, 1 to 7 January are week 1 and the 8th starts week 2. Counting from Sunday,
// 1 to 6 January are week 0 and the 7th starts week 1. 31 December is 358 days after that Sunday,
// 51 full weeks, and so in week 52.
TEST_P(WeekOfYearTest, CountsFromTheLocaleFirstWeekday) {
  const CCalendarDate date = DateOf(GetParam().nYear, GetParam().nMonth, GetParam().nDay);
  EXPECT_EQ(date.GetWeekOfYear(kGerman), GetParam().nMondayFirst);
  EXPECT_EQ(date.GetWeekOfYear(kEnglishUS), GetParam().nSundayFirst);
  // A locale without a first weekday falls back to Monday.
  EXPECT_EQ(date.GetWeekOfYear(kUnknownLcid), GetParam().nMondayFirst);
}

// 1 January 2007 is a Monday.
INSTANTIATE_TEST_SUITE_P(Cases, WeekOfYearTest,
                         testing::Values(WeekOfYearCase{"January1", 2007, 1, 1, 1, 0},
                                         WeekOfYearCase{"January6", 2007, 1, 6, 1, 0},
                                         WeekOfYearCase{"January7", 2007, 1, 7, 1, 1},
                                         WeekOfYearCase{"January8", 2007, 1, 8, 2, 1},
                                         WeekOfYearCase{"December31", 2007, 12, 31, 53, 52},
                                         // 1 January 2006 is a Sunday.
                                         WeekOfYearCase{"January1Of2006", 2006, 1, 1, 0, 1}),
                         [](const auto& info) { return std::string(info.param.pszName); });

// The answer is 1 whenever no week can be counted. It cannot be 0, because that is a real result
// for days before the first full week.
TEST(CalendarDateTest, WeekOfAnInvalidDateIsOne) {
  EXPECT_EQ(CCalendarDate(INVALID_DAYNUMBER).GetWeekOfYear(kGerman), 1);
  // The first valid day lies in a year whose January is out of range: no reference day.
  EXPECT_EQ(CCalendarDate(MIN_DAYNUMBER).GetWeekOfYear(kGerman), 1);
}

struct SystemTimeCase {
  const char* pszName;
  int32_t nDayNumber;
  bool bConverts;
};

class DateSystemTimeTest : public testing::TestWithParam<SystemTimeCase> {};

// The year field of SYSTEMTIME is an unsigned 16-bit number, so years below 0 or above 65535 must
// be refused rather than cut off.
TEST_P(DateSystemTimeTest, ConvertsYears0To65535) {
  SYSTEMTIME st;
  EXPECT_EQ(CCalendarDate(GetParam().nDayNumber).GetAsSystemTime(st), GetParam().bConverts);
}

// The rows lie on both sides of each limit: the last day of year -1 against the first of year 0,
// and the last day of 65535 against the first of 65536.
INSTANTIATE_TEST_SUITE_P(Cases, DateSystemTimeTest,
                         testing::Values(SystemTimeCase{"Invalid", INVALID_DAYNUMBER, false},
                                         SystemTimeCase{"YearMinusOne", DayNumberOf(-1, 12, 31), false},
                                         SystemTimeCase{"YearZero", DayNumberOf(0, 1, 1), true},
                                         SystemTimeCase{"Year65535", DayNumberOf(65535, 12, 31), true},
                                         SystemTimeCase{"Year65536", DayNumberOf(65536, 1, 1), false}),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST(CalendarDateTest, SystemTimeHasTheDateFieldsAndASundayZero) {
  SYSTEMTIME st;
  // Set beforehand to show that the conversion clears the time fields and does not just leave them
  // alone.
  st.wHour = 7;
  ASSERT_TRUE(DateOf(2007, 6, 3).GetAsSystemTime(st));
  EXPECT_EQ(st.wYear, 2007);
  EXPECT_EQ(st.wMonth, 6);
  EXPECT_EQ(st.wDay, 3);
  // SYSTEMTIME counts weekdays from 0, so the calendar's 1 for Sunday has to be lowered by one.
  EXPECT_EQ(st.wDayOfWeek, 0) << "3 June 2007 is a Sunday";
  EXPECT_EQ(st.wHour, 0);
  EXPECT_EQ(st.wMinute, 0);
  EXPECT_EQ(st.wSecond, 0);
  EXPECT_EQ(st.wMilliseconds, 0);
}

TEST(CalendarDateTest, NamesTheDayAndMonth) {
  const CCalendarDate date = DateOf(2007, 6, 1);
  EXPECT_EQ(date.GetDayName(kEnglishUS), "Friday");
  EXPECT_EQ(date.GetAbbrDayName(kEnglishUS), "Fri");
  EXPECT_EQ(date.GetMonthName(kGerman), "Juni");
  EXPECT_EQ(date.GetAbbrMonthName(kEnglishUS), "Jun");
  // A default-constructed date is invalid. All four names are then empty texts, so callers need no
  // check of their own before asking.
  const CCalendarDate invalid;
  EXPECT_EQ(invalid.GetDayName(kEnglishUS), "");
  EXPECT_EQ(invalid.GetAbbrDayName(kEnglishUS), "");
  EXPECT_EQ(invalid.GetMonthName(kEnglishUS), "");
  EXPECT_EQ(invalid.GetAbbrMonthName(kEnglishUS), "");
}

// Both limits belong to the range. One day past the upper limit is as invalid as INVALID_DAYNUMBER
// itself, so a date can be invalid without holding that value.
TEST(CalendarDateTest, ValidityFollowsTheRange) {
  EXPECT_TRUE(CCalendarDate(MIN_DAYNUMBER).IsValid());
  EXPECT_TRUE(CCalendarDate(MAX_DAYNUMBER).IsValid());
  EXPECT_FALSE(CCalendarDate(INVALID_DAYNUMBER).IsValid());
  EXPECT_FALSE(CCalendarDate(MAX_DAYNUMBER + 1).IsValid());
  EXPECT_FALSE(CCalendarDate().IsValid());
}

}  // namespace
}  // namespace corvisk
