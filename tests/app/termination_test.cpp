// Termination signals and blocking settings files, with the real program: headless, and under a
// private X server where message boxes are real windows that wait for a click.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "casename.h"
#include "testutil.h"
#include "xvfb.h"

namespace corvisk {
namespace {

using test::CRunResult;
using test::CTempDir;
using test::kUnset;

const std::string kWidthMessage = "corvisk: Please specify a \"m_nWidth\" value in the ini file\n";

bool EndsWith(const std::string& s, const std::string& sEnd) {
  return s.size() >= sEnd.size() && s.compare(s.size() - sEnd.size(), sEnd.size(), sEnd) == 0;
}

// A FIFO as the settings file: opening it for reading used to wait for a writer for ever.
TEST(BlockingSettingsTest, AFifoReadsAsNoSettingsFile) {
  CTempDir dir;
  ASSERT_EQ(::mkfifo((dir / "cam.ini").c_str(), 0600), 0);
  const CRunResult r = test::RunProgram({test::ProgramPath(), "cam.ini"},
                                        {{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", kUnset}, {"QT_QPA_PLATFORM", kUnset},
                                         {"TMPDIR", dir.Path()}},
                                        dir.Path(), 20);
  EXPECT_EQ(r.nExitStatus, 2) << r.sStderr;
  EXPECT_TRUE(EndsWith(r.sStderr, kWidthMessage)) << r.sStderr;
  EXPECT_NE(r.sStderr.find(dir / "cam.ini (Not a regular file)"), std::string::npos) << r.sStderr;
}

// An X server that takes the connection and never answers keeps the start waiting, before any window
// or event loop exists: a termination signal still ends the program, with nothing left behind.
TEST(BlockingDisplayTest, ASignalEndsAStartThatWaitsForTheDisplay) {
  // X display N listens on TCP port 6000 + N; take the first free one from 40 on.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int nDisplay = 40;
  for (; nDisplay < 100; ++nDisplay) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(6000 + nDisplay));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
  }
  ASSERT_LT(nDisplay, 100) << "no free X display port";
  ASSERT_EQ(::listen(fd, 4), 0);
  CTempDir dir;
  std::filesystem::create_directories(dir / "tmp");
  test::WriteFileBytes(dir / "cam.ini", "[General]\nWidth=320\nHeight=240\nFile=cam.jpg\n");
  std::thread run([&] {
    // The program's id goes to a file; the test signals it once the server has its connection.
    const CRunResult r = test::RunProgram({"/bin/bash", "-c", "\"$0\" cam.ini & echo $! >pid; wait $!", test::ProgramPath()},
                                          {{"DISPLAY", "127.0.0.1:" + std::to_string(nDisplay)},
                                           {"WAYLAND_DISPLAY", kUnset}, {"QT_QPA_PLATFORM", kUnset},
                                           {"XDG_RUNTIME_DIR", kUnset}, {"TMPDIR", dir / "tmp"},
                                           {"CORVISK_TEST_PATTERN", "1"}},
                                          dir.Path(), 30);
    EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  });
  pollfd pfd{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 20000), 1) << "the program did not connect to the display";
  const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  pid_t pid = 0;
  for (int i = 0; i < 200 && (pid = std::atoi(test::ReadFileBytes(dir / "pid").c_str())) == 0; ++i) ::usleep(10000);
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  run.join();
  ::close(client);
  ::close(fd);
  EXPECT_FALSE(std::filesystem::exists(dir / "cam.jpg"));
  EXPECT_EQ(test::ListDirectory(dir / "tmp"), std::vector<std::string>{}) << "temporary files left behind";
}

struct CBoxCase {
  const char* pszName;
  std::string sIni;  // empty: no settings file at all
  const char* pszSignal;
  int nExitStatus;
  int nWindows;  // titled "Corvisk" once the box is up: the box, and the main window when it is there
};

using test::PrintTo;

// With a display, a message box waits for OK. A termination signal closes it and the program ends
// as "Exit" would: a start-up that failed gives 2, a run whose capture failed 1.
class MessageBoxTerminationTest : public testing::TestWithParam<CBoxCase> {};

