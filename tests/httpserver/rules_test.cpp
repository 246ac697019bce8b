// The pure rules of the picture's server: the listen address, the exposure rule, the socket a
// service manager hands over, who may see the picture, If-None-Match and the page's text.
#include <gtest/gtest.h>

#include <string>

#include "httpserver/auth.h"
#include "httpserver/listen.h"
#include "httpserver/page.h"
#include "support/casename.h"

namespace corvisk::http {
namespace {

using corvisk::test::PrintTo;

// Turns a case's name into the test name suffix for the parameterized suites below. GoogleTest
// accepts only letters, digits and underscores there, and each name must be unique within its
// suite.
std::string CaseName(const char* pszName) { return pszName; }

// For a valid text, pszHost and nPort are compared and pszWhy is not read; for a refused one it is
// the other way round.
struct CListenCase {
  const char* pszName;
  const char* pszText;
  bool bValid;
  const char* pszHost;
  int nPort;
  const char* pszWhy;  // a piece of the message of a refused text
};

class CHttpListenTest : public ::testing::TestWithParam<CListenCase> {};

// Runs each text through both the parser and the settings check, which must agree except on the
// empty text: the parser refuses it, the check accepts it.
TEST_P(CHttpListenTest, Parses) {
  const CListenCase& c = GetParam();
  const auto result = ParseListenAddress(c.pszText);
  // Has to be an assertion that stops the test: the lines below read Error() or Value() according
  // to bValid, so the result must be of that kind.
  ASSERT_EQ(!result.IsError(), c.bValid) << (result.IsError() ? result.Error() : "");
  if (*c.pszText) {
    EXPECT_EQ(CheckHttpListen(c.pszText) == nullptr, c.bValid);
  } else {
    EXPECT_EQ(CheckHttpListen(c.pszText), nullptr);  // empty: no server, which is no error
  }
  if (!c.bValid) {
    EXPECT_NE(result.Error().find(c.pszWhy), std::string::npos) << result.Error();
    return;
  }
  EXPECT_EQ(result.Value().sHost, c.pszHost);
  EXPECT_EQ(result.Value().nPort, c.nPort);
  // Written back, it reads the same.
  const auto again = ParseListenAddress(ListenAddressText(result.Value()));
  ASSERT_FALSE(again.IsError());
  EXPECT_EQ(again.Value(), result.Value());
}

// The ports cover both ends of the range, 0 and 65535, and the first value beyond it, 65536. A
// sign is refused even though +80 would read as a number. ::1:8080 needs brackets because it is
// itself a well-formed IPv6 address, so where the host ends can't be told. The empty text fails
// for the same reason as an address without a port.
INSTANTIATE_TEST_SUITE_P(
    Cases, CHttpListenTest,
    ::testing::Values(CListenCase{"Ipv4", "127.0.0.1:8080", true, "127.0.0.1", 8080, ""},
                      CListenCase{"Ipv6", "[::1]:8080", true, "::1", 8080, ""},
                      CListenCase{"EveryAddress", ":8080", true, "", 8080, ""},
                      CListenCase{"Localhost", "LocalHost:80", true, "127.0.0.1", 80, ""},
                      CListenCase{"OtherIpv4", "192.168.1.20:65535", true, "192.168.1.20", 65535, ""},
                      CListenCase{"FreePort", "127.0.0.1:0", true, "127.0.0.1", 0, ""},
                      CListenCase{"NoPort", "127.0.0.1", false, "", 0, "has no port"},
                      CListenCase{"PortTooLarge", "127.0.0.1:65536", false, "", 0, "0 to 65535"},
                      CListenCase{"PortSigned", "127.0.0.1:+80", false, "", 0, "0 to 65535"},
                      CListenCase{"PortEmpty", "127.0.0.1:", false, "", 0, "0 to 65535"},
                      CListenCase{"HostName", "camera.example:8080", false, "", 0, "not looked up"},
                      CListenCase{"Ipv6WithoutBrackets", "::1:8080", false, "", 0, "without brackets"},
                      CListenCase{"Ipv6Unclosed", "[::1:8080", false, "", 0, "closing bracket"},
                      CListenCase{"BracketsNotIpv6", "[127.0.0.1]:8080", false, "", 0, "no IPv6 address"},
                      CListenCase{"Empty", "", false, "", 0, "has no port"}),
    [](const auto& info) { return CaseName(info.param.pszName); });

TEST(CHttpRulesTest, LoopbackHosts) {
  for (const char* psz : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(IsLoopbackHost(psz)) << psz;
  for (const char* psz : {"", "0.0.0.0", "::", "10.0.0.1", "128.0.0.1", "::2", "::ffff:10.0.0.1", "localhost"}) {
    EXPECT_FALSE(IsLoopbackHost(psz)) << psz;
  }
}

struct CExposureCase {
  const char* pszName;
  CExposure exposure;
  const char* pszProblem;  // a piece of the message; nullptr: the start may go on
};

class CHttpExposureTest : public ::testing::TestWithParam<CExposureCase> {};

TEST_P(CHttpExposureTest, Decides) {
  const CExposureCase& c = GetParam();
  const std::optional<std::string> sProblem = ExposureProblem(c.exposure);
  if (!c.pszProblem) {
    // The message is read only when the expectation fails, which is when there is one to read.
    EXPECT_FALSE(sProblem) << *sProblem;
    return;
  }
  ASSERT_TRUE(sProblem);
  EXPECT_NE(sProblem->find(c.pszProblem), std::string::npos) << *sProblem;
}

// bLoopback also picks the listen text, so the two agree. The text matters because the message
// quotes it: the NetworkOpen case expects HttpListen=:8080 in it.
CExposure Exposure(bool bLoopback, bool bToken, bool bUser, bool bPassword, bool bAnonymous, bool bCert = false,
                   bool bKey = false) {
  CExposure e;
  e.sListen = bLoopback ? "127.0.0.1:8080" : ":8080";
  e.bLoopback = bLoopback;
  e.bToken = bToken;
  e.bUser = bUser;
  e.bPassword = bPassword;
  e.bAllowAnonymous = bAnonymous;
  e.bCertificate = bCert;
  e.bKey = bKey;
  return e;
}

// Without loopback, a start needs a token, a user with a password, or the explicit permission for
// anonymous access. Settings that come in pairs are refused when half is missing, even on
// loopback, as PasswordWithoutUser and the two certificate cases show. UserWithoutPassword listens
// on the network without a full login, and its message must still name the missing password.
INSTANTIATE_TEST_SUITE_P(
    Cases, CHttpExposureTest,
    ::testing::Values(
        CExposureCase{"LoopbackOpen", Exposure(true, false, false, false, false), nullptr},
        CExposureCase{"NetworkOpen", Exposure(false, false, false, false, false),
                      "HttpListen=:8080 lets every machine that reaches this one see the picture without a login"},
        CExposureCase{"NetworkToken", Exposure(false, true, false, false, false), nullptr},
        CExposureCase{"NetworkBasic", Exposure(false, false, true, true, false), nullptr},
        CExposureCase{"NetworkAnonymous", Exposure(false, false, false, false, true), nullptr},
        CExposureCase{"UserWithoutPassword", Exposure(false, false, true, false, false), "without HttpPassword"},
        CExposureCase{"PasswordWithoutUser", Exposure(true, false, false, true, false), "without HttpUser"},
        CExposureCase{"CertificateWithoutKey", Exposure(true, false, false, false, false, true, false),
                      "HttpCertificate is set without HttpKey"},
        CExposureCase{"KeyWithoutCertificate", Exposure(true, false, false, false, false, false, true),
                      "HttpKey is set without HttpCertificate"},
        CExposureCase{"Https", Exposure(false, true, false, false, false, true, true), nullptr}),
    [](const auto& info) { return CaseName(info.param.pszName); });

TEST(CHttpRulesTest, TokenCheck) {
  // nullptr means accepted; otherwise the function returns a message. The characters + / = must
  // pass, since base64 tokens contain them, while white space, control characters and bytes beyond
  // ASCII are refused.
  EXPECT_EQ(CheckHttpToken(""), nullptr);
  EXPECT_EQ(CheckHttpToken("Zm9v-bar_~.+/="), nullptr);
  for (const char* psz : {"two words", "tab\there", "caf\xC3\xA9", "line\n"}) EXPECT_NE(CheckHttpToken(psz), nullptr) << psz;
}

// bTaken and bNote are separate because they don't follow from each other: a socket may be taken
// with a note, and none may be taken silently.
struct CInheritCase {
  const char* pszName;
  const char* pszFds;
  const char* pszPid;
  bool bTaken;
  bool bNote;
};

class CHttpInheritTest : public ::testing::TestWithParam<CInheritCase> {};

TEST_P(CHttpInheritTest, TakesDescriptorThree) {
  const CInheritCase& c = GetParam();
  std::string sNote;
  // 4242 plays the part of this process's own id, so a case is ours when its pszPid says the same.
  const std::optional<int> fd = InheritedListenFd(c.pszFds, c.pszPid, 4242, sNote);
  EXPECT_EQ(fd.has_value(), c.bTaken);
  if (fd) {
    EXPECT_EQ(*fd, 3);
  }
  EXPECT_EQ(!sNote.empty(), c.bNote) << sNote;
}

// With several descriptors the first is taken and a note tells of it. Variables that are unset,
// name another process or announce 0 sockets are an ordinary start without a handed-over socket,
// hence no note. A count that is no number or is negative, addressed to this process, does leave
// one.
INSTANTIATE_TEST_SUITE_P(Cases, CHttpInheritTest,
                         ::testing::Values(CInheritCase{"Ours", "1", "4242", true, false},
                                           CInheritCase{"Several", "2", "4242", true, true},
                                           CInheritCase{"AnotherProcess", "1", "4243", false, false},
                                           CInheritCase{"None", "0", "4242", false, false},
                                           CInheritCase{"Unset", nullptr, nullptr, false, false},
                                           CInheritCase{"PidUnset", "1", nullptr, false, false},
                                           CInheritCase{"NotNumbers", "one", "4242", false, true},
                                           CInheritCase{"Negative", "-1", "4242", false, true}),
                         [](const auto& info) { return CaseName(info.param.pszName); });

struct CAuthCase {
  const char* pszName;
  const char* pszAuthorization;
  const char* pszQuery;
  bool bAuthorized;
};

class CHttpAuthTest : public ::testing::TestWithParam<CAuthCase> {};

// "camera:s3cret:with colon" in base64, and the same with a wrong password.
constexpr const char* kBasicGood = "Basic Y2FtZXJhOnMzY3JldDp3aXRoIGNvbG9u";
constexpr const char* kBasicBad = "Basic Y2FtZXJhOnMzY3JldA==";

// Token and password are both set, so either way of logging in may succeed. The token holds + and
// /, which a query could garble, and the password holds a colon, so user and password must be
// split at the first colon only.
TEST_P(CHttpAuthTest, Decides) {
  const CAuthCase& c = GetParam();
  CCredentials credentials;
  credentials.sToken = "t0k+en/=";
  credentials.sUser = "camera";
  credentials.sPassword = "s3cret:with colon";
  EXPECT_EQ(IsAuthorized(credentials, c.pszAuthorization, c.pszQuery), c.bAuthorized);
  // With no credentials configured, access is open, even to a request whose header or query would
  // be wrong otherwise.
  EXPECT_TRUE(IsAuthorized(CCredentials{}, c.pszAuthorization, c.pszQuery));
}

// The scheme is matched in any case and spaces around the token are ignored, but the token must
// match in full: one = less or one more fails. In a query, %2B and a bare + both give a plus, not
// a space. When token appears twice the first decides, so token=x in front spoils a right one
// behind it. A right secret under the wrong scheme is refused, as TokenAsBasic and BasicAsBearer
// show.
INSTANTIATE_TEST_SUITE_P(
    Cases, CHttpAuthTest,
    ::testing::Values(CAuthCase{"Nothing", "", "", false}, CAuthCase{"Bearer", "Bearer t0k+en/=", "", true},
                      CAuthCase{"BearerAnyCase", "bEARER  t0k+en/= ", "", true},
                      CAuthCase{"BearerWrong", "Bearer t0k+en/", "", false},
                      CAuthCase{"BearerLonger", "Bearer t0k+en/==", "", false},
                      CAuthCase{"BearerGlued", "Bearert0k+en/=", "", false},
                      CAuthCase{"BearerEmpty", "Bearer ", "", false},
                      CAuthCase{"Query", "", "token=t0k%2Ben%2F%3D", true},
                      CAuthCase{"QueryPlusKept", "", "a=1&token=t0k+en/=", true},
                      CAuthCase{"QueryWrong", "", "token=t0k", false},
                      CAuthCase{"QueryOtherName", "", "tokens=t0k+en/=", false},
                      CAuthCase{"QueryBrokenEscape", "", "token=t0k%2", false},
                      CAuthCase{"QueryFirstCounts", "", "token=x&token=t0k+en/=", false},
                      CAuthCase{"Basic", kBasicGood, "", true}, CAuthCase{"BasicWrongPassword", kBasicBad, "", false},
                      CAuthCase{"BasicNotBase64", "Basic !!!!", "", false},
                      CAuthCase{"BasicNoColon", "Basic Y2FtZXJh", "", false},
                      CAuthCase{"TokenAsBasic", "Basic t0k+en/=", "", false},
                      CAuthCase{"BasicAsBearer", "Bearer Y2FtZXJhOnMzY3JldDp3aXRoIGNvbG9u", "", false},
                      CAuthCase{"OtherScheme", "Digest t0k+en/=", "", false}),
    [](const auto& info) { return CaseName(info.param.pszName); });

// A way of logging in that is not configured has an empty secret, and an empty secret must not be
// matched by an empty one sent. With just a user and password set, token= and a bare Bearer would
// otherwise equal the empty sToken. Nor does the token work as a Basic password with an empty
// user.
TEST(CHttpRulesTest, OnlyTheConfiguredWaysLogIn) {
  CCredentials tokenOnly;
  tokenOnly.sToken = "abc";
  EXPECT_FALSE(IsAuthorized(tokenOnly, "Basic OmFiYw==", ""));  // ":abc"
  CCredentials basicOnly;
  basicOnly.sUser = "u";
  basicOnly.sPassword = "p";
  EXPECT_TRUE(IsAuthorized(basicOnly, "Basic dTpw", ""));
  EXPECT_FALSE(IsAuthorized(basicOnly, "", "token="));
  EXPECT_FALSE(IsAuthorized(basicOnly, "Bearer ", ""));
}

// Unequal lengths are tried in both directions, and with either side empty. The checks cover the
// answer alone; no time is measured.
TEST(CHttpRulesTest, ConstantTimeEquals) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEquals("secre", "secret"));
  EXPECT_FALSE(ConstantTimeEquals("secretsecret", "secret"));  // the secret repeated is not the secret
  EXPECT_FALSE(ConstantTimeEquals("", "secret"));
  EXPECT_FALSE(ConstantTimeEquals("x", ""));
  EXPECT_FALSE(ConstantTimeEquals("secreT", "secret"));
}

TEST(CHttpRulesTest, Base64) {
  EXPECT_EQ(DecodeBase64(""), "");
  EXPECT_EQ(DecodeBase64("Zg=="), "f");
  EXPECT_EQ(DecodeBase64("Zm8="), "fo");
  EXPECT_EQ(DecodeBase64("Zm9v"), "foo");
  // The length is given because the value holds zero bytes; built from the literal alone, the
  // string would end before the first one.
  EXPECT_EQ(DecodeBase64("AP8A"), std::string("\0\xFF\0", 3));
  // Decoding is strict. Refused are missing padding (Zg, Zg=), padding in the wrong place or
  // amount (Z===, =Zg=), data after the padding, white space, and the URL alphabet's - and _. Zh==
  // and Zm9= fail because the bits that padding discards aren't zero, so that each value has one
  // spelling: Zg== is accepted, Zh== is not.
  for (const char* psz : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "=Zg=", "Zg==Zg==", "Zm 9", "Zm9v\n", "Zm-_"}) {
    EXPECT_FALSE(DecodeBase64(psz)) << psz;
  }
}

