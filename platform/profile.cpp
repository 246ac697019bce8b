#include "platform/profile.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/file.h"

namespace corvisk {
namespace {

// A settings file has a handful of lines; anything larger than this is not one and is not read whole.
constexpr size_t kMaxFileBytes = 64 * 1024 * 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Removes one pair only, and both ends must be the same quote character. The size test keeps a
// lone quote from counting as both ends.
std::string_view StripQuotes(std::string_view s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    s.remove_prefix(1);
    s.remove_suffix(1);
  }
  return s;
}

// Expects a code point up to 0x10FFFF that is no surrogate, which Utf16LeToUtf8 ensures. For
// example, 0x20AC takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& sOut, uint32_t cp) {
  if (cp < 0x80) {
    sOut += static_cast<char>(cp);
  } else if (cp < 0x800) {
    sOut += static_cast<char>(0xC0 | (cp >> 6));
    sOut += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    sOut += static_cast<char>(0xE0 | (cp >> 12));
    sOut += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    sOut += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    sOut += static_cast<char>(0xF0 | (cp >> 18));
    sOut += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    sOut += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    sOut += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Utf16LeToUtf8(std::string_view sBytes) {
  std::string sOut;
  sOut.reserve(sBytes.size() / 2);
  const auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(sBytes[i])) |
           (static_cast<uint32_t>(static_cast<unsigned char>(sBytes[i + 1])) << 8);
  };
  // Steps through whole two-byte units; an odd last byte is dropped.
  for (size_t i = 0; i + 1 < sBytes.size(); i += 2) {
    uint32_t cp = unit(i);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < sBytes.size()) {
      const uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      } else {
        // Only the high surrogate is replaced. The unit after it is not skipped, so the next round
        // decodes it by itself.
        cp = 0xFFFD;
      }
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // an unpaired surrogate
    }
    AppendUtf8(sOut, cp);
  }
  return sOut;
}

std::string HomeFolderPath() {
  if (const char* pszHome = std::getenv("HOME"); pszHome && *pszHome) return pszHome;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* pFound = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &pFound) != 0 || !pFound || !pFound->pw_dir) {
    return {};
  }
  return pFound->pw_dir;
}

}  // namespace

std::string ExpandHomeFolder(std::string_view sPath) {
  if (!sPath.starts_with("~/")) return std::string(sPath);
  const std::string sHome = HomeFolderPath();
  if (sHome.empty()) return std::string(sPath);
  return (sHome.ends_with('/') ? sHome.substr(0, sHome.size() - 1) : sHome) + std::string(sPath.substr(1));
}

std::string DecodeProfileText(std::string_view sBytes) {
  if (sBytes.size() >= 2 && static_cast<unsigned char>(sBytes[0]) == 0xFF &&
      static_cast<unsigned char>(sBytes[1]) == 0xFE) {
    return Utf16LeToUtf8(sBytes.substr(2));
  }
  if (sBytes.size() >= 3 && sBytes.substr(0, 3) == "\xEF\xBB\xBF") sBytes.remove_prefix(3);
  return std::string(sBytes);
}

int32_t ParseProfileInt(std::string_view sText) { return ReadProfileInt(sText).nValue; }

CProfileIntReading ReadProfileInt(std::string_view sText) {
  CProfileIntReading reading;
  size_t i = 0;
  bool bNegative = false;
  if (i < sText.size() && sText[i] == '-') {
    bNegative = true;
    ++i;
  }
  const size_t nDigits = i;
  uint32_t nValue = 0;
  uint64_t nExact = 0;  // up to the first digit beyond 32 bits
  for (; i < sText.size() && sText[i] >= '0' && sText[i] <= '9'; ++i) {
    const uint32_t nDigit = static_cast<uint32_t>(sText[i] - '0');
    nValue = nValue * 10u + nDigit;
    if (nExact <= (uint64_t{1} << 32)) nExact = nExact * 10 + nDigit;
  }
  if (bNegative) nValue = 0u - nValue;
  reading.nValue = static_cast<int32_t>(nValue);
  reading.bNumber = i > nDigits;
  reading.bTrailing = i < sText.size();
  reading.bWrapped = nExact > (bNegative ? uint64_t{2147483648} : uint64_t{2147483647});
  return reading;
}

