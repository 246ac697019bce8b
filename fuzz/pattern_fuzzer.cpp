// Fuzzes the pattern expansion: CCalendarDate::Format, CTimeOfDay::Format and CInstant::Format.
//
// The input is the pattern, as the settings file would give it. The date, the time of day and the
// locale it is expanded with are drawn from a hash of the input, half the time from a table of edge
// values (the ends of the day range, years 0, -1 and 65535/65536, noon and midnight, invalid values),
// so that the seeds stay plain patterns and every mutation meets other values.
//
// Properties checked:
//   - an invalid value expands to the empty text; a pattern without '%' expands to itself;
//   - the expansion of a pattern is the concatenation of the expansions of its pieces (a byte, "%c",
//     "%#c", a trailing "%" or "%#"), so nothing leaks from one piece into the next;
//   - each piece expands to what it may give and nothing else: the letter itself when the operation
//     does not know it, digits in the specifier's width and range for numbers, well-formed UTF-8
//     without control characters for locale texts; the instant's pieces are its date's or its
//     time's, and its "%x"/"%#x" is the date's, a blank and the time's;
//   - the year, month and day written out give back the day number, and the hour, minute and
//     second give back the second of the day.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "datetime/calendardate.h"
#include "datetime/instant.h"
#include "datetime/timeofday.h"
#include "fuzzcheck.h"

