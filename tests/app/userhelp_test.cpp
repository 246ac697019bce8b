// The real program, headless, meeting a user's mistakes: every message names what is wrong where
// it is, and --check shows a settings file as a run reads it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "testutil.h"

namespace corvisk {
namespace {

using test::CRunResult;
using test::CTempDir;
using test::kUnset;

const std::string kWidthLine = "corvisk: Please specify a \"m_nWidth\" value in the ini file\n";

class UserHelpTest : public testing::Test {
 protected:
  UserHelpTest() { std::filesystem::create_directories(m_dir / "out"); }

  CRunResult Run(const std::vector<std::string>& args, const std::string& sIni,
                 std::map<std::string, std::string> env = {}) {
    if (!sIni.empty()) {
      test::WriteFileBytes(m_dir / "cam.ini", sIni);
      ::chmod((m_dir / "cam.ini").c_str(), 0600);
    }
    std::vector<std::string> argv{test::ProgramPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> fullEnv{{"DISPLAY", kUnset},         {"WAYLAND_DISPLAY", kUnset},
                                               {"QT_QPA_PLATFORM", kUnset}, {"TMPDIR", m_dir.Path()},
                                               {"CORVISK_TEST_PATTERN", "1"}, {"XDG_RUNTIME_DIR", kUnset},
                                               {"HOME", m_dir.Path()},       {"XDG_CONFIG_HOME", m_dir / "config"}};
    for (auto& [k, v] : env) fullEnv[k] = v;
    return test::RunProgram(argv, fullEnv, m_dir.Path());
  }

  CTempDir m_dir;
};

const std::string kMistakes =
    "[General]\n"
    "Widht=640\n"
    "Width=640\n"
    "Height=480\n"
    "PeriodicInterval=60s\n"
    "Port=65557\n"
    "JpegQuality=150\n"
    "Password=s3cret\n"
    "Server=127.0.0.1\n"
    "RemoteFile=/cam.jpg\n"
    "[Camera]\n"
    "DeviceIndex=7\n";

// --check prints what a run would say, the file and the settings in effect, and opens no camera:
// the one at index 7 is not there, nor is the server's port open.
TEST_F(UserHelpTest, CheckShowsEveryWarningAndTheSettingsInEffect) {
  const CRunResult r = Run({"--check", "cam.ini"}, kMistakes, {{"CORVISK_TEST_PATTERN", kUnset}});
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(r.sStderr,
            "corvisk: warning: cam.ini:2: \"Widht\" is not a setting; did you mean \"Width\"?\n"
            "corvisk: warning: cam.ini:11: [Camera] is not a section of the settings, so its keys are not read; they "
            "all go in [General]\n"
            "corvisk: warning: Port=65557 is not 1 to 65535; 21 is used\n"
            "corvisk: warning: JpegQuality=150 is not 0 to 100; 70 is used\n"
            "corvisk: warning: PeriodicInterval=60s is read as 60, as a number ends at its first character that is "
            "not a digit\n");
  EXPECT_EQ(r.sStdout.rfind("Settings file: " + m_dir / "cam.ini\n", 0), 0u) << r.sStdout;
  EXPECT_EQ(r.sStdout.find("s3cret"), std::string::npos);
  for (const char* pszLine : {"\n  Password=********", "\n  Port=21 ", "\n  DeviceIndex=0 ", "\n  JpegQuality=70 "}) {
    EXPECT_NE(r.sStdout.find(pszLine), std::string::npos) << pszLine << "\n" << r.sStdout;
  }
  EXPECT_NE(r.sStdout.find("\nA run would start with these settings; the camera and the server are not tried here.\n"),
            std::string::npos);
}

struct CCheckFailureCase {
  const char* pszName;
  const char* pszIni;    // nullptr: no file
  std::string sStderr;   // whole lines; CAMDIR stands for the test's folder
};

class CheckFailureTest : public UserHelpTest, public testing::WithParamInterface<CCheckFailureCase> {};

TEST_P(CheckFailureTest, SaysWhyARunWouldNotWorkWithStatus2) {
  const CRunResult r = Run({"--check", "cam.ini"}, GetParam().pszIni ? GetParam().pszIni : "");
  EXPECT_EQ(r.nExitStatus, 2);
  EXPECT_EQ(r.sStderr, std::regex_replace(GetParam().sStderr, std::regex("CAMDIR"), m_dir.Path()));
  if (GetParam().pszIni) {
    EXPECT_NE(r.sStdout.find("\nA run would not start with these settings, or could deliver no picture.\n"),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckFailureTest,
    testing::Values(
        CCheckFailureCase{"no_file", nullptr,
                          "corvisk: There is no settings file to read at CAMDIR/cam.ini (No such file or directory); "
                          "\"corvisk --help\" shows where it is looked for and what it holds\n"},
        CCheckFailureCase{"misspelt_section", "[Genral]\nWidth=640\nHeight=480\nFile=out/a.jpg\n",
                          "corvisk: cam.ini:1: [Genral] is not a section of the settings, so its keys are not read; "
                          "did you mean [General]?\n" + kWidthLine +
                              "corvisk: Please specify a valid \"Server\"/\"RemoteFile\" combination or \"File\" "
                              "value(s) in the ini file\n"},
        CCheckFailureCase{"nowhere_to_put_a_picture", "[General]\nWidth=640\nHeight=480\nServer=ftp.example.com\n",
                          "corvisk: Please specify a valid \"Server\"/\"RemoteFile\" combination or \"File\" value(s) "
                          "in the ini file\n"},
        CCheckFailureCase{"a_value_that_stops_the_start", "[General]\nWidth=640\nHeight=480\nFile=a.jpg\nProtocol=scp\n",
                          "corvisk: Protocol=scp is not ftp or sftp\n"}),
    [](const testing::TestParamInfo<CCheckFailureCase>& info) { return std::string(info.param.pszName); });

// The size message that comes because the section is misspelt has the reason on the line before it.
TEST_F(UserHelpTest, AMisspeltSectionIsSaidBeforeTheWidthMessage) {
  const CRunResult r = Run({"cam.ini"}, "[Genral]\nWidth=640\nHeight=480\nFile=out/a.jpg\n");
  EXPECT_EQ(r.nExitStatus, 2);
  EXPECT_EQ(r.sStderr,
            "corvisk: cam.ini:1: [Genral] is not a section of the settings, so its keys are not read; did you mean "
            "[General]?\n" +
                kWidthLine);
  const CRunResult key = Run({"cam.ini"}, "[General]\nWidht=640\nHeight=480\nFile=out/a.jpg\n");
  EXPECT_EQ(key.sStderr, "corvisk: cam.ini:2: \"Widht\" is not a setting; did you mean \"Width\"?\n" + kWidthLine);
}

// A run says the same warnings once at start, and goes on: the picture is made.
TEST_F(UserHelpTest, ARunWarnsOnceAndCaptures) {
  const CRunResult r = Run({"-h", "cam.ini"}, "[General]\nWidth=640\nHeight=480\nFile=out/a.jpg\nJpegQulity=90\n");
  EXPECT_EQ(r.nExitStatus, 0);
  EXPECT_EQ(r.sStderr,
            "corvisk: -h is ignored; did you mean --help?\n"
            "corvisk: warning: cam.ini:5: \"JpegQulity\" is not a setting; did you mean \"JpegQuality\"?\n");
  EXPECT_EQ(test::ListDirectory(m_dir / "out"), std::vector<std::string>{"a.jpg"});
}

// "~/" at the start of File is the home folder, as it is for IdentityFile.
TEST_F(UserHelpTest, AFileInTheHomeFolder) {
  std::filesystem::create_directories(m_dir / "pics");
  const CRunResult r = Run({"cam.ini"}, "[General]\nWidth=640\nHeight=480\nFile=~/pics/a.jpg\nStatusFile=~/s.json\n");
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(test::ListDirectory(m_dir / "pics"), std::vector<std::string>{"a.jpg"});
  EXPECT_TRUE(std::filesystem::exists(m_dir / "s.json"));
}

// Scripts read the -v line: its seconds keep a decimal point in a locale that writes a comma.
TEST_F(UserHelpTest, TheVerboseLineKeepsItsPointInEveryLocale) {
  const CRunResult r =
      Run({"-v", "cam.ini"}, "[General]\nWidth=640\nHeight=480\nFile=out/a.jpg\n", {{"LC_ALL", "de_DE.UTF-8"}});
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_TRUE(std::regex_match(r.sStdout, std::regex("corvisk: saved out/a\\.jpg \\([0-9]+ bytes\\) in [0-9]+\\.[0-9]{2} s\n")))
      << r.sStdout;
}

// A font name of 100 KB is named by its start and its length.
TEST_F(UserHelpTest, ALongValueIsCutInItsWarning) {
  const std::string sFont(100 * 1024, 'F');
  const CRunResult r =
      Run({"--check", "cam.ini"}, "[General]\nWidth=640\nHeight=480\nFile=out/a.jpg\nCaption=x\nCaptionFont=" + sFont + "\n");
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr.substr(0, 300);
  EXPECT_TRUE(std::regex_match(
      r.sStderr, std::regex("corvisk: warning: CaptionFont=F{40}\\.\\.\\. \\(102400 bytes\\) is not installed; .+ is used\n")))
      << r.sStderr.substr(0, 300);
}

}  // namespace
}  // namespace corvisk
