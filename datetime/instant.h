#pragma once
// A point in time: a signed 64-bit count of whole seconds from 15 October 1582 00:00:00, with no time
// zone (only the caller knows whether it came from the local or the UTC clock).
//
// For day number N and s seconds after midnight the value is N * 86400 + s when N >= 0, and
// N * 86400 - s before 15 October 1582: there the time of day counts away from zero, so the
// magnitude is |N| * 86400 + s.

#include <cstdint>
#include <string>
#include <string_view>

#include "datetime/calendardate.h"
#include "datetime/timeofday.h"
#include "platform/locale/locale.h"

namespace corvisk {

constexpr int64_t INVALID_INSTANT = INT64_MIN;

class CInstant {
 public:
  // The present moment, in whole seconds (milliseconds dropped), from the local or the UTC clock.
  static CInstant CurrentLocal();
  static CInstant CurrentUTC();
  // The moment a clock reading names; wDayOfWeek and wMilliseconds are not read.
  static CInstant FromSystemTime(const SYSTEMTIME& st);

  constexpr explicit CInstant(int64_t nSeconds = INVALID_INSTANT) : m_nSeconds(nSeconds) {}

  int64_t GetSeconds() const { return m_nSeconds; }
  // Not INVALID_INSTANT, and a date part within the valid day range.
  bool IsValid() const;

  // The instant becomes that moment, or INVALID_INSTANT for a rejected date or a time of day whose
  // total second + 60 * (minute + 60 * hour) is not below 86400 (0:0:3600 is 01:00:00; 24:00:00 fails).
  void SetDateTime(int32_t nYear, uint16_t nMonth, uint16_t nDay, uint16_t nHour, uint16_t nMinute,
                   uint16_t nSecond);

  // The date part; INVALID_DAYNUMBER when it lies outside the valid day range.
  CCalendarDate GetDate() const;
  // The time of day; INVALID_SECONDOFDAY when the date part is invalid.
  CTimeOfDay GetTimeOfDay() const;

  // Expands the date and time specifiers of sPattern (see datetime/pattern.h); empty for an
  // invalid instant.
  std::string Format(std::string_view sPattern, LCID lcid) const;

  friend bool operator==(const CInstant&, const CInstant&) = default;

 private:
  int64_t m_nSeconds;
};

}  // namespace corvisk
