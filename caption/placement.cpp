/*
 * Turns settings text into a placement or a colour. Text must match in full: blanks are not
 * trimmed, and a bad part makes the whole result empty.
 */
#include "caption/placement.h"

#include <algorithm>
#include <cctype>

namespace corvisk {
namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters of b as a has. The casts
  // matter because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<EHorizontalPlace> ParseHorizontal(std::string_view s) {
  if (EqualsNoCase(s, "left")) return EHorizontalPlace::Left;
  if (EqualsNoCase(s, "centre") || EqualsNoCase(s, "center")) return EHorizontalPlace::Centre;
  if (EqualsNoCase(s, "right")) return EHorizontalPlace::Right;
  return std::nullopt;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Splits at the first dash, so "top-left-x" leaves "left-x", which matches no word.
std::optional<CPlacement> ParsePlacement(std::string_view sText) {
  const size_t nDash = sText.find('-');
  if (nDash == std::string_view::npos) return std::nullopt;
  const std::string_view sSide = sText.substr(0, nDash);
  CPlacement placement;
  if (EqualsNoCase(sSide, "top")) {
    placement.eVertical = EVerticalPlace::Top;
  } else if (EqualsNoCase(sSide, "bottom")) {
    placement.eVertical = EVerticalPlace::Bottom;
  } else {
    return std::nullopt;
  }
  const std::optional<EHorizontalPlace> horizontal = ParseHorizontal(sText.substr(nDash + 1));
  if (!horizontal) return std::nullopt;
  placement.eHorizontal = *horizontal;
  return placement;
}

// "#FF8000" collects to 0x00FF8000 and, having no alpha digits, becomes 0xFFFF8000. Nine
// characters keep their own alpha, even 00. Eight digits fill the 32 bits exactly.
std::optional<uint32_t> ParseColour(std::string_view sText) {
  if ((sText.size() != 7 && sText.size() != 9) || sText[0] != '#') return std::nullopt;
  uint32_t dwValue = 0;
  for (char c : sText.substr(1)) {
    const int nDigit = HexDigit(c);
    if (nDigit < 0) return std::nullopt;
    dwValue = dwValue << 4 | static_cast<uint32_t>(nDigit);
  }
  if (sText.size() == 7) dwValue |= 0xFF000000u;
  return dwValue;
}

}  // namespace corvisk
