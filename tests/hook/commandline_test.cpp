// Splitting a command line into words, as the documentation states the rules: a table of lines
// and the words they make, and of lines refused with what is wrong where.
#include <gtest/gtest.h>

#include "casename.h"

#include "hook/commandline.h"

namespace corvisk {
namespace {

using test::PrintTo;

struct CSplitCase {
  const char* pszName;
  std::string sLine;
  std::vector<std::string> vWords;
};

class SplitCommandLineTest : public testing::TestWithParam<CSplitCase> {};

TEST_P(SplitCommandLineTest, GivesTheWords) {
  auto words = SplitCommandLine(GetParam().sLine);
  ASSERT_FALSE(words.IsError()) << GetParam().sLine << ": " << CommandLineFaultText(words.Error());
  EXPECT_EQ(words.Value(), GetParam().vWords) << GetParam().sLine;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SplitCommandLineTest,
    testing::Values(
        CSplitCase{"one_word", "/usr/local/bin/notify-cam", {"/usr/local/bin/notify-cam"}},
        CSplitCase{"blanks_separate", "notify-cam --tag garden", {"notify-cam", "--tag", "garden"}},
        CSplitCase{"runs_of_blanks_and_tabs", "  a \t\t b   c\t", {"a", "b", "c"}},
        CSplitCase{"single_quotes_keep_everything", "cmd 'a  b' '\"x\"' 'back\\slash'",
                   {"cmd", "a  b", "\"x\"", "back\\slash"}},
        CSplitCase{"double_quotes_escape_what_a_shell_would", R"(cmd "say \"hi\"" "a\\b" "c\d" "it's" "\$\$ \`id\`")",
                   {"cmd", "say \"hi\"", "a\\b", "c\\d", "it's", "$$ `id`"}},
        CSplitCase{"backslash_outside_quotes", R"(cmd a\ b \"q\" \\ \'s \$HOME)", {"cmd", "a b", "\"q\"", "\\", "'s", "$HOME"}},
        CSplitCase{"parts_join_into_one_word", R"(cmd --tag="my garden" pre'fix'post a"b"'c'd)",
                   {"cmd", "--tag=my garden", "prefixpost", "abcd"}},
        CSplitCase{"empty_quotes_make_empty_words", "cmd '' \"\" x", {"cmd", "", "", "x"}},
        CSplitCase{"nothing_is_expanded", "cmd $HOME ~ *.jpg `id` $(id) %Y",
                   {"cmd", "$HOME", "~", "*.jpg", "`id`", "$(id)", "%Y"}},
        CSplitCase{"shell_operators_are_plain_text", "cmd a;b | c && d > e < f & # g",
                   {"cmd", "a;b", "|", "c", "&&", "d", ">", "e", "<", "f", "&", "#", "g"}},
        CSplitCase{"utf8_words", "cmd 'Gärten im Mai' Überblick \"東京 カメラ\"",
                   {"cmd", "Gärten im Mai", "Überblick", "東京 カメラ"}},
        CSplitCase{"other_whitespace_is_part_of_a_word", "cmd a\vb\xc2\xa0""c", {"cmd", "a\vb\xc2\xa0""c"}}),
    [](const testing::TestParamInfo<CSplitCase>& info) { return std::string(info.param.pszName); });

struct CFaultCase {
  const char* pszName;
  std::string sLine;
  ECommandLineFault eFault;
  size_t nCharacter;
  const char* pszText;
};

class CommandLineFaultTest : public testing::TestWithParam<CFaultCase> {};

TEST_P(CommandLineFaultTest, SaysWhatIsWrongWhere) {
  const auto words = SplitCommandLine(GetParam().sLine);
  ASSERT_TRUE(words.IsError()) << GetParam().sLine;
  EXPECT_EQ(words.Error().eFault, GetParam().eFault) << GetParam().sLine;
  EXPECT_EQ(words.Error().nCharacter, GetParam().nCharacter) << GetParam().sLine;
  EXPECT_EQ(CommandLineFaultText(words.Error()), GetParam().pszText);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineFaultTest,
    testing::Values(
        CFaultCase{"unclosed_double_quote", "notify-cam --tag \"garden", ECommandLineFault::UnclosedDoubleQuote, 18,
                   "has a double quote at character 18 that is not closed"},
        CFaultCase{"escaped_closing_double_quote", R"(cmd "a\")", ECommandLineFault::UnclosedDoubleQuote, 5,
                   "has a double quote at character 5 that is not closed"},
        CFaultCase{"unclosed_single_quote", "cmd 'it''s", ECommandLineFault::UnclosedSingleQuote, 9,
                   "has a single quote at character 9 that is not closed"},
        // Backslashes do not escape inside single quotes: the second quote closes.
        CFaultCase{"single_quote_after_backslash_closes", R"(cmd 'a\' 'b)", ECommandLineFault::UnclosedSingleQuote,
                   10, "has a single quote at character 10 that is not closed"},
        CFaultCase{"characters_not_bytes", "Grüße \"für", ECommandLineFault::UnclosedDoubleQuote, 7,
                   "has a double quote at character 7 that is not closed"},
        CFaultCase{"trailing_backslash", "cmd a\\", ECommandLineFault::TrailingBackslash, 6,
                   "ends in a backslash at character 6 that stands before nothing"},
        CFaultCase{"nul_character", std::string("cmd a\0b", 7), ECommandLineFault::NulCharacter, 6,
                   "has a NUL character at character 6"},
        CFaultCase{"only_blanks", " \t ", ECommandLineFault::NoProgram, 0, "names no program"},
        CFaultCase{"empty_program", "  '' --tag x", ECommandLineFault::EmptyProgram, 3,
                   "has an empty program name at character 3"}),
    [](const testing::TestParamInfo<CFaultCase>& info) { return std::string(info.param.pszName); });

}  // namespace
}  // namespace corvisk
