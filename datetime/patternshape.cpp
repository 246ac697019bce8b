#include "datetime/patternshape.h"

#include <optional>

#include "datetime/calendardate.h"
#include "datetime/pattern.h"
#include "datetime/timeofday.h"

namespace corvisk {
namespace {

using CPiece = CPatternShape::CPiece;
using EKind = CPiece::EKind;

CPiece Literal(std::string sText) { return CPiece{EKind::Literal, std::move(sText), 0, 0}; }
CPiece Digits(uint8_t nMin, uint8_t nMax) { return CPiece{EKind::Digits, {}, nMin, nMax}; }

// What the expansion of a specifier that CInstant::Format knows can look like (see pattern.h);
// nothing for one this table does not know yet.
std::optional<CPiece> SpecifierShape(char c, bool bAlternate) {
  switch (c) {
    case 'd': case 'm': case 'U': case 'y': case 'H': case 'M': case 'S': case 'h':
      return bAlternate ? Digits(1, 2) : Digits(2, 2);
    case 'j': return bAlternate ? Digits(1, 3) : Digits(3, 3);
    case 'w': return Digits(1, 1);
    case 'Y': return CPiece{EKind::Year, {}, 0, 0};
    case 'a': case 'A': case 'b': case 'B': case 'P': return CPiece{EKind::Word, {}, 0, 0};
    case 'x': return CPiece{EKind::Free, {}, 0, 0};
    default: return std::nullopt;
  }
}

// Reads a pattern with the reader of CInstant::Format: the text it copies is kept, and each
// specifier the instant knows leaves a mark of its shape at the place of its expansion.
class CShapeRecorder final : public IPatternSpecifiers {
 public:
  struct CMark {
    size_t nPosition;
    CPiece piece;
  };

  bool AppendSpecifier(char c, bool bAlternate, std::string& sResult) const override {
    std::string sScratch;
    if (!m_known.AppendSpecifier(c, bAlternate, sScratch)) return false;  // the reader copies c
    if (const std::optional<CPiece> piece = SpecifierShape(c, bAlternate)) {
      m_marks.push_back({sResult.size(), *piece});
    } else {
      m_bUnknownShape = true;
    }
    return true;
  }

  // The pieces of sPattern, in order.
  std::vector<CPiece> Read(std::string_view sPattern, bool& bUsable) {
    const std::string sText = ExpandPattern(sPattern, *this);
    std::vector<CPiece> pieces;
    size_t nDone = 0;
    for (const CMark& mark : m_marks) {
      if (mark.nPosition > nDone) pieces.push_back(Literal(sText.substr(nDone, mark.nPosition - nDone)));
      pieces.push_back(mark.piece);
      nDone = mark.nPosition;
    }
    if (nDone < sText.size()) pieces.push_back(Literal(sText.substr(nDone)));
    bUsable = !m_bUnknownShape;
    return pieces;
  }

 private:
  // Any valid instant knows the same specifiers; English keeps the locale services simple.
  const CInstantSpecifiers m_known{CCalendarDate(0), CTimeOfDay(0), 0x0409};
  mutable std::vector<CMark> m_marks;
  mutable bool m_bUnknownShape = false;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Matches pieces against an input, remembering the (piece, position) pairs that failed, so that a
// long name against many free pieces costs at most pieces x length x length steps.
class CShapeMatcher {
 public:
  CShapeMatcher(const std::vector<CPiece>& pieces, std::string_view sInput, bool bPrefix)
      : m_pieces(pieces), m_sInput(sInput), m_bPrefix(bPrefix), m_failed((pieces.size() + 1) * (sInput.size() + 1)) {}

  bool From(size_t nPiece, size_t nPos) {
    if (m_bPrefix && nPos == m_sInput.size()) return true;
    if (nPiece == m_pieces.size()) return nPos == m_sInput.size();
    const size_t nKey = nPiece * (m_sInput.size() + 1) + nPos;
    if (m_failed[nKey]) return false;
    const bool bMatched = Piece(nPiece, nPos);
    if (!bMatched) m_failed[nKey] = true;
    return bMatched;
  }

