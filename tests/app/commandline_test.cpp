/*
 * Checks the argument parser and the default ini path by calling both functions directly, so no
 * program is started and no ini file needs to exist. One parameterized test walks a table of
 * argument lists and compares the whole parsed result for each row. A separate test covers how the
 * ini path is derived from a program path.
 */
#include <gtest/gtest.h>

#include "app/corviskapp.h"

namespace corvisk {
namespace {

struct CommandLineCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* pszName;
  std::vector<std::string> args;
  CCommandLineInfo::Action action;
  std::string sFileName;
  // Rows that leave this out still assert that the flag stays false.
  bool bVerbose = false;
};

class ParseCommandLineTest : public testing::TestWithParam<CommandLineCase> {};

TEST_P(ParseCommandLineTest, FindsTheIniPathAndTheAction) {
  const CCommandLineInfo info = ParseCommandLine(GetParam().args);
  EXPECT_EQ(info.action, GetParam().action);
  EXPECT_EQ(info.sFileName, GetParam().sFileName);
  EXPECT_EQ(info.bVerbose, GetParam().bVerbose);
}

// A leading slash marks a path, not a switch, and unknown switches take no value: in {"-p", "/x",
// "-dde"} both dashed words are skipped and "/x" is the file name. Asking for help does not
// discard a path already found.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCommandLineTest,
    testing::Values(CommandLineCase{"none", {}, CCommandLineInfo::Action::Run, ""},
                    CommandLineCase{"path", {"cam.ini"}, CCommandLineInfo::Action::Run, "cam.ini"},
                    CommandLineCase{"absolute", {"/etc/cam.ini"}, CCommandLineInfo::Action::Run, "/etc/cam.ini"},
                    CommandLineCase{"switches", {"-p", "/x", "-dde"}, CCommandLineInfo::Action::Run, "/x"},
                    CommandLineCase{"only_switches", {"-p", "--print"}, CCommandLineInfo::Action::Run, ""},
                    CommandLineCase{"first_wins", {"a.ini", "b.ini"}, CCommandLineInfo::Action::Run, "a.ini"},
                    CommandLineCase{"spaces_kept", {" my cam.ini "}, CCommandLineInfo::Action::Run, " my cam.ini "},
                    CommandLineCase{"help", {"x.ini", "--help"}, CCommandLineInfo::Action::Help, "x.ini"},
                    CommandLineCase{"version", {"--version"}, CCommandLineInfo::Action::Version, ""},
                    CommandLineCase{"first_of_help_version", {"--version", "--help"},
                                    CCommandLineInfo::Action::Version, ""},
                    CommandLineCase{"verbose_short", {"-v", "cam.ini"}, CCommandLineInfo::Action::Run, "cam.ini", true},
                    CommandLineCase{"verbose_long", {"cam.ini", "--verbose"}, CCommandLineInfo::Action::Run, "cam.ini",
                                    true},
                    CommandLineCase{"verbose_no_lookalikes", {"-verbose", "--v", "-vv"}, CCommandLineInfo::Action::Run,
                                    ""}),
    [](const testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.pszName); });

// Only a dot inside the last path component starts an extension. The dot in "v1.2" belongs to a
// directory and the one in ".hidden" leads the name, so both paths get ".ini" appended.
TEST(DefaultIniPathTest, ReplacesOrAppendsTheExtension) {
  EXPECT_EQ(DefaultIniPath("/opt/corvisk/corvisk"), "/opt/corvisk/corvisk.ini");
  EXPECT_EQ(DefaultIniPath("/opt/corvisk/corvisk.bin"), "/opt/corvisk/corvisk.ini");
  EXPECT_EQ(DefaultIniPath("/opt/v1.2/corvisk"), "/opt/v1.2/corvisk.ini");
  EXPECT_EQ(DefaultIniPath("/opt/.hidden"), "/opt/.hidden.ini");
}

}  // namespace
}  // namespace corvisk
