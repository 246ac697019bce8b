#include "datetime/patternshape.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "datetime/calendardate.h"
#include "datetime/localetext.h"
#include "datetime/pattern.h"
#include "datetime/timeofday.h"

namespace corvisk {
namespace {

using CPiece = CPatternShape::CPiece;
using EKind = CPiece::EKind;

CPiece Literal(std::string sText) {
  CPiece piece;
  piece.vTexts = {std::move(sText)};
  return piece;
}

CPiece Number(int64_t nLow, int64_t nHigh, uint8_t nWidth, char32_t cZero = U'0') {
  CPiece piece;
  piece.eKind = EKind::Number;
  piece.nLow = nLow;
  piece.nHigh = nHigh;
  piece.nWidth = nWidth;
  piece.cZero = cZero;
  return piece;
}

// One of the texts; a literal when they are all the same.
CPiece Choice(std::vector<std::string> vTexts) {
  std::sort(vTexts.begin(), vTexts.end());
  vTexts.erase(std::unique(vTexts.begin(), vTexts.end()), vTexts.end());
  CPiece piece;
  if (vTexts.size() > 1) piece.eKind = EKind::Choice;
  piece.vTexts = std::move(vTexts);
  return piece;
}

CPiece Either(std::vector<std::vector<CPiece>> vAlternatives) {
  CPiece piece;
  piece.eKind = EKind::Either;
  piece.vAlternatives = std::move(vAlternatives);
  return piece;
}

size_t DigitCount(uint64_t n) {
  size_t nCount = 1;
  while (n >= 10) {
    n /= 10;
    ++nCount;
  }
  return nCount;
}

// The zeros of the decimal digits that locales write numbers in (the numbering systems of CLDR):
// Latin, Arabic-Indic and its extended form, N'Ko, the Indic scripts, Thai, Lao, Tibetan, Myanmar,
// Khmer, Mongolian and the rest, and the full-width digits.
constexpr char32_t kDigitZeros[] = {
    0x0030, 0x0660, 0x06F0, 0x07C0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0BE6, 0x0C66, 0x0CE6, 0x0D66,
    0x0DE6, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x1090, 0x17E0, 0x1810, 0x1946, 0x19D0, 0x1A80, 0x1A90, 0x1B50,
    0x1BB0, 0x1C40, 0x1C50, 0xA620, 0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0, 0xFF10};

// The zero of the digits c belongs to; 0 when c is no decimal digit.
char32_t DigitZeroOf(char32_t c) {
  for (const char32_t cZero : kDigitZeros) {
    if (c >= cZero && c <= cZero + 9) return cZero;
  }
  return 0;
}

// The code point that starts at sText[n], with n moved past it; a byte that starts no whole UTF-8
// sequence stands for itself.
char32_t NextCodePoint(std::string_view sText, size_t& n) {
  const unsigned char cLead = static_cast<unsigned char>(sText[n]);
  const size_t nLength = cLead < 0xC0 ? 1 : cLead < 0xE0 ? 2 : cLead < 0xF0 ? 3 : 4;
  char32_t c = cLead & (0x7F >> nLength);
  for (size_t i = 1; i < nLength; ++i) {
    const unsigned char cNext = n + i < sText.size() ? static_cast<unsigned char>(sText[n + i]) : 0;
    if ((cNext & 0xC0) != 0x80) {
      ++n;
      return cLead;
    }
    c = (c << 6) | (cNext & 0x3F);
  }
  n += nLength;
  return nLength == 1 ? cLead : c;
}

// A run of a text: digits of one script (cZero their zero), or the text between them (cZero 0).
struct CRun {
  char32_t cZero;
  std::string sText;
};

std::vector<CRun> SplitIntoRuns(std::string_view sText) {
  std::vector<CRun> runs;
  for (size_t n = 0; n < sText.size();) {
    const size_t nStart = n;
    const char32_t cZero = DigitZeroOf(NextCodePoint(sText, n));
    if (runs.empty() || runs.back().cZero != cZero) runs.push_back({cZero, {}});
    runs.back().sText += sText.substr(nStart, n - nStart);
  }
  return runs;
}

// The number that the digit runs sTexts (digits from cZero on) stand for: from the smallest to the
// largest seen, in the width the zero-filled ones have. Nothing when they are not all written the
// same way.
std::optional<CPiece> NumberOfRuns(const std::set<std::string>& sTexts, char32_t cZero) {
  constexpr size_t kMaxDigits = 18;  // within 64 bits
  std::vector<std::pair<size_t, int64_t>> vSeen;  // digits and value
  size_t nWidth = 1;
  for (const std::string& sText : sTexts) {
    size_t nDigits = 0;
    int64_t nValue = 0;
    bool bLeadingZero = false;
    for (size_t n = 0; n < sText.size(); ++nDigits) {
      if (nDigits == kMaxDigits) return std::nullopt;
      const char32_t nDigit = NextCodePoint(sText, n) - cZero;
      if (nDigits == 0) bLeadingZero = nDigit == 0;
      nValue = nValue * 10 + nDigit;
    }
    if (bLeadingZero && nDigits > 1) nWidth = std::max(nWidth, nDigits);
    vSeen.emplace_back(nDigits, nValue);
  }
  int64_t nLow = INT64_MAX;
  int64_t nHigh = 0;
  for (const auto& [nDigits, nValue] : vSeen) {
    if (nDigits != std::max(nWidth, DigitCount(static_cast<uint64_t>(nValue)))) return std::nullopt;
    nLow = std::min(nLow, nValue);
    nHigh = std::max(nHigh, nValue);
  }
  return Number(nLow, nHigh, static_cast<uint8_t>(nWidth), cZero);
}

// The texts the locale writes for a date or a time, gathered from samples: texts with the same runs
// (digits of the same script and other text, in the same order) form a class, and each class
// becomes a sequence of pieces that takes at each run any of the texts seen there, and digits as a
// number from the smallest to the largest seen.
class CLocaleTextShape {
 public:
  void Add(std::string_view sText) {
    const std::vector<CRun> runs = SplitIntoRuns(sText);
    std::vector<char32_t> vLayout;
    for (const CRun& run : runs) vLayout.push_back(run.cZero);
    std::vector<std::set<std::string>>& vSeen = m_classes[vLayout];
    vSeen.resize(runs.size());
    for (size_t i = 0; i < runs.size(); ++i) vSeen[i].insert(runs[i].sText);
  }

