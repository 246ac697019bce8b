// Fuzzes what the picture's server parses itself of a request and of its settings: the
// Authorization header (Bearer and Basic), the query's token= parameter, base64, If-None-Match, the
// listen address and the token's check.
//
// The input is split (FuzzedDataProvider) into credentials, an Authorization header, a query, an
// If-None-Match header and a listen text. Properties checked:
//   - a request never logs in when the server has credentials and the request carries none of them:
//     an Authorization header of another scheme and a query without "token" are refused;
//   - a request made from the credentials by this harness's own encoders (a Bearer header, a
//     percent-encoded token= query, a Basic header in base64) logs in, and the same request with
//     one byte of the secret changed does not;
//   - base64 that decodes is the one canonical encoding of what it decodes to (this harness encodes
//     it again), and every byte string encoded decodes to itself;
//   - a token= value read from a query, percent-encoded again, is read back the same;
//   - ConstantTimeEquals is equality;
//   - If-None-Match holds only for "*" or a header that names the tag, and always for a list that
//     ends with a tag of the server's form;
//   - a listen text that parses names a port 0..65535 and no host or an IP address, and written
//     back it parses to the same address;
//   - a token passes its check exactly when it is printable ASCII without blanks.

#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzzcheck.h"
#include "httpserver/auth.h"
#include "httpserver/listen.h"

namespace {

using corvisk::http::CCredentials;

[[noreturn]] void Fail(const char* pszWhat, std::string_view sDetail = {}) {
  corvisk::fuzz::Fail("http_fuzzer", pszWhat, sDetail);
}

std::string Base64(std::string_view s) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string sOut;
  for (size_t i = 0; i < s.size(); i += 3) {
    const size_t n = std::min<size_t>(3, s.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(s[i + k]) : 0);
    sOut += kAlphabet[(v >> 18) & 63];
    sOut += kAlphabet[(v >> 12) & 63];
    sOut += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    sOut += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return sOut;
}

std::string PercentEncoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string sOut;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '-' || b == '_') {
      sOut += c;
    } else {
      sOut += '%';
      sOut += kHex[b >> 4];
      sOut += kHex[b & 15];
    }
  }
  return sOut;
}

bool IsIpLiteral(const std::string& sHost) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, sHost.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, sHost.c_str(), buffer) == 1;
}

std::string Changed(std::string s, uint8_t nAt) {
  if (s.empty()) return "x";
  s[nAt % s.size()] ^= 0x01;
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return s;
}

void CheckLogins(const CCredentials& credentials, const std::string& sAuthorization, const std::string& sQuery,
                 uint8_t nAt) {
  // Whatever the request, no crash; and no login when it carries nothing that could be one.
  const bool bAuthorized = corvisk::http::IsAuthorized(credentials, sAuthorization, sQuery);
  const std::string sLower = Lower(sAuthorization);
  const bool bNoScheme = sLower.find("bearer") == std::string::npos && sLower.find("basic") == std::string::npos;
  const bool bNoTokenName = sQuery.find("token") == std::string::npos && sQuery.find('%') == std::string::npos;
  if (!credentials.IsOpen() && bAuthorized && bNoScheme && bNoTokenName) Fail("a login from nothing", sAuthorization);

  const std::string& sToken = credentials.sToken;
  if (!sToken.empty() && corvisk::http::CheckHttpToken(sToken) == nullptr) {
    if (!corvisk::http::IsAuthorized(credentials, "Bearer " + sToken, "")) Fail("the Bearer token is refused", sToken);
    if (!corvisk::http::IsAuthorized(credentials, "", "token=" + PercentEncoded(sToken))) {
      Fail("the query's token is refused", sToken);
    }
    const std::string sOther = Changed(sToken, nAt);
    if (corvisk::http::IsAuthorized(credentials, "Bearer " + sOther, "")) Fail("a changed Bearer token logs in", sOther);
    if (corvisk::http::IsAuthorized(credentials, "", "token=" + PercentEncoded(sOther))) {
      Fail("a changed query token logs in", sOther);
    }
  }
  // A user name with a colon cannot log in by Basic, which splits at the first one.
  if (!credentials.sUser.empty() && credentials.sUser.find(':') == std::string::npos) {
    const std::string sLogin = credentials.sUser + ":" + credentials.sPassword;
    if (!corvisk::http::IsAuthorized(credentials, "Basic " + Base64(sLogin), "")) Fail("the Basic login is refused", sLogin);
    const std::string sOther = Changed(sLogin, nAt);
    if (corvisk::http::IsAuthorized(credentials, "Basic " + Base64(sOther), "")) {
      Fail("a changed Basic login logs in", sOther);
    }
  }
}

