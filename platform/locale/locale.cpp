#include "platform/locale/locale.h"

#include <unicode/uloc.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace corvisk {
namespace {

constexpr const char* kFallbackLocale = "en_US";

std::string LanguageOf(const std::string& sLocale) {
  char szLanguage[ULOC_LANG_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = uloc_getLanguage(sLocale.c_str(), szLanguage, sizeof szLanguage, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return {};
  return std::string(szLanguage, static_cast<size_t>(n));
}

// The languages ICU has locale data for, sorted. ICU falls back to its default locale (which it takes
// from the environment) for any other language, so such names must not reach it.
const std::vector<std::string>& AvailableLanguages() {
  static const std::vector<std::string> vLanguages = [] {
    std::vector<std::string> v;
    for (int32_t i = 0, n = uloc_countAvailable(); i < n; ++i) v.push_back(LanguageOf(uloc_getAvailable(i)));
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  }();
  return vLanguages;
}

bool HasLocaleData(const std::string& sLocale) {
  const std::string sLanguage = LanguageOf(sLocale);
  if (sLanguage.empty() || sLanguage == "root") return false;
  const auto& v = AvailableLanguages();
  return std::binary_search(v.begin(), v.end(), sLanguage);
}

std::string Canonicalize(const std::string& sLocale) {
  char szName[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = uloc_canonicalize(sLocale.c_str(), szName, sizeof szName, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return {};
  return std::string(szName, static_cast<size_t>(n));
}

// The POSIX locale that governs time texts: LC_ALL, LC_TIME, LANG, the first set and not empty.
std::string_view EnvironmentLocale() {
  for (const char* pszName : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* pszValue = std::getenv(pszName);
    if (pszValue != nullptr && *pszValue != '\0') return pszValue;
  }
  return {};
}

// "de_DE.UTF-8@euro" becomes "de_DE": the codeset and the modifier say nothing about the texts.
std::string UserDefaultLocaleName() {
  std::string_view sPosix = EnvironmentLocale();
  sPosix = sPosix.substr(0, sPosix.find_first_of(".@"));
  if (sPosix.empty() || sPosix == "C" || sPosix == "POSIX") return kFallbackLocale;
  std::string sName = Canonicalize(std::string(sPosix));
  return HasLocaleData(sName) ? sName : kFallbackLocale;
}

std::string LocaleNameFromIcuTable(LCID lcid) {
  char szName[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = uloc_getLocaleForLCID(lcid, szName, sizeof szName, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || n <= 0) return {};
  std::string sName(szName, static_cast<size_t>(n));
  // ICU answers "root" for ids without a language of their own (0, 0x0400, 0x0800).
  return HasLocaleData(sName) ? sName : std::string();
}

}  // namespace

std::string LocaleNameForLcid(LCID lcid) {
  return lcid == LOCALE_USER_DEFAULT ? UserDefaultLocaleName() : LocaleNameFromIcuTable(lcid);
}

}  // namespace corvisk
