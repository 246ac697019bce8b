#include "datetime/pattern.h"

#include <algorithm>
#include <cstdlib>

#include "datetime/localetext.h"

namespace corvisk {
namespace {

// Room for the usual growth of a pattern (every "%Y" becomes four digits), so that expanding a file
// name pattern allocates the result once.
constexpr size_t kExpansionReserve = 32;

// Appends n in decimal with at least nMinDigits digits, zero-filled, and a '-' before negative
// numbers: nMinDigits 1 is printf's "%d", 2 is "%.02d", 3 is "%.03d".
void AppendNumber(std::string& sResult, int64_t n, int nMinDigits) {
  char aText[24];
  char* pEnd = aText + sizeof aText;
  char* p = pEnd;
  uint64_t nMagnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  do {
    *--p = static_cast<char>('0' + nMagnitude % 10);
    nMagnitude /= 10;
  } while (nMagnitude != 0);
  while (pEnd - p < nMinDigits) *--p = '0';
  if (n < 0) *--p = '-';
  // A few bytes: pushed one by one, which is cheaper than a copy call for each number.
  while (p != pEnd) sResult.push_back(*p++);
}

// Lets the instant's specifiers answer and keeps the ones they do not know.
class CUnknownSpecifierRecorder final : public IPatternSpecifiers {
 public:
  bool AppendSpecifier(char c, bool bAlternate, std::string& sResult) const override {
    if (m_known.AppendSpecifier(c, bAlternate, sResult)) return true;
    if (c == '%' && !bAlternate) return false;
    std::string sSpecifier = bAlternate ? "%#" : "%";
    sSpecifier += c;
    if (std::find(m_unknown.begin(), m_unknown.end(), sSpecifier) == m_unknown.end()) {
      m_unknown.push_back(std::move(sSpecifier));
    }
    return false;
  }
  std::vector<std::string> TakeUnknown() { return std::move(m_unknown); }

