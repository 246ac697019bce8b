// The locale service over ICU.

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <climits>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/locale/locale.h"

namespace corvisk {
namespace {

// Earlier than any date ICU can hold: the Gregorian rules then hold for every date (no Julian part).
constexpr UDate kProlepticGregorianChange = -8.64e15;

// toUTF8String appends to its target, so the result has to start out empty.
std::string ToUtf8(const icu::UnicodeString& s) {
  std::string sUtf8;
  s.toUTF8String(sUtf8);
  return sUtf8;
}

// Answers the two-call length protocol with sText.
int ReturnText(const std::optional<std::string>& sText, char* pBuffer, int nLength) {
  // No text gives 0, the failure result. The size limit keeps the + 1 for the terminator within
  // int. The count returned includes that terminator: a text of 6 bytes gives 7.
  if (!sText || sText->size() >= static_cast<size_t>(INT_MAX)) return 0;
  const int nNeeded = static_cast<int>(sText->size()) + 1;
  // Tested before the buffer, so a caller asking for the size may pass a null one.
  if (nLength == 0) return nNeeded;
  // A short buffer is left untouched rather than given a cut-off text. A negative length also ends
  // here, as nNeeded is at least 1.
  if (pBuffer == nullptr || nLength < nNeeded) return 0;
  std::memcpy(pBuffer, sText->data(), sText->size());
  pBuffer[sText->size()] = '\0';
  return nNeeded;
}

// Gives nullopt for an LCID without a name, which the service's methods turn into a return of 0.
// The empty name is caught first because ICU would accept it as the root locale.
std::optional<icu::Locale> IcuLocale(LCID lcid) {
  const std::string sName = LocaleNameForLcid(lcid);
  if (sName.empty()) return std::nullopt;
  icu::Locale locale(sName.c_str());
  if (locale.isBogus()) return std::nullopt;
  return locale;
}

// One of the name arrays of ICU, by index, or nothing when ICU has no such entry.
std::optional<std::string> NameAt(const icu::UnicodeString* pNames, int32_t nCount, int32_t nIndex) {
  if (pNames == nullptr || nIndex < 0 || nIndex >= nCount) return std::nullopt;
  return ToUtf8(pNames[nIndex]);
}

// "0" (Monday) .. "6" (Sunday) from ICU's 1 (Sunday) .. 7 (Saturday).
std::optional<std::string> FirstDayOfWeekText(const icu::Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  // createInstance takes ownership of the zone it is given, while getGMT returns ICU's shared one,
  // hence the clone.
  std::unique_ptr<icu::Calendar> pCalendar(icu::Calendar::createInstance(icu::TimeZone::getGMT()->clone(), locale, status));
  if (U_FAILURE(status) || !pCalendar) return std::nullopt;
  const int nIcuDay = pCalendar->getFirstDayOfWeek(status);
  if (U_FAILURE(status) || nIcuDay < UCAL_SUNDAY || nIcuDay > UCAL_SATURDAY) return std::nullopt;
  // Sunday: (1 + 5) % 7 = 6. Monday: (2 + 5) % 7 = 0. Saturday: (7 + 5) % 7 = 5.
  return std::to_string((nIcuDay + 5) % 7);
}

// Names are the stand-alone forms: they are used on their own, not inside a date.
std::optional<std::string> LocaleInfoText(const icu::Locale& locale, LCTYPE lctype) {
  // Answered first because it comes from a calendar; everything below reads the name symbols.
  if (lctype == LOCALE_IFIRSTDAYOFWEEK) return FirstDayOfWeekText(locale);
  UErrorCode status = U_ZERO_ERROR;
  const icu::DateFormatSymbols symbols(locale, status);
  if (U_FAILURE(status)) return std::nullopt;
  int32_t nCount = 0;
  using Symbols = icu::DateFormatSymbols;
  if (lctype == LOCALE_S1159 || lctype == LOCALE_S2359) {
    const icu::UnicodeString* pAmPm = symbols.getAmPmStrings(nCount);
    return NameAt(pAmPm, nCount, lctype == LOCALE_S1159 ? 0 : 1);
  }
  // The platform numbers days from Monday (1) to Sunday (7); ICU from Sunday (1) to Saturday (7).
  if (lctype >= LOCALE_SDAYNAME1 && lctype <= LOCALE_SDAYNAME7) {
    const auto* pDays = symbols.getWeekdays(nCount, Symbols::STANDALONE, Symbols::WIDE);
    // ICU's array is indexed by its own day numbers, with entry 0 unused. LOCALE_SDAYNAME1
    // (Monday) gives 1 % 7 + 1 = 2, and LOCALE_SDAYNAME7 (Sunday) gives 7 % 7 + 1 = 1.
    return NameAt(pDays, nCount, static_cast<int32_t>(lctype - LOCALE_SDAYNAME1 + 1) % 7 + 1);
  }
  if (lctype >= LOCALE_SABBREVDAYNAME1 && lctype <= LOCALE_SABBREVDAYNAME7) {
    const auto* pDays = symbols.getWeekdays(nCount, Symbols::STANDALONE, Symbols::ABBREVIATED);
    return NameAt(pDays, nCount, static_cast<int32_t>(lctype - LOCALE_SABBREVDAYNAME1 + 1) % 7 + 1);
  }
  if (lctype >= LOCALE_SMONTHNAME1 && lctype <= LOCALE_SMONTHNAME12) {
    const auto* pMonths = symbols.getMonths(nCount, Symbols::STANDALONE, Symbols::WIDE);
    // ICU's months start at 0, so the offset is the index itself: 0 for January, 11 for December.
    return NameAt(pMonths, nCount, static_cast<int32_t>(lctype - LOCALE_SMONTHNAME1));
  }
  if (lctype >= LOCALE_SABBREVMONTHNAME1 && lctype <= LOCALE_SABBREVMONTHNAME12) {
    const auto* pMonths = symbols.getMonths(nCount, Symbols::STANDALONE, Symbols::ABBREVIATED);
    return NameAt(pMonths, nCount, static_cast<int32_t>(lctype - LOCALE_SABBREVMONTHNAME1));
  }
  return std::nullopt;
}

bool IsValidDate(const SYSTEMTIME& st) {
  static constexpr uint16_t kDaysInMonth[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDaysInMonth below.
  if (st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1) return false;
  // 2000 is a leap year, 1900 is not. The rule is applied to years before 1582 too, matching the
  // calendar MomentOfDate sets up.
  const bool bLeap = (st.wYear % 4 == 0 && st.wYear % 100 != 0) || st.wYear % 400 == 0;
  return st.wDay <= kDaysInMonth[st.wMonth] + (st.wMonth == 2 && bLeap ? 1 : 0);
}

// A leap second (60) is refused. Milliseconds are not looked at.
bool IsValidTime(const SYSTEMTIME& st) { return st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60; }

// The moment of st's date at 00:00 GMT, on the Gregorian calendar without a Julian part.
std::optional<UDate> MomentOfDate(const SYSTEMTIME& st) {
  UErrorCode status = U_ZERO_ERROR;
  icu::GregorianCalendar calendar(*icu::TimeZone::getGMT(), status);
  calendar.setGregorianChange(kProlepticGregorianChange, status);
  // A new calendar holds the current time; without the clear its time of day would stay in the
  // result.
  calendar.clear();
  calendar.set(UCAL_EXTENDED_YEAR, st.wYear);
  calendar.set(UCAL_MONTH, st.wMonth - 1);
  calendar.set(UCAL_DATE, st.wDay);
  const UDate moment = calendar.getTime(status);
  // One check is enough: ICU calls leave a failed status as it is, so an earlier failure is still
  // seen here.
  if (U_FAILURE(status)) return std::nullopt;
  return moment;
}

// Makes the formatter write GMT fields, and dates before 1582 in the Gregorian calendar too.
void UseGmtAndProlepticCalendar(icu::DateFormat& format) {
  // The moments are built in GMT. In a zone west of it, midnight would be written as the evening
  // of the day before.
  format.setTimeZone(*icu::TimeZone::getGMT());
  // The formatter exposes its calendar only as const, so a copy is changed and set back. The copy
  // already has the GMT zone set above. A calendar not derived from the Gregorian one is kept as
  // it is.
  std::unique_ptr<icu::Calendar> pCalendar(format.getCalendar()->clone());
  if (auto* pGregorian = dynamic_cast<icu::GregorianCalendar*>(pCalendar.get())) {
    UErrorCode status = U_ZERO_ERROR;
    pGregorian->setGregorianChange(kProlepticGregorianChange, status);
    format.setCalendar(*pGregorian);
  }
}

// Takes over the formatter; a null one, from a factory that failed, gives no text.
std::optional<std::string> FormatMoment(std::unique_ptr<icu::DateFormat> pFormat, UDate moment) {
  if (!pFormat) return std::nullopt;
  UseGmtAndProlepticCalendar(*pFormat);
  icu::UnicodeString sText;
  pFormat->format(moment, sText);
  return ToUtf8(sText);
}

// The flags must equal one of the accepted values, so a combination is refused. Any weekday in the
// text follows from the computed moment, not from st.wDayOfWeek.
std::optional<std::string> DateText(const icu::Locale& locale, uint32_t dwFlags, const SYSTEMTIME& st) {
  if (!IsValidDate(st)) return std::nullopt;
  icu::DateFormat::EStyle eStyle;
  if (dwFlags == 0 || dwFlags == DATE_SHORTDATE) {
    eStyle = icu::DateFormat::kShort;
  } else if (dwFlags == DATE_LONGDATE) {
    eStyle = icu::DateFormat::kFull;
  } else {
    return std::nullopt;
  }
  const std::optional<UDate> moment = MomentOfDate(st);
  if (!moment) return std::nullopt;
  return FormatMoment(std::unique_ptr<icu::DateFormat>(icu::DateFormat::createDateInstance(eStyle, locale)), *moment);
}

std::optional<std::string> TimeText(const icu::Locale& locale, uint32_t dwFlags, const SYSTEMTIME& st) {
  if (dwFlags != 0 || !IsValidTime(st)) return std::nullopt;
  // Milliseconds into 1 January 1970 GMT; the date does not show, as only the time is formatted.
  // 13:05:09 gives 1000 * (46800 + 300 + 9) = 47109000.
  const UDate moment = 1000.0 * (st.wHour * 3600 + st.wMinute * 60 + st.wSecond);
  return FormatMoment(std::unique_ptr<icu::DateFormat>(icu::DateFormat::createTimeInstance(icu::DateFormat::kMedium, locale)),
                      moment);
}

// Each call looks up the locale, makes the text and hands it to ReturnText, so failure at any
// stage comes out as 0. The class has no data members, so calls share no state through it.
class CIcuLocaleService final : public ILocaleService {
 public:
  int GetLocaleInfo(LCID lcid, LCTYPE lctype, char* pBuffer, int nLength) override {
    const std::optional<icu::Locale> locale = IcuLocale(lcid);
    return ReturnText(locale ? LocaleInfoText(*locale, lctype) : std::nullopt, pBuffer, nLength);
  }

  int GetDateFormat(LCID lcid, uint32_t dwFlags, const SYSTEMTIME& st, char* pBuffer, int nLength) override {
    const std::optional<icu::Locale> locale = IcuLocale(lcid);
    return ReturnText(locale ? DateText(*locale, dwFlags, st) : std::nullopt, pBuffer, nLength);
  }

  int GetTimeFormat(LCID lcid, uint32_t dwFlags, const SYSTEMTIME& st, char* pBuffer, int nLength) override {
    const std::optional<icu::Locale> locale = IcuLocale(lcid);
    return ReturnText(locale ? TimeText(*locale, dwFlags, st) : std::nullopt, pBuffer, nLength);
  }
};

}  // namespace

ILocaleService& DefaultLocaleService() {
  // Constructed on the first call, which C++ makes thread-safe; later calls return the same
  // object.
  static CIcuLocaleService service;
  return service;
}

}  // namespace corvisk
