// The real program, headless, uploading the test pattern to a real FTP server on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "faultftp.h"
#include "ftpserver.h"
#include "platform/stringtable.h"
#include "testutil.h"

// Uploads pictures to an FTP server that each test starts for itself, then judges the run by its
// exit status, its standard error and the files in the server's directory. The server has to be up
// before cam.ini is written, because the settings name its port. The two fixtures take a bool that
// becomes FTPUI, so their tests run once plain and once with the dialog setting. The soak test
// spawns the program itself rather than through RunProgram, to sample its descriptors and memory
// from /proc while it runs.
extern char** environ;

namespace corvisk {
namespace {

using test::CRunResult;
using test::CTempDir;
using test::kUnset;

// The output has to match in full, for example "JPEG 640 480", so a picture of another format or
// size fails as an unreadable one does.
bool DecodesAsJpeg(const std::string& sPath, int nWidth, int nHeight) {
  const CRunResult r = test::RunProgram({"/usr/bin/identify", "-format", "%m %w %h", sPath});
  return r.nExitStatus == 0 && r.sStdout == "JPEG " + std::to_string(nWidth) + " " + std::to_string(nHeight);
}

// A pyftpdlib server that takes uploads at about nWriteLimit bytes a second, or at full speed with 0.
std::unique_ptr<test::CTestFtpServer> StartUploadServer(int nWriteLimit) {
  test::CFtpServerOptions options;
  options.nWriteLimit = nWriteLimit;
  std::string sError;
  auto server = test::CTestFtpServer::Start(options, &sError);
  EXPECT_TRUE(server) << sError;
  return server;
}

// dir/cam.ini for a capture that uploads /cam.jpg to the server on 127.0.0.1 as its user, with
// sExtra after that, readable by its owner only, as a file with a password should be; and dir/tmp
// for the run's temporary files.
void WriteUploadSettings(const CTempDir& dir, int nPort, const std::string& sExtra) {
  std::filesystem::create_directories(dir / "tmp");
  test::WriteFileBytes(dir / "cam.ini", "[General]\nWidth=320\nHeight=240\nTimerInterval=50\nServer=127.0.0.1\nPort=" +
                                            std::to_string(nPort) +
                                            "\nUser=corvisk\nPassword=s3cret\nRemoteFile=/cam.jpg\n" + sExtra);
  ::chmod((dir / "cam.ini").c_str(), 0600);
}

// The line of an upload that timed out, the fixed text and then sDetail.
std::string TimeOutLine(const std::string& sDetail) {
  return "corvisk: " +
         FormatString1(IDS_WRITE_FAILED,
                       "The operation timed out: the server did not answer, or did not finish, within the time allowed.") +
         " " + sDetail + "\n";
}

class UploadRunTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string sError;
    m_server = test::CTestFtpServer::Start({}, &sError);
    ASSERT_TRUE(m_server) << sError;
    std::filesystem::create_directories(m_server->PathOf("web"));
    std::filesystem::create_directories(m_dir / "tmp");
  }

  // Port 0 stands for the running server; a test that wants no server there passes a closed port
  // instead.
  std::string ServerSettings(int nPort = 0) const {
    return "Server=127.0.0.1\nPort=" + std::to_string(nPort ? nPort : m_server->Port()) +
           "\nUser=corvisk\nPassword=s3cret\nFTPUI=" + (GetParam() ? "1" : "0") + "\n";
  }

