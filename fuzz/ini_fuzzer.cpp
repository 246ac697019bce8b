// Fuzzes the settings-file reader: CProfileFile::Parse, DecodeProfileText, ParseProfileInt and the
// settings read from the result.
//
// Besides surviving any bytes, the reader must give the same values for the same text whatever its
// line ends (LF, CRLF, CR) and whatever its encoding (UTF-8 with a BOM, UTF-16LE with a BOM). The
// harness decodes the input once, rewrites it in each of those forms and compares what every form
// gives for the settings keys and for the sections and keys that appear in the text itself. The
// memory a parsed file holds must stay in proportion to the file's size.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sanitizer/allocator_interface.h>

#include "app/settings.h"
#include "fuzzcheck.h"
#include "platform/profile.h"

namespace {

using corvisk::CProfileFile;

// A parsed file holds at most this much memory per byte of the file (an entry with two short
// strings for a three-byte line "k=\n", the entry vector's growth included), plus a little.
constexpr size_t kMaxHeldBytesPerByte = 96;
constexpr size_t kMaxHeldBytesExtra = 4096;

// The lookups made per form are bounded so that a file of many short lines stays fast.
constexpr size_t kMaxSections = 8;
constexpr size_t kMaxKeys = 24;

using corvisk::fuzz::IsWellFormedUtf8;
using corvisk::fuzz::NextCodePoint;

[[noreturn]] void Fail(const char* pszWhat, std::string_view sDetail = {}) {
  corvisk::fuzz::Fail("ini_fuzzer", pszWhat, sDetail);
}

// The same text as a UTF-16LE file with its BOM; nothing when the text is not well-formed UTF-8.
std::optional<std::string> AsUtf16LeFile(std::string_view s) {
  std::string sOut = "\xFF\xFE";
  const auto unit = [&](uint32_t u) {
    sOut += static_cast<char>(u & 0xFF);
    sOut += static_cast<char>(u >> 8);
  };
  for (size_t i = 0; i < s.size();) {
    const std::optional<uint32_t> cp = NextCodePoint(s, i);
    if (!cp) return std::nullopt;
    if (*cp >= 0x10000) {
      unit(0xD800 + ((*cp - 0x10000) >> 10));
      unit(0xDC00 + ((*cp - 0x10000) & 0x3FF));
    } else {
      unit(*cp);
    }
  }
  return sOut;
}

// Every line end (CRLF, CR or LF) written as sEnd.
std::string WithLineEnds(std::string_view s, std::string_view sEnd) {
  std::string sOut;
  sOut.reserve(s.size() * 2);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      sOut += sEnd;
    } else {
      sOut += s[i];
    }
  }
  return sOut;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void AddUnique(std::vector<std::string>& v, std::string_view s, size_t nMax) {
  if (v.size() < nMax && std::find(v.begin(), v.end(), s) == v.end()) v.emplace_back(s);
}

// Section and key names as they stand in the text (LF line ends), to look up in every form.
struct Names {
  std::vector<std::string> sections{"General"};
  std::vector<std::string> keys{"Width", "File", "Password"};
};

