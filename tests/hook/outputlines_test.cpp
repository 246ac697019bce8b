// A command's output made into lines for the program's standard error: what a line shows of
// control characters and broken UTF-8, where long lines are cut, and the bound on their number.
#include <gtest/gtest.h>

#include "casename.h"

#include "hook/outputlines.h"

namespace corvisk {
namespace {

using test::PrintTo;

// Exercises the two steps on strings in memory, without starting a command. Each table row goes
// through PrintableLine and the result is compared byte for byte. The relay tests go through the
// Relay helper, which feeds pieces to a CLineRelay and returns the lines its callback received, so
// expectations cover both the text and the number of lines.
struct CPrintableCase {
  // Becomes the test's name suffix, so gtest needs it unique and made of letters, digits and
  // underscores.
  const char* pszName;
  // A std::string, not a char pointer, so that a NUL inside the line survives.
  std::string sLine;
  std::string sShown;
};

class PrintableLineTest : public testing::TestWithParam<CPrintableCase> {};

TEST_P(PrintableLineTest, ShowsTheLineHarmlessly) { EXPECT_EQ(PrintableLine(GetParam().sLine), GetParam().sShown); }

// Escapes are per byte: U+009B is valid UTF-8 yet shown as \xC2\x9B, while U+00A0, just past the
// C1 range, stays. Literals are split before "2J" and "e" because a hex escape would swallow those
// hex digits.
INSTANTIATE_TEST_SUITE_P(
    Lines, PrintableLineTest,
    testing::Values(
        CPrintableCase{"plain_text", "uploaded to the NAS: 48213 bytes", "uploaded to the NAS: 48213 bytes"},
        CPrintableCase{"tabs_stay", "a\tb", "a\tb"},
        CPrintableCase{"crlf_line_end", "done\r", "done"},
        CPrintableCase{"cr_inside_a_line", "50%\r100%", "50%\\x0D100%"},
        CPrintableCase{"terminal_escape", "\x1b[2J\x1b]0;owned\x07", "\\x1B[2J\\x1B]0;owned\\x07"},
        CPrintableCase{"nul_backspace_del", std::string("a\0b\bc\x7f", 6), "a\\x00b\\x08c\\x7F"},
        CPrintableCase{"utf8_stays", "Gärten 東京 🌷", "Gärten 東京 🌷"},
        CPrintableCase{"c1_controls", "\xc2\x9b" "2J \xc2\x85 \xc2\xa0", "\\xC2\\x9B2J \\xC2\\x85 \xc2\xa0"},
        CPrintableCase{"latin1_bytes", "Gr\xfc\xdf" "e", "Gr\\xFC\\xDFe"},
        CPrintableCase{"lone_continuation", "a\x80z", "a\\x80z"},
        CPrintableCase{"overlong_slash", "\xc0\xaf", "\\xC0\\xAF"},
        CPrintableCase{"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        CPrintableCase{"above_u10ffff", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        CPrintableCase{"sequence_cut_short", "\xe6\x9d" "x", "\\xE6\\x9Dx"}),
    [](const testing::TestParamInfo<CPrintableCase>& info) { return std::string(info.param.pszName); });

std::vector<std::string> Relay(const std::vector<std::string>& vPieces) {
  std::vector<std::string> vLines;
  CLineRelay relay([&vLines](const std::string& s) { vLines.push_back(s); });
  for (const std::string& s : vPieces) relay.Feed(s);
  // Delivers a last line that has no newline, and the count of lines left out, so it must precede
  // the return.
  relay.Finish();
  return vLines;
}

TEST(LineRelayTest, LinesArePutTogetherFromThePiecesTheyComeIn) {
  EXPECT_EQ(Relay({"fir", "st\nsec", "ond\n", "\n", "last without end"}),
            (std::vector<std::string>{"first", "second", "", "last without end"}));
  EXPECT_EQ(Relay({}), std::vector<std::string>{});
  // A closing newline ends its line and adds no empty one.
  EXPECT_EQ(Relay({"one\n"}), std::vector<std::string>{"one"});
}

TEST(LineRelayTest, ALongLineIsCutOnceAtACharacterBoundary) {
  // The two bytes of ü sit at offsets kMaxOutputLineBytes - 1 and kMaxOutputLineBytes, so only its
  // first would fit.
  const std::string sLong = std::string(kMaxOutputLineBytes - 1, 'a') + "ü" + std::string(5000, 'b');
  const std::vector<std::string> vLines = Relay({sLong.substr(0, 700), sLong.substr(700), "\r\nnext\n"});
  ASSERT_EQ(vLines.size(), 2u);
  // The ü would end past the limit: it goes whole, and is not shown as a broken sequence.
  EXPECT_EQ(vLines[0], std::string(kMaxOutputLineBytes - 1, 'a') + " [...]");
  EXPECT_EQ(vLines[1], "next");
}

TEST(LineRelayTest, LinesPastTheLimitAreCounted) {
  std::string sOutput;
  // Three lines too many, plus the unterminated one below, make the 4 in the summary.
  for (size_t i = 0; i < kMaxOutputLines + 3; ++i) sOutput += "line " + std::to_string(i) + "\n";
  const std::vector<std::string> vLines = Relay({sOutput, "and a last one"});
  ASSERT_EQ(vLines.size(), kMaxOutputLines + 1);
  EXPECT_EQ(vLines[kMaxOutputLines - 1], "line " + std::to_string(kMaxOutputLines - 1));
  EXPECT_EQ(vLines.back(), "(4 more lines not shown)");
}

}  // namespace
}  // namespace corvisk
