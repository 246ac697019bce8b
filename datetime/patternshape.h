#pragma once
// The shape of the paths a file-name pattern can produce: the pattern read by the same reader as
// CInstant::Format (datetime/pattern.h), with each specifier standing for exactly the texts it can
// expand to in the locale the pattern is expanded with: its digits in its widths and range, the
// locale's own names and designators, and for a locale date the texts its fields can make. It tells
// which files of a folder a pattern may have written, so that retention never deletes anything
// else. Pure: no file system here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/locale/locale.h"

namespace corvisk {

// A path split as the "IncrementFilename" rule splits it (the Windows path splitter, without a
// drive): the folder up to and including the last '/', the name up to its last dot, the extension
// from that dot on.
struct CPatternPathParts {
  std::string_view sDirectory;
  std::string_view sName;
  std::string_view sExtension;
};
CPatternPathParts SplitPatternPath(std::string_view sPath);

class CPatternShape {
 public:
  // The shape of sPattern as "File" uses it, expanded with lcid (as CInstant::Format is given it)
  // through service. With bCounter (the "IncrementFilename" rule) only the file name is expanded
  // and a decimal counter follows it; folder and extension are literal.
  static CPatternShape FromPattern(std::string_view sPattern, bool bCounter, LCID lcid,
                                   ILocaleService& service = DefaultLocaleService());

  // The fixed leading folder: the pattern's text up to the last '/' before anything that varies,
  // with that '/'. Empty for a pattern whose first folder varies (it then lies in the current folder).
  const std::string& Root() const { return m_sRoot; }
  // False when the texts of a specifier cannot be told here (a locale date whose texts the shape
  // built from its fields does not match): the shape then matches nothing.
  bool IsUsable() const { return m_bUsable; }
  // True when a folder of the pattern is "..": its paths leave the folder they seem to lie in.
  bool HasParentStep() const { return m_bParentStep; }

  // True when sPath (relative to Root) is one the pattern can produce.
  bool Matches(std::string_view sPath) const;
  // True when the folder sFolder (relative to Root, without a trailing '/') can hold a path the
  // pattern produces.
  bool MayHoldMatches(std::string_view sFolder) const;

  // One part of the shape; public for the builder and the matcher.
  struct CPiece {
    enum class EKind : uint8_t {
      Literal,  // vTexts[0] as written
      Choice,   // one of vTexts: names, designators, the texts of a locale date's field
      Number,   // nLow..nHigh in decimal, zero-filled to nWidth digits, in the digits from cZero on
                // ('0', or another script's zero); '-' before a negative number
      Either,   // one of vAlternatives, each a sequence of pieces
    };
    EKind eKind = EKind::Literal;
    std::vector<std::string> vTexts;
    int64_t nLow = 0;
    int64_t nHigh = 0;
    uint8_t nWidth = 1;
    char32_t cZero = U'0';
    std::vector<std::vector<CPiece>> vAlternatives;
  };

  // kEnd in a list of next nodes: the path may end there.
  static constexpr uint32_t kEnd = UINT32_MAX;

 private:
  bool Match(std::string_view sInput, bool bPrefix) const;

  std::string m_sRoot;
  // The pieces after the root as a graph: node i is m_nodes[i] (never Either), followed by any of
  // m_nexts[i]; a path starts at any of m_entries.
  std::vector<CPiece> m_nodes;
  std::vector<std::vector<uint32_t>> m_nexts;
  std::vector<uint32_t> m_entries;
  bool m_bUsable = true;
  bool m_bParentStep = false;
};

}  // namespace corvisk