  // One sequence per class; nothing when the digits at a run are written in more than one way.
  std::optional<std::vector<std::vector<CPiece>>> Sequences() const {
    std::vector<std::vector<CPiece>> vSequences;
    for (const auto& [vLayout, vSeen] : m_classes) {
      std::vector<CPiece> sequence;
      for (size_t i = 0; i < vLayout.size(); ++i) {
        if (vLayout[i] == 0) {
          sequence.push_back(Choice(std::vector<std::string>(vSeen[i].begin(), vSeen[i].end())));
        } else if (const std::optional<CPiece> number = NumberOfRuns(vSeen[i], vLayout[i])) {
          sequence.push_back(*number);
        } else {
          return std::nullopt;
        }
      }
      vSequences.push_back(std::move(sequence));
    }
    return vSequences;
  }

 private:
  std::map<std::vector<char32_t>, std::vector<std::set<std::string>>> m_classes;
};

SYSTEMTIME DateOf(uint16_t nYear, uint16_t nMonth, uint16_t nDay) {
  return {.wYear = nYear, .wMonth = nMonth, .wDay = nDay};
}
SYSTEMTIME TimeOf(uint16_t nHour, uint16_t nMinute, uint16_t nSecond) {
  return {.wHour = nHour, .wMinute = nMinute, .wSecond = nSecond};
}

// The dates a locale date's shape is made from: every day of a year (every month, every day of a
// month, every day of the week in every month; in a calendar of other months a year of days passes
// all of its own too), a leap day, a hundred years in a row (every two-digit year, in calendars
// whose years run beside the Gregorian ones too), and the first and last day of years of every
// length of digits from 0 to 65535, the years the locale dates are written for, and of the years
// in which the Persian and Islamic calendars start.
std::vector<SYSTEMTIME> DateSamples() {
  std::vector<SYSTEMTIME> vDates;
  for (uint16_t nMonth = 1; nMonth <= 12; ++nMonth) {
    for (uint16_t nDay = 1; nDay <= CCalendarDate::GetDaysInMonth(2033, nMonth); ++nDay) {
      vDates.push_back(DateOf(2033, nMonth, nDay));
    }
  }
  vDates.push_back(DateOf(2032, 2, 29));
  for (uint16_t nYear = 1950; nYear < 2050; ++nYear) vDates.push_back(DateOf(nYear, 1, 1));
  for (const uint16_t nYear : {0, 1, 9, 10, 99, 100, 300, 500, 622, 623, 999, 1000, 9999, 10000, 65535}) {
    vDates.push_back(DateOf(nYear, 1, 1));
    vDates.push_back(DateOf(nYear, 12, 31));
  }
  return vDates;
}

// The times a locale time's shape is made from: every hour on the hour and at half past (the
// designators and periods of the day), and every minute and second.
std::vector<SYSTEMTIME> TimeSamples() {
  std::vector<SYSTEMTIME> vTimes;
  for (uint16_t nHour = 0; nHour < 24; ++nHour) {
    vTimes.push_back(TimeOf(nHour, 0, 0));
    vTimes.push_back(TimeOf(nHour, 30, 30));
  }
  for (uint16_t nMinute = 0; nMinute < 60; ++nMinute) vTimes.push_back(TimeOf(1, nMinute, nMinute));
  return vTimes;
}

// Pieces compiled into a graph of nodes (see CPatternShape's members).
struct CGraph {
  std::vector<CPiece>& nodes;
  std::vector<std::vector<uint32_t>>& nexts;
};

// Adds the nodes of pieces, the last running into vNext; returns the nodes the pieces start at.
std::vector<uint32_t> Compile(const std::vector<CPiece>& pieces, std::vector<uint32_t> vNext, CGraph graph) {
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (it->eKind != EKind::Either) {
      graph.nodes.push_back(*it);
      graph.nexts.push_back(std::move(vNext));
      vNext = {static_cast<uint32_t>(graph.nodes.size() - 1)};
      continue;
    }
    std::vector<uint32_t> vStarts;
    for (const std::vector<CPiece>& alternative : it->vAlternatives) {
      for (const uint32_t nStart : Compile(alternative, vNext, graph)) {
        if (std::find(vStarts.begin(), vStarts.end(), nStart) == vStarts.end()) vStarts.push_back(nStart);
      }
    }
    vNext = std::move(vStarts);
  }
  return vNext;
}

// Matches a graph against an input, remembering the (node, position) pairs that failed, so that a
// match costs at most nodes x positions x the work of one node (its texts or its digits).
class CShapeMatcher {
 public:
  CShapeMatcher(const std::vector<CPiece>& nodes, const std::vector<std::vector<uint32_t>>& nexts,
                std::string_view sInput, bool bPrefix)
      : m_nodes(nodes), m_nexts(nexts), m_sInput(sInput), m_bPrefix(bPrefix),
        m_failed(nodes.size() * (sInput.size() + 1)) {}