TEST_P(MessageBoxTerminationTest, ASignalClosesTheBoxAndEndsTheProgram) {
  test::CXvfbServer xvfb;
  std::string sError;
  ASSERT_TRUE(xvfb.Start(&sError)) << sError;
  CTempDir dir;
  std::filesystem::create_directories(dir / "tmp");
  if (!GetParam().sIni.empty()) {
    test::WriteFileBytes(dir / "cam.ini", GetParam().sIni);
    ::chmod((dir / "cam.ini").c_str(), 0600);
  }
  // The box is titled "Corvisk" as the main window is.
  const test::CWindowRunResult r = test::RunUntilWindowThenSignal(
      xvfb, {test::ProgramPath(), "cam.ini"},
      {{"WAYLAND_DISPLAY", kUnset}, {"QT_QPA_PLATFORM", kUnset}, {"XDG_RUNTIME_DIR", kUnset},
       {"TMPDIR", dir / "tmp"}, {"CORVISK_TEST_PATTERN", "1"}},
      dir.Path(), "Corvisk", GetParam().pszSignal, GetParam().nWindows);
  EXPECT_TRUE(r.bWindowShown);
  EXPECT_EQ(r.run.nExitStatus, GetParam().nExitStatus) << r.run.sStderr;
  EXPECT_EQ(test::ListDirectory(dir / "tmp"), std::vector<std::string>{}) << "temporary files left behind";
}

const std::string kCapture = "[General]\nWidth=320\nHeight=240\nTimerInterval=50\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageBoxTerminationTest,
    testing::Values(CBoxCase{"start_up_without_settings_file", "", "INT", 2, 1},
                    CBoxCase{"capture_that_cannot_be_saved", kCapture + "File=missing/cam.jpg\n", "TERM", 1, 2},
                    CBoxCase{"upload_error_after_the_dialog",
                             kCapture + "Server=127.0.0.1\nRemoteFile=/cam.jpg\nFTPUI=1\nPort=" +
                                 std::to_string(test::ClosedLoopbackPort()) + "\n",
                             "TERM", 1, 2}),
    [](const testing::TestParamInfo<CBoxCase>& info) { return std::string(info.param.pszName); });

struct CEarlySignalCase {
  const char* pszName;
  const char* pszSignal;
  bool bPictureMade;  // SIGHUP asks for nothing but a reload: the run goes on and makes its picture
};

// A termination signal in the first milliseconds of the program, as its libraries start (sent from a
// preloaded library's constructor) and at 0.5 ms steps after that, through the start-up and into
// the run: it waits, pending, until the watcher takes it, and is acted on as ever. SIGTERM and
// SIGINT end the run as "Exit" does, a SIGHUP that comes before the settings are read is harmless,
// and nothing is left in the temporary folder.
class EarlySignalTest : public testing::TestWithParam<CEarlySignalCase> {};

TEST_P(EarlySignalTest, ASignalRightAfterTheStartIsActedOn) {
  CTempDir dir;
  test::WriteFileBytes(dir / "cam.ini", "[General]\nWidth=320\nHeight=240\nTimerInterval=50\nFile=out/cam.jpg\n");
  for (int nRound = 0; nRound < 40; ++nRound) {
    std::filesystem::remove_all(dir / "tmp");
    std::filesystem::remove_all(dir / "out");
    std::filesystem::create_directories(dir / "tmp");
    std::filesystem::create_directories(dir / "out");
    const std::string sWhen = nRound == 0 ? "" : ":" + std::to_string((nRound - 1) * 500);
    const CRunResult r = test::RunProgram(
        {test::ProgramPath(), "cam.ini"},
        {{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", kUnset}, {"QT_QPA_PLATFORM", kUnset}, {"XDG_RUNTIME_DIR", kUnset},
         {"TMPDIR", dir / "tmp"}, {"CORVISK_TEST_PATTERN", "1"},
         {"LD_PRELOAD", test::BinaryDir() + "/tests/libcorvisk_faultinject.so"},
         {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1"},
         {"CORVISK_FAULT_SIGNAL", GetParam().pszSignal + sWhen}},
        dir.Path(), 30);
    const std::string sRound = std::string("SIG") + GetParam().pszSignal + sWhen;
    EXPECT_EQ(r.nExitStatus, 0) << sRound << "\n" << r.sStderr;
    EXPECT_EQ(test::ListDirectory(dir / "tmp"), std::vector<std::string>{}) << sRound << ": temporary files left behind";
    if (GetParam().bPictureMade) {
      EXPECT_EQ(test::ListDirectory(dir / "out"), std::vector<std::string>{"cam.jpg"}) << sRound;
    }
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, EarlySignalTest,
                         testing::Values(CEarlySignalCase{"term", "TERM", false}, CEarlySignalCase{"int", "INT", false},
                                         CEarlySignalCase{"hup", "HUP", true}),
                         [](const testing::TestParamInfo<CEarlySignalCase>& info) {
                           return std::string(info.param.pszName);
                         });

}  // namespace
}  // namespace corvisk