Names NamesIn(std::string_view sLf) {
  Names names;
  for (size_t nPos = 0; nPos <= sLf.size();) {
    size_t nEnd = sLf.find('\n', nPos);
    if (nEnd == std::string_view::npos) nEnd = sLf.size();
    const std::string_view sLine = TrimBlanks(sLf.substr(nPos, nEnd - nPos));
    nPos = nEnd + 1;
    if (sLine.empty() || sLine.front() == ';') continue;
    if (sLine.front() == '[') {
      const size_t nClose = sLine.find(']');
      if (nClose != std::string_view::npos) AddUnique(names.sections, TrimBlanks(sLine.substr(1, nClose - 1)), kMaxSections);
    } else if (const size_t nEquals = sLine.find('='); nEquals != std::string_view::npos) {
      AddUnique(names.keys, TrimBlanks(sLine.substr(0, nEquals)), kMaxKeys);
    }
  }
  return names;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// What one form of the file gives: every looked-up value and the settings.
struct Reading {
  std::vector<std::optional<std::string>> values;
  std::vector<int32_t> ints;
  corvisk::CSettings settings;
};

Reading Read(std::string_view sBytes, const Names& names) {
  const CProfileFile profile = CProfileFile::Parse(sBytes);
  Reading r;
  for (const std::string& sSection : names.sections) {
    for (const std::string& sKey : names.keys) {
      std::optional<std::string> sValue = profile.Find(sSection, sKey);
      if (sValue && sValue->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        Fail("a value holds a line end or a NUL", *sValue);
      }
      if (profile.Find(Upper(sSection), Upper(sKey)) != sValue) Fail("lookup depends on ASCII case", sKey);
      r.ints.push_back(profile.GetInt(sSection, sKey, -7));
      r.values.push_back(std::move(sValue));
    }
  }
  r.settings = corvisk::ReadSettings(profile);
  return r;
}

void ExpectSame(const Reading& a, const Reading& b, const char* pszForm) {
  if (a.values != b.values || a.ints != b.ints || a.settings != b.settings) {
    Fail("the text reads differently in another form", pszForm);
  }
}

// ParseProfileInt reads the leading number only, and agrees with an ordinary conversion where no
// wrap-around is involved.
void CheckInteger(std::string_view s) {
  s = s.substr(0, 32);
  const int32_t nValue = corvisk::ParseProfileInt(s);
  const size_t nSign = (!s.empty() && s.front() == '-') ? 1 : 0;
  size_t nDigits = 0;
  while (nSign + nDigits < s.size() && s[nSign + nDigits] >= '0' && s[nSign + nDigits] <= '9') ++nDigits;
  if (corvisk::ParseProfileInt(s.substr(0, nSign + nDigits)) != nValue) Fail("trailing text changes the number", s);
  if (nDigits == 0 && nValue != 0) Fail("text without a number reads as non-zero", s);
  if (nDigits > 0 && nDigits <= 9) {
    int32_t nExpected = 0;
    std::from_chars(s.data() + nSign, s.data() + nSign + nDigits, nExpected);
    if (nSign) nExpected = -nExpected;
    if (nExpected != nValue) Fail("number misread", s);
  }
}

// The memory a parsed file holds stays in proportion to the file.
void CheckMemory(std::string_view sBytes) {
  // libFuzzer's own thread may free memory meanwhile, so the difference can come out negative.
  const auto nBefore = static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
  const CProfileFile profile = CProfileFile::Parse(sBytes);
  const int64_t nHeld = static_cast<int64_t>(__sanitizer_get_current_allocated_bytes()) - nBefore;
  if (nHeld > static_cast<int64_t>(kMaxHeldBytesPerByte * sBytes.size() + kMaxHeldBytesExtra)) {
    Fail("the parsed file holds far more memory than its size", std::to_string(nHeld) + " bytes held");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  const std::string_view sBytes(reinterpret_cast<const char*>(pData), nSize);
  CheckInteger(sBytes);
  CheckMemory(sBytes);

  // Text as the reader sees it; an input that starts with a UTF-16LE BOM must decode to valid UTF-8.
  const std::string sText = corvisk::DecodeProfileText(sBytes);
  if (sBytes.size() >= 2 && sBytes.substr(0, 2) == "\xFF\xFE" && !IsWellFormedUtf8(sText)) {
    Fail("UTF-16 input decoded to ill-formed UTF-8");
  }

  // Every form below starts with a UTF-8 BOM, so that decoding it gives back exactly sText (a text
  // may itself begin with bytes that look like a BOM).
  const std::string sLf = WithLineEnds(sText, "\n");
  const Names names = NamesIn(sLf);
  const std::string sBom = "\xEF\xBB\xBF";
  const Reading original = Read(sBytes, names);
  ExpectSame(original, Read(sBom + sLf, names), "LF");
  ExpectSame(original, Read(sBom + WithLineEnds(sText, "\r\n"), names), "CRLF");
  ExpectSame(original, Read(sBom + WithLineEnds(sText, "\r"), names), "CR");
  if (const std::optional<std::string> sUtf16 = AsUtf16LeFile(sLf)) {
    ExpectSame(original, Read(*sUtf16, names), "UTF-16LE");
  }
  return 0;
}
