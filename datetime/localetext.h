#pragma once
// The date and time library's texts from the locale service: day and month names, AM/PM designators,
// the first day of the week, and dates and times in the locale's own formats. Every text is empty
// when the service fails; nothing else reports the failure.
//
// Each operation takes the service to ask; by default the platform's (ICU) service.

#include <cstdint>
#include <string>

#include "platform/locale/locale.h"

namespace corvisk {

// The text lctype of the locale.
std::string GetLocaleText(LCTYPE lctype, LCID lcid, ILocaleService& service = DefaultLocaleService());
// The date fields of st in the locale's short (DATE_SHORTDATE) or long (DATE_LONGDATE) format.
std::string GetLocaleDateText(const SYSTEMTIME& st, LCID lcid, uint32_t dwFlags,
                              ILocaleService& service = DefaultLocaleService());
// The time fields of st in the locale's default time format (dwFlags 0).
std::string GetLocaleTimeText(const SYSTEMTIME& st, LCID lcid, uint32_t dwFlags,
                              ILocaleService& service = DefaultLocaleService());

// Day names by the library's day of week, 1 = Sunday .. 7 = Saturday; empty for any other number,
// without asking the service.
std::string GetDayName(int32_t nDayOfWeek, LCID lcid, ILocaleService& service = DefaultLocaleService());
std::string GetAbbrDayName(int32_t nDayOfWeek, LCID lcid, ILocaleService& service = DefaultLocaleService());
// Month names by month 1..12; empty for any other month, without asking the service.
std::string GetMonthName(uint16_t nMonth, LCID lcid, ILocaleService& service = DefaultLocaleService());
std::string GetAbbrMonthName(uint16_t nMonth, LCID lcid, ILocaleService& service = DefaultLocaleService());

std::string GetAMDesignator(LCID lcid, ILocaleService& service = DefaultLocaleService());
std::string GetPMDesignator(LCID lcid, ILocaleService& service = DefaultLocaleService());

// The locale's first day of the week, 1 = Sunday .. 7 = Saturday; Monday (2) when the locale's
// answer is missing or not one of "0" .. "6".
int32_t GetFirstDayOfWeek(LCID lcid, ILocaleService& service = DefaultLocaleService());

}  // namespace corvisk
