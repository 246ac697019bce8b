#pragma once
// Who may see the picture: the secret of HttpToken (an "Authorization: Bearer" header, or the query
// parameter token= for <img> tags that cannot send headers) and the login of HttpUser and
// HttpPassword (Basic). Pure, and what the server parses itself of a request besides the path:
// the Authorization header, the query and If-None-Match. Secrets are compared in constant time and
// never copied into a message.

#include <optional>
#include <string>
#include <string_view>

namespace corvisk::http {

struct CCredentials {
  std::string sToken;     // empty: no token is accepted
  std::string sUser;      // empty: no Basic login is accepted
  std::string sPassword;

  bool IsOpen() const { return sToken.empty() && sUser.empty(); }
};

// True when sGiven equals sSecret. The time taken depends only on the length of sGiven, never on
// where the two differ or on the secret's length.
bool ConstantTimeEquals(std::string_view sGiven, std::string_view sSecret);

// Standard base64 (RFC 4648, with padding; no blanks or line breaks); nothing when the text is not
// that.
std::optional<std::string> DecodeBase64(std::string_view sText);

// The value of the first parameter sName of a query ("a=1&token=x"), percent-decoded ('+' stays a
// plus, since a token may hold one); nothing when it is absent or its value's escapes are broken.
std::optional<std::string> QueryParameter(std::string_view sQuery, std::string_view sName);

// Whether a request with this Authorization header (empty when absent) and query (empty when none)
// may see the picture: always when the credentials are open; else a Bearer header or a token=
// parameter equal to the token, or a Basic header with the user and password.
bool IsAuthorized(const CCredentials& credentials, std::string_view sAuthorization, std::string_view sQuery);

// Whether an If-None-Match header (a list of entity tags, or "*") holds sEtag (a quoted tag); weak
// tags compare by their opaque part, as the weak comparison of RFC 9110 does.
bool IfNoneMatchHolds(std::string_view sHeader, std::string_view sEtag);

}  // namespace corvisk::http
