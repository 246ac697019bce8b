// The real program as a systemd service sees it: the test's own datagram socket is NOTIFY_SOCKET
// and receives READY=1, the status after each capture, the watchdog's pings and STOPPING=1; a
// capture that hangs the window's thread stops the pings.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "casename.h"
#include "ftpserver.h"
#include "notifysocket.h"
#include "testutil.h"

namespace corvisk {
namespace {

using std::chrono::milliseconds;
using test::CNotification;
using test::CNotifySocket;
using test::Clock;
using test::CTempDir;
using test::kUnset;

class ServiceNotifyTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* pszSub : {"tmp", "out"}) std::filesystem::create_directories(m_dir / pszSub);
  }
  std::map<std::string, std::string> Environment(const char* pszWatchdogUsec) const {
    return {{"DISPLAY", kUnset},         {"WAYLAND_DISPLAY", kUnset},     {"QT_QPA_PLATFORM", kUnset},
            {"XDG_RUNTIME_DIR", kUnset}, {"TMPDIR", m_dir / "tmp"},       {"CORVISK_TEST_PATTERN", "1"},
            {"NOTIFY_SOCKET", m_notify.Path()}, {"WATCHDOG_USEC", pszWatchdogUsec}, {"WATCHDOG_PID", kUnset}};
  }
  void WriteSettings(const std::string& sKeys) const {
    test::WriteFileBytes(m_dir / "cam.ini", "[General]\nWidth=320\nHeight=240\n" + sKeys);
    ::chmod((m_dir / "cam.ini").c_str(), 0600);
  }

  static std::vector<milliseconds> Gaps(const std::vector<CNotification>& all, const std::string& sText) {
    std::vector<milliseconds> gaps;
    std::optional<Clock::time_point> last;
    for (const CNotification& n : all) {
      if (n.sText != sText) continue;
      if (last) gaps.push_back(std::chrono::duration_cast<milliseconds>(n.when - *last));
      last = n.when;
    }
    return gaps;
  }

  CTempDir m_dir;
  CNotifySocket m_notify{m_dir / "notify"};
};