  // Puts sIni behind the common keys of [General], runs the program to its end and returns what it
  // printed. Every run is also checked for leftover temporary files and for the password on
  // standard error, so the tests need not repeat that.
  CRunResult Run(const std::string& sIni) {
    test::WriteFileBytes(m_dir / "cam.ini", "[General]\nWidth=320\nHeight=240\nTimerInterval=50\n" + sIni);
    ::chmod((m_dir / "cam.ini").c_str(), 0600);
    CRunResult r = test::RunProgram({test::ProgramPath(), "cam.ini"},
                                    {{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", kUnset}, {"QT_QPA_PLATFORM", kUnset},
                                     {"TMPDIR", m_dir / "tmp"}, {"CORVISK_TEST_PATTERN", "1"}},
                                    m_dir.Path(), 120);
    EXPECT_EQ(test::ListDirectory(m_dir / "tmp"), std::vector<std::string>{}) << "temporary files left behind";
    EXPECT_EQ(r.sStderr.find("s3cret"), std::string::npos) << "the password was shown";
    return r;
  }

  CTempDir m_dir;
  std::unique_ptr<test::CTestFtpServer> m_server;
};

TEST_P(UploadRunTest, CapturesReachTheServerUnderNumberedNames) {
  const CRunResult r =
      Run(ServerSettings() + "RemoteFile=/web/cam.jpg\nIncrementFilename=1\nPeriodicInterval=100\nMaxCaptures=3\n");
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(r.sStderr, "");
  // Numbering starts at 0, so three captures end at cam2.jpg. Comparing the whole listing also
  // rules out a fourth upload or a stray file.
  EXPECT_EQ(test::ListDirectory(m_server->PathOf("web")),
            (std::vector<std::string>{"cam0.jpg", "cam1.jpg", "cam2.jpg"}));
  for (const std::string& s : test::ListDirectory(m_server->PathOf("web"))) {
    // The size is that of the test pattern, not the Width and Height of cam.ini:
    // CORVISK_TEST_PATTERN=1 gives 640 x 480.
    EXPECT_TRUE(DecodesAsJpeg(m_server->PathOf("web/" + s), 640, 480)) << s;
  }
}

TEST_P(UploadRunTest, RemotePatternsAreExpanded) {
  const CRunResult r = Run(ServerSettings() + "RemoteFile=/web/%Y-%m-%d_%H%M%S.jpg\n");
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  const std::vector<std::string> files = test::ListDirectory(m_server->PathOf("web"));
  ASSERT_EQ(files.size(), 1u);
  // The time of the capture is not known here, so only the length is compared: 21 characters once
  // expanded, against 19 for the pattern itself.
  EXPECT_EQ(files[0].size(), std::string("2026-12-22_010203.jpg").size()) << files[0];
  EXPECT_TRUE(DecodesAsJpeg(m_server->PathOf("web/" + files[0]), 640, 480));
}

TEST_P(UploadRunTest, UnreachableServerReportsAndTheNextCaptureRuns) {
  const CRunResult r = Run(ServerSettings(test::ClosedLoopbackPort()) + "RemoteFile=/web/cam.jpg\nPeriodicInterval=100\nMaxCaptures=2\n");
  EXPECT_EQ(r.nExitStatus, 1);
  // With an empty argument the message ends where the error text would begin. It serves as a
  // prefix only while %1 stands at the end of the message.
  const std::string sPrefix = "corvisk: " + FormatString1(IDS_CONNECT_FAILED, "");
  // One line per capture: both captures ran and both failed.
  ASSERT_EQ(std::count(r.sStderr.begin(), r.sStderr.end(), '\n'), 2) << r.sStderr;
  // rfind from position 0 can match only at the very start; the next check finds the same prefix
  // at the start of the second line.
  EXPECT_EQ(r.sStderr.rfind(sPrefix, 0), 0u) << r.sStderr;
  EXPECT_NE(r.sStderr.find("\n" + sPrefix), std::string::npos) << r.sStderr;
}

TEST_P(UploadRunTest, RefusedLoginIsReportedWithTheServersReply) {
  // Written out instead of taken from ServerSettings, which carries the right password.
  const CRunResult r = Run("Server=127.0.0.1\nPort=" + std::to_string(m_server->Port()) +
                           "\nUser=corvisk\nPassword=wrong\nRemoteFile=/web/cam.jpg\nFTPUI=" +
                           (GetParam() ? "1" : "0") + "\n");
  EXPECT_EQ(r.nExitStatus, 1);
  EXPECT_EQ(r.sStderr.rfind("corvisk: " + FormatString1(IDS_CONNECT_FAILED, ""), 0), 0u) << r.sStderr;
  // Run looks only for the usual password, so this one needs its own check.
  EXPECT_EQ(r.sStderr.find("wrong"), std::string::npos) << "the password was shown";
  EXPECT_EQ(test::ListDirectory(m_server->PathOf("web")), std::vector<std::string>{});
}

// Each failure names the server and port, the remote path where there is one, what went wrong and
// the setting to look at, after the fixed text; headless, with the dialog or without, one line.
TEST_P(UploadRunTest, FailuresSayWhereWhyAndWhatToCheck) {
  const int nClosed = test::ClosedLoopbackPort();
  const std::string sPort = std::to_string(m_server->Port());
  const std::string sLogin = "\nUser=corvisk\nPassword=s3cret\nFTPUI=" + std::string(GetParam() ? "1" : "0") + "\n";
  const struct {
    const char* pszName;
    std::string sSettings;
    std::string sLine;
  } kCases[] = {
      {"Refused", "Server=127.0.0.1\nPort=" + std::to_string(nClosed) + sLogin + "RemoteFile=/web/cam.jpg\n",
       FormatString1(IDS_CONNECT_FAILED, "The connection to the server could not be made.") + " 127.0.0.1:" +
           std::to_string(nClosed) + " refused the connection: check Server and Port."},
      {"ServerAsUrl", "Server=ftp://127.0.0.1\nPort=" + sPort + sLogin + "RemoteFile=/web/cam.jpg\n",
       FormatString1(IDS_CONNECT_FAILED, "The server name could not be resolved.") +
           " The server name \"ftp://127.0.0.1\" did not resolve: check Server. Server is written as an address "
           "(\"ftp://127.0.0.1\"): give the host name alone, as Server=127.0.0.1."},
      {"ServerWithPort", "Server=127.0.0.1:" + sPort + sLogin + "RemoteFile=/web/cam.jpg\n",
       FormatString1(IDS_CONNECT_FAILED, "The server name could not be resolved.") + " The server name \"127.0.0.1:" +
           sPort + "\" did not resolve: check Server. Server holds a port (\"127.0.0.1:" + sPort +
           "\"): write Server=127.0.0.1 and Port=" + sPort + "."},
      {"MissingFolder", "Server=127.0.0.1\nPort=" + sPort + sLogin + "RemoteFile=/no/such/cam.jpg\n",
       FormatString1(IDS_OPEN_REMOTE_FAILED, "550 No such file or directory.") + " 127.0.0.1:" + sPort +
           " refused to store /no/such/cam.jpg: check RemoteFile (its folder must exist, and User must be allowed to "
           "write there)."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    const CRunResult r = Run(c.sSettings);
    EXPECT_EQ(r.nExitStatus, 1);
    EXPECT_EQ(r.sStderr, "corvisk: " + c.sLine + "\n");
  }
}

TEST_P(UploadRunTest, PassiveAtomicUploadsReplaceTheFinalFile) {
  // A file that is there beforehand makes the upload replace something. The listing must then hold
  // cam.jpg alone, with no intermediate name left, and decoding it shows that the old text is
  // gone.
  test::WriteFileBytes(m_server->PathOf("web/cam.jpg"), "the old picture");
  const CRunResult r =
      Run(ServerSettings() + "RemoteFile=/web/cam.jpg\nPassive=1\nAtomicUpload=1\nPeriodicInterval=100\nMaxCaptures=2\n");
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(test::ListDirectory(m_server->PathOf("web")), std::vector<std::string>{"cam.jpg"});
  EXPECT_TRUE(DecodesAsJpeg(m_server->PathOf("web/cam.jpg"), 640, 480));
}

INSTANTIATE_TEST_SUITE_P(Ui, UploadRunTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "dialog" : "plain"; });

// Many captures in one run: every picture arrives whole, and the process does not grow.
TEST(UploadSoakTest, ThreeHundredPeriodicUploads) {
  CTempDir dir;
  std::string sError;
  auto server = test::CTestFtpServer::Start({}, &sError);
  ASSERT_TRUE(server) << sError;
  std::filesystem::create_directories(dir / "tmp");
  const int nCaptures = 300;
  test::WriteFileBytes(dir / "cam.ini", "[General]\nWidth=320\nHeight=240\nTimerInterval=50\nPeriodicInterval=100\n"
                                        "MaxCaptures=" + std::to_string(nCaptures) +
                                        "\nIncrementFilename=1\nServer=127.0.0.1\nPort=" +
                                        std::to_string(server->Port()) +
                                        "\nUser=corvisk\nPassword=s3cret\nRemoteFile=/cam.jpg\n");
  ::chmod((dir / "cam.ini").c_str(), 0600);
  // Copies the environment without the display variables, so that the run is headless, and without
  // the two that are set anew below. A second entry of the same name would leave it open which one
  // the program reads.
  std::vector<std::string> envStrings;
  for (char** p = environ; *p; ++p) {
    const std::string s = *p;
    if (s.rfind("DISPLAY=", 0) == 0 || s.rfind("WAYLAND_DISPLAY=", 0) == 0 || s.rfind("TMPDIR=", 0) == 0 ||
        s.rfind("ASAN_OPTIONS=", 0) == 0) {
      continue;
    }
    envStrings.push_back(s);
  }
  // In the sanitizer build freed memory waits in a quarantine of 256 MB, which would look like growth.
  const char* pszAsan = std::getenv("ASAN_OPTIONS");
  // Options already set are kept in front; where one is given twice, the later value counts.
  envStrings.push_back(std::string("ASAN_OPTIONS=") + (pszAsan ? std::string(pszAsan) + ":" : "") +
                       "quarantine_size_mb=1:thread_local_quarantine_size_kb=64");
  envStrings.push_back("TMPDIR=" + dir / "tmp");
  envStrings.push_back("CORVISK_TEST_PATTERN=320x240");
  const std::vector<char*> envp = test::NullTerminated(envStrings);
  // The spawned program keeps the working directory of the test, so the settings file is named
  // with its directory. The strings are variables because argv needs writable characters that
  // outlive the call.
  std::string sProgram = test::ProgramPath(), sIni = dir / "cam.ini";
  char* argv[] = {sProgram.data(), sIni.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()), 0);

