/*
 * Converts camera settings between text and the values used with the device. Pixel format codes go
 * both ways through a 32-bit number with the first character in the lowest byte. A control list is
 * cut at commas, then at the equals sign, and bad items are set aside without stopping the rest.
 * The functions keep no state, so they can be called in any order.
 */
#include "capture/capturerequest.h"

#include <cctype>
#include <charconv>

namespace corvisk {
namespace {

std::string Trimmed(const std::string& s) {
  const size_t nFirst = s.find_first_not_of(" \t");
  if (nFirst == std::string::npos) return {};
  return s.substr(nFirst, s.find_last_not_of(" \t") - nFirst + 1);
}

std::optional<int64_t> ParseInteger(const std::string& s) {
  int64_t n = 0;
  const char* pEnd = s.data() + s.size();
  const auto [p, ec] = std::from_chars(s.data() + (!s.empty() && s[0] == '+'), pEnd, n);
  // Requiring the parse to end at pEnd refuses trailing text such as "12x"; a number too large for
  // int64_t comes back as an error in ec.
  if (ec != std::errc() || p != pEnd || s.empty()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<uint32_t> ParseFourCC(const std::string& sText) {
  // A big-endian variant is the little-endian FourCC with its highest bit set, written "Y16 -BE".
  if (sText.size() > 3 && sText.compare(sText.size() - 3, 3, "-BE") == 0) {
    std::string sCode = sText.substr(0, sText.size() - 3);
    while (!sCode.empty() && sCode.back() == ' ') sCode.pop_back();
    // The blanks must be gone before this call, because a blank inside the text is refused. "Y16
    // -BE" passes "Y16", gets 0x20363159 and returns 0xa0363159. A second "-BE" is caught by the
    // bit already being set.
    const std::optional<uint32_t> code = ParseFourCC(sCode);
    if (!code || (*code & kFourCCBigEndian)) return std::nullopt;
    return *code | kFourCCBigEndian;
  }
  if (sText.empty() || sText.size() > 4) return std::nullopt;
  uint32_t dw = 0;
  for (size_t n = 0; n < 4; ++n) {
    const unsigned char c = n < sText.size() ? static_cast<unsigned char>(sText[n]) : ' ';
    if (c < 0x20 || c > 0x7e || (n < sText.size() && c == ' ')) return std::nullopt;
    dw |= uint32_t{c} << (8 * n);
  }
  return dw;
}

std::string FourCCText(uint32_t dwFourCC) {
  const bool bBigEndian = dwFourCC & kFourCCBigEndian;
  // The marker shares the top byte with the fourth character; left in, the blank 0x20 would read
  // as 0xa0.
  const uint32_t dwCode = dwFourCC & ~kFourCCBigEndian;
  std::string s;
  for (int n = 0; n < 4; ++n) {
    const char c = static_cast<char>((dwCode >> (8 * n)) & 0xff);
    s += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  }
  // As v4l2-ctl writes it: the four characters, blanks kept, then "-BE".
  if (bBigEndian) return s + "-BE";
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::vector<CControlSetting> ParseControls(const std::string& sText, std::vector<std::string>& vBad) {
  std::vector<CControlSetting> vControls;
  size_t nStart = 0;
  while (nStart <= sText.size()) {
    size_t nComma = sText.find(',', nStart);
    if (nComma == std::string::npos) nComma = sText.size();
    const std::string sItem = Trimmed(sText.substr(nStart, nComma - nStart));
    // When no comma is left this becomes size + 1, which ends the loop.
    nStart = nComma + 1;
    if (sItem.empty()) continue;
    const size_t nEq = sItem.find('=');
    const std::string sName = nEq == std::string::npos ? std::string() : Trimmed(sItem.substr(0, nEq));
    const auto value = nEq == std::string::npos ? std::nullopt : ParseInteger(Trimmed(sItem.substr(nEq + 1)));
    if (sName.empty() || !value) {
      vBad.push_back(sItem);
      continue;
    }
    vControls.push_back({sName, *value});
  }
  return vControls;
}

std::string ControlName(const std::string& sDriverName) {
  std::string s;
  bool bGap = false;
  for (const char c : sDriverName) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      // Writing the '_' only when the next letter or digit arrives leaves none at the end.
      if (bGap && !s.empty()) s += '_';
      bGap = false;
      s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      bGap = true;
    }
  }
  return s;
}

}  // namespace corvisk
