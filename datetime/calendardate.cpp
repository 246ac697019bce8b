#include "datetime/calendardate.h"

#include <array>

#include "datetime/localetext.h"
#include "datetime/pattern.h"

namespace corvisk {
namespace {

constexpr std::array<uint16_t, 13> kDaysInMonth = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Days of a common year before the first of each month.
constexpr std::array<uint16_t, 13> kDaysBeforeMonth = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// 577736 is the ordinal of 15 October 1582 (day 0) counted from 1 January of year 1 as day 1.
constexpr int64_t kOrdinalOfDayZero = 577736;
constexpr int64_t kDaysIn400Years = 146097;
constexpr int64_t kDaysInPlainCentury = 36524;  // a century whose last year is not a leap year
constexpr int64_t kDaysIn4Years = 1461;

// Division rounded towards minus infinity (years <= 0 need it).
constexpr int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

// The mathematical modulo: 0..b-1 also for negative a.
constexpr int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

constexpr bool IsInValidRange(int64_t nDayNumber) { return nDayNumber >= MIN_DAYNUMBER && nDayNumber <= MAX_DAYNUMBER; }

}  // namespace

bool CCalendarDate::IsLeapYear(int32_t nYear) {
  if (nYear % 100 != 0) return nYear % 4 == 0;
  return nYear % 400 == 0;
}

uint16_t CCalendarDate::GetDaysInMonth(int32_t nYear, uint16_t nMonth) {
  if (nMonth < 1 || nMonth > 12) return 0;
  return (nMonth == 2 && IsLeapYear(nYear)) ? 29 : kDaysInMonth[nMonth];
}

uint16_t CCalendarDate::GetDayOfYear(int32_t nYear, uint16_t nMonth, uint16_t nDay) {
  const int nK = IsLeapYear(nYear) ? 1 : 2;
  return static_cast<uint16_t>(275 * nMonth / 9 - nK * ((nMonth + 9) / 12) + nDay - 30);
}

bool CCalendarDate::DayNumberFromDate(int32_t nYear, uint16_t nMonth, uint16_t nDay, int32_t& nDayNumber) {
  if (static_cast<uint16_t>(nMonth - 1) > 11) return false;
  // Day 0 would silently name the last day of the month before.
  if (nDay < 1 || nDay > GetDaysInMonth(nYear, nMonth)) return false;
  // 64-bit arithmetic: years beyond about +-5.87 million leave the 32-bit day range and are refused
  // below instead of wrapping around.
  const int64_t nPriorYears = static_cast<int64_t>(nYear) - 1;
  const int64_t nOrdinal = 365 * nPriorYears + FloorDiv(nPriorYears, 4) - FloorDiv(nPriorYears, 100) +
                           FloorDiv(nPriorYears, 400) + kDaysBeforeMonth[nMonth] +
                           ((nMonth > 2 && IsLeapYear(nYear)) ? 1 : 0) + nDay;
  const int64_t nResult = nOrdinal - kOrdinalOfDayZero;
  if (!IsInValidRange(nResult)) return false;
  nDayNumber = static_cast<int32_t>(nResult);
  return true;
}

CDateParts CCalendarDate::SplitDayNumber(int32_t nDayNumber) {
  // Days after 1 January of year 1; 64 bits so that no argument can overflow.
  int64_t r = static_cast<int64_t>(nDayNumber) + kOrdinalOfDayZero - 1;
  const int64_t q = FloorDiv(r, kDaysIn400Years);
  int64_t nYear = 400 * q;
  r -= kDaysIn400Years * q;  // 0..146096
  int64_t t = 0;             // day of the year, before the month walk
  if (r == 0) {
    nYear += 1;
    t = 1;
  } else {
    const int64_t c = r / kDaysInPlainCentury;  // 0..4
    nYear += 100 * c;
    r -= kDaysInPlainCentury * c;
    if (r == 0) {
      t = 366;  // the year is not increased: day 366 of the last year counted
    } else {
      const int64_t f = r / kDaysIn4Years;
      nYear += 4 * f;
      r -= kDaysIn4Years * f;
      for (int i = 0; r > 365 && i < 3; ++i) {
        nYear += 1;
        r -= 365;
      }
      nYear += 1;
      t = r + 1;
    }
  }

  CDateParts parts;
  parts.m_nYear = static_cast<int32_t>(nYear);
  const int nLeapDay = IsLeapYear(parts.m_nYear) ? 1 : 0;
  uint16_t nMonth = 1;
  while (nMonth <= 12 && t > kDaysInMonth[nMonth] + (nMonth == 2 ? nLeapDay : 0)) {
    t -= kDaysInMonth[nMonth] + (nMonth == 2 ? nLeapDay : 0);
    ++nMonth;
  }
  // Day 366 of a common year is 1 January of the next one.
  if (nMonth == 13) {
    parts.m_nYear += 1;
    nMonth = 1;
  }
  parts.m_nMonth = nMonth;
  parts.m_nDay = static_cast<uint16_t>(t);
  parts.m_nDayOfWeek = static_cast<int32_t>(FloorMod(static_cast<int64_t>(nDayNumber) + 12, 7) + 1);
  parts.m_nDayOfYear = GetDayOfYear(parts.m_nYear, parts.m_nMonth, parts.m_nDay);
  return parts;
}

void CCalendarDate::SetDate(int32_t nYear, uint16_t nMonth, uint16_t nDay) {
  if (!DayNumberFromDate(nYear, nMonth, nDay, m_nDayNumber)) m_nDayNumber = INVALID_DAYNUMBER;
}

void CCalendarDate::SetNthDayOfWeek(int32_t nYear, uint16_t nMonth, uint16_t n, int32_t nDayOfWeek) {
  if (static_cast<uint16_t>(n - 1) > 4 || nMonth < 1 || nMonth > 12) {
    m_nDayNumber = INVALID_DAYNUMBER;
    return;
  }
  if (n == 5) {
    // The last such weekday: one week before the first of the following month.
    const int64_t nNextYear = nMonth == 12 ? static_cast<int64_t>(nYear) + 1 : nYear;
    if (nNextYear > INT32_MAX) {
      m_nDayNumber = INVALID_DAYNUMBER;
      return;
    }
    SetNthDayOfWeek(static_cast<int32_t>(nNextYear), nMonth == 12 ? 1 : nMonth + 1, 1, nDayOfWeek);
    AddWeeks(-1);
    return;
  }
  int32_t nFirstOfMonth = 0;
  if (!DayNumberFromDate(nYear, nMonth, 1, nFirstOfMonth)) {
    m_nDayNumber = INVALID_DAYNUMBER;
    return;
  }
  const int64_t nFirstWeekday = CCalendarDate(nFirstOfMonth).GetDayOfWeek();
  const int64_t nDay = FloorMod(nDayOfWeek - nFirstWeekday + 7, 7) + 7 * (n - 1) + 1;  // at most 28
  SetDate(nYear, nMonth, static_cast<uint16_t>(nDay));
}

void CCalendarDate::AddWeeks(int32_t nWeeks) {
  if (!IsValid()) {
    m_nDayNumber = INVALID_DAYNUMBER;
    return;
  }
  const int64_t nResult = static_cast<int64_t>(m_nDayNumber) + 7 * static_cast<int64_t>(nWeeks);
  m_nDayNumber = IsInValidRange(nResult) ? static_cast<int32_t>(nResult) : INVALID_DAYNUMBER;
}

uint16_t CCalendarDate::GetDayOfWeek() const {
  // Day 0 is a Friday (6).
  return static_cast<uint16_t>(FloorMod(static_cast<int64_t>(m_nDayNumber) + 12, 7) + 1);
}

uint16_t CCalendarDate::GetWeekOfYear(LCID lcid) const {
  if (!IsValid()) return 1;
  CCalendarDate firstWeekStart;
  firstWeekStart.SetNthDayOfWeek(SplitDayNumber(m_nDayNumber).m_nYear, 1, 1, corvisk::GetFirstDayOfWeek(lcid));
  if (!firstWeekStart.IsValid()) return 1;
  const int64_t nDays = static_cast<int64_t>(m_nDayNumber) - firstWeekStart.m_nDayNumber;
  return nDays < 0 ? 0 : static_cast<uint16_t>(nDays / 7 + 1);
}

bool CCalendarDate::GetAsSystemTime(SYSTEMTIME& st) const {
  if (!IsValid()) return false;
  const CDateParts parts = SplitDayNumber(m_nDayNumber);
  if (static_cast<uint32_t>(parts.m_nYear) > 65535) return false;  // negative years too
  st = SYSTEMTIME{};
  st.wYear = static_cast<uint16_t>(parts.m_nYear);
  st.wMonth = parts.m_nMonth;
  st.wDay = parts.m_nDay;
  st.wDayOfWeek = static_cast<uint16_t>(parts.m_nDayOfWeek - 1);  // the platform counts from 0 = Sunday
  return true;
}

std::string CCalendarDate::GetDayName(LCID lcid) const {
  return IsValid() ? corvisk::GetDayName(GetDayOfWeek(), lcid) : std::string();
}

std::string CCalendarDate::GetAbbrDayName(LCID lcid) const {
  return IsValid() ? corvisk::GetAbbrDayName(GetDayOfWeek(), lcid) : std::string();
}

std::string CCalendarDate::GetMonthName(LCID lcid) const {
  return IsValid() ? corvisk::GetMonthName(SplitDayNumber(m_nDayNumber).m_nMonth, lcid) : std::string();
}

std::string CCalendarDate::GetAbbrMonthName(LCID lcid) const {
  return IsValid() ? corvisk::GetAbbrMonthName(SplitDayNumber(m_nDayNumber).m_nMonth, lcid) : std::string();
}

std::string CCalendarDate::Format(std::string_view sPattern, LCID lcid) const {
  if (!IsValid()) return {};
  return ExpandPattern(sPattern, CDateSpecifiers(*this, lcid));
}

}  // namespace corvisk
