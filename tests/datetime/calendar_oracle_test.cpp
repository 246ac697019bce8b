// The calendar against std::chrono's proleptic Gregorian calendar, day by day, and a sampled sweep of
// the whole valid range beyond what std::chrono can hold.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "datetime/calendardate.h"

namespace corvisk {
namespace {

using namespace std::chrono;

// Day number 0. The calendar runs backwards from here without a Julian gap, so 14 October 1582 is
// day -1.
constexpr sys_days kDayZero = sys_days{year{1582} / October / 15};
// One slice has about three million days, and a wrong rule could fail on most of them.
constexpr int kMaxReportedFailures = 10;

std::string Describe(int nYear, unsigned nMonth, unsigned nDay) {
  return std::to_string(nYear) + "-" + std::to_string(nMonth) + "-" + std::to_string(nDay);
}

// Both years are included.
struct YearRange {
  int nFirst;
  int nLast;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; without it
// the raw bytes would be printed.
void PrintTo(const YearRange& range, std::ostream* pStream) { *pStream << range.nFirst << ".." << range.nLast; }

class ChronoOracleTest : public testing::TestWithParam<YearRange> {};

// The expected values come from std::chrono alone, so an error shared by several functions of
// CCalendarDate cannot hide itself.
TEST_P(ChronoOracleTest, EveryDayMatches) {
  const sys_days first{year{GetParam().nFirst} / January / 1};
  const sys_days last{year{GetParam().nLast} / December / 31};
  int nFailures = 0;
  // Reports one failure and returns true once the limit is reached, which tells the caller to
  // leave the loop.
  auto fail = [&](const year_month_day& ymd, const std::string& sWhat) {
    ADD_FAILURE() << Describe(int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day())) << ": " << sWhat;
    return ++nFailures >= kMaxReportedFailures;
  };
  // Counts in sys_days, where adding a day needs no calendar rules; the date is derived from it on
  // each pass.
  for (sys_days day = first; day <= last; day += days{1}) {
    const year_month_day ymd{day};
    const int nYear = int(ymd.year());
    const auto nMonth = static_cast<uint16_t>(unsigned(ymd.month()));
    const auto nDay = static_cast<uint16_t>(unsigned(ymd.day()));
    const auto nExpected = static_cast<int32_t>((day - kDayZero).count());
    // The difference is 0 on 1 January, while the day of the year counts from 1.
    const auto nDayOfYear = static_cast<uint16_t>((day - sys_days{ymd.year() / January / 1}).count() + 1);
    // std::chrono encodes Sunday as 0 and the calendar as 1, so Friday goes from 5 to 6.
    const auto nDayOfWeek = static_cast<int32_t>(weekday{day}.c_encoding() + 1);

    // Set anew for each day, so that a failed call cannot pass with the number of the day before.
    int32_t nDayNumber = INVALID_DAYNUMBER;
    // If this fails, the day's other checks are skipped, so one wrong day number gives one report.
    if (!CCalendarDate::DayNumberFromDate(nYear, nMonth, nDay, nDayNumber) || nDayNumber != nExpected) {
      if (fail(ymd, "day number " + std::to_string(nDayNumber) + ", expected " + std::to_string(nExpected))) break;
      continue;
    }
    const CDateParts parts = CCalendarDate::SplitDayNumber(nExpected);
    if (parts.m_nYear != nYear || parts.m_nMonth != nMonth || parts.m_nDay != nDay) {
      if (fail(ymd, "splits into " + Describe(parts.m_nYear, parts.m_nMonth, parts.m_nDay))) break;
    }
    // The weekday can be had in two ways, from the split and from the date object, and both must
    // agree with std::chrono.
    if (parts.m_nDayOfWeek != nDayOfWeek || CCalendarDate(nExpected).GetDayOfWeek() != nDayOfWeek) {
      if (fail(ymd, "day of week " + std::to_string(parts.m_nDayOfWeek))) break;
    }
    if (parts.m_nDayOfYear != nDayOfYear || CCalendarDate::GetDayOfYear(nYear, nMonth, nDay) != nDayOfYear) {
      if (fail(ymd, "day of year " + std::to_string(parts.m_nDayOfYear))) break;
    }
    // The rule depends only on the year, so once a year is enough.
    if (nMonth == 1 && nDay == 1 && CCalendarDate::IsLeapYear(nYear) != ymd.year().is_leap()) {
      if (fail(ymd, "leap year rule")) break;
    }
    // On the last day of a month its day number is the length of the month, 29 for February 2000.
    if (year_month_day_last{ymd.year(), month_day_last{ymd.month()}}.day() == ymd.day() &&
        CCalendarDate::GetDaysInMonth(nYear, nMonth) != nDay) {
      if (fail(ymd, "month length")) break;
    }
  }
}

// Every year std::chrono knows, in slices that run in parallel.
INSTANTIATE_TEST_SUITE_P(Years, ChronoOracleTest,
                         testing::Values(YearRange{-32767, -24577}, YearRange{-24576, -16385},
                                         YearRange{-16384, -8193}, YearRange{-8192, -1}, YearRange{0, 8191},
                                         YearRange{8192, 16383}, YearRange{16384, 24575},
                                         YearRange{24576, 32767}),
                         [](const auto& info) {
                           // GoogleTest allows no minus sign in a test name, so -8192..-1 becomes
                           // Minus8192ToMinus1.
                           auto name = [](int n) { return (n < 0 ? "Minus" : "") + std::to_string(std::abs(n)); };
                           return name(info.param.nFirst) + "To" + name(info.param.nLast);
                         });

// The date after parts, by the calendar's rules alone.
CDateParts NextDate(const CDateParts& parts) {
  // Only year, month and day are moved on. The weekday and day of the year in the copy still
  // belong to the old date and must not be compared.
  CDateParts next = parts;
  if (parts.m_nDay < CCalendarDate::GetDaysInMonth(parts.m_nYear, parts.m_nMonth)) {
    ++next.m_nDay;
  } else if (parts.m_nMonth < 12) {
    ++next.m_nMonth;
    next.m_nDay = 1;
  } else {
    // Year -1 is followed by year 0, so no year is left out.
    ++next.m_nYear;
    next.m_nMonth = 1;
    next.m_nDay = 1;
  }
  return next;
}

// The bounds are 64 bits wide so that the loop can step past nLast without overflowing, even at
// the ends of the valid range.
struct SweepSlice {
  const char* pszName;
  int64_t nFirst;
  int64_t nLast;
  int64_t nStride;
};

void PrintTo(const SweepSlice& slice, std::ostream* pStream) {
  *pStream << slice.nFirst << ".." << slice.nLast << " step " << slice.nStride;
}

class FullRangeSweepTest : public testing::TestWithParam<SweepSlice> {};

// Each sampled day splits into a date that joins back to it, and its successor is the next date.
TEST_P(FullRangeSweepTest, SplitAndJoinRoundTrip) {
  int nFailures = 0;
  for (int64_t n = GetParam().nFirst; n <= GetParam().nLast; n += GetParam().nStride) {
    // Loses nothing, as the slices all lie between the first and the last valid day number.
    const auto nDayNumber = static_cast<int32_t>(n);
    const CDateParts parts = CCalendarDate::SplitDayNumber(nDayNumber);
    int32_t nJoined = INVALID_DAYNUMBER;
    const bool bJoined = CCalendarDate::DayNumberFromDate(parts.m_nYear, parts.m_nMonth, parts.m_nDay, nJoined);
    bool bOk = bJoined && nJoined == nDayNumber &&
               parts.m_nDayOfYear == CCalendarDate::GetDayOfYear(parts.m_nYear, parts.m_nMonth, parts.m_nDay) &&
               parts.m_nDayOfWeek >= 1 && parts.m_nDayOfWeek <= 7;
    // The last valid day has no successor to compare with.
    if (bOk && nDayNumber < MAX_DAYNUMBER) {
      const CDateParts next = CCalendarDate::SplitDayNumber(nDayNumber + 1);
      const CDateParts expected = NextDate(parts);
      // The weekday must move on by one: 3 becomes 4, and 7 wraps to 1.
      bOk = next.m_nYear == expected.m_nYear && next.m_nMonth == expected.m_nMonth && next.m_nDay == expected.m_nDay &&
            next.m_nDayOfWeek == parts.m_nDayOfWeek % 7 + 1;
    }
    // If the report shows a join equal to the day itself, the fault lies in the weekday, the day
    // of the year or the successor.
    if (!bOk) {
      ADD_FAILURE() << "day " << nDayNumber << " splits into " << Describe(parts.m_nYear, parts.m_nMonth, parts.m_nDay)
                    << " (day of year " << parts.m_nDayOfYear << ", day of week " << parts.m_nDayOfWeek
                    << "), joins to " << nJoined;
      if (++nFailures >= kMaxReportedFailures) break;
    }
  }
}

// Widened so that the slice bounds below are computed in 64 bits.
constexpr int64_t kMin = MIN_DAYNUMBER;
constexpr int64_t kMax = MAX_DAYNUMBER;
// 9973 is 5 more than a multiple of 7, so the weekday shifts by 5 from sample to sample. A slice
// of 536870912 days gets about 53800 samples.
constexpr int64_t kSliceStride = 9973;  // prime: the samples meet every month, weekday and leap phase

// Eight slices with a prime stride, and every day near both ends and around day 0.
INSTANTIATE_TEST_SUITE_P(
    Ranges, FullRangeSweepTest,
    testing::Values(SweepSlice{"FirstDays", kMin, kMin + 200000, 1}, SweepSlice{"LastDays", kMax - 200000, kMax, 1},
                    SweepSlice{"AroundDayZero", -200000, 200000, 1},
                    SweepSlice{"Slice1", kMin, -1610612736, kSliceStride},
                    SweepSlice{"Slice2", -1610612735, -1073741824, kSliceStride},
                    SweepSlice{"Slice3", -1073741823, -536870912, kSliceStride},
                    SweepSlice{"Slice4", -536870911, 0, kSliceStride}, SweepSlice{"Slice5", 1, 536870912, kSliceStride},
                    SweepSlice{"Slice6", 536870913, 1073741824, kSliceStride},
                    SweepSlice{"Slice7", 1073741825, 1610612736, kSliceStride},
                    SweepSlice{"Slice8", 1610612737, kMax, kSliceStride}),
    [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
}  // namespace corvisk
