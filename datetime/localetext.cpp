#include "datetime/localetext.h"

#include <array>
#include <cstring>
#include <string_view>

namespace corvisk {
namespace {

// Longer than any name, designator or formatted date or time of any locale.
constexpr int kStackTextBytes = 512;

// The day-name types by the library's day of week: the platform numbers its names from Monday.
constexpr std::array<LCTYPE, 8> kDayNames = {
    0,                 // no day 0
    LOCALE_SDAYNAME7,  // 1 Sunday
    LOCALE_SDAYNAME1,  // 2 Monday
    LOCALE_SDAYNAME2,  // 3 Tuesday
    LOCALE_SDAYNAME3,  // 4 Wednesday
    LOCALE_SDAYNAME4,  // 5 Thursday
    LOCALE_SDAYNAME5,  // 6 Friday
    LOCALE_SDAYNAME6,  // 7 Saturday
};
constexpr std::array<LCTYPE, 8> kAbbrDayNames = {
    0,
    LOCALE_SABBREVDAYNAME7,  // 1 Sunday
    LOCALE_SABBREVDAYNAME1,  // 2 Monday
    LOCALE_SABBREVDAYNAME2,  // 3 Tuesday
    LOCALE_SABBREVDAYNAME3,  // 4 Wednesday
    LOCALE_SABBREVDAYNAME4,  // 5 Thursday
    LOCALE_SABBREVDAYNAME5,  // 6 Friday
    LOCALE_SABBREVDAYNAME6,  // 7 Saturday
};

// LOCALE_IFIRSTDAYOFWEEK texts and the library's day of week each stands for.
struct CFirstDay {
  std::string_view sText;
  int32_t nDayOfWeek;
};
constexpr std::array<CFirstDay, 7> kFirstDays = {{
    {"0", 2},  // Monday
    {"1", 3},  // Tuesday
    {"2", 4},  // Wednesday
    {"3", 5},  // Thursday
    {"4", 6},  // Friday
    {"5", 7},  // Saturday
    {"6", 1},  // Sunday
}};
constexpr int32_t kDefaultFirstDay = 2;  // Monday

// The two-call fetch: the first call sizes the buffer, the second fills it; no retry.
// fnCall(pBuffer, nLength) is one call of the service.
template <typename FnCall>
std::string FetchText(FnCall fnCall) {
  const int nNeeded = fnCall(nullptr, 0);
  if (nNeeded <= 0) return {};
  if (nNeeded <= kStackTextBytes) {
    std::array<char, kStackTextBytes> aBuffer;
    if (fnCall(aBuffer.data(), nNeeded) == 0) return {};
    return std::string(aBuffer.data(), ::strnlen(aBuffer.data(), static_cast<size_t>(nNeeded)));
  }
  // A text longer than the stack buffer is written straight into the result.
  std::string sText(static_cast<size_t>(nNeeded), '\0');
  if (fnCall(sText.data(), nNeeded) == 0) return {};
  sText.resize(::strnlen(sText.data(), sText.size()));
  return sText;
}

}  // namespace

std::string GetLocaleText(LCTYPE lctype, LCID lcid, ILocaleService& service) {
  return FetchText([&](char* pBuffer, int nLength) { return service.GetLocaleInfo(lcid, lctype, pBuffer, nLength); });
}

std::string GetLocaleDateText(const SYSTEMTIME& st, LCID lcid, uint32_t dwFlags, ILocaleService& service) {
  return FetchText(
      [&](char* pBuffer, int nLength) { return service.GetDateFormat(lcid, dwFlags, st, pBuffer, nLength); });
}

std::string GetLocaleTimeText(const SYSTEMTIME& st, LCID lcid, uint32_t dwFlags, ILocaleService& service) {
  return FetchText(
      [&](char* pBuffer, int nLength) { return service.GetTimeFormat(lcid, dwFlags, st, pBuffer, nLength); });
}

std::string GetDayName(int32_t nDayOfWeek, LCID lcid, ILocaleService& service) {
  if (nDayOfWeek < 1 || nDayOfWeek > 7) return {};
  return GetLocaleText(kDayNames[static_cast<size_t>(nDayOfWeek)], lcid, service);
}

std::string GetAbbrDayName(int32_t nDayOfWeek, LCID lcid, ILocaleService& service) {
  if (nDayOfWeek < 1 || nDayOfWeek > 7) return {};
  return GetLocaleText(kAbbrDayNames[static_cast<size_t>(nDayOfWeek)], lcid, service);
}

std::string GetMonthName(uint16_t nMonth, LCID lcid, ILocaleService& service) {
  if (nMonth < 1 || nMonth > 12) return {};
  return GetLocaleText(LOCALE_SMONTHNAME1 + nMonth - 1, lcid, service);
}

std::string GetAbbrMonthName(uint16_t nMonth, LCID lcid, ILocaleService& service) {
  if (nMonth < 1 || nMonth > 12) return {};
  return GetLocaleText(LOCALE_SABBREVMONTHNAME1 + nMonth - 1, lcid, service);
}

std::string GetAMDesignator(LCID lcid, ILocaleService& service) { return GetLocaleText(LOCALE_S1159, lcid, service); }

std::string GetPMDesignator(LCID lcid, ILocaleService& service) { return GetLocaleText(LOCALE_S2359, lcid, service); }

int32_t GetFirstDayOfWeek(LCID lcid, ILocaleService& service) {
  const std::string sText = GetLocaleText(LOCALE_IFIRSTDAYOFWEEK, lcid, service);
  for (const CFirstDay& day : kFirstDays) {
    if (sText == day.sText) return day.nDayOfWeek;
  }
  return kDefaultFirstDay;
}

}  // namespace corvisk