  // True when the input (with bPrefix: the input and then more) runs from any of vNodes at nPos to the end.
  bool AnyFrom(const std::vector<uint32_t>& vNodes, size_t nPos) {
    return std::any_of(vNodes.begin(), vNodes.end(), [&](uint32_t nNode) { return From(nNode, nPos); });
  }

 private:
  bool From(uint32_t nNode, size_t nPos) {
    if (m_bPrefix && nPos == m_sInput.size()) return true;
    if (nNode == CPatternShape::kEnd) return nPos == m_sInput.size();
    const size_t nKey = nNode * (m_sInput.size() + 1) + nPos;
    if (m_failed[nKey]) return false;
    const bool bMatched = m_nodes[nNode].eKind == EKind::Number ? NumberFrom(nNode, nPos) : TextFrom(nNode, nPos);
    if (!bMatched) m_failed[nKey] = true;
    return bMatched;
  }

  bool TextFrom(uint32_t nNode, size_t nPos) {
    const std::string_view sRest = m_sInput.substr(nPos);
    for (const std::string& sText : m_nodes[nNode].vTexts) {
      if (m_bPrefix && sRest.size() < sText.size()) {
        if (sText.starts_with(sRest)) return true;
      } else if (sRest.starts_with(sText) && AnyFrom(m_nexts[nNode], nPos + sText.size())) {
        return true;
      }
    }
    return false;
  }

