#include "platform/inet/ftptext.h"

#include <gtest/gtest.h>

#include "platform/inet/ftpreply.h"
#include "platform/inet/inet.h"

namespace corvisk::inet {
namespace {

using namespace std::string_literals;

TEST(CommandTextTest, RefusesWhatCouldBreakTheCommandLine) {
  struct {
    std::string sText;
    bool bAllowed;
  } const cases[] = {
      {"/pictures/cam 1/2024-01-01 12.00.jpg", true},
      {"Gr\xc3\xbc\xc3\x9f" "e/\xe6\x97\xa5\xe6\x9c\xac.jpg", true},
      {"\xf0\x9f\x93\xb7.jpg", true},
      {"a.jpg\r\nDELE b.jpg", false},
      {"a.jpg\nDELE b.jpg", false},
      {"a.jpg\rDELE b.jpg", false},
      {"a.jpg\0.png"s, false},
      {"tab\tinside", false},
      {"del\x7f", false},
      {"\xff\xf4\xff\xf2", false},         // Telnet IAC IP IAC DM
      {"\xc0\xaf", false},                 // overlong '/'
      {"\xe0\x80\xaf", false},             // overlong '/'
      {"\xed\xa0\x80", false},             // a surrogate
      {"\xf4\x90\x80\x80", false},         // over U+10FFFF
      {"\xe6\x97", false},                 // cut short
      {"\x80", false},                     // a lone continuation byte
      {std::string(kMaxCommandArgumentBytes, 'a'), true},
      {std::string(kMaxCommandArgumentBytes + 1, 'a'), false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckCommandText(c.sText), c.bAllowed ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER)
        << testing::PrintToString(c.sText);
  }
  EXPECT_EQ(CheckCommandText("", true), ERROR_SUCCESS);
}

TEST(CommandTextTest, DataConnectionArguments) {
  EXPECT_EQ(FormatEprtArgument(1, "127.0.0.1", 5000), "|1|127.0.0.1|5000|");
  EXPECT_EQ(FormatEprtArgument(2, "::1", 65535), "|2|::1|65535|");
  const uint8_t aHost[4] = {192, 0, 2, 1};
  EXPECT_EQ(FormatPortArgument(aHost, 5000), "192,0,2,1,19,136");
  EXPECT_EQ(FormatPortArgument(aHost, 255), "192,0,2,1,0,255");
}

TEST(CommandTextTest, MaskSecret) {
  EXPECT_EQ(MaskSecret("530 Bad password s3cret for s3cret", "s3cret"), "530 Bad password ******** for ********");
  EXPECT_EQ(MaskSecret("530 Login incorrect", ""), "530 Login incorrect");
  EXPECT_EQ(MaskSecret("aaaa", "aa"), "****************");
  EXPECT_EQ(MaskSecret("aaa", "aa"), "********a");
  EXPECT_EQ(MaskSecret("xs3crets3cret", "s3cret"), "x****************");
  EXPECT_EQ(MaskSecret("no secret here", "s3cret"), "no secret here");
}

// A server may fill a reply up to the parser's bound with a one-letter password (found by the reply
// fuzzer: masking in place took seconds per reply, and minutes under the sanitizers).
TEST(CommandTextTest, MaskSecretOfAReplyAtItsBoundFullOfThePassword) {
  const size_t nReplyBytes = CFtpReplyLimits{}.nMaxReplyBytes;
  const std::string sMasked = MaskSecret(std::string(nReplyBytes, 'a'), "a");
  ASSERT_EQ(sMasked.size(), 8 * nReplyBytes);
  EXPECT_EQ(sMasked.find_first_not_of('*'), std::string::npos);
}

}  // namespace
}  // namespace corvisk::inet
