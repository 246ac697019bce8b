/*
 * Tests an incremental FTP reply parser and the functions that draw a port, size, time, listing
 * entry or feature list out of its replies. Parser cases go through Parse, which collects
 * completed replies and the final error into one comparable value, so a table row states the whole
 * expected outcome. Payload cases mostly go through ReplyOf, which runs raw bytes through a fresh
 * parser first, so the payload functions see text as the parser leaves it. ParseFtpTime and
 * ParseMlsdLine are given plain text directly.
 */
#include "platform/inet/ftpreply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvisk::inet {
namespace {

using namespace std::string_literals;
using EError = CFtpReplyParser::EError;

// The defaulted comparison covers replies and error together, so one EXPECT_EQ also catches a
// reply that arrives alongside an unexpected error.
struct CParsed {
  std::vector<std::pair<int, std::string>> replies;
  EError eError = EError::kNone;
  bool operator==(const CParsed&) const = default;
};

// GoogleTest uses this when a comparison fails; PrintToString escapes CR, LF and NUL, which would
// otherwise be invisible in the message.
std::ostream& operator<<(std::ostream& os, const CParsed& parsed) {
  for (const auto& [nCode, sText] : parsed.replies) os << "[" << nCode << " " << testing::PrintToString(sText) << "]";
  return os << " error " << static_cast<int>(parsed.eError);
}

// Feeds the chunks in order and takes every reply that completes.
CParsed Parse(const std::vector<std::string>& chunks, const CFtpReplyLimits& limits = {}) {
  CFtpReplyParser parser(limits);
  CParsed parsed;
  for (const auto& chunk : chunks) {
    // The result is ignored on purpose: feeding goes on after a failure, and the error is read
    // once at the end.
    parser.Feed(chunk);
    // Popping after each chunk, not just at the end, checks that replies come out correctly while
    // later bytes are still missing.
    for (CFtpReply reply; parser.Pop(reply);) parsed.replies.emplace_back(reply.nCode, reply.sText);
  }
  parsed.eError = parser.Error();
  return parsed;
}

// The bytes are a std::string because some cases contain NUL. Such a literal needs the s suffix,
// since conversion from a plain literal would stop at the first NUL.
struct CReplyCase {
  const char* pszName;
  std::string sBytes;
  CParsed expected;
};

// Line ends come out as CRLF even when LF came in. A multi-line reply ends only at its own code
// followed by a space or nothing, so "230-still going" and "231 another code" stay inside the 230
// reply. Each bad byte becomes its own '?': \xff\xc0\x80 gives three, the cut-off \xe2\x82 two.
// Unfinished input yields neither reply nor error. Some literals are broken in two so that an
// escape does not swallow the next character: "\0" before "6" would read as octal 06, and "\x9f"
// before "e" as a longer hex number.
const CReplyCase kReplyCases[] = {
    {"single line", "220 Ready\r\n", {{{220, "220 Ready\r\n"}}}},
    {"LF only", "220 Ready\n331 More\n", {{{220, "220 Ready\r\n"}, {331, "331 More\r\n"}}}},
    {"several in one read", "150 Opening\r\n226 Done\r\n",
     {{{150, "150 Opening\r\n"}, {226, "226 Done\r\n"}}}},
    {"code alone", "226\r\n", {{{226, "226\r\n"}}}},
    {"multi-line with inner lines of any form",
     "230-Welcome\r\n plain inner line\r\nno code at all\r\n230-still going\r\n231 another code\r\n230 Done\r\n",
     {{{230,
        "230-Welcome\r\n plain inner line\r\nno code at all\r\n230-still going\r\n231 another code\r\n230 Done\r\n"}}}},
    {"multi-line ending on the bare code", "211-Status\r\n211\r\n200 Next\r\n",
     {{{211, "211-Status\r\n211\r\n"}, {200, "200 Next\r\n"}}}},
    {"multi-line, LF only", "220-a\nb\n220 c\n", {{{220, "220-a\r\nb\r\n220 c\r\n"}}}},
    {"blank lines between replies", "\r\n\n220 Ready\r\n\r\n", {{{220, "220 Ready\r\n"}}}},
    {"NUL in the text becomes '?'", "226 a\0b\r\n"s, {{{226, "226 a?b\r\n"}}}},
    {"NUL in the code breaks the stream", "2\0"s "6 Done\r\n", {{}, EError::kMalformed}},
    {"control characters and a lone CR become '?', TAB stays", "226 a\x1b[2Jb\tc\rd\x7f\r\n",
     {{{226, "226 a?[2Jb\tc?d?\r\n"}}}},
    {"invalid UTF-8 becomes '?', valid stays", "226 \xff\xc0\x80 Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\r\n",
     {{{226, "226 ??? Gr\xc3\xbc\xc3\x9f" "e ??\r\n"}}}},
    {"first digit 6", "600 No\r\n", {{}, EError::kMalformed}},
    {"first digit 0", "099 No\r\n", {{}, EError::kMalformed}},
    {"two digits", "22 No\r\n", {{}, EError::kMalformed}},
    {"four digits", "2260 No\r\n", {{}, EError::kMalformed}},
    {"letter after the code", "226x No\r\n", {{}, EError::kMalformed}},
    {"text without a code", "Hello\r\n", {{}, EError::kMalformed}},
    {"a reply before the fault is kept", "220 Ready\r\ngarbage\r\n", {{{220, "220 Ready\r\n"}}, EError::kMalformed}},
    {"an unfinished line waits", "220 Rea", {}},
    {"an unfinished multi-line reply waits", "220-a\r\n220 b", {}},
    {"421 at any point is an ordinary reply", "150 Go\r\n421 Bye\r\n",
     {{{150, "150 Go\r\n"}, {421, "421 Bye\r\n"}}}},
};

void PrintTo(const CReplyCase& c, std::ostream* os) { *os << testing::PrintToString(c.sBytes); }

class ReplyParserTest : public testing::TestWithParam<CReplyCase> {};

// Read boundaries must not affect the result. For the five bytes of "226\r\n" the splits run from
// 1 to 4, and the last one separates CR from LF.
TEST_P(ReplyParserTest, SameResultForEverySplit) {
  const CReplyCase& c = GetParam();
  EXPECT_EQ(Parse({c.sBytes}), c.expected) << "in one read";
  for (size_t nSplit = 1; nSplit < c.sBytes.size(); ++nSplit) {
    EXPECT_EQ(Parse({c.sBytes.substr(0, nSplit), c.sBytes.substr(nSplit)}), c.expected) << "split at " << nSplit;
  }
  std::vector<std::string> bytes;
  for (const char ch : c.sBytes) bytes.emplace_back(1, ch);
  EXPECT_EQ(Parse(bytes), c.expected) << "one byte at a time";
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyParserTest, testing::ValuesIn(kReplyCases),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // needs unique names. "multi-line, LF only" becomes
                           // "multi_line__LF_only", so two case names must differ in more than
                           // punctuation.
                           std::string s;
                           for (const char* p = info.param.pszName; *p; ++p) {
                             // The cast matters because isalnum is undefined for negative char
                             // values other than EOF.
                             s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return s;
                         });

TEST(ReplyParserLimitsTest, LineAtTheLimitPassesOneMoreByteFails) {
  // The line limit leaves out the line ending: "226 " plus 12 characters is exactly 16 and passes
  // although CRLF follows, while 17 fails. The other two limits are set high so that they cannot
  // trigger first.
  const CFtpReplyLimits limits{.nMaxLineBytes = 16, .nMaxLines = 1000, .nMaxReplyBytes = 1024};
  const std::string sAtLimit = "226 " + std::string(12, 'x');
  EXPECT_EQ(Parse({sAtLimit + "\r\n"}, limits), (CParsed{{{226, sAtLimit + "\r\n"}}}));
  EXPECT_EQ(Parse({sAtLimit + "x\r\n"}, limits).eError, EError::kLineTooLong);
}

TEST(ReplyParserLimitsTest, EndlessLineFailsOnceOverTheDefaultLimitWithoutGrowing) {
  CFtpReplyParser parser;
  const std::string sChunk(4096, 'x');
  EXPECT_TRUE(parser.Feed("220 "));
  size_t nFed = 4;
  while (parser.Feed(sChunk)) {
    nFed += sChunk.size();
    // Fifteen chunks bring the total to 4 + 15 * 4096 = 61444. A sixteenth would make 65540, so
    // the parser has to refuse it while the line is still unterminated.
    ASSERT_LE(nFed, 64u * 1024 + 1) << "a line over 64 KiB was taken";
  }
  EXPECT_EQ(parser.Error(), EError::kLineTooLong);
  // The error is permanent: even a line end followed by a well-formed reply does not revive the
  // parser.
  EXPECT_FALSE(parser.Feed("\r\n220 Later\r\n")) << "a broken stream takes nothing more";
  CFtpReply reply;
  EXPECT_FALSE(parser.Pop(reply));
}

TEST(ReplyParserLimitsTest, LineCountAndReplySize) {
  // The third check below stays within two limits to reach the last one: lines of 34 and 14 bytes
  // are under 100, and two lines are under 3, but together they exceed 40 bytes.
  const CFtpReplyLimits limits{.nMaxLineBytes = 100, .nMaxLines = 3, .nMaxReplyBytes = 40};
  EXPECT_EQ(Parse({"220-a\r\nb\r\n220 c\r\n"}, limits).replies.size(), 1u);
  EXPECT_EQ(Parse({"220-a\r\nb\r\nc\r\n220 d\r\n"}, limits).eError, EError::kTooManyLines);
  EXPECT_EQ(Parse({"220-" + std::string(30, 'a') + "\r\n220 " + std::string(10, 'b') + "\r\n"}, limits).eError,
            EError::kReplyTooLong);
}

TEST(ReplyTest, ClassesAndFirstLine) {
  CFtpReplyParser parser;
  // Five replies arrive in one read and must be popped in order. The 250 reply shows that only the
  // first line's text is returned, without code or separator.
  parser.Feed("125 Go\r\n250-Multi\r\n line\r\n250 End\r\n350 More\r\n452 Busy\r\n552 Full\r\n");
  const std::pair<int, const char*> expected[] = {{1, "Go"}, {2, "Multi"}, {3, "More"}, {4, "Busy"}, {5, "Full"}};
  for (const auto& [nClass, pszFirstLine] : expected) {
    CFtpReply reply;
    ASSERT_TRUE(parser.Pop(reply));
    EXPECT_EQ(reply.Class(), nClass);
    EXPECT_EQ(reply.FirstLineText(), pszFirstLine);
    EXPECT_EQ(reply.IsPreliminary(), nClass == 1);
    EXPECT_EQ(reply.IsPositive(), nClass == 2);
    EXPECT_EQ(reply.IsIntermediate(), nClass == 3);
    // Classes 4 and 5 both count as negative.
    EXPECT_EQ(reply.IsNegative(), nClass >= 4);
  }
}

// The bytes must hold a complete reply including its line end. EXPECT is used because ASSERT
// cannot return from a non-void function; on failure the caller gets a reply that was never filled
// in.
CFtpReply ReplyOf(const std::string& sBytes) {
  CFtpReplyParser parser;
  parser.Feed(sBytes);
  CFtpReply reply;
  EXPECT_TRUE(parser.Pop(reply)) << sBytes;
  return reply;
}

// The port is the fifth number times 256 plus the sixth: 19 * 256 + 136 = 5000. Parentheses are
// optional, and blanks after commas and leading zeros are accepted. Numbers above 255, a count
// other than six, port 0 and a code other than 227 yield nothing.
TEST(PayloadParserTest, PasvReply) {
  struct {
    const char* pszReply;
    std::optional<uint16_t> nPort;
  } const cases[] = {
      {"227 Entering Passive Mode (127,0,0,1,19,136).", 5000},
      {"227 Entering Passive Mode (10,1,2,3,0,21)", 21},
      {"227 =192,168,0,1,255,255", 65535},
      {"227 Entering Passive Mode (127, 0, 0, 1, 19, 136)", 5000},
      {"227 Entering Passive Mode (127,000,000,001,019,136)", 5000},
      {"227 Entering Passive Mode", std::nullopt},
      {"227 Entering Passive Mode (127,0,0,1,19)", std::nullopt},
      {"227 Entering Passive Mode (127,0,0,1,19,136,1)", std::nullopt},
      {"227 Entering Passive Mode (256,0,0,1,19,136)", std::nullopt},
      {"227 Entering Passive Mode (127,0,0,1,256,1)", std::nullopt},
      {"227 Entering Passive Mode (127,0,0,1,1,256)", std::nullopt},
      {"227 Entering Passive Mode (127,0,0,1,1000,1)", std::nullopt},
      {"227 Entering Passive Mode (127,0,0,1,0,0)", std::nullopt},
      {"227 Entering Passive Mode (127,0,0,1,-1,1)", std::nullopt},
      {"227 Entering Passive Mode (127,0,0,1,a,1)", std::nullopt},
      {"200 Entering Passive Mode (127,0,0,1,19,136)", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto pasv = ParsePasvReply(ReplyOf(c.pszReply + "\r\n"s));
    EXPECT_EQ(pasv ? std::optional<uint16_t>(pasv->nPort) : std::nullopt, c.nPort) << c.pszReply;
  }
  const auto pasv = ParsePasvReply(ReplyOf("227 Entering Passive Mode (10,1,2,3,0,21)\r\n"));
  // Stops the test before an empty result is dereferenced below.
  ASSERT_TRUE(pasv);
  EXPECT_EQ(pasv->aHost[0], 10);
  EXPECT_EQ(pasv->aHost[3], 3);
}

// The delimiter may vary but must be the same character three times before the port and once after
// it. Digits and spaces are refused as delimiters, so "11150001" is not read as 5000 between ones.
// The closing parenthesis may be missing, the opening one may not.
TEST(PayloadParserTest, EpsvReply) {
  struct {
    const char* pszReply;
    std::optional<uint16_t> nPort;
  } const cases[] = {
      {"229 Entering Extended Passive Mode (|||5000|)", 5000},
      {"229 Entering Extended Passive Mode (!!!65535!)", 65535},
      {"229 Entering Extended Passive Mode (|||1|", 1},
      {"229 Entering Extended Passive Mode (|||0|)", std::nullopt},
      {"229 Entering Extended Passive Mode (|||65536|)", std::nullopt},
      {"229 Entering Extended Passive Mode (|||123456|)", std::nullopt},
      {"229 Entering Extended Passive Mode (|||5000)", std::nullopt},
      {"229 Entering Extended Passive Mode (||5000|)", std::nullopt},
      {"229 Entering Extended Passive Mode (|!|5000|)", std::nullopt},
      {"229 Entering Extended Passive Mode (11150001)", std::nullopt},
      {"229 Entering Extended Passive Mode (   5000 )", std::nullopt},
      {"229 Entering Extended Passive Mode (|||abc|)", std::nullopt},
      {"229 Entering Extended Passive Mode |||5000|", std::nullopt},
      {"229 (|||", std::nullopt},
      {"228 Entering Extended Passive Mode (|||5000|)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseEpsvReply(ReplyOf(c.pszReply + "\r\n"s)), c.nPort) << c.pszReply;
}

// 18446744073709551615 is the largest 64-bit value; one more must be rejected rather than wrap to
// 0. A size of 0 is a real answer, distinct from no value.
TEST(PayloadParserTest, SizeReply) {
  struct {
    const char* pszReply;
    std::optional<uint64_t> nSize;
  } const cases[] = {
      {"213 0", 0},
      {"213 123456", 123456},
      {"213  42 ", 42},
      {"213 18446744073709551615", UINT64_MAX},
      {"213 18446744073709551616", std::nullopt},
      {"213 12a", std::nullopt},
      {"213 -1", std::nullopt},
      {"213 ", std::nullopt},
      {"213", std::nullopt},
      {"250 123", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSizeReply(ReplyOf(c.pszReply + "\r\n"s)), c.nSize) << c.pszReply;
}

// Facts are read from the inner line and end at the first space, so "/size=9;" belongs to the
// path. Fact names ignore case and must match whole: "sizes=5" is passed over and the later
// "size=7" is used.
TEST(PayloadParserTest, MlstSize) {
  struct {
    const char* pszReply;
    std::optional<uint64_t> nSize;
  } const cases[] = {
      {"250-Listing a.jpg\r\n type=file;size=60000;modify=20240101000000; /a.jpg\r\n250 End", 60000},
      {"250-Listing\r\n Type=file;Size=12; a b.jpg\r\n250 End", 12},
      {"250-Listing\r\n type=file;sizes=5;size=7; x\r\n250 End", 7},
      {"250-Listing\r\n type=file; /size=9;\r\n250 End", std::nullopt},
      {"250-Listing\r\n type=file;size=; x\r\n250 End", std::nullopt},
      {"250-Listing\r\n type=file;size=1x; x\r\n250 End", std::nullopt},
      {"250-Listing\r\n type=dir; x\r\n250 End", std::nullopt},
      {"250 size=5;", std::nullopt},
      {"550-Listing\r\n size=5; x\r\n550 End", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMlstSize(ReplyOf(c.pszReply + "\r\n"s)), c.nSize) << c.pszReply;
}

// Results are seconds since 1970 in UTC. A fraction is dropped but needs digits after the dot.
// 2100 is no leap year because it divides by 100 but not by 400, and times before 1970 are
// refused.
TEST(PayloadParserTest, TimesOfMdtmAndModify) {
  struct {
    const char* pszText;
    std::optional<int64_t> nSeconds;
  } const cases[] = {
      {"19700101000000", 0},
      {"20240229235959", 1709251199},  // a leap day
      {"20001231120000.123", 978264000},
      {"20230229000000", std::nullopt},  // no leap day that year
      {"21000229000000", std::nullopt},
      {"20240132000000", std::nullopt},
      {"20241301000000", std::nullopt},
      {"20240101240000", std::nullopt},
      {"19691231235959", std::nullopt},
      {"2024010100000", std::nullopt},
      {"202401010000001", std::nullopt},
      {"20240101000000.", std::nullopt},
      {"20240101000000.x", std::nullopt},
      {"2024-01-01 00:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFtpTime(c.pszText), c.nSeconds) << c.pszText;
  EXPECT_EQ(ParseMdtmReply(ReplyOf("213 20240229235959\r\n")), 1709251199);
  EXPECT_EQ(ParseMdtmReply(ReplyOf("550 No such file\r\n")), std::nullopt);
}

// The name is everything after the first space, so it may itself contain spaces, ';' and '='. A
// missing type counts as a file, and an unreadable modify value loses only the time. A name with a
// slash, or no name, rejects the line.
TEST(PayloadParserTest, MlsdLines) {
  struct {
    const char* pszLine;
    std::optional<std::string> sName;
    bool bFile;
    std::optional<int64_t> nModified;
  } const cases[] = {
      {"type=file;size=5;modify=19700101000010; cam.jpg\r\n", "cam.jpg", true, 10},
      {"Type=File;Modify=19700101000010;Perm=r; a name; with=odd bits", "a name; with=odd bits", true, 10},
      {"type=dir;modify=19700101000010; web", "web", false, 10},
      {"type=cdir; .", ".", false, std::nullopt},
      {"size=5; no-type", "no-type", true, std::nullopt},
      {"type=file;modify=bad; x", "x", true, std::nullopt},
      {" x", "x", true, std::nullopt},
      {"type=file; a/b", std::nullopt, true, std::nullopt},
      {"type=file;", std::nullopt, true, std::nullopt},
      {"", std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszLine);
    const std::optional<CListingEntry> entry = ParseMlsdLine(c.pszLine);
    ASSERT_EQ(entry.has_value(), c.sName.has_value());
    // For rejected lines the remaining expected columns are just fillers and are not compared.
    if (!entry) continue;
    EXPECT_EQ(entry->sName, *c.sName);
    EXPECT_EQ(entry->bFile, c.bFile);
    EXPECT_EQ(entry->nModified, c.nModified);
  }
}

// Each inner line gives its first word in upper case, parameters dropped, in the order received. A
// reply without features and a refusal both give an empty list, so callers cannot tell them apart
// by the result.
TEST(PayloadParserTest, FeatReply) {
  EXPECT_EQ(ParseFeatReply(ReplyOf("211-Features:\r\n MDTM\r\n MLST type*;size*;modify*;\r\n size\r\n"
                                   " REST STREAM\r\n211 End\r\n")),
            (std::vector<std::string>{"MDTM", "MLST", "SIZE", "REST"}));
  EXPECT_EQ(ParseFeatReply(ReplyOf("211 No features\r\n")), std::vector<std::string>{});
  EXPECT_EQ(ParseFeatReply(ReplyOf("502 Command not implemented\r\n")), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvisk::inet