  // Samples of (pictures on the server, open descriptors, resident kilobytes) while it runs.
  struct Sample {
    size_t nPictures;
    size_t nFds;
    long nRssKb;
  };
  std::vector<Sample> samples;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  // waitpid returns 0 as long as the program runs; the call that ends the loop also fills in
  // status and reaps the process.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    // FAIL returns from the test at once, so the program is killed and reaped before it.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the soak run did not end";
    }
    // The names are numbered and nothing is replaced, so the count of files tells how far the run
    // has come. It includes a picture still on its way.
    Sample s{test::ListDirectory(server->Root()).size(), 0, 0};
    s.nFds = test::ListDirectory("/proc/" + std::to_string(pid) + "/fd").size();
    std::ifstream statusFile("/proc/" + std::to_string(pid) + "/status");
    for (std::string sLine; std::getline(statusFile, sLine);) {
      // The number follows the six characters of the label; atol skips the blanks before it and
      // stops at the unit, so "VmRSS:   23456 kB" gives 23456.
      if (sLine.rfind("VmRSS:", 0) == 0) s.nRssKb = std::atol(sLine.c_str() + 6);
    }
    // No descriptors means that the process was just ending. Such a sample would pull the minimum
    // down to 0.
    if (s.nFds > 0) samples.push_back(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // WEXITSTATUS has a meaning only after a normal exit, not after a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::vector<std::string> files = test::ListDirectory(server->Root());
  ASSERT_EQ(files.size(), static_cast<size_t>(nCaptures));
  for (const std::string& s : files) {
    const std::string sBytes = test::ReadFileBytes(server->PathOf(s));
    // Also guards the substr calls below: with fewer than two bytes, size() - 2 would wrap around
    // and substr would throw.
    ASSERT_GT(sBytes.size(), 4u) << s;
    // A JPEG file starts with the bytes FF D8 and ends with FF D9; a picture cut short lacks the
    // second pair.
    EXPECT_EQ(sBytes.substr(0, 2), "\xFF\xD8") << s;
    EXPECT_EQ(sBytes.substr(sBytes.size() - 2), "\xFF\xD9") << s << " is cut off";
  }
  EXPECT_TRUE(DecodesAsJpeg(server->PathOf("cam299.jpg"), 320, 240));
  EXPECT_EQ(test::ListDirectory(dir / "tmp"), std::vector<std::string>{});

  // The first hundred against the last hundred captures. The count of descriptors depends on the
  // moment of the sample (a connection may be open or not); a leak raises the lowest count too.
  size_t nMinFdsEarly = SIZE_MAX, nMinFdsLate = SIZE_MAX, nMaxFdsEarly = 0, nMaxFdsLate = 0;
  // At least 100 captures lie between the two groups of samples. A leak of 230 KB in each would
  // add some 23 MB, far above the 8 MB allowed below.
  long nMaxRssEarly = 0, nMaxRssLate = 0;
  for (const Sample& s : samples) {
    // Early means 20 to 99 pictures, late 200 and more; the start of the run and the samples in
    // between count for neither. At 100 ms a capture the early stretch lasts about 8 seconds, or
    // some 40 samples.
    if (s.nPictures >= 20 && s.nPictures < 100) {
      nMinFdsEarly = std::min(nMinFdsEarly, s.nFds);
      nMaxFdsEarly = std::max(nMaxFdsEarly, s.nFds);
      nMaxRssEarly = std::max(nMaxRssEarly, s.nRssKb);
    } else if (s.nPictures >= 200) {
      nMinFdsLate = std::min(nMinFdsLate, s.nFds);
      nMaxFdsLate = std::max(nMaxFdsLate, s.nFds);
      nMaxRssLate = std::max(nMaxRssLate, s.nRssKb);
    }
  }
  // Every sample kept has at least one descriptor, so a maximum of 0 means that no sample fell
  // into the group. Its minimum would still be SIZE_MAX, and adding kOneUploadFds to that would
  // wrap around to 11.
  ASSERT_GT(nMaxFdsEarly, 0u);
  ASSERT_GT(nMaxFdsLate, 0u);
  EXPECT_LE(nMinFdsLate, nMinFdsEarly) << "open descriptors grew";
  // The peak is a sample taken mid-upload, which the early samples may all have missed: one upload
  // holds up to about ten descriptors at once (control and data sockets, a listener, a waker per
  // handle, the bitmap and the picture), so the peak may stand that far above the idle count.
  constexpr size_t kOneUploadFds = 12;
  // With 9 to 11 descriptors early on, for example, the late peak may reach max(11, 9 + 12) = 21.
  EXPECT_LE(nMaxFdsLate, std::max(nMaxFdsEarly, nMinFdsEarly + kOneUploadFds)) << "open descriptors grew";
  // Allocator noise is allowed; a leak of the 230 KB picture per capture is not.
  EXPECT_LT(nMaxRssLate - nMaxRssEarly, 8 * 1024) << "resident memory grew from " << nMaxRssEarly << " KB";
  // Kept in the test report, so that the figures can be compared even when the test passes.
  RecordProperty("rss_early_kb", std::to_string(nMaxRssEarly));
  RecordProperty("rss_late_kb", std::to_string(nMaxRssLate));
  std::printf("soak: fds %zu..%zu -> %zu..%zu, rss %ld KB -> %ld KB\n", nMinFdsEarly, nMaxFdsEarly, nMinFdsLate,
              nMaxFdsLate, nMaxRssEarly, nMaxRssLate);
}

}  // namespace
}  // namespace corvisk

