#include "httpserver/auth.h"

#include <array>
#include <cstdint>

namespace corvisk::http {
namespace {

constexpr size_t kMaxHeaderValue = 4096;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool StartsWithNoCase(std::string_view s, std::string_view sPrefix) {
  if (s.size() < sPrefix.size()) return false;
  for (size_t i = 0; i < sPrefix.size(); ++i) {
    if (LowerAscii(s[i]) != LowerAscii(sPrefix[i])) return false;
  }
  return true;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = LowerAscii(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

std::optional<std::string> PercentDecoded(std::string_view s) {
  std::string sOut;
  sOut.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      sOut += s[i];
      continue;
    }
    const int nHigh = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
    const int nLow = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (nHigh < 0 || nLow < 0) return std::nullopt;
    sOut += static_cast<char>(nHigh * 16 + nLow);
    i += 2;
  }
  return sOut;
}

// The credential after the scheme ("Bearer abc" gives "abc"); nothing for another scheme.
std::optional<std::string_view> SchemeValue(std::string_view sAuthorization, std::string_view sScheme) {
  if (!StartsWithNoCase(sAuthorization, sScheme)) return std::nullopt;
  std::string_view sRest = sAuthorization.substr(sScheme.size());
  if (sRest.empty() || (sRest.front() != ' ' && sRest.front() != '\t')) return std::nullopt;
  return Trimmed(sRest);
}

bool BasicLoginHolds(const CCredentials& credentials, std::string_view sEncoded) {
  const std::optional<std::string> sLogin = DecodeBase64(sEncoded);
  if (!sLogin) return false;
  const size_t nColon = sLogin->find(':');
  if (nColon == std::string::npos) return false;
  const std::string_view sView(*sLogin);
  // Both halves are always compared, so that the time does not tell which one was wrong.
  const bool bUser = ConstantTimeEquals(sView.substr(0, nColon), credentials.sUser);
  const bool bPassword = ConstantTimeEquals(sView.substr(nColon + 1), credentials.sPassword);
  return bUser & bPassword;
}

}  // namespace

bool ConstantTimeEquals(std::string_view sGiven, std::string_view sSecret) {
  // Every byte of the given text is compared with a byte of the secret (repeated as needed), and the
  // differences gathered without a branch; the lengths take part in the result the same way.
  volatile unsigned char nDiff = sGiven.size() == sSecret.size() ? 0 : 1;
  const size_t nSecret = sSecret.size();
  for (size_t i = 0; i < sGiven.size(); ++i) {
    const unsigned char b = nSecret ? static_cast<unsigned char>(sSecret[i % nSecret]) : 0;
    nDiff = nDiff | static_cast<unsigned char>(static_cast<unsigned char>(sGiven[i]) ^ b);
  }
  return nDiff == 0;
}

std::optional<std::string> DecodeBase64(std::string_view sText) {
  if (sText.size() % 4 != 0 || sText.size() > kMaxHeaderValue) return std::nullopt;
  std::string sOut;
  sOut.reserve(sText.size() / 4 * 3);
  for (size_t i = 0; i < sText.size(); i += 4) {
    const bool bLast = i + 4 == sText.size();
    std::array<int, 4> values{};
    int nPadding = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = sText[i + k];
      int v = -1;
      if (c >= 'A' && c <= 'Z') v = c - 'A';
      if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
      if (c >= '0' && c <= '9') v = c - '0' + 52;
      if (c == '+') v = 62;
      if (c == '/') v = 63;
      if (c == '=' && bLast && k >= 2) {
        ++nPadding;
        v = 0;
      } else if (v < 0 || nPadding > 0) {
        return std::nullopt;  // not base64, or data after padding
      }
      values[k] = v;
    }
    const uint32_t n = static_cast<uint32_t>(values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3]);
    // The bits that padding leaves over must be zero, so that every text has one decoding.
    if ((nPadding == 1 && (n & 0xFF) != 0) || (nPadding == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
    sOut += static_cast<char>(n >> 16);
    if (nPadding < 2) sOut += static_cast<char>((n >> 8) & 0xFF);
    if (nPadding < 1) sOut += static_cast<char>(n & 0xFF);
  }
  return sOut;
}

std::optional<std::string> QueryParameter(std::string_view sQuery, std::string_view sName) {
  if (sQuery.size() > kMaxHeaderValue) return std::nullopt;
  while (true) {
    const size_t nAmp = sQuery.find('&');
    const std::string_view sPair = sQuery.substr(0, nAmp);
    const size_t nEq = sPair.find('=');
    const std::optional<std::string> sKey = PercentDecoded(sPair.substr(0, nEq));
    if (sKey && *sKey == sName) {
      if (nEq == std::string_view::npos) return std::string();
      return PercentDecoded(sPair.substr(nEq + 1));
    }
    if (nAmp == std::string_view::npos) return std::nullopt;
    sQuery.remove_prefix(nAmp + 1);
  }
}

bool IsAuthorized(const CCredentials& credentials, std::string_view sAuthorization, std::string_view sQuery) {
  if (credentials.IsOpen()) return true;
  sAuthorization = Trimmed(sAuthorization);
  if (sAuthorization.size() > kMaxHeaderValue) return false;
  if (!credentials.sToken.empty()) {
    if (const std::optional<std::string_view> sBearer = SchemeValue(sAuthorization, "Bearer")) {
      if (ConstantTimeEquals(*sBearer, credentials.sToken)) return true;
    }
    if (const std::optional<std::string> sToken = QueryParameter(sQuery, "token")) {
      if (ConstantTimeEquals(*sToken, credentials.sToken)) return true;
    }
  }
  if (!credentials.sUser.empty()) {
    if (const std::optional<std::string_view> sBasic = SchemeValue(sAuthorization, "Basic")) {
      if (BasicLoginHolds(credentials, *sBasic)) return true;
    }
  }
  return false;
}

bool IfNoneMatchHolds(std::string_view sHeader, std::string_view sEtag) {
  const std::string_view sOpaque = StartsWithNoCase(sEtag, "W/") ? sEtag.substr(2) : sEtag;
  while (!sHeader.empty()) {
    const size_t nComma = sHeader.find(',');
    std::string_view sTag = Trimmed(sHeader.substr(0, nComma));
    if (sTag == "*") return true;
    if (sTag.size() >= 2 && sTag[0] == 'W' && sTag[1] == '/') sTag.remove_prefix(2);
    if (!sTag.empty() && sTag == sOpaque) return true;
    if (nComma == std::string_view::npos) break;
    sHeader.remove_prefix(nComma + 1);
  }
  return false;
}

}  // namespace corvisk::http
