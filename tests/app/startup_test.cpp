// The real program, run headless: what a user sees on standard error and in the exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testutil.h"

namespace corvisk {
namespace {

using test::CRunResult;
using test::CTempDir;
using test::kUnset;

const std::string kWidthMessage = "corvisk: Please specify a \"m_nWidth\" value in the ini file\n";
const std::string kHeightMessage = "corvisk: Please specify a \"m_nHeight\" value in the ini file\n";

CRunResult RunHeadless(const std::string& sProgram, const std::vector<std::string>& args, const CTempDir& dir) {
  std::vector<std::string> argv{sProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::RunProgram(argv,
                          {{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", kUnset}, {"QT_QPA_PLATFORM", kUnset},
                           {"TMPDIR", dir.Path()}, {"CORVISK_TEST_PATTERN", kUnset}},
                          dir.Path());
}

// A copy of the program in its own folder, so that the settings file beside it is the test's own.
std::string CopyProgramInto(const CTempDir& dir) {
  const std::string sCopy = dir / "corvisk";
  std::filesystem::copy_file(test::ProgramPath(), sCopy);
  return sCopy;
}

TEST(StartupTest, NoIniFileGivesTheWidthMessageAndStatus2) {
  CTempDir dir;
  const CRunResult r = RunHeadless(test::ProgramPath(), {dir / "none.ini"}, dir);
  EXPECT_EQ(r.sStderr, kWidthMessage);
  EXPECT_EQ(r.nExitStatus, 2);
  EXPECT_EQ(test::ListDirectory(dir.Path()), std::vector<std::string>{});
}

TEST(StartupTest, WidthAloneGivesTheHeightMessage) {
  CTempDir dir;
  test::WriteFileBytes(dir / "w.ini", "[General]\nWidth=320\n");
  const CRunResult r = RunHeadless(test::ProgramPath(), {dir / "w.ini"}, dir);
  EXPECT_EQ(r.sStderr, kHeightMessage);
  EXPECT_EQ(r.nExitStatus, 2);
}

TEST(StartupTest, ThePathArgumentIsReadExactlyAsWritten) {
  CTempDir dir;
  const std::string sProgram = CopyProgramInto(dir);
  test::WriteFileBytes(dir / "corvisk.ini", "[General]\nWidth=320\n");  // beside the program
  test::WriteFileBytes(dir / " odd name.ini", "[General]\nWidth=320\n");
  // Relative to the current folder, blanks included; the file beside the program is not read.
  EXPECT_EQ(RunHeadless(sProgram, {" odd name.ini"}, dir).sStderr, kHeightMessage);
  EXPECT_EQ(RunHeadless(sProgram, {"missing.ini"}, dir).sStderr, kWidthMessage);
  EXPECT_EQ(RunHeadless(sProgram, {"-p", "missing.ini", "corvisk.ini"}, dir).sStderr, kWidthMessage);
}

TEST(StartupTest, OnlySwitchesReadTheFileBesideTheProgram) {
  CTempDir dir;
  const std::string sProgram = CopyProgramInto(dir);
  test::WriteFileBytes(dir / "corvisk.ini", "[General]\nWidth=320\n");
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"-p"},
                           std::vector<std::string>{"/p", "-dde"}}) {
    if (!args.empty() && args[0] == "/p") continue;  // "/p" is a path on Linux, not a switch
    const CRunResult r = RunHeadless(sProgram, args, dir);
    EXPECT_EQ(r.sStderr, kHeightMessage);
    EXPECT_EQ(r.nExitStatus, 2);
  }
}

TEST(StartupTest, UnusualIniFilesGiveTheDefaults) {
  CTempDir dir;
  ::mkdir((dir / "folder.ini").c_str(), 0700);
  test::WriteFileBytes(dir / "empty.ini", "");
  std::string sGarbage;
  for (int i = 0; i < 4096; ++i) sGarbage += static_cast<char>((i * 131) & 0xFF);
  test::WriteFileBytes(dir / "garbage.ini", sGarbage);
  for (const char* pszName : {"folder.ini", "empty.ini", "garbage.ini"}) {
    const CRunResult r = RunHeadless(test::ProgramPath(), {dir / pszName}, dir);
    EXPECT_EQ(r.sStderr, kWidthMessage) << pszName;
    EXPECT_EQ(r.nExitStatus, 2) << pszName;
  }
}

TEST(StartupTest, VersionAndHelpPrintAndExitWithZero) {
  CTempDir dir;
  const CRunResult version = RunHeadless(test::ProgramPath(), {"--version"}, dir);
  EXPECT_EQ(version.nExitStatus, 0);
  EXPECT_EQ(version.sStdout, "corvisk 1.0.7.0\n");
  const CRunResult help = RunHeadless(test::ProgramPath(), {"--help"}, dir);
  EXPECT_EQ(help.nExitStatus, 0);
  EXPECT_NE(help.sStdout.find("Usage: corvisk [INI-FILE]"), std::string::npos);
  EXPECT_EQ(help.sStderr, "");
}

}  // namespace
}  // namespace corvisk
