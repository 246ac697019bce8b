#pragma once
// Small helpers shared by the harnesses: stopping the run on a broken property (libFuzzer then
// records the input like a crash) and a UTF-8 check of our own, independent of the code under test.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace corvisk::fuzz {

[[noreturn]] inline void Fail(const char* pszHarness, const char* pszWhat, std::string_view sDetail = {}) {
  std::fprintf(stderr, "%s: property broken: %s [", pszHarness, pszWhat);
  for (const char c : sDetail.substr(0, 300)) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      std::fputc(b, stderr);
    } else {
      std::fprintf(stderr, "\\x%02X", b);
    }
  }
  std::fputs("]\n", stderr);
  std::abort();
}

// Decodes the well-formed UTF-8 sequence at s[i] and moves i past it; nothing for an ill-formed one
// (a stray continuation byte, a truncated sequence, an overlong form, a surrogate, beyond U+10FFFF).
inline std::optional<uint32_t> NextCodePoint(std::string_view s, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t nLen = 0;
  uint32_t cp = 0;
  uint32_t nMin = 0;
  if ((c & 0xE0) == 0xC0) {
    nLen = 2, cp = c & 0x1F, nMin = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    nLen = 3, cp = c & 0x0F, nMin = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    nLen = 4, cp = c & 0x07, nMin = 0x10000;
  } else {
    return std::nullopt;
  }
  if (nLen > s.size() - i) return std::nullopt;
  for (size_t k = 1; k < nLen; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < nMin || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += nLen;
  return cp;
}

inline bool IsWellFormedUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (!NextCodePoint(s, i)) return false;
  }
  return true;
}

// Well-formed UTF-8 without C0 control characters and DEL (TAB allowed when bTab).
inline bool IsCleanText(std::string_view s, bool bTab) {
  const bool bControl = std::any_of(s.begin(), s.end(), [&](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && !(bTab && b == '\t')) || b == 0x7F;
  });
  return !bControl && IsWellFormedUtf8(s);
}

}  // namespace corvisk::fuzz