TEST_F(ServiceNotifyTest, ReadyStatusPingsAndStopping) {
  WriteSettings("TimerInterval=100\nPeriodicInterval=300\nFile=out/cam.jpg\n");
  test::CBackgroundProgram program({test::ProgramPath(), "cam.ini"}, Environment("1000000"), m_dir.Path());
  const std::optional<std::vector<CNotification>> start = m_notify.ReceiveThrough("READY=1", Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(start) << "no READY=1";
  EXPECT_EQ(start->size(), 1u) << "READY=1 comes first, before any capture: " << start->front().sText;

  std::vector<CNotification> all = m_notify.ReceiveUntil(Clock::now() + std::chrono::seconds(4));
  const std::regex kStatus(R"(STATUS=last picture \d\d:\d\d:\d\d saved to out/cam\.jpg; 0 failed of (\d+))");
  int nStatus = 0;
  for (const CNotification& n : all) {
    std::smatch m;
    if (n.sText.starts_with("STATUS=")) {
      ASSERT_TRUE(std::regex_match(n.sText, m, kStatus)) << n.sText;
      EXPECT_EQ(std::stoi(m[1]), ++nStatus) << "each capture says how many there were";
    } else {
      EXPECT_EQ(n.sText, "WATCHDOG=1");
    }
  }
  EXPECT_GE(nStatus, 5);
  // Pings at half of WATCHDOG_USEC: about every 500 ms, and never near the full second.
  const std::vector<milliseconds> gaps = Gaps(all, "WATCHDOG=1");
  ASSERT_GE(gaps.size(), 4u);
  for (const milliseconds gap : gaps) {
    EXPECT_GT(gap.count(), 150) << "pings far too often";
    EXPECT_LT(gap.count(), 900) << "pings too far apart for the watchdog";
  }

  ::kill(program.Pid(), SIGTERM);
  EXPECT_TRUE(m_notify.ReceiveThrough("STOPPING=1", Clock::now() + std::chrono::seconds(30))) << "no STOPPING=1";
}

TEST_F(ServiceNotifyTest, WithoutTheWatchdogThereAreNoPings) {
  WriteSettings("TimerInterval=100\nPeriodicInterval=300\nMaxCaptures=4\nFile=out/cam.jpg\n");
  test::CBackgroundProgram program({test::ProgramPath(), "cam.ini"}, Environment(kUnset.c_str()), m_dir.Path());
  const std::optional<std::vector<CNotification>> all =
      m_notify.ReceiveThrough("STOPPING=1", Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(all);
  std::vector<std::string> texts;
  for (const CNotification& n : *all) texts.push_back(n.sText.substr(0, n.sText.find(' ')));
  EXPECT_EQ(texts, (std::vector<std::string>{"READY=1", "STATUS=last", "STATUS=last", "STATUS=last", "STATUS=last",
                                             "STOPPING=1"}));
}

// A manager that has stopped reading: its socket's queue is full before the program starts. Nothing
// waits for it: the captures go on, SIGTERM ends the run, and once the manager reads again the
// notifications reach it again.
TEST_F(ServiceNotifyTest, AManagerThatStopsReadingHoldsNothingUp) {
  ASSERT_GT(m_notify.FillQueue(), 0);
  WriteSettings("TimerInterval=100\nPeriodicInterval=100\nIncrementFilename=1\nFile=out/cam.jpg\n");
  test::CBackgroundProgram program({test::ProgramPath(), "cam.ini"}, Environment("20000"), m_dir.Path());
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (test::ListDirectory(m_dir / "out").size() < 10 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_GE(test::ListDirectory(m_dir / "out").size(), 10u) << "the captures stopped";

  m_notify.ReceiveUntil(Clock::now() + milliseconds(200));  // the manager reads again
  std::optional<CNotification> status;
  while ((status = m_notify.Receive(Clock::now() + std::chrono::seconds(30))) && !status->sText.starts_with("STATUS=")) {
  }
  EXPECT_TRUE(status) << "no status after the queue had room again";

  ::kill(program.Pid(), SIGTERM);
  EXPECT_EQ(program.Wait(30), 0) << "SIGTERM did not end the run";
}

struct CUploadCase {
  const char* pszName;
  const char* pszFtpUi;  // "0": the upload holds the window's thread; "1": it runs behind the dialog
};

using test::PrintTo;

class ServiceNotifyUploadTest : public ServiceNotifyTest, public testing::WithParamInterface<CUploadCase> {
 protected:
  // Notifications until the status after the capture; nullopt when none came by the deadline.
  std::optional<std::vector<CNotification>> ReceiveThroughStatus() {
    std::vector<CNotification> all;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (std::optional<CNotification> n = m_notify.Receive(deadline)) {
      all.push_back(*n);
      if (n->sText.starts_with("STATUS=")) return all;
    }
    return std::nullopt;
  }
};

// The upload of a periodic capture goes to a server that takes the connection and never says a
// word: nothing moves, and the pings stop, so that systemd's watchdog would restart the service,
// whether the upload blocks the window's thread or only the dialog's worker.
TEST_P(ServiceNotifyUploadTest, AHungUploadStopsThePings) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  WriteSettings("TimerInterval=1500\nServer=127.0.0.1\nPort=" + std::to_string(ntohs(addr.sin_port)) +
                "\nRemoteFile=/cam.jpg\nUploadTimeout=60\nFTPUI=" + GetParam().pszFtpUi + "\n");
  test::CBackgroundProgram program({test::ProgramPath(), "cam.ini"}, Environment("400000"), m_dir.Path());
  ASSERT_TRUE(m_notify.ReceiveThrough("READY=1", Clock::now() + std::chrono::seconds(30)));

  // Until the upload connects, the pings come (every 200 ms).
  pollfd pfd{listener, POLLIN, 0};
  std::vector<CNotification> before;
  while (::poll(&pfd, 1, 0) == 0) {
    if (std::optional<CNotification> n = m_notify.Receive(Clock::now() + milliseconds(20))) before.push_back(*n);
    ASSERT_LT(before.size(), 200u) << "the upload never connected";
  }
  const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(Gaps(before, "WATCHDOG=1").size(), 2u) << "no pings before the upload";

  // A ping under way when the upload began may still arrive; after that, three seconds of silence.
  m_notify.ReceiveUntil(Clock::now() + milliseconds(300));
  const std::vector<CNotification> during = m_notify.ReceiveUntil(Clock::now() + std::chrono::seconds(3));
  for (const CNotification& n : during) ADD_FAILURE() << "while the upload hangs: " << n.sText;
  program.Kill();
  ::close(client);
  ::close(listener);
}

// A long upload that keeps moving: a picture of some 700 KB to a server that takes 128 KB a second
// through a small receive buffer, as over a slow line: several seconds of upload. Its progress keeps the pings coming, so that the watchdog leaves a
// service alone that is busy, also while the upload holds the window's thread.
TEST_P(ServiceNotifyUploadTest, AMovingUploadKeepsThePingsGoing) {
  test::CFtpServerOptions options;
  options.nWriteLimit = 128 * 1024;
  options.nReceiveBuffer = 32 * 1024;
  std::string sError;
  const auto server = test::CTestFtpServer::Start(options, &sError);
  ASSERT_TRUE(server) << sError;
  WriteSettings("TimerInterval=100\nServer=127.0.0.1\nPort=" + std::to_string(server->Port()) +
                "\nUser=corvisk\nPassword=s3cret\nRemoteFile=/cam.jpg\nJpegQuality=95\nFTPUI=" +
                GetParam().pszFtpUi + "\n");
  std::map<std::string, std::string> env = Environment("400000");
  env["CORVISK_TEST_PATTERN"] = "1280x720";
  env["CORVISK_TEST_PATTERN_NOISE"] = "80";
  test::CBackgroundProgram program({test::ProgramPath(), "cam.ini"}, env, m_dir.Path());
  ASSERT_TRUE(m_notify.ReceiveThrough("READY=1", Clock::now() + std::chrono::seconds(30)));

  const std::optional<std::vector<CNotification>> upload = ReceiveThroughStatus();
  ASSERT_TRUE(upload) << "no status after the capture";
  EXPECT_TRUE(upload->back().sText.starts_with("STATUS=last picture ")) << upload->back().sText;
  EXPECT_NE(upload->back().sText.find(" uploaded to 127.0.0.1:/cam.jpg"), std::string::npos) << upload->back().sText;
  // The premise: a picture that the server takes several seconds for (all but what the socket
  // buffers hold, at 128 KB a second).
  ASSERT_GT(std::filesystem::file_size(server->PathOf("cam.jpg")), 600000u);
  size_t nPings = 0;
  for (const CNotification& n : *upload) nPings += n.sText == "WATCHDOG=1" ? 1 : 0;
  EXPECT_GE(nPings, 3u) << "the pings stopped while the upload was moving";
  EXPECT_EQ(program.Wait(30), 0);
}

INSTANTIATE_TEST_SUITE_P(Uploads, ServiceNotifyUploadTest,
                         testing::Values(CUploadCase{"without_the_dialog", "0"}, CUploadCase{"with_the_dialog", "1"}),
                         [](const testing::TestParamInfo<CUploadCase>& info) { return std::string(info.param.pszName); });

}  // namespace
}  // namespace corvisk