// A parameter that is present without a value gives an empty string, while a missing one gives no
// value at all. Names are decoded before they are compared, so %74oken is token. A broken escape
// spoils the wanted parameter but not its neighbours: a=%zz is passed over and token=v still
// found.
TEST(CHttpRulesTest, QueryParameter) {
  EXPECT_EQ(QueryParameter("token=a%20b", "token"), "a b");
  EXPECT_EQ(QueryParameter("x=1&token=", "token"), "");
  EXPECT_EQ(QueryParameter("token", "token"), "");
  EXPECT_EQ(QueryParameter("%74oken=v", "token"), "v");
  EXPECT_EQ(QueryParameter("a=%zz&token=v", "token"), "v");
  EXPECT_FALSE(QueryParameter("", "token"));
  EXPECT_FALSE(QueryParameter("token=%4", "token"));
  EXPECT_FALSE(QueryParameter("&&", "token"));
}

// The header may be a list, may mark a tag as weak with W/, which still matches, or may be * for
// any tag. The quotes belong to the tag, so 17-p3 without them doesn't match.
TEST(CHttpRulesTest, IfNoneMatch) {
  const char* pszTag = "\"17-p3\"";
  EXPECT_TRUE(IfNoneMatchHolds("\"17-p3\"", pszTag));
  EXPECT_TRUE(IfNoneMatchHolds("\"a\", W/\"17-p3\"", pszTag));
  EXPECT_TRUE(IfNoneMatchHolds(" * ", pszTag));
  EXPECT_FALSE(IfNoneMatchHolds("\"17-p4\"", pszTag));
  EXPECT_FALSE(IfNoneMatchHolds("17-p3", pszTag));
  EXPECT_FALSE(IfNoneMatchHolds("", pszTag));
  EXPECT_FALSE(IfNoneMatchHolds(",,", pszTag));
}