void CheckDecoders(const std::string& sText, const std::string& sQuery, const std::string& sBytes) {
  if (const std::optional<std::string> sDecoded = corvisk::http::DecodeBase64(sText)) {
    if (Base64(*sDecoded) != sText) Fail("base64 that is not the canonical encoding decodes", sText);
  }
  if (sBytes.size() <= 3000) {
    const std::optional<std::string> sBack = corvisk::http::DecodeBase64(Base64(sBytes));
    if (!sBack || *sBack != sBytes) Fail("encoded bytes do not decode to themselves", sBytes);
  }
  if (const std::optional<std::string> sValue = corvisk::http::QueryParameter(sQuery, "token")) {
    const std::optional<std::string> sAgain = corvisk::http::QueryParameter("token=" + PercentEncoded(*sValue), "token");
    if (!sAgain || *sAgain != *sValue) Fail("a query value does not read back", sQuery);
  }
  if (corvisk::http::ConstantTimeEquals(sText, sQuery) != (sText == sQuery)) Fail("ConstantTimeEquals is not ==", sText);
  if (!corvisk::http::ConstantTimeEquals(sText, sText)) Fail("a text differs from itself", sText);
}

void CheckIfNoneMatch(const std::string& sHeader, const std::string& sTag) {
  const std::string sEtag = "\"" + sTag + "\"";
  const bool bHolds = corvisk::http::IfNoneMatchHolds(sHeader, sEtag);
  if (bHolds && sHeader.find('*') == std::string::npos && sHeader.find(sEtag) == std::string::npos) {
    Fail("If-None-Match holds for a tag it does not name", sHeader);
  }
  // The server's own tags hold letters, digits and dashes only.
  const bool bPlainTag = std::all_of(sTag.begin(), sTag.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
  if (bPlainTag && !corvisk::http::IfNoneMatchHolds(sHeader + "," + sEtag, sEtag)) {
    Fail("a tag at the list's end is missed", sHeader);
  }
}

void CheckListen(const std::string& sText) {
  const auto result = corvisk::http::ParseListenAddress(sText);
  if ((corvisk::http::CheckHttpListen(sText) == nullptr) != (sText.empty() || !result.IsError())) {
    Fail("the check and the parser disagree", sText);
  }
  if (result.IsError()) {
    if (result.Error().empty()) Fail("a refusal without a reason", sText);
    return;
  }
  const corvisk::http::CListenAddress& address = result.Value();
  if (!address.sHost.empty() && !IsIpLiteral(address.sHost)) Fail("a host that is no IP address", sText);
  const auto again = corvisk::http::ParseListenAddress(corvisk::http::ListenAddressText(address));
  if (again.IsError() || !(again.Value() == address)) Fail("the address written back reads otherwise", sText);
}

void CheckToken(const std::string& sToken) {
  bool bPrintable = true;
  for (const char c : sToken) bPrintable = bPrintable && c > 0x20 && c < 0x7F;
  if ((corvisk::http::CheckHttpToken(sToken) == nullptr) != bPrintable) Fail("the token check is wrong", sToken);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  FuzzedDataProvider provider(pData, nSize);
  CCredentials credentials;
  credentials.sToken = provider.ConsumeRandomLengthString(64);
  credentials.sUser = provider.ConsumeRandomLengthString(32);
  credentials.sPassword = provider.ConsumeRandomLengthString(32);
  const uint8_t nAt = provider.ConsumeIntegral<uint8_t>();
  const std::string sAuthorization = provider.ConsumeRandomLengthString(512);
  const std::string sQuery = provider.ConsumeRandomLengthString(512);
  const std::string sIfNoneMatch = provider.ConsumeRandomLengthString(256);
  const std::string sListen = provider.ConsumeRandomLengthString(128);
  const std::string sRest = provider.ConsumeRemainingBytesAsString();

  CheckLogins(credentials, sAuthorization, sQuery, nAt);
  CheckDecoders(sAuthorization, sQuery, sRest);
  CheckIfNoneMatch(sIfNoneMatch, credentials.sToken);
  CheckListen(sListen);
  CheckToken(credentials.sToken);
  return 0;
}
