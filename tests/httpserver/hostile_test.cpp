// The picture's server against clients that misbehave: requests too large, connections that stay
// idle or send their request slowly or in part, more connections than it takes, readers too slow
// for the stream; and many well-behaved clients at once (wrk).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "httptest.h"
#include "support/casename.h"

namespace corvisk::http::test {
namespace {

using corvisk::test::PrintTo;

// Sockets closed when the test ends.
class CSockets {
 public:
  ~CSockets() {
    for (const int fd : m_fds) ::close(fd);
  }
  int Add(int fd) {
    if (fd >= 0) m_fds.push_back(fd);
    return fd;
  }
  const std::vector<int>& All() const { return m_fds; }

 private:
  std::vector<int> m_fds;
};

bool SendAll(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// The status code of the reply that comes on the connection; 0 when it closes without one.
int ReplyStatus(int fd) {
  std::string sReply;
  char buffer[4096];
  while (sReply.find("\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    sReply.append(buffer, static_cast<size_t>(n));
  }
  return sReply.rfind("HTTP/1.", 0) == 0 && sReply.size() > 12 ? std::atoi(sReply.c_str() + 9) : 0;
}

struct COversizeCase {
  const char* pszName;
  std::string sRequest;
};

class CHttpOversizeTest : public CHttpServerTest, public ::testing::WithParamInterface<COversizeCase> {};

TEST_P(CHttpOversizeTest, RefusedWithoutHarm) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Publish(m_pictures.Make(SolidJpeg(16, 16, 1, 1, 1)));
  CSockets sockets;
  const int fd = sockets.Add(ConnectLoopback(m_pService->Port()));
  ASSERT_GE(fd, 0);
  SendAll(fd, GetParam().sRequest);
  const int nStatus = ReplyStatus(fd);
  EXPECT_TRUE(nStatus == 400 || nStatus == 431 || nStatus == 413) << nStatus;
  EXPECT_TRUE(ClosedByPeer(fd, 20));
  EXPECT_EQ(Get("/snapshot.jpg").nStatus, 200);
}

std::string Repeated(const std::string& s, int n) {
  std::string sOut;
  for (int i = 0; i < n; ++i) sOut += s;
  return sOut;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CHttpOversizeTest,
    ::testing::Values(
        COversizeCase{"LongHeader", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n"},
        COversizeCase{"ManyHeaders", "GET / HTTP/1.1\r\nHost: x\r\n" + Repeated("X-Many: 0123456789\r\n", 600) + "\r\n"},
        COversizeCase{"LongRequestLine", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
        COversizeCase{"LongLineWithoutEnd", "GET /" + std::string(70000, 'a')},
        COversizeCase{"Body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b')},
        COversizeCase{"Garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.pszName); });

// 200 half-sent requests and 50 connections that send nothing are held open, and a snapshot is
// answered all the same.
TEST_F(CHttpServerTest, IdleConnectionsDoNotDelayASnapshot) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Publish(m_pictures.Make(SolidJpeg(16, 16, 1, 1, 1)));
  CSockets sockets;
  for (int i = 0; i < 250; ++i) {
    const int fd = sockets.Add(ConnectLoopback(m_pService->Port()));
    ASSERT_GE(fd, 0);
    if (i < 200) SendAll(fd, "GET /snapshot.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: half");
  }
  ASSERT_TRUE(WaitUntil([&] { return m_pService->Stats().connections >= 250; }));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Get("/snapshot.jpg").nStatus, 200);
  int nOpen = 0;
  for (const int fd : sockets.All()) nOpen += StillOpen(fd) ? 1 : 0;
  EXPECT_EQ(nOpen, 250);
}

// A connection that does not send its whole request in time is closed: one that sends nothing,
// one that sends half, one that sends a byte now and then (each byte would keep a mere read
// time-out from firing), and a kept-alive one idle after its reply.
TEST_F(CHttpServerTest, SlowAndIdleConnectionsAreCut) {
  CHttpOptions options;
  options.nRequestTimeoutMs = 1000;
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  Publish(m_pictures.Make(SolidJpeg(16, 16, 1, 1, 1)));
  CSockets sockets;
  const int nIdle = sockets.Add(ConnectLoopback(m_pService->Port()));
  const int nHalf = sockets.Add(ConnectLoopback(m_pService->Port()));
  const int nDrip = sockets.Add(ConnectLoopback(m_pService->Port()));
  const int nKept = sockets.Add(ConnectLoopback(m_pService->Port()));
  ASSERT_TRUE(nIdle >= 0 && nHalf >= 0 && nDrip >= 0 && nKept >= 0);
  SendAll(nHalf, "GET / HTTP/1.1\r\nHost: x\r\n");
  SendAll(nKept, "GET /status.json HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ReplyStatus(nKept), 503);
  std::atomic<bool> bStop{false};
  std::thread drip([&] {
    const std::string sRequest = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(400, 's');
    for (size_t i = 0; i < sRequest.size() && !bStop; ++i) {
      if (!SendAll(nDrip, sRequest.substr(i, 1))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  EXPECT_TRUE(ClosedByPeer(nDrip, 30));
  bStop = true;
  drip.join();
  for (const int fd : {nIdle, nHalf, nKept}) EXPECT_TRUE(ClosedByPeer(fd, 30)) << fd;
  EXPECT_EQ(Get("/snapshot.jpg").nStatus, 200);
}

// Beyond the most connections, the oldest idle one gives way to the new one.
TEST_F(CHttpServerTest, MoreConnectionsThanTakenCloseTheOldestIdle) {
  CHttpOptions options;
  options.nMaxConnections = 20;
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  Publish(m_pictures.Make(SolidJpeg(16, 16, 1, 1, 1)));
  CSockets sockets;
  for (int i = 0; i < 30; ++i) {
    ASSERT_GE(sockets.Add(ConnectLoopback(m_pService->Port())), 0);
    // One at a time, so that their order is the order of arrival.
    ASSERT_TRUE(WaitUntil([&] { return m_pService->Stats().connections >= static_cast<uint64_t>(std::min(i + 1, 20)); }));
  }
  EXPECT_EQ(Get("/snapshot.jpg").nStatus, 200);
  EXPECT_TRUE(ClosedByPeer(sockets.All().front(), 20));
  EXPECT_TRUE(StillOpen(sockets.All().back()));
}

// A stream client that reads nothing is sent no more than one part at a time: the pictures that
// come meanwhile are dropped for it, and the server holds no more than a few of them.
TEST_F(CHttpServerTest, SlowStreamReaderDropsPicturesAndHoldsNone) {
  CHttpOptions options;
  options.nStreamFps = 100;
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  CSockets sockets;
  sockets.Add(fd);
  const int nSmall = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &nSmall, sizeof nSmall);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(m_pService->Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  SendAll(fd, "GET /stream.mjpg HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return m_pService->Stats().streams == 1; }));

  // Large pictures (noise compresses badly), each made anew, so that none is kept by the test.
  std::vector<unsigned char> noise(640 * 480 * 3);
  uint32_t nSeed = 12345;
  for (unsigned char& b : noise) b = static_cast<unsigned char>((nSeed = nSeed * 1103515245 + 12345) >> 24);
  int nMostAlive = 0;
  for (int i = 0; i < 150; ++i) {
    CJpegBytes pPicture = m_pictures.Make(SolidJpeg(320, 240, static_cast<unsigned char>(i), 0, 0));
    std::vector<unsigned char> big(pPicture->begin(), pPicture->end());
    big.insert(big.end() - 2, noise.begin(), noise.end());  // padding before the end marker
    Publish(m_pictures.Make(std::move(big)), 0, static_cast<uint64_t>(i));
    pPicture.reset();
    nMostAlive = std::max(nMostAlive, m_pictures.Alive());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(m_pService->Stats().parts_dropped, 50u);
  EXPECT_LE(nMostAlive, 5);
  // Read now, the stream holds whole parts.
  std::string sBody;
  char buffer[65536];
  while (sBody.size() < 2 * (noise.size() + 2000)) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    sBody.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_NE(sBody.find("\r\n--corviskframe\r\nContent-Type: image/jpeg\r\n"), std::string::npos);
}

// Many clients at once, each with its connection kept alive: every request is answered, none fails.
TEST_F(CHttpServerTest, ManyClientsAtOnce) {
  if (::access("/usr/bin/wrk", X_OK) != 0) GTEST_SKIP() << "wrk is not installed";
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Publish(m_pictures.Make(SolidJpeg(640, 480, 40, 80, 120)));
  for (const char* pszPath : {"/snapshot.jpg", "/"}) {
    const corvisk::test::CRunResult run =
        corvisk::test::RunProgram({"/usr/bin/wrk", "-t", "4", "-c", "100", "-d", "3s", Url(pszPath)}, {}, {}, 60);
    ASSERT_EQ(run.nExitStatus, 0) << run.sStderr;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(run.sStdout, match, std::regex(R"((\d+) requests in)"))) << run.sStdout;
    EXPECT_GT(std::stol(match[1]), 100) << run.sStdout;
    EXPECT_EQ(run.sStdout.find("Socket errors"), std::string::npos) << run.sStdout;
    EXPECT_EQ(run.sStdout.find("Non-2xx"), std::string::npos) << run.sStdout;
  }
}

}  // namespace
}  // namespace corvisk::http::test