  bool NumberFrom(uint32_t nNode, size_t nPos) {
    const CPiece& piece = m_nodes[nNode];
    size_t n = nPos;
    const bool bNegative = piece.nLow < 0 && n < m_sInput.size() && m_sInput[n] == '-';
    if (bNegative) ++n;
    const uint64_t nLargest = static_cast<uint64_t>(std::max(-piece.nLow, piece.nHigh));
    const size_t nMaxDigits = std::max<size_t>(piece.nWidth, DigitCount(nLargest));
    uint64_t nMagnitude = 0;
    for (size_t nDigits = 1; nDigits <= nMaxDigits && n < m_sInput.size(); ++nDigits) {
      const char32_t c = NextCodePoint(m_sInput, n);
      if (c < piece.cZero || c > piece.cZero + 9) return false;
      nMagnitude = nMagnitude * 10 + (c - piece.cZero);
      if (m_bPrefix && n == m_sInput.size()) return true;
      // As the number is written: zero-filled to the width only, and no "-0".
      if (nDigits != std::max<size_t>(piece.nWidth, DigitCount(nMagnitude)) || (bNegative && nMagnitude == 0)) continue;
      const int64_t nValue = bNegative ? -static_cast<int64_t>(nMagnitude) : static_cast<int64_t>(nMagnitude);
      if (nValue >= piece.nLow && nValue <= piece.nHigh && AnyFrom(m_nexts[nNode], n)) return true;
    }
    return m_bPrefix && n == m_sInput.size();  // the input ends after the sign
  }

  const std::vector<CPiece>& m_nodes;
  const std::vector<std::vector<uint32_t>>& m_nexts;
  const std::string_view m_sInput;
  const bool m_bPrefix;
  std::vector<bool> m_failed;
};

// True when the whole of sText is one the pieces can make.
bool PiecesMatch(const std::vector<CPiece>& pieces, std::string_view sText) {
  std::vector<CPiece> nodes;
  std::vector<std::vector<uint32_t>> nexts;
  const std::vector<uint32_t> vStarts = Compile(pieces, {CPatternShape::kEnd}, {nodes, nexts});
  return CShapeMatcher(nodes, nexts, sText, false).AnyFrom(vStarts, 0);
}

// What the expansion of each specifier that CInstant::Format knows can look like (see pattern.h),
// in one locale.
class CSpecifierShapes {
 public:
  CSpecifierShapes(LCID lcid, ILocaleService& service) : m_lcid(lcid), m_service(service) {}

  // Nothing for a specifier whose texts cannot be told.
  std::optional<CPiece> Of(char c, bool bAlternate) {
    const uint8_t nWidth = bAlternate ? 1 : 2;
    switch (c) {
      case 'd': return Number(1, 31, nWidth);
      case 'm': return Number(1, 12, nWidth);
      case 'U': return Number(0, 53, nWidth);
      case 'y': return Number(0, 99, nWidth);
      case 'H': return Number(0, 23, nWidth);
      case 'M': case 'S': return Number(0, 59, nWidth);
      case 'h': return Number(0, 12, nWidth);
      case 'j': return Number(1, 366, bAlternate ? 1 : 3);
      case 'w': return Number(1, 7, 1);
      case 'Y': return Number(kYears.first, kYears.second, 1);
      case 'a': case 'A': return DayNames(c == 'a');
      case 'b': case 'B': return MonthNames(c == 'b');
      case 'P': return Choice({GetAMDesignator(m_lcid, m_service), GetPMDesignator(m_lcid, m_service)});
      case 'x': return LocaleDateAndTime(bAlternate ? DATE_LONGDATE : DATE_SHORTDATE);
      default: return std::nullopt;
    }
  }

 private:
  // The years of the valid day numbers.
  inline static const std::pair<int64_t, int64_t> kYears{CCalendarDate::SplitDayNumber(MIN_DAYNUMBER).m_nYear,
                                                         CCalendarDate::SplitDayNumber(MAX_DAYNUMBER).m_nYear};

  CPiece DayNames(bool bAbbreviated) const {
    std::vector<std::string> vNames;
    for (int32_t nDay = 1; nDay <= 7; ++nDay) {
      vNames.push_back(bAbbreviated ? GetAbbrDayName(nDay, m_lcid, m_service) : GetDayName(nDay, m_lcid, m_service));
    }
    return Choice(std::move(vNames));
  }

  CPiece MonthNames(bool bAbbreviated) const {
    std::vector<std::string> vNames;
    for (uint16_t nMonth = 1; nMonth <= 12; ++nMonth) {
      vNames.push_back(bAbbreviated ? GetAbbrMonthName(nMonth, m_lcid, m_service)
                                    : GetMonthName(nMonth, m_lcid, m_service));
    }
    return Choice(std::move(vNames));
  }