namespace corvisk {
namespace {

// A server that takes uploads slowly, so that a capture is still running when the next tick or a
// termination signal comes.
class SlowUploadTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    test::CFtpServerOptions options;
    // Bytes per second. The server pauses each time it has read that much within a second, so the
    // 95 KB picture of a 1920 x 1080 pattern takes a few seconds.
    options.nWriteLimit = 16 * 1024;
    std::string sError;
    m_server = test::CTestFtpServer::Start(options, &sError);
    ASSERT_TRUE(m_server) << sError;
    std::filesystem::create_directories(m_dir / "tmp");
  }
  // The highest JPEG quality keeps the picture large. At 16 KB a second its 95 KB take five to six
  // seconds, which leaves room for many ticks of 50 ms and for a signal after 0.6 seconds.
  std::string Settings(const std::string& sExtra) const {
    return "[General]\nWidth=320\nHeight=240\nTimerInterval=50\nServer=127.0.0.1\nPort=" +
           std::to_string(m_server->Port()) + "\nUser=corvisk\nPassword=s3cret\nFTPUI=" + (GetParam() ? "1" : "0") +
           "\nJpegQuality=100\n" + sExtra;
  }
  void WriteSettings(const std::string& sExtra) {
    test::WriteFileBytes(m_dir / "cam.ini", Settings(sExtra));
    ::chmod((m_dir / "cam.ini").c_str(), 0600);
  }
  std::map<std::string, std::string> Env() const {
    return {{"DISPLAY", kUnset},
            {"WAYLAND_DISPLAY", kUnset},
            {"TMPDIR", m_dir / "tmp"},
            {"CORVISK_TEST_PATTERN", "1920x1080"}};
  }
  CTempDir m_dir;
  std::unique_ptr<test::CTestFtpServer> m_server;
};