CProfileFile CProfileFile::Load(const std::string& sPath, std::string* psReason) {
  // Only a regular file is read, and the name is opened without waiting: a FIFO would wait for a
  // writer for ever, and a device may never end.
  CErrorOr<std::string, CReadFileError> bytes = ReadRegularFile(sPath, kMaxFileBytes);
  if (psReason) *psReason = bytes.IsError() ? bytes.Error().Text() : std::string();
  if (bytes.IsError()) return CProfileFile{};
  return Parse(bytes.Value());
}

CProfileFile CProfileFile::Parse(std::string_view sBytes) {
  const std::string sText = DecodeProfileText(sBytes);
  CProfileFile profile;
  bool bInSection = false;
  size_t nPos = 0;
  int nLine = 0;
  while (nPos < sText.size()) {
    ++nLine;
    size_t nEnd = sText.find_first_of("\r\n", nPos);
    if (nEnd == std::string::npos) nEnd = sText.size();
    const std::string_view sLine = TrimBlanks(std::string_view(sText).substr(nPos, nEnd - nPos));
    nPos = nEnd + 1;
    if (nEnd + 1 < sText.size() && sText[nEnd] == '\r' && sText[nEnd + 1] == '\n') ++nPos;

    if (sLine.empty() || sLine.front() == ';') continue;
    if (sLine.front() == '[') {
      const size_t nClose = sLine.find(']');
      if (nClose == std::string_view::npos) continue;
      profile.m_sections.push_back({std::string(TrimBlanks(sLine.substr(1, nClose - 1))), nLine});
      bInSection = true;
      continue;
    }
    const size_t nEquals = sLine.find('=');
    if (nEquals == std::string_view::npos) continue;
    const std::string_view sKey = TrimBlanks(sLine.substr(0, nEquals));
    if (sKey.empty()) continue;
    std::string_view sValue = StripQuotes(TrimBlanks(sLine.substr(nEquals + 1)));
    // A value ends at a NUL byte, as a C string handed to the system would.
    sValue = sValue.substr(0, sValue.find('\0'));
    if (!bInSection) {
      profile.m_outside.push_back({0, std::string(sKey), std::string(sValue), nLine});
      continue;
    }
    profile.m_entries.push_back({profile.m_sections.size() - 1, std::string(sKey), std::string(sValue), nLine});
  }
  return profile;
}

const CProfileFile::CEntry* CProfileFile::FindEntry(std::string_view sSection, std::string_view sKey) const {
  // The keys of a section follow one another: its name is compared once, not once per key.
  size_t nSection = m_sections.size();
  bool bSectionMatches = false;
  for (const CEntry& e : m_entries) {
    if (e.nSection != nSection) {
      nSection = e.nSection;
      bSectionMatches = EqualNoCase(m_sections[nSection].sName, sSection);
    }
    if (bSectionMatches && EqualNoCase(e.sKey, sKey)) return &e;
  }
  return nullptr;
}

std::optional<std::string> CProfileFile::Find(std::string_view sSection, std::string_view sKey) const {
  const CEntry* pEntry = FindEntry(sSection, sKey);
  if (!pEntry) return std::nullopt;
  return pEntry->sValue;
}

int32_t CProfileFile::GetInt(std::string_view sSection, std::string_view sKey, int32_t nDefault) const {
  const std::optional<std::string> sValue = Find(sSection, sKey);
  // Only an absent or empty value gives the default; a text such as "abc" is parsed and gives 0.
  if (!sValue || sValue->empty()) return nDefault;
  return ParseProfileInt(*sValue);
}

std::string CProfileFile::GetString(std::string_view sSection, std::string_view sKey,
                                    std::string_view sDefault) const {
  const std::optional<std::string> sValue = Find(sSection, sKey);
  if (!sValue || sValue->empty()) return std::string(sDefault);
  return *sValue;
}

}  // namespace corvisk