  // The instant's "%x" (dwDateFlags DATE_SHORTDATE) or "%#x" (DATE_LONGDATE): the locale date, or
  // nothing for a year outside 0..65535, a blank, and the locale time. Built from the texts of
  // samples, then checked against dates and times that were no samples: nothing when one does not
  // match, since then the samples have not shown every way the locale writes them.
  std::optional<CPiece> LocaleDateAndTime(uint32_t dwDateFlags) {
    if (const auto it = m_dateAndTime.find(dwDateFlags); it != m_dateAndTime.end()) return it->second;
    CLocaleTextShape dates;
    for (const SYSTEMTIME& st : DateSamples()) dates.Add(DateText(st, dwDateFlags));
    CLocaleTextShape times;
    for (const SYSTEMTIME& st : TimeSamples()) times.Add(TimeText(st));
    std::optional<std::vector<std::vector<CPiece>>> vDates = dates.Sequences();
    const std::optional<std::vector<std::vector<CPiece>>> vTimes = times.Sequences();
    std::optional<CPiece> piece;
    if (vDates && vTimes) {
      vDates->push_back({});
      piece = Either({{Either(std::move(*vDates)), Literal(" "), Either(*vTimes)}});
      const SYSTEMTIME aDates[] = {DateOf(1970, 1, 1),  DateOf(1999, 12, 31), DateOf(2024, 2, 29), DateOf(2038, 1, 19),
                                   DateOf(2100, 3, 1), DateOf(2262, 4, 11),  DateOf(3000, 7, 4)};
      const SYSTEMTIME aTimes[] = {TimeOf(0, 0, 0),   TimeOf(12, 0, 0), TimeOf(13, 37, 42), TimeOf(23, 59, 59),
                                   TimeOf(6, 7, 8),   TimeOf(11, 59, 59), TimeOf(18, 18, 18)};
      for (size_t i = 0; i < std::size(aDates) && piece; ++i) {
        const std::string sText = DateText(aDates[i], dwDateFlags) + " " + TimeText(aTimes[i]);
        if (!PiecesMatch({*piece}, sText)) piece.reset();
      }
    }
    m_dateAndTime[dwDateFlags] = piece;
    return piece;
  }

  // The texts of the locale's date and time formats. The service is asked once with room for any
  // date a locale writes (a date costs it more than a name, and the shape asks for hundreds), and
  // asked again in the two-call way in case the room was short.
  std::string DateText(const SYSTEMTIME& st, uint32_t dwFlags) const {
    std::array<char, kTextRoom> aText;
    const int nLength = m_service.GetDateFormat(m_lcid, dwFlags, st, aText.data(), kTextRoom);
    return nLength > 0 ? std::string(aText.data(), ::strnlen(aText.data(), kTextRoom))
                       : GetLocaleDateText(st, m_lcid, dwFlags, m_service);
  }
  std::string TimeText(const SYSTEMTIME& st) const {
    std::array<char, kTextRoom> aText;
    const int nLength = m_service.GetTimeFormat(m_lcid, 0, st, aText.data(), kTextRoom);
    return nLength > 0 ? std::string(aText.data(), ::strnlen(aText.data(), kTextRoom))
                       : GetLocaleTimeText(st, m_lcid, 0, m_service);
  }

  static constexpr int kTextRoom = 256;
  const LCID m_lcid;
  ILocaleService& m_service;
  std::map<uint32_t, std::optional<CPiece>> m_dateAndTime;  // by date flags, once made
};

// Reads a pattern with the reader of CInstant::Format: the text it copies is kept, and each
// specifier the instant knows leaves a mark of its shape at the place of its expansion.
class CShapeRecorder final : public IPatternSpecifiers {
 public:
  CShapeRecorder(LCID lcid, ILocaleService& service) : m_shapes(lcid, service) {}

  bool AppendSpecifier(char c, bool bAlternate, std::string& sResult) const override {
    std::string sScratch;
    if (!m_known.AppendSpecifier(c, bAlternate, sScratch)) return false;  // the reader copies c
    if (std::optional<CPiece> piece = m_shapes.Of(c, bAlternate)) {
      m_marks.push_back({sResult.size(), std::move(*piece)});
    } else {
      m_bUnknownShape = true;
    }
    return true;
  }

  // The pieces of sPattern, in order; bUsable false when a specifier's texts cannot be told.
  std::vector<CPiece> Read(std::string_view sPattern, bool& bUsable) {
    m_marks.clear();
    const std::string sText = ExpandPattern(sPattern, *this);
    std::vector<CPiece> pieces;
    size_t nDone = 0;
    for (CMark& mark : m_marks) {
      if (mark.nPosition > nDone) pieces.push_back(Literal(sText.substr(nDone, mark.nPosition - nDone)));
      pieces.push_back(std::move(mark.piece));
      nDone = mark.nPosition;
    }
    if (nDone < sText.size()) pieces.push_back(Literal(sText.substr(nDone)));
    bUsable = bUsable && !m_bUnknownShape;
    return pieces;
  }

