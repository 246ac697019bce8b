#pragma once
// The shape of the paths a file-name pattern can produce: the pattern read by the same reader as
// CInstant::Format (datetime/pattern.h), with each specifier standing for the texts it can expand
// to (digits, a name, a locale date). It tells which files of a folder a pattern may have written,
// so that retention never deletes anything else. Pure: no file system here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  // The shape of sPattern as "File" uses it. With bCounter (the "IncrementFilename" rule) only the
  // file name is expanded and a decimal counter follows it; folder and extension are literal.
  static CPatternShape FromPattern(std::string_view sPattern, bool bCounter);

  // The fixed leading folder: the pattern's text up to the last '/' before anything that varies,
  // with that '/'. Empty for a pattern whose first folder varies (it then lies in the current folder).
  const std::string& Root() const { return m_sRoot; }
  // False when the pattern holds a specifier whose texts are not known here: it then matches nothing.
  bool IsUsable() const { return m_bUsable; }

  // True when sPath (relative to Root) is one the pattern can produce.
  bool Matches(std::string_view sPath) const;
  // True when the folder sFolder (relative to Root, without a trailing '/') can hold a path the
  // pattern produces.
  bool MayHoldMatches(std::string_view sFolder) const;

  // One part of the shape; public for the builder.
  struct CPiece {
    enum class EKind : uint8_t {
      Literal,  // sText as written
      Digits,   // nMin to nMax decimal digits
      Year,     // an optional '-', then one digit or more
      Word,     // any text without '/', also none (day and month names, designators)
      Free,     // any text, '/' too, also none (locale dates, which may hold slashes)
    };
    EKind eKind = EKind::Literal;
    std::string sText;
    uint8_t nMin = 0;
    uint8_t nMax = 0;
  };

 private:
  bool Match(std::string_view sInput, bool bPrefix) const;

  std::string m_sRoot;
  std::vector<CPiece> m_pieces;  // after the root
  bool m_bUsable = true;
};

}  // namespace corvisk