TEST_P(SlowUploadTest, TicksDuringAnUploadAreDroppedNotNested) {
  // About a hundred ticks fall into each upload. The three names without a gap show that a dropped
  // tick uses up neither a number nor one of the MaxCaptures.
  WriteSettings("RemoteFile=/cam.jpg\nIncrementFilename=1\nPeriodicInterval=50\nMaxCaptures=3\n");
  const CRunResult r = test::RunProgram({test::ProgramPath(), "cam.ini"}, Env(), m_dir.Path(), 120);
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(test::ListDirectory(m_server->Root()), (std::vector<std::string>{"cam0.jpg", "cam1.jpg", "cam2.jpg"}));
  for (const std::string& s : test::ListDirectory(m_server->Root())) {
    EXPECT_TRUE(DecodesAsJpeg(m_server->PathOf(s), 1920, 1080)) << s;
  }
  EXPECT_EQ(test::ListDirectory(m_dir / "tmp"), std::vector<std::string>{});
}

TEST_P(SlowUploadTest, TerminationDuringAnUploadAbandonsItCleanly) {
  WriteSettings("RemoteFile=/cam.jpg\n");
  const auto start = std::chrono::steady_clock::now();
  // The program runs in the background so that the shell can signal it by its id. The final wait
  // makes the program's exit status that of the shell; a program killed outright by SIGTERM would
  // show as 143.
  const CRunResult r = test::RunProgram(
      {"/bin/bash", "-c", "\"$0\" cam.ini & pid=$!; sleep 0.6; kill -TERM $pid; wait $pid", test::ProgramPath()},
      Env(), m_dir.Path(), 120);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // An upload that had finished before the signal would give 0, so the 1 also shows that the
  // signal came in time.
  EXPECT_EQ(r.nExitStatus, 1) << "the picture did not arrive: " << r.sStderr;
  EXPECT_EQ(r.sStderr, "") << "an abandoned upload is not an error to report";
  EXPECT_EQ(test::ListDirectory(m_dir / "tmp"), std::vector<std::string>{});
  EXPECT_LT(elapsed, std::chrono::seconds(30)) << "the upload was not abandoned";
}

