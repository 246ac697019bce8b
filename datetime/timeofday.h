#pragma once
// A time of day: whole seconds after midnight, 0..86399, with no time zone.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/locale/locale.h"

namespace corvisk {

constexpr uint32_t INVALID_SECONDOFDAY = 86400;

class CTimeOfDay {
 public:
  // Stores the value as it is; 86400 and above count as invalid.
  constexpr explicit CTimeOfDay(uint32_t nSecondOfDay = INVALID_SECONDOFDAY) : m_nSecondOfDay(nSecondOfDay) {}

  uint32_t GetSecondOfDay() const { return m_nSecondOfDay; }
  bool IsValid() const { return m_nSecondOfDay < INVALID_SECONDOFDAY; }

  uint16_t GetHour() const;    // 0..23
  uint16_t GetMinute() const;  // 0..59
  uint16_t GetSecond() const;  // 0..59
  // The hour on a 12-hour dial that counts 0 for 00:00 to 00:59 and 12 for 12:00 to 12:59:
  // 0..12, then 1..11 from 13:00.
  uint16_t GetHour12() const;
  // The AM designator for hours 0..12, the PM designator from 13:00 (the split of GetHour12);
  // empty for an invalid time of day.
  std::string GetDesignator(LCID lcid) const;
  // The time for the locale's formatting (date fields 0); false for an invalid time of day.
  bool GetAsSystemTime(SYSTEMTIME& st) const;

  // Expands the time specifiers of sPattern (see datetime/pattern.h); empty for an invalid time.
  std::string Format(std::string_view sPattern, LCID lcid) const;

  friend bool operator==(const CTimeOfDay&, const CTimeOfDay&) = default;

 private:
  uint32_t m_nSecondOfDay;
};

}  // namespace corvisk