 private:
  bool Piece(size_t nPiece, size_t nPos) {
    const CPiece& piece = m_pieces[nPiece];
    const std::string_view sRest = m_sInput.substr(nPos);
    switch (piece.eKind) {
      case EKind::Literal:
        if (m_bPrefix && sRest.size() < piece.sText.size()) return piece.sText.starts_with(sRest);
        return sRest.starts_with(piece.sText) && From(nPiece + 1, nPos + piece.sText.size());
      case EKind::Digits: {
        size_t n = 0;
        while (n < piece.nMax && n < sRest.size() && IsDigit(sRest[n])) ++n;
        if (m_bPrefix && n == sRest.size()) return true;
        for (size_t nTake = piece.nMin; nTake <= n; ++nTake) {
          if (From(nPiece + 1, nPos + nTake)) return true;
        }
        return false;
      }
      case EKind::Year: {
        const size_t nSign = !sRest.empty() && sRest[0] == '-' ? 1 : 0;
        size_t n = nSign;
        while (n < sRest.size() && IsDigit(sRest[n])) ++n;
        if (m_bPrefix && n == sRest.size()) return true;
        for (size_t nTake = nSign + 1; nTake <= n; ++nTake) {
          if (From(nPiece + 1, nPos + nTake)) return true;
        }
        return false;
      }
      case EKind::Word:
      case EKind::Free: {
        const size_t nSlash = piece.eKind == EKind::Word ? sRest.find('/') : std::string_view::npos;
        const size_t nLongest = nSlash == std::string_view::npos ? sRest.size() : nSlash;
        for (size_t nTake = 0; nTake <= nLongest; ++nTake) {
          if (From(nPiece + 1, nPos + nTake)) return true;
        }
        return false;
      }
    }
    return false;
  }

  const std::vector<CPiece>& m_pieces;
  const std::string_view m_sInput;
  const bool m_bPrefix;
  std::vector<bool> m_failed;
};

void AppendPieces(std::vector<CPiece>& pieces, std::vector<CPiece> more) {
  for (CPiece& piece : more) {
    if (piece.eKind == EKind::Literal && !pieces.empty() && pieces.back().eKind == EKind::Literal) {
      pieces.back().sText += piece.sText;
    } else {
      pieces.push_back(std::move(piece));
    }
  }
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

CPatternShape CPatternShape::FromPattern(std::string_view sPattern, bool bCounter) {
  CPatternShape shape;
  std::vector<CPiece> pieces;
  if (bCounter) {
    const CPatternPathParts parts = SplitPatternPath(sPattern);
    bool bUsable = true;
    AppendPieces(pieces, {Literal(std::string(parts.sDirectory))});
    AppendPieces(pieces, CShapeRecorder().Read(parts.sName, bUsable));
    // The count of timed captures, in decimal without leading zeros; it fits in 32 bits.
    AppendPieces(pieces, {Digits(1, 10), Literal(std::string(parts.sExtension))});
    shape.m_bUsable = bUsable;
  } else {
    AppendPieces(pieces, CShapeRecorder().Read(sPattern, shape.m_bUsable));
  }
  std::erase_if(pieces, [](const CPiece& piece) { return piece.eKind == EKind::Literal && piece.sText.empty(); });

  // The root ends at the last '/' of the leading literal text, or of the whole path when nothing varies.
  if (!pieces.empty() && pieces.front().eKind == EKind::Literal) {
    std::string& sLead = pieces.front().sText;
    const size_t nSlash = sLead.rfind('/');
    if (nSlash != std::string::npos) {
      shape.m_sRoot = sLead.substr(0, nSlash + 1);
      sLead.erase(0, nSlash + 1);
      if (sLead.empty()) pieces.erase(pieces.begin());
    }
  }
  shape.m_pieces = std::move(pieces);
  return shape;
}

bool CPatternShape::Match(std::string_view sInput, bool bPrefix) const {
  if (!m_bUsable) return false;
  return CShapeMatcher(m_pieces, sInput, bPrefix).From(0, 0);
}

bool CPatternShape::Matches(std::string_view sPath) const { return !sPath.empty() && Match(sPath, false); }

bool CPatternShape::MayHoldMatches(std::string_view sFolder) const {
  return !sFolder.empty() && Match(std::string(sFolder) + "/", true);
}

}  // namespace corvisk