INSTANTIATE_TEST_SUITE_P(Ui, SlowUploadTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "dialog" : "plain"; });

// SIGTERM while the picture goes out (the whole of it in the send queue, which the server empties
// slowly): the run ends as after any abandoned upload, and the server is left holding an upload it
// knows was cut off, never one it takes for complete; of an atomic upload it holds nothing at all.
class TerminatedUploadTest : public testing::TestWithParam<std::tuple<bool, bool, bool>> {};

TEST_P(TerminatedUploadTest, LeavesTheServerNoPictureItTakesForWhole) {
  const auto [bAtomic, bPassive, bDialog] = GetParam();
  const auto server = StartUploadServer(16 * 1024);
  ASSERT_TRUE(server);
  CTempDir dir;
  WriteUploadSettings(dir, server->Port(),
                      std::string("AtomicUpload=") + (bAtomic ? "1" : "0") + "\nPassive=" + (bPassive ? "1" : "0") +
                          "\nFTPUI=" + (bDialog ? "1" : "0") + "\n");
  // The signal comes once the server has begun to store the picture.
  const CRunResult r = test::RunProgram(
      {"/bin/bash", "-c",
       "\"$0\" cam.ini & pid=$!; for i in $(seq 400); do [ -n \"$(ls -A \"$1\")\" ] && break; sleep 0.05; done; "
       "sleep 0.5; kill -TERM $pid; wait $pid",
       test::ProgramPath(), server->Root()},
      {{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", kUnset}, {"TMPDIR", dir / "tmp"}, {"CORVISK_TEST_PATTERN", "1920x1080"}},
      dir.Path(), 120);
  EXPECT_EQ(r.nExitStatus, 1) << r.sStderr;
  EXPECT_EQ(r.sStderr, "") << "an abandoned upload is not an error to report";
  EXPECT_EQ(test::ListDirectory(dir / "tmp"), std::vector<std::string>{});
  ASSERT_TRUE(server->WaitForUploads(1));
  const std::vector<std::string> uploads = server->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  if (bAtomic) {
    EXPECT_EQ(uploads[0].rfind("incomplete .corvisk-cam.jpg.", 0), 0u) << uploads[0];
    EXPECT_EQ(test::ListDirectory(server->Root()), std::vector<std::string>{}) << "the temporary file stays";
  } else {
    EXPECT_EQ(uploads[0], "incomplete cam.jpg");
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TerminatedUploadTest, testing::Combine(testing::Bool(), testing::Bool(), testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "atomic" : "direct") +
                                  (std::get<1>(info.param) ? "_passive" : "_active") +
                                  (std::get<2>(info.param) ? "_dialog" : "_plain");
                         });

// UploadTimeout holds in every phase: here the picture has gone into the send queue at once, and
// the server empties it at a few KB a second, a minute's work. The run ends with a time-out after
// the two seconds, and the final name never shows a part of the picture.
class UploadTimeoutTest : public testing::TestWithParam<bool> {};

TEST_P(UploadTimeoutTest, HoldsWhileThePictureWaitsInTheSendQueue) {
  const auto server = StartUploadServer(5000);
  ASSERT_TRUE(server);
  CTempDir dir;
  WriteUploadSettings(dir, server->Port(), std::string("AtomicUpload=1\nUploadTimeout=2\nFTPUI=") + (GetParam() ? "1" : "0") + "\n");
  const auto start = std::chrono::steady_clock::now();
  const CRunResult r = test::RunProgram({test::ProgramPath(), "cam.ini"},
                                        {{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", kUnset}, {"TMPDIR", dir / "tmp"},
                                         {"CORVISK_TEST_PATTERN", "1920x1080"}, {"CORVISK_TEST_PATTERN_NOISE", "60"}},
                                        dir.Path(), 300);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << "UploadTimeout did not hold";
  EXPECT_EQ(r.nExitStatus, 1) << r.sStderr;
  EXPECT_EQ(r.sStderr, TimeOutLine("The upload of /cam.jpg to 127.0.0.1:" + std::to_string(server->Port()) +
                                     " took longer than UploadTimeout (2 s)."));
  EXPECT_FALSE(std::filesystem::exists(server->PathOf("cam.jpg"))) << "a part of the picture stands under its name";
  EXPECT_EQ(test::ListDirectory(dir / "tmp"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Ui, UploadTimeoutTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "dialog" : "plain"; });

// A 1.5 MB picture to a server that reads about 20 KB a second takes longer than the low-speed
// rule's minute, but the line keeps moving: with the defaults it is never cut.
TEST(SlowLineTest, ALargePictureArrivesWholeWithTheDefaults) {
  const auto server = StartUploadServer(16000);  // pyftpdlib reads in 64 KB pieces: about 20 KB a second
  ASSERT_TRUE(server);
  CTempDir dir;
  WriteUploadSettings(dir, server->Port(), "JpegQuality=95\n");
  const CRunResult r = test::RunProgram({test::ProgramPath(), "-v", "cam.ini"},
                                        {{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", kUnset}, {"TMPDIR", dir / "tmp"},
                                         {"CORVISK_TEST_PATTERN", "1920x1080"}, {"CORVISK_TEST_PATTERN_NOISE", "60"}},
                                        dir.Path(), 300);
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(r.sStderr, "");
  // "corvisk: uploaded 127.0.0.1:/cam.jpg (N bytes) in S s"
  const size_t nOpen = r.sStdout.find(" (");
  ASSERT_NE(nOpen, std::string::npos) << r.sStdout;
  const uint64_t nBytes = std::stoull(r.sStdout.substr(nOpen + 2));
  EXPECT_GT(nBytes, 1300u * 1000u) << "the picture is too small to take more than a minute";
  EXPECT_EQ(std::filesystem::file_size(server->PathOf("cam.jpg")), nBytes);
  EXPECT_TRUE(DecodesAsJpeg(server->PathOf("cam.jpg"), 1920, 1080));
  EXPECT_EQ(test::ListDirectory(dir / "tmp"), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvisk

namespace corvisk {
namespace {

// Headless with "FTPUI" 1, an upload keeps one self-updating progress line on standard error when
// that is a terminal, and prints none into a pipe.
TEST(ProgressLineTest, OnATerminalOnly) {
  CTempDir dir;
  std::string sError;
  auto server = test::CTestFtpServer::Start({}, &sError);
  ASSERT_TRUE(server) << sError;
  std::filesystem::create_directories(dir / "tmp");
  test::WriteFileBytes(dir / "cam.ini", "[General]\nWidth=320\nHeight=240\nTimerInterval=50\nServer=127.0.0.1\nPort=" +
                                            std::to_string(server->Port()) +
                                            "\nUser=corvisk\nPassword=s3cret\nRemoteFile=/cam.jpg\nFTPUI=1\n");
  ::chmod((dir / "cam.ini").c_str(), 0600);
  const std::map<std::string, std::string> env{{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", kUnset},
                                               {"TMPDIR", dir / "tmp"}, {"CORVISK_TEST_PATTERN", "1"}};
  // script(1) gives the program a terminal and copies what it writes there to our standard output.
  const CRunResult onTerminal = test::RunProgram(
      {"/usr/bin/script", "-qefc", test::ProgramPath() + " cam.ini", "/dev/null"}, env, dir.Path(), 60);
  // The -e of script passes on the program's own exit status.
  EXPECT_EQ(onTerminal.nExitStatus, 0) << onTerminal.sStdout;
  // The carriage return in front is what makes the line overwrite itself; the last state must be
  // 100 percent.
  EXPECT_NE(onTerminal.sStdout.find("\rcorvisk: " + FormatString2(IDS_PERCENTAGE_CAPTION, "100", "/cam.jpg")),
            std::string::npos)
      << onTerminal.sStdout;
  EXPECT_EQ(onTerminal.sStdout.back(), '\n') << "the line is ended";

  // Same settings and environment as before, so the missing terminal is the only difference that
  // can silence the line.
  const CRunResult onPipe = test::RunProgram({test::ProgramPath(), "cam.ini"}, env, dir.Path(), 60);
  EXPECT_EQ(onPipe.nExitStatus, 0);
  EXPECT_EQ(onPipe.sStderr, "");
  EXPECT_EQ(test::ListDirectory(dir / "tmp"), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvisk

namespace corvisk {
namespace {

// The rate is shown as soon as an interval of more than a second has passed, also when no byte
// arrives in it: a server that stops taking the picture leaves the line where it stood, and within
// a little more than a second it shows the rate of nothing moving. (Told only with the transfer's
// own notifications, which come when bytes arrive, the line would show no rate, or its last one,
// for as long as the server stays silent.)
TEST(ProgressLineTest, TheRateShowsAsSoonAsAnIntervalHasPassedWithoutNewBytes) {
  CTempDir dir;
  std::string sError;
  auto server = test::CFaultFtpServer::Start(
      R"({"commands": {"STOR": [[{"send": "150 go\r\n"}, {"data_open": true}, {"data_recv": true}, {"hang": true}]]}})",
      &sError);
  ASSERT_TRUE(server) << sError;
  std::filesystem::create_directories(dir / "tmp");
  test::WriteFileBytes(dir / "cam.ini", "[General]\nWidth=320\nHeight=240\nTimerInterval=50\nServer=127.0.0.1\nPort=" +
                                            std::to_string(server->Port()) +
                                            "\nUser=corvisk\nPassword=s3cret\nRemoteFile=/cam.jpg\nFTPUI=1\nPassive=1\n");
  ::chmod((dir / "cam.ini").c_str(), 0600);
  const std::map<std::string, std::string> env{{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", kUnset},
                                               {"TMPDIR", dir / "tmp"}, {"CORVISK_TEST_PATTERN", "1"}};
  // On a terminal (script), until the line shows a rate of 0 or 20 s have passed; then SIGTERM.
  const CRunResult r = test::RunProgram(
      {"/bin/bash", "-c",
       "script -qefc \"echo \\$\\$ >pid; exec $0 cam.ini\" out.txt >/dev/null & pid=$!\n"
       "for i in $(seq 200); do grep -q '0 Bytes/Sec' out.txt 2>/dev/null && break; sleep 0.1; done\n"
       "kill -TERM \"$(cat pid)\"; wait $pid; cat out.txt",
       test::ProgramPath()},
      env, dir.Path(), 60);
  // The percentage the server's kernel has acknowledged, then the rate of the interval after it.
  EXPECT_TRUE(std::regex_search(r.sStdout, std::regex("corvisk: [0-9]+% of /cam\\.jpg Completed, " +
                                                      FormatString1(IDS_BYTES_PER_SECOND, "0"))))
      << r.sStdout;
}

}  // namespace
}  // namespace corvisk
