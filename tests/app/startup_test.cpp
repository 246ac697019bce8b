// The real program, run headless: what a user sees on standard error and in the exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "testutil.h"

namespace corvisk {
namespace {

using test::CRunResult;
using test::CTempDir;
using test::kUnset;

const std::string kWidthMessage = "corvisk: Please specify a \"m_nWidth\" value in the ini file\n";
const std::string kHeightMessage = "corvisk: Please specify a \"m_nHeight\" value in the ini file\n";

// What a start without a settings file at sPath (an absolute path) prints: why, then the width message.
std::string NoSettingsFileMessages(const std::string& sPath, const std::string& sReason = "No such file or directory",
                                   const std::string& sAlsoSearched = "") {
  return "corvisk: There is no settings file to read at " + sPath + " (" + sReason + ")" + sAlsoSearched +
         "; \"corvisk --help\" shows where it is looked for and what it holds\n" + kWidthMessage;
}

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

TEST(StartupTest, NoIniFileSaysSoThenGivesTheWidthMessageAndStatus2) {
  CTempDir dir;
  const CRunResult r = RunHeadless(test::ProgramPath(), {dir / "none.ini"}, dir);
  EXPECT_EQ(r.sStderr, NoSettingsFileMessages(dir / "none.ini"));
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
  EXPECT_EQ(RunHeadless(sProgram, {"missing.ini"}, dir).sStderr, NoSettingsFileMessages(dir / "missing.ini"));
  EXPECT_EQ(RunHeadless(sProgram, {"-p", "missing.ini", "corvisk.ini"}, dir).sStderr,
            NoSettingsFileMessages(dir / "missing.ini"));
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
  const std::pair<std::string, std::string> cases[] = {
      {"folder.ini", NoSettingsFileMessages(dir / "folder.ini", "Is a directory")},
      {"empty.ini", kWidthMessage},
      {"garbage.ini", kWidthMessage},
  };
  for (const auto& [sName, sStderr] : cases) {
    const CRunResult r = RunHeadless(test::ProgramPath(), {dir / sName}, dir);
    EXPECT_EQ(r.sStderr, sStderr) << sName;
    EXPECT_EQ(r.nExitStatus, 2) << sName;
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

namespace corvisk {
namespace {

// The settings file search when no path is given, with HOME and XDG_CONFIG_HOME in the test's folder.
class IniSearchTest : public testing::Test {
 protected:
  test::CRunResult Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv) {
    std::map<std::string, std::string> env{{"DISPLAY", test::kUnset},     {"WAYLAND_DISPLAY", test::kUnset},
                                           {"QT_QPA_PLATFORM", test::kUnset}, {"TMPDIR", m_dir.Path()},
                                           {"HOME", m_dir / "home"},        {"XDG_CONFIG_HOME", test::kUnset}};
    for (const auto& [k, v] : extraEnv) env[k] = v;
    std::vector<std::string> argv{m_sProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunProgram(argv, env, m_dir.Path());
  }
  void WriteIni(const std::string& sPath, const std::string& sText) {
    std::filesystem::create_directories(std::filesystem::path(sPath).parent_path());
    test::WriteFileBytes(sPath, sText);
  }

  test::CTempDir m_dir;
  std::string m_sProgram = [this] {
    std::filesystem::create_directories(m_dir / "bin");
    std::filesystem::copy_file(test::ProgramPath(), m_dir / "bin/corvisk");
    return m_dir / "bin/corvisk";
  }();
};

TEST_F(IniSearchTest, BesideTheProgramThenConfigHomeThenDefaultConfigFolder) {
  const std::string kHeight = "[General]\nWidth=320\n";
  // Only ~/.config: it is read.
  WriteIni(m_dir / "home/.config/corvisk/corvisk.ini", kHeight);
  EXPECT_EQ(Run({}, {}).sStderr, kHeightMessage);
  // XDG_CONFIG_HOME takes the place of ~/.config; without a file there every place is named.
  EXPECT_EQ(Run({}, {{"XDG_CONFIG_HOME", m_dir / "xdg"}}).sStderr,
            NoSettingsFileMessages(m_dir / "bin/corvisk.ini", "No such file or directory",
                                   ", nor at " + m_dir / "xdg/corvisk/corvisk.ini or /etc/corvisk/corvisk.ini"));
  WriteIni(m_dir / "xdg/corvisk/corvisk.ini", kHeight);
  EXPECT_EQ(Run({}, {{"XDG_CONFIG_HOME", m_dir / "xdg"}}).sStderr, kHeightMessage);
  // The file beside the program comes first.
  WriteIni(m_dir / "bin/corvisk.ini", "");
  EXPECT_EQ(Run({}, {{"XDG_CONFIG_HOME", m_dir / "xdg"}}).sStderr, kWidthMessage);
}

TEST_F(IniSearchTest, HelpNamesTheFileThatWouldBeRead) {
  EXPECT_NE(Run({"--help"}, {}).sStdout.find("The file read now: " + m_dir / "bin/corvisk.ini"), std::string::npos);
  WriteIni(m_dir / "home/.config/corvisk/corvisk.ini", "");
  const test::CRunResult r = Run({"--help"}, {});
  EXPECT_NE(r.sStdout.find("The file read now: " + m_dir / "home/.config/corvisk/corvisk.ini"), std::string::npos);
  EXPECT_NE(r.sStdout.find("/etc/corvisk/corvisk.ini"), std::string::npos);
  EXPECT_EQ(r.nExitStatus, 0);
}

TEST_F(IniSearchTest, PasswordInAFileOthersCanReadGivesAWarning) {
  const std::string sIni = m_dir / "cam.ini";
  WriteIni(sIni, "[General]\nPassword=secret\n");
  const std::string sWarning =
      "corvisk: warning: " + sIni + " holds an FTP password and can be read by other users; run chmod 600 on it\n";
  for (const auto& [mode, bWarn] : std::vector<std::pair<mode_t, bool>>{{0644, true}, {0640, true}, {0604, true},
                                                                           {0600, false}, {0400, false}}) {
    ::chmod(sIni.c_str(), mode);
    const test::CRunResult r = Run({sIni}, {});
    EXPECT_EQ(r.sStderr, (bWarn ? sWarning : "") + kWidthMessage) << std::oct << mode;
    EXPECT_EQ(r.sStderr.find("secret"), std::string::npos);
  }
  WriteIni(sIni, "[General]\nPassword=\n");
  ::chmod(sIni.c_str(), 0644);
  EXPECT_EQ(Run({sIni}, {}).sStderr, kWidthMessage);
}

}  // namespace
}  // namespace corvisk