TEST(CHttpRulesTest, PageEscapesWhatItShows) {
  const std::string sPage = PageHtml("Capture failed: <script>alert('x')</script> & more", "2027-01-04T08:00:00Z");
  // Searches for the tag together with alert, since the page has a script element of its own.
  EXPECT_EQ(sPage.find("<script>alert"), std::string::npos);
  EXPECT_NE(sPage.find("Capture failed: &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; more"), std::string::npos);
  EXPECT_NE(sPage.find("datetime=\"2027-01-04T08:00:00Z\""), std::string::npos);
  // Nothing is loaded from elsewhere, and the one script and style sheet are those the policy hashes.
  EXPECT_EQ(sPage.find("src=\"http"), std::string::npos);
  // The element must hold kPageScript exactly, with nothing added between the tags: a browser
  // hashes that text and runs the script only if the hash is the one in the policy.
  EXPECT_NE(sPage.find(std::string("<script>") + std::string(kPageScript) + "</script>"), std::string::npos);
  EXPECT_NE(sPage.find(std::string("<style>") + std::string(kPageStyle) + "</style>"), std::string::npos);
  // SCRIPT and STYLE take the place of the real hashes, which makes their position in the policy
  // easy to find.
  const std::string sPolicy = PagePolicy("SCRIPT", "STYLE");
  EXPECT_NE(sPolicy.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(sPolicy.find("script-src 'sha256-SCRIPT'"), std::string::npos);
  EXPECT_EQ(sPolicy.find("unsafe"), std::string::npos);
}

}  // namespace
}  // namespace corvisk::http