 private:
  struct CMark {
    size_t nPosition;
    CPiece piece;
  };

  // Any valid instant knows the same specifiers; English keeps the locale services simple.
  const CInstantSpecifiers m_known{CCalendarDate(0), CTimeOfDay(0), 0x0409};
  mutable CSpecifierShapes m_shapes;
  mutable std::vector<CMark> m_marks;
  mutable bool m_bUnknownShape = false;
};

void AppendPieces(std::vector<CPiece>& pieces, std::vector<CPiece> more) {
  for (CPiece& piece : more) {
    if (piece.eKind == EKind::Literal && !pieces.empty() && pieces.back().eKind == EKind::Literal) {
      pieces.back().vTexts.front() += piece.vTexts.front();
    } else {
      pieces.push_back(std::move(piece));
    }
  }
}

// True when a folder of the path the pieces make is "..", written as literal text.
bool HasParentFolder(const std::vector<CPiece>& pieces) {
  std::string sComponent;
  for (const CPiece& piece : pieces) {
    const std::string sText = piece.eKind == EKind::Literal ? piece.vTexts.front() : std::string("\x01");
    for (const char c : sText) {
      if (c != '/') {
        sComponent += c;
        continue;
      }
      if (sComponent == "..") return true;
      sComponent.clear();
    }
  }
  return sComponent == "..";
}

}  // namespace

CPatternPathParts SplitPatternPath(std::string_view sPath) {
  CPatternPathParts parts;
  const size_t nSlash = sPath.rfind('/');
  const size_t nNameStart = nSlash == std::string_view::npos ? 0 : nSlash + 1;
  parts.sDirectory = sPath.substr(0, nNameStart);
  const std::string_view sRest = sPath.substr(nNameStart);
  const size_t nDot = sRest.rfind('.');
  parts.sName = sRest.substr(0, nDot);
  if (nDot != std::string_view::npos) parts.sExtension = sRest.substr(nDot);
  return parts;
}

CPatternShape CPatternShape::FromPattern(std::string_view sPattern, bool bCounter, LCID lcid,
                                         ILocaleService& service) {
  CPatternShape shape;
  CShapeRecorder recorder(lcid, service);
  std::vector<CPiece> pieces;
  if (bCounter) {
    const CPatternPathParts parts = SplitPatternPath(sPattern);
    AppendPieces(pieces, {Literal(std::string(parts.sDirectory))});
    AppendPieces(pieces, recorder.Read(parts.sName, shape.m_bUsable));
    // The count of timed captures, in decimal without leading zeros; it fits in 32 bits.
    AppendPieces(pieces, {Number(0, INT32_MAX, 1), Literal(std::string(parts.sExtension))});
  } else {
    AppendPieces(pieces, recorder.Read(sPattern, shape.m_bUsable));
  }
  std::erase_if(pieces,
                [](const CPiece& piece) { return piece.eKind == EKind::Literal && piece.vTexts.front().empty(); });
  shape.m_bParentStep = HasParentFolder(pieces);

  // The root ends at the last '/' of the leading literal text, or of the whole path when nothing varies.
  if (!pieces.empty() && pieces.front().eKind == EKind::Literal) {
    std::string& sLead = pieces.front().vTexts.front();
    const size_t nSlash = sLead.rfind('/');
    if (nSlash != std::string::npos) {
      shape.m_sRoot = sLead.substr(0, nSlash + 1);
      sLead.erase(0, nSlash + 1);
      if (sLead.empty()) pieces.erase(pieces.begin());
    }
  }
  shape.m_entries = Compile(pieces, {kEnd}, {shape.m_nodes, shape.m_nexts});
  return shape;
}

bool CPatternShape::Match(std::string_view sInput, bool bPrefix) const {
  if (!m_bUsable) return false;
  return CShapeMatcher(m_nodes, m_nexts, sInput, bPrefix).AnyFrom(m_entries, 0);
}

bool CPatternShape::Matches(std::string_view sPath) const { return !sPath.empty() && Match(sPath, false); }

bool CPatternShape::MayHoldMatches(std::string_view sFolder) const {
  return !sFolder.empty() && Match(std::string(sFolder) + "/", true);
}

}  // namespace corvisk