 private:
  // Any valid instant knows the same specifiers; English keeps the locale services simple.
  const CInstantSpecifiers m_known{CCalendarDate(0), CTimeOfDay(0), 0x0409};
  mutable std::vector<std::string> m_unknown;
};

}  // namespace

std::vector<std::string> UnknownSpecifiers(std::string_view sPattern) {
  CUnknownSpecifierRecorder recorder;
  ExpandPattern(sPattern, recorder);
  std::vector<std::string> unknown = recorder.TakeUnknown();
  // The reader sees one byte after the '%'; a character of several bytes is named whole.
  for (std::string& sSpecifier : unknown) {
    if (static_cast<unsigned char>(sSpecifier.back()) < 0x80) continue;
    size_t nEnd = sPattern.find(sSpecifier) + sSpecifier.size();
    while (nEnd < sPattern.size() && (static_cast<unsigned char>(sPattern[nEnd]) & 0xC0) == 0x80) {
      sSpecifier += sPattern[nEnd++];
    }
  }
  return unknown;
}

std::string ExpandPattern(std::string_view sPattern, const IPatternSpecifiers& specifiers) {
  std::string sResult;
  sResult.reserve(sPattern.size() + kExpansionReserve);
  const size_t nLength = sPattern.size();
  for (size_t i = 0; i < nLength; ++i) {
    if (sPattern[i] != '%') {
      sResult.push_back(sPattern[i]);
      continue;
    }
    if (++i == nLength) break;  // a trailing "%" is dropped
    const bool bAlternate = sPattern[i] == '#';
    if (bAlternate && ++i == nLength) break;  // a trailing "%#" appends nothing
    const char c = sPattern[i];
    if (!specifiers.AppendSpecifier(c, bAlternate, sResult)) sResult.push_back(c);
  }
  return sResult;
}

CDateSpecifiers::CDateSpecifiers(CCalendarDate date, LCID lcid)
    : m_date(date), m_parts(CCalendarDate::SplitDayNumber(date.GetDayNumber())), m_lcid(lcid) {}

void CDateSpecifiers::AppendLocaleDate(uint32_t dwFlags, std::string& sResult) const {
  SYSTEMTIME st;
  if (m_date.GetAsSystemTime(st)) sResult += GetLocaleDateText(st, m_lcid, dwFlags);
}

bool CDateSpecifiers::AppendSpecifier(char c, bool bAlternate, std::string& sResult) const {
  const int64_t nYearMod100 = std::llabs(m_parts.m_nYear) % 100;
  if (bAlternate) {
    switch (c) {
      case 'd': AppendNumber(sResult, m_parts.m_nDay, 1); return true;
      case 'j': AppendNumber(sResult, m_parts.m_nDayOfYear, 1); return true;
      case 'm': AppendNumber(sResult, m_parts.m_nMonth, 1); return true;
      case 'U': AppendNumber(sResult, m_date.GetWeekOfYear(m_lcid), 1); return true;
      case 'y': AppendNumber(sResult, nYearMod100, 1); return true;
      case 'x': AppendLocaleDate(DATE_LONGDATE, sResult); return true;
      default: return false;
    }
  }
  switch (c) {
    case 'a': sResult += GetAbbrDayName(m_parts.m_nDayOfWeek, m_lcid); return true;
    case 'A': sResult += GetDayName(m_parts.m_nDayOfWeek, m_lcid); return true;
    case 'b': sResult += GetAbbrMonthName(m_parts.m_nMonth, m_lcid); return true;
    case 'B': sResult += GetMonthName(m_parts.m_nMonth, m_lcid); return true;
    case 'd': AppendNumber(sResult, m_parts.m_nDay, 2); return true;
    case 'j': AppendNumber(sResult, m_parts.m_nDayOfYear, 3); return true;
    case 'm': AppendNumber(sResult, m_parts.m_nMonth, 2); return true;
    case 'U': AppendNumber(sResult, m_date.GetWeekOfYear(m_lcid), 2); return true;
    case 'w': AppendNumber(sResult, m_parts.m_nDayOfWeek, 1); return true;
    case 'y': AppendNumber(sResult, nYearMod100, 2); return true;
    case 'Y': AppendNumber(sResult, m_parts.m_nYear, 1); return true;
    case 'x': AppendLocaleDate(DATE_SHORTDATE, sResult); return true;
    default: return false;
  }
}

bool CTimeSpecifiers::AppendSpecifier(char c, bool bAlternate, std::string& sResult) const {
  const int nMinDigits = bAlternate ? 1 : 2;
  switch (c) {
    case 'H': AppendNumber(sResult, m_time.GetHour(), nMinDigits); return true;
    case 'M': AppendNumber(sResult, m_time.GetMinute(), nMinDigits); return true;
    case 'S': AppendNumber(sResult, m_time.GetSecond(), nMinDigits); return true;
    case 'h': AppendNumber(sResult, m_time.GetHour12(), nMinDigits); return true;
    default: break;
  }
  if (bAlternate) return false;  // no "%#P" and no "%#x"
  switch (c) {
    case 'P': sResult += m_time.GetDesignator(m_lcid); return true;
    case 'x': {
      SYSTEMTIME st;
      if (m_time.GetAsSystemTime(st)) sResult += GetLocaleTimeText(st, m_lcid, 0);
      return true;
    }
    default: return false;
  }
}

bool CInstantSpecifiers::AppendSpecifier(char c, bool bAlternate, std::string& sResult) const {
  if (c == 'x') {
    // The date's "%x" or "%#x", a blank, and the time's "%x".
    m_date.AppendSpecifier('x', bAlternate, sResult);
    sResult += ' ';
    m_time.AppendSpecifier('x', false, sResult);
    return true;
  }
  return m_date.AppendSpecifier(c, bAlternate, sResult) || m_time.AppendSpecifier(c, bAlternate, sResult);
}

}  // namespace corvisk
