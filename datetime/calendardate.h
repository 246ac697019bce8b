#pragma once
// Calendar dates as signed 32-bit day numbers: day 0 is Friday 15 October 1582, on the Gregorian
// calendar extended backwards without a Julian break. Years are astronomical (year 0 exists and is a
// leap year); days of the week run from 1 = Sunday to 7 = Saturday throughout the library.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/locale/locale.h"

namespace corvisk {

constexpr int32_t INVALID_DAYNUMBER = INT32_MIN;
// The valid day numbers: 6 April of year -5878028 to 11 July of year 5879611. The upper bound keeps
// a day number plus 577736 (the ordinal of day 0 counted from 1 January of year 1) within 32 bits.
constexpr int32_t MIN_DAYNUMBER = -2147483647;
constexpr int32_t MAX_DAYNUMBER = 2146905911;

// A day number split into its calendar fields.
struct CDateParts {
  int32_t m_nYear = 0;
  uint16_t m_nMonth = 0;      // 1..12
  uint16_t m_nDay = 0;        // 1..31
  int32_t m_nDayOfWeek = 0;   // 1 = Sunday .. 7 = Saturday
  uint16_t m_nDayOfYear = 0;  // 1..366
};

class CCalendarDate {
 public:
  static bool IsLeapYear(int32_t nYear);
  // Days in nMonth (1..12) of nYear; 0 for any other month.
  static uint16_t GetDaysInMonth(int32_t nYear, uint16_t nMonth);
  static uint16_t GetDayOfYear(int32_t nYear, uint16_t nMonth, uint16_t nDay);
  // The day number of a date; false (nDayNumber untouched) for a month outside 1..12, a day outside
  // the month, or a date whose day number lies outside MIN_DAYNUMBER..MAX_DAYNUMBER.
  static bool DayNumberFromDate(int32_t nYear, uint16_t nMonth, uint16_t nDay, int32_t& nDayNumber);
  // The calendar fields of any day number; callers test for INVALID_DAYNUMBER first.
  static CDateParts SplitDayNumber(int32_t nDayNumber);

  // Stores the day number as it is; any number outside the valid range counts as invalid.
  constexpr explicit CCalendarDate(int32_t nDayNumber = INVALID_DAYNUMBER) : m_nDayNumber(nDayNumber) {}

  int32_t GetDayNumber() const { return m_nDayNumber; }
  bool IsValid() const { return m_nDayNumber >= MIN_DAYNUMBER && m_nDayNumber <= MAX_DAYNUMBER; }

  // The date becomes that day, or INVALID_DAYNUMBER when DayNumberFromDate rejects it.
  void SetDate(int32_t nYear, uint16_t nMonth, uint16_t nDay);
  // The date becomes the n-th (1..4, or 5 for the last) weekday nDayOfWeek (1..7; other numbers
  // count modulo 7) of the month, or INVALID_DAYNUMBER for another n or a month outside 1..12.
  void SetNthDayOfWeek(int32_t nYear, uint16_t nMonth, uint16_t n, int32_t nDayOfWeek);
  // Moves the date by seven days per week; a result outside the valid range is INVALID_DAYNUMBER.
  void AddWeeks(int32_t nWeeks);

  uint16_t GetDayOfWeek() const;
  // Week 1 starts on the first day in January that is the locale's first day of the week; the days
  // of January before it are week 0. Not the ISO 8601 week. 1 for an invalid date.
  uint16_t GetWeekOfYear(LCID lcid) const;
  // The date for the locale's formatting: false for an invalid date or a year outside 0..65535.
  bool GetAsSystemTime(SYSTEMTIME& st) const;

  // The locale names of the date's day of week and month; empty for an invalid date.
  std::string GetDayName(LCID lcid) const;
  std::string GetAbbrDayName(LCID lcid) const;
  std::string GetMonthName(LCID lcid) const;
  std::string GetAbbrMonthName(LCID lcid) const;

  // Expands the date specifiers of sPattern (see datetime/pattern.h); empty for an invalid date.
  std::string Format(std::string_view sPattern, LCID lcid) const;

  friend bool operator==(const CCalendarDate&, const CCalendarDate&) = default;

 private:
  int32_t m_nDayNumber;
};

}  // namespace corvisk
