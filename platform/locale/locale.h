#pragma once
// The locale service: texts of a locale (day and month names, AM/PM designators, first day of the
// week) and a date or time written in the locale's own format, named by Windows locale ids (LCID).
//
// Texts are UTF-8. Every operation follows the two-call length protocol: called with a null buffer
// and length 0 it returns the length the text needs; called with a buffer of at least that length it
// writes the text and returns the length written. Lengths count bytes of UTF-8, the terminating null
// byte included. 0 means failure (unknown locale or text, invalid date or time, unknown flags, or a
// buffer that is too short, in which case nothing is written).

#include <cstdint>
#include <string>

#include "platform/locale/systemtime.h"

namespace corvisk {

using LCID = uint32_t;
using LCTYPE = uint32_t;

// The user's default locale: the locale of LC_ALL, LC_TIME or LANG, the first that is set and not
// empty; "C", "POSIX", an unset environment or a language without locale data mean en_US.
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

// Locale texts.
constexpr LCTYPE LOCALE_S1159 = 0x28;  // AM designator
constexpr LCTYPE LOCALE_S2359 = 0x29;  // PM designator
constexpr LCTYPE LOCALE_SDAYNAME1 = 0x2A;  // Monday; LOCALE_SDAYNAME1 + 6 is Sunday
constexpr LCTYPE LOCALE_SDAYNAME2 = 0x2B;
constexpr LCTYPE LOCALE_SDAYNAME3 = 0x2C;
constexpr LCTYPE LOCALE_SDAYNAME4 = 0x2D;
constexpr LCTYPE LOCALE_SDAYNAME5 = 0x2E;
constexpr LCTYPE LOCALE_SDAYNAME6 = 0x2F;
constexpr LCTYPE LOCALE_SDAYNAME7 = 0x30;
constexpr LCTYPE LOCALE_SABBREVDAYNAME1 = 0x31;  // Monday, abbreviated
constexpr LCTYPE LOCALE_SABBREVDAYNAME2 = 0x32;
constexpr LCTYPE LOCALE_SABBREVDAYNAME3 = 0x33;
constexpr LCTYPE LOCALE_SABBREVDAYNAME4 = 0x34;
constexpr LCTYPE LOCALE_SABBREVDAYNAME5 = 0x35;
constexpr LCTYPE LOCALE_SABBREVDAYNAME6 = 0x36;
constexpr LCTYPE LOCALE_SABBREVDAYNAME7 = 0x37;
constexpr LCTYPE LOCALE_SMONTHNAME1 = 0x38;        // January; + 11 is December (0x43)
constexpr LCTYPE LOCALE_SMONTHNAME12 = 0x43;
constexpr LCTYPE LOCALE_SABBREVMONTHNAME1 = 0x44;  // January, abbreviated; + 11 is December (0x4F)
constexpr LCTYPE LOCALE_SABBREVMONTHNAME12 = 0x4F;
constexpr LCTYPE LOCALE_IFIRSTDAYOFWEEK = 0x100C;  // "0" = Monday .. "6" = Sunday

// Date format flags (time formats take flags 0: the locale's default time format).
constexpr uint32_t DATE_SHORTDATE = 1;
constexpr uint32_t DATE_LONGDATE = 2;

// The platform's national-language services. Implementations must be safe to call from any thread.
class ILocaleService {
 public:
  virtual ~ILocaleService() = default;

  // The text lctype of the locale.
  virtual int GetLocaleInfo(LCID lcid, LCTYPE lctype, char* pBuffer, int nLength) = 0;
  // The date fields of st (wYear, wMonth, wDay) in the locale's short (flags 0 or DATE_SHORTDATE)
  // or long (DATE_LONGDATE) date format.
  virtual int GetDateFormat(LCID lcid, uint32_t dwFlags, const SYSTEMTIME& st, char* pBuffer, int nLength) = 0;
  // The time fields of st (wHour, wMinute, wSecond) in the locale's default time format (flags 0).
  virtual int GetTimeFormat(LCID lcid, uint32_t dwFlags, const SYSTEMTIME& st, char* pBuffer, int nLength) = 0;
};

// The ICU implementation: CLDR names; short date = ICU short, long date = ICU full, time = ICU
// medium; the Gregorian calendar without a Julian break, and no time zone shift of the fields given.
// Stateless; the same object serves every caller.
ILocaleService& DefaultLocaleService();

// The ICU locale name the service uses for lcid ("de_DE" for 0x0407), or the empty text when lcid
// names no locale that ICU has data for.
std::string LocaleNameForLcid(LCID lcid);

}  // namespace corvisk
