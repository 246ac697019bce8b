// --verbose with the real program, headless: one line on standard output for each picture that
// arrived, saved or uploaded; nothing without the switch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>

#include "ftpserver.h"
#include "testutil.h"

namespace corvisk {
namespace {

using test::CRunResult;
using test::CTempDir;
using test::kUnset;

// The verbose lines: verb, destination and byte count of each, in order.
struct CDelivered {
  std::string sVerb, sDestination;
  long long nBytes;
  bool operator==(const CDelivered&) const = default;
};

// Only text up to a newline counts as a line, so nStart ends just past the last newline. Output
// cut off in the middle of a line leaves nStart short of the size, and the check after the loop
// reports it.
std::vector<CDelivered> ParseVerboseLines(const std::string& sStdout) {
  // Used with regex_match, so the whole line has to fit. The elapsed time differs from run to run
  // and is matched by shape only, outside the three captured groups. A destination with a space in
  // it would not match.
  static const std::regex line(R"(corvisk: (saved|uploaded) (\S+) \((\d+) bytes\) in \d+\.\d\d s)");
  std::vector<CDelivered> lines;
  size_t nStart = 0;
  for (size_t nEnd; (nEnd = sStdout.find('\n', nStart)) != std::string::npos; nStart = nEnd + 1) {
    std::smatch m;
    const std::string sLine = sStdout.substr(nStart, nEnd - nStart);
    if (!std::regex_match(sLine, m, line)) {
      ADD_FAILURE() << "not a verbose line: " << sLine;
      // The failure is recorded but parsing goes on, so the later lines still show in the
      // comparison.
      continue;
    }
    lines.push_back({m[1], m[2], std::stoll(m[3])});
  }
  EXPECT_EQ(nStart, sStdout.size()) << "unfinished line";
  return lines;
}

// The -1 for a file that can't be read never equals a parsed count, because the pattern accepts
// digits only. A missing file therefore fails the comparison instead of throwing.
long long FileSize(const std::string& sPath) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(sPath, ec);
  return ec ? -1 : static_cast<long long>(n);
}

class VerboseTest : public testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(m_dir / "tmp"); }
  CRunResult Run(const std::vector<std::string>& args, const std::string& sIni) {
    // Written anew for each run. The settings in sIni follow the [General] lines, so they belong
    // to that section unless they open another.
    test::WriteFileBytes(m_dir / "cam.ini",
                         "[General]\nWidth=320\nHeight=240\nTimerInterval=50\nPeriodicInterval=50\nMaxCaptures=2\n"
                         "IncrementFilename=1\n" + sIni);
    ::chmod((m_dir / "cam.ini").c_str(), 0600);
    std::vector<std::string> argv{test::ProgramPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The display variables are unset so that the desktop of whoever runs the tests has no
    // influence.
    CRunResult r = test::RunProgram(argv,
                                    {{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", kUnset}, {"QT_QPA_PLATFORM", kUnset},
                                     {"TMPDIR", m_dir / "tmp"}, {"CORVISK_TEST_PATTERN", "1"}},
                                    m_dir.Path(), 120);
    // TMPDIR points at this folder, so a temporary file left behind by any run, even a failing
    // one, shows up here.
    EXPECT_EQ(test::ListDirectory(m_dir / "tmp"), std::vector<std::string>{});
    return r;
  }
  CTempDir m_dir;
};

TEST_F(VerboseTest, EachSavedPictureGivesOneLine) {
  for (const char* pszSwitch : {"-v", "--verbose"}) {
    // The year in the name is read back from the files the run made.
    const CRunResult r = Run({pszSwitch, "cam.ini"}, "File=out-%Y.jpg\n");
    EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
    EXPECT_EQ(r.sStderr, "");
    // The expected lines take the order of this listing and the vectors are compared in order, so
    // the listing has to follow the order of saving.
    const std::vector<std::string> files = test::ListDirectory(m_dir.Path());
    std::vector<CDelivered> expected;
    for (const std::string& s : files) {
      if (s.rfind("out-", 0) == 0) expected.push_back({"saved", s, FileSize(m_dir / s)});
    }
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(ParseVerboseLines(r.sStdout), expected) << r.sStdout;
    // Both switches share one folder. Without this the second round would also count the first
    // round's pictures.
    for (const auto& e : expected) std::filesystem::remove(m_dir / e.sDestination);
  }
}

TEST_F(VerboseTest, WithoutTheSwitchSuccessIsSilent) {
  const CRunResult r = Run({"cam.ini"}, "File=out.jpg\n");
  EXPECT_EQ(r.nExitStatus, 0);
  EXPECT_EQ(r.sStdout, "");
  EXPECT_EQ(r.sStderr, "");
}

// A failed capture has its message and no verbose line.
TEST_F(VerboseTest, FailedCapturesGiveNoLine) {
  // Nothing creates the folder "missing", so the picture has nowhere to go.
  const CRunResult r = Run({"-v", "cam.ini"}, "File=missing/out.jpg\n");
  EXPECT_EQ(r.nExitStatus, 1);
  EXPECT_EQ(r.sStdout, "");
  EXPECT_NE(r.sStderr, "");
}

// The parameter is the value of FTPUI, so both settings must print the same lines.
class VerboseUploadTest : public VerboseTest, public testing::WithParamInterface<bool> {};

TEST_P(VerboseUploadTest, EachUploadGivesOneLineWithServerAndPath) {
  std::string sError;
  // Started before the settings are written, because they need the port it listens on.
  const auto server = test::CTestFtpServer::Start({}, &sError);
  ASSERT_TRUE(server) << sError;
  const CRunResult r = Run({"--verbose", "cam.ini"}, "Server=127.0.0.1\nPort=" + std::to_string(server->Port()) +
                                                         "\nUser=corvisk\nPassword=s3cret\nRemoteFile=/cam.jpg\nFTPUI=" +
                                                         (GetParam() ? "1" : "0") + "\n");
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(r.sStderr, "");
  // RemoteFile=/cam.jpg arrives as cam0.jpg and cam1.jpg. The sizes are read on the server's side,
  // so the printed counts are checked against what really arrived.
  const std::vector<CDelivered> expected{{"uploaded", "127.0.0.1:/cam0.jpg", FileSize(server->PathOf("cam0.jpg"))},
                                         {"uploaded", "127.0.0.1:/cam1.jpg", FileSize(server->PathOf("cam1.jpg"))}};
  EXPECT_EQ(ParseVerboseLines(r.sStdout), expected) << r.sStdout;
}

INSTANTIATE_TEST_SUITE_P(Ui, VerboseUploadTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "dialog" : "plain"; });

TEST(VerboseHelpTest, HelpListsTheSwitch) {
  const CRunResult r = test::RunProgram({test::ProgramPath(), "--help"});
  EXPECT_NE(r.sStdout.find("-v, --verbose"), std::string::npos) << r.sStdout;
}

}  // namespace
}  // namespace corvisk
