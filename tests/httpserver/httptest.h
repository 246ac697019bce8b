#pragma once
// What the tests of the picture's server share: a fake feed of JPEG pictures (solid colours made
// with TurboJPEG, counted while they live), the server started over the module on 127.0.0.1 and a
// free port, curl as the client, and raw sockets for the hostile cases.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "httpserver/httpload.h"
#include "testutil.h"

namespace corvisk::http::test {

using corvisk::test::CTempDir;

// A JPEG of one colour, decodable by any reader.
std::vector<unsigned char> SolidJpeg(int nWidth, int nHeight, unsigned char r, unsigned char g, unsigned char b);

// Pictures whose bytes count themselves: Alive() is how many the server (or anyone) still holds.
class CPictures {
 public:
  CJpegBytes Make(std::vector<unsigned char> bytes);
  int Alive() const { return m_nAlive; }

 private:
  std::shared_ptr<std::atomic<int>> m_pAlive = std::make_shared<std::atomic<int>>(0);
  const std::atomic<int>& m_nAlive = *m_pAlive;
};

// A reply as curl saw it.
struct CReply {
  int nExit = -1;   // curl's exit status
  int nStatus = 0;  // 0 when no reply came
  std::map<std::string, std::string> headers;  // names in lower case; the last of a repeated one
  std::vector<std::string> authenticate;       // every WWW-Authenticate
  std::string sBody;
};

// Every test of the server: a server on 127.0.0.1 and a free port, started by StartServer.
class CHttpServerTest : public ::testing::Test {
 protected:
  void TearDown() override { m_pService.reset(); }

  // Starts the server; listen defaults to 127.0.0.1:0, and a picture stays fresh for ten minutes
  // unless the options say otherwise. Fails the test when it does not start.
  void StartServer(CHttpOptions options = {}, CHttpService::FWantFrame fnWantFrame = {});
  // The reason the server gives for not starting.
  std::string StartError(CHttpOptions options);
  void Publish(const CJpegBytes& pJpeg, int64_t nCaptureTimeMs = 1799000000000, uint64_t nSequence = 1);

  std::string Url(const std::string& sPath, bool bTls = false) const;
  // curl with the arguments, the URL last.
  CReply Curl(const std::vector<std::string>& args, const std::string& sUrl, int nTimeoutSeconds = 30);
  CReply Get(const std::string& sPath) { return Curl({}, Url(sPath)); }

  CTempDir m_dir;
  CPictures m_pictures;
  std::unique_ptr<CHttpService> m_pService;
};

// A TCP connection to 127.0.0.1:nPort; -1 when it cannot be made.
int ConnectLoopback(int nPort);
// Whether the server has closed the connection: a read finds its end (or a reset) within nSeconds.
bool ClosedByPeer(int fd, int nSeconds);
// Whether the connection is still open and silent now.
bool StillOpen(int fd);

// Waits up to nSeconds until bDone() holds.
template <typename F>
bool WaitUntil(F bDone, int nSeconds = 20);

std::string PythonPath();

}  // namespace corvisk::http::test

#include <chrono>
#include <thread>

template <typename F>
bool corvisk::http::test::WaitUntil(F bDone, int nSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
  while (!bDone()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
