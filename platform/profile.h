#pragma once
// Reader of the settings file in the Windows private-profile ("ini") format.
//
// Rules: sections and keys match without regard to ASCII case; the first occurrence of a key among
// the sections of that name wins; lines whose first non-blank character is ';' are comments; blanks
// around keys and values are removed, then one pair of matching surrounding quotes; CRLF, LF or CR
// line ends; UTF-8 with or without BOM and UTF-16LE with BOM. A missing or unreadable file, and
// anything that is not a regular file (a folder, a FIFO, a device), reads as an empty one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvisk {

class CProfileFile {
 public:
  // Reads the whole file at sPath now; later changes to the file are not seen. When there is no
  // file to read, *psReason (if given) says why ("No such file or directory", "Is a directory",
  // "Not a regular file"); it is left empty when the file was read. Never blocks on a FIFO.
  static CProfileFile Load(const std::string& sPath, std::string* psReason = nullptr);
  // Parses text that has already been read (bytes as they would stand in the file).
  static CProfileFile Parse(std::string_view sBytes);

  // The value of the key, or nothing when the key is absent.
  std::optional<std::string> Find(std::string_view sSection, std::string_view sKey) const;

  // GetPrivateProfileInt: an absent or empty value gives nDefault; otherwise ParseProfileInt.
  int32_t GetInt(std::string_view sSection, std::string_view sKey, int32_t nDefault) const;
  // GetPrivateProfileString: an absent or empty value gives sDefault.
  std::string GetString(std::string_view sSection, std::string_view sKey, std::string_view sDefault = {}) const;

  // What the file holds, in its order, with the lines it stands on (1 for the first), so that a
  // key or section nobody reads can be named where it stands.
  struct CSection {
    std::string sName;
    int nLine = 0;
  };
  struct CEntry {
    size_t nSection;  // index into Sections()
    std::string sKey;
    std::string sValue;
    int nLine = 0;
  };
  const std::vector<CSection>& Sections() const { return m_sections; }
  const std::vector<CEntry>& Entries() const { return m_entries; }
  // The entry Find reads for the key; nullptr when the key is absent.
  const CEntry* FindEntry(std::string_view sSection, std::string_view sKey) const;
  // Lines of the form key=value before the first section header, which no section holds and
  // nothing reads.
  const std::vector<CEntry>& EntriesOutsideSections() const { return m_outside; }

 private:
  // Each section header's name is kept once rather than with every key under it, so that the
  // memory stays in proportion to the file also for a long name over many short lines.
  std::vector<CSection> m_sections;
  std::vector<CEntry> m_entries;
  std::vector<CEntry> m_outside;  // nSection unused
};

// Whether two names are the same without regard to ASCII letter case, as sections and keys are matched.
constexpr bool EqualNoCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An optional '-' followed by decimal digits, read up to the first other character; text that does
// not begin with a number reads as 0. The value wraps modulo 2^32 as the Windows reader's does.
int32_t ParseProfileInt(std::string_view sText);

// ParseProfileInt with what the reading left out, for a warning: whether the text begins with a
// number at all, whether text follows the number, and whether the number is beyond 32 bits and
// wrapped.
struct CProfileIntReading {
  int32_t nValue = 0;
  bool bNumber = false;    // an optional '-' and at least one digit at the start
  bool bTrailing = false;  // more text after the digits
  bool bWrapped = false;   // the digits' value does not fit a signed 32-bit integer
  // Written plainly: a number, and nothing else, that fits.
  bool IsPlain() const { return bNumber && !bTrailing && !bWrapped; }
};
CProfileIntReading ReadProfileInt(std::string_view sText);

// A value that names a file: "~/" at its start is the home folder ($HOME, else the user's entry in
// the password database), as the shell and ssh read it; anything else stays as written.
std::string ExpandHomeFolder(std::string_view sPath);

// The file's bytes as UTF-8: a UTF-8 BOM is dropped, UTF-16LE with a BOM is converted.
std::string DecodeProfileText(std::string_view sBytes);

}  // namespace corvisk