namespace {

using corvisk::CCalendarDate;
using corvisk::CInstant;
using corvisk::CTimeOfDay;
using corvisk::LCID;

[[noreturn]] void Fail(const char* pszWhat, std::string_view sDetail = {}) {
  corvisk::fuzz::Fail("pattern_fuzzer", pszWhat, sDetail);
}

// splitmix64: a small generator seeded with the input's hash.
struct CRandom {
  uint64_t nState;
  uint64_t Next() {
    uint64_t z = (nState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return Next() % n; }
};

uint64_t HashOf(std::string_view s) {
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
  return h;
}

int32_t DayOf(int32_t nYear, uint16_t nMonth, uint16_t nDay) {
  int32_t n = corvisk::INVALID_DAYNUMBER;
  CCalendarDate::DayNumberFromDate(nYear, nMonth, nDay, n);
  return n;
}

int32_t PickDayNumber(CRandom& random) {
  const int32_t aEdges[] = {
      corvisk::MIN_DAYNUMBER, corvisk::MIN_DAYNUMBER + 1, corvisk::MAX_DAYNUMBER, corvisk::MAX_DAYNUMBER - 1,
      -1, 0, 1,
      DayOf(0, 1, 1), DayOf(-1, 12, 31), DayOf(-5, 3, 1), DayOf(1, 1, 1),
      DayOf(1900, 2, 28), DayOf(2000, 2, 29), DayOf(2007, 1, 1), DayOf(2007, 6, 1), DayOf(2024, 12, 31),
      DayOf(65535, 12, 31), DayOf(65536, 1, 1), DayOf(99999, 7, 4),
      corvisk::INVALID_DAYNUMBER, corvisk::MAX_DAYNUMBER + 1};
  switch (random.Below(4)) {
    case 0:
    case 1: return aEdges[random.Below(std::size(aEdges))];
    case 2: return DayOf(1900, 1, 1) + static_cast<int32_t>(random.Below(200 * 366));  // dates people use
    default:
      return static_cast<int32_t>(corvisk::MIN_DAYNUMBER +
                                  static_cast<int64_t>(random.Below(static_cast<uint64_t>(corvisk::MAX_DAYNUMBER) -
                                                                    corvisk::MIN_DAYNUMBER + 1)));
  }
}

uint32_t PickSecondOfDay(CRandom& random) {
  const uint32_t aEdges[] = {0, 1, 59, 3599, 43199, 43200, 46799, 46800, 86399, corvisk::INVALID_SECONDOFDAY};
  return random.Below(2) == 0 ? aEdges[random.Below(std::size(aEdges))] : static_cast<uint32_t>(random.Below(86400));
}

LCID PickLcid(CRandom& random) {
  const LCID aLcids[] = {corvisk::LOCALE_USER_DEFAULT, 0x0409, 0x0407, 0x040C, 0x0411, 0x0401, 0x041E,
                         0x0439, 0x0419, 0x0804, 0x0000, 0x0800, 0xFFFFFFFF, 0x12345};
  return aLcids[random.Below(std::size(aLcids))];
}

// The instant of a day number and a second of the day (the sign rule of instant.h).
CInstant InstantOf(int32_t nDay, uint32_t nSecond) {
  if (nDay == corvisk::INVALID_DAYNUMBER || nSecond >= corvisk::INVALID_SECONDOFDAY) return CInstant();
  const int64_t nStart = static_cast<int64_t>(nDay) * 86400;
  return CInstant(nStart < 0 ? nStart - nSecond : nStart + nSecond);
}

// The pieces of a pattern as the reader takes them.
std::vector<std::string_view> PiecesOf(std::string_view sPattern) {
  std::vector<std::string_view> v;
  for (size_t i = 0; i < sPattern.size();) {
    size_t n = 1;
    if (sPattern[i] == '%') n = (i + 1 < sPattern.size() && sPattern[i + 1] == '#') ? 3 : 2;
    n = std::min(n, sPattern.size() - i);
    v.push_back(sPattern.substr(i, n));
    i += n;
  }
  return v;
}

// What a specifier of an operation gives.
enum class EKind { kLetter, kNumber, kSignedNumber, kText, kInstantText };
struct CRule {
  EKind eKind = EKind::kLetter;
  int nMinDigits = 0;  // kNumber: "%.02d" is 2; "%d" is 1 and then no leading zero
  int nMax = 0;
  int nMin = 0;
};

CRule DateSpec(char c, bool bAlternate) {
  const auto number = [&](int nDigits, int nMin, int nMax) {
    return CRule{EKind::kNumber, bAlternate ? 1 : nDigits, nMax, nMin};
  };
  switch (c) {
    case 'd': return number(2, 1, 31);
    case 'j': return number(3, 1, 366);
    case 'm': return number(2, 1, 12);
    case 'U': return number(2, 0, 53);
    case 'y': return number(2, 0, 99);
    case 'x': return {EKind::kText};
    default: break;
  }
  if (bAlternate) return {};
  switch (c) {
    case 'a': case 'A': case 'b': case 'B': return {EKind::kText};
    case 'w': return number(1, 1, 7);
    case 'Y': return {EKind::kSignedNumber};
    default: return {};
  }
}

CRule TimeSpec(char c, bool bAlternate) {
  const auto number = [&](int nMax) { return CRule{EKind::kNumber, bAlternate ? 1 : 2, nMax, 0}; };
  switch (c) {
    case 'H': return number(23);
    case 'M': return number(59);
    case 'S': return number(59);
    case 'h': return number(12);
    default: break;
  }
  if (bAlternate) return {};
  return (c == 'P' || c == 'x') ? CRule{EKind::kText} : CRule{};
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int64_t NumberOf(std::string_view s) {
  int64_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

// Checks the expansion of one specifier piece against what its kind allows.
void CheckPiece(std::string_view sPiece, std::string_view sOut, char c, const CRule& model) {
  switch (model.eKind) {
    case EKind::kLetter:
      if (sOut != std::string_view(&c, 1)) Fail("an unknown specifier does not give its letter", sPiece);
      return;
    case EKind::kNumber: {
      if (!AllDigits(sOut)) Fail("a number specifier gives more than digits", sOut);
      const bool bPadded = static_cast<int>(sOut.size()) == model.nMinDigits;
      const bool bNatural = sOut.size() == 1 || sOut[0] != '0';
      if (static_cast<int>(sOut.size()) < model.nMinDigits || (!bPadded && !bNatural)) {
        Fail("a number specifier has the wrong width", std::string(sPiece) + " -> " + std::string(sOut));
      }
      const int64_t n = NumberOf(sOut);
      if (n < model.nMin || n > model.nMax) Fail("a number specifier is out of range", std::string(sPiece) + " -> " + std::string(sOut));
      return;
    }
    case EKind::kSignedNumber: {
      const std::string_view sDigits = sOut.substr(!sOut.empty() && sOut[0] == '-' ? 1 : 0);
      if (!AllDigits(sDigits) || (sDigits.size() > 1 && sDigits[0] == '0')) Fail("the year is not a number", sOut);
      return;
    }
    case EKind::kText:
    case EKind::kInstantText:
      if (!corvisk::fuzz::IsCleanText(sOut, false)) Fail("a locale text is not clean UTF-8", sOut);
      return;
  }
}

struct CValues {
  CCalendarDate date;
  CTimeOfDay time;
  CInstant instant;
  LCID lcid;
};

// The expansions of every distinct piece, for the three operations.
struct CPieceOutputs {
  std::string sDate, sTime, sInstant;
};

CPieceOutputs ExpandPiece(std::string_view sPiece, const CValues& v) {
  return {v.date.Format(sPiece, v.lcid), v.time.Format(sPiece, v.lcid), v.instant.Format(sPiece, v.lcid)};
}

void CheckPieceOutputs(std::string_view sPiece, const CPieceOutputs& out, const CValues& v) {
  if (sPiece[0] != '%') {
    if (out.sDate != sPiece || out.sTime != sPiece || out.sInstant != sPiece) Fail("a plain byte changes", sPiece);
    return;
  }
  const bool bAlternate = sPiece.size() >= 2 && sPiece[1] == '#';
  if (sPiece.size() < (bAlternate ? 3u : 2u)) {  // a trailing "%" or "%#"
    for (const std::string* s : {&out.sDate, &out.sTime, &out.sInstant}) {
      if (!s->empty() && *s != std::string_view("\0", 1)) Fail("a trailing % gives text", sPiece);
    }
    return;
  }
  const char c = sPiece.back();
  const CRule date = DateSpec(c, bAlternate);
  const CRule time = TimeSpec(c, bAlternate);
  CheckPiece(sPiece, out.sDate, c, date);
  CheckPiece(sPiece, out.sTime, c, time);
  if (c == 'x') {
    const std::string sExpected =
        v.date.Format(bAlternate ? "%#x" : "%x", v.lcid) + " " + v.time.Format("%x", v.lcid);
    if (out.sInstant != sExpected) Fail("an instant's %x is not date, blank, time", out.sInstant);
  } else if (out.sInstant != (date.eKind != EKind::kLetter ? out.sDate : out.sTime)) {
    Fail("an instant's piece is neither its date's nor its time's", std::string(sPiece) + " -> " + out.sInstant);
  }
}

// The written-out fields give back the values they came from.
void CheckRoundTrip(const CValues& v) {
  const std::string sDate = v.date.Format("%Y %#m %#d %#j %w", v.lcid);
  int64_t aParts[5] = {};
  const char* p = sDate.data();
  const char* pEnd = sDate.data() + sDate.size();
  for (int64_t& n : aParts) {
    const auto r = std::from_chars(p, pEnd, n);
    if (r.ec != std::errc()) Fail("the date's numbers cannot be read back", sDate);
    p = r.ptr + (r.ptr < pEnd ? 1 : 0);
  }
  int32_t nDay = 0;
  if (!CCalendarDate::DayNumberFromDate(static_cast<int32_t>(aParts[0]), static_cast<uint16_t>(aParts[1]),
                                        static_cast<uint16_t>(aParts[2]), nDay) ||
      nDay != v.date.GetDayNumber()) {
    Fail("year, month and day do not give back the day number", sDate);
  }
  if (aParts[3] != CCalendarDate::GetDayOfYear(static_cast<int32_t>(aParts[0]), static_cast<uint16_t>(aParts[1]),
                                               static_cast<uint16_t>(aParts[2]))) {
    Fail("the day of the year does not match the date", sDate);
  }
  // Consecutive days have consecutive days of the week.
  if (v.date.GetDayNumber() < corvisk::MAX_DAYNUMBER) {
    const int64_t nNext = NumberOf(CCalendarDate(v.date.GetDayNumber() + 1).Format("%w", v.lcid));
    if (nNext != aParts[4] % 7 + 1) Fail("the day of the week does not advance by one", sDate);
  }
  const std::string sTime = v.time.Format("%#H %#M %#S %#h", v.lcid);
  int64_t h = 0, m = 0, s = 0, h12 = 0;
  if (std::sscanf(sTime.c_str(), "%ld %ld %ld %ld", &h, &m, &s, &h12) != 4 ||
      h * 3600 + m * 60 + s != v.time.GetSecondOfDay() || h12 != (h <= 12 ? h : h - 12)) {
    Fail("hour, minute and second do not give back the time of day", sTime);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  const std::string_view sPattern(reinterpret_cast<const char*>(pData), nSize);
  CRandom random{HashOf(sPattern)};
  const int32_t nDay = PickDayNumber(random);
  const uint32_t nSecond = PickSecondOfDay(random);
  const CValues v{CCalendarDate(nDay), CTimeOfDay(nSecond), InstantOf(nDay, nSecond), PickLcid(random)};

  const std::string sDate = v.date.Format(sPattern, v.lcid);
  const std::string sTime = v.time.Format(sPattern, v.lcid);
  const std::string sInstant = v.instant.Format(sPattern, v.lcid);

  const bool bDateValid = v.date.IsValid();
  const bool bTimeValid = v.time.IsValid();
  if ((!bDateValid && !sDate.empty()) || (!bTimeValid && !sTime.empty()) ||
      (!v.instant.IsValid() && !sInstant.empty())) {
    Fail("an invalid value expands to text");
  }
  if (!bDateValid || !bTimeValid) return 0;
  if (v.instant.GetDate() != v.date || v.instant.GetTimeOfDay() != v.time) Fail("the instant does not split back");

  if (sPattern.find('%') == std::string_view::npos &&
      (sDate != sPattern || sTime != sPattern || sInstant != sPattern)) {
    Fail("a pattern without % does not expand to itself", sPattern);
  }

  std::map<std::string_view, CPieceOutputs> pieces;
  std::string sDateJoined, sTimeJoined, sInstantJoined;
  for (const std::string_view sPiece : PiecesOf(sPattern)) {
    auto it = pieces.find(sPiece);
    if (it == pieces.end()) {
      it = pieces.emplace(sPiece, ExpandPiece(sPiece, v)).first;
      CheckPieceOutputs(sPiece, it->second, v);
    }
    sDateJoined += it->second.sDate;
    sTimeJoined += it->second.sTime;
    sInstantJoined += it->second.sInstant;
  }
  if (sDate != sDateJoined || sTime != sTimeJoined || sInstant != sInstantJoined) {
    Fail("a pattern's expansion is not the expansions of its pieces", sPattern);
  }
  CheckRoundTrip(v);
  return 0;
}
