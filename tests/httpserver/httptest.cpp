/*
 * Gives the server tests their pictures, a running service and two kinds of client: curl for whole
 * replies, raw sockets for connections watched by hand. A test calls StartServer first, because
 * publishing and building an address both go through m_pService, which is null until then.
 * Pictures from CPictures share one counter, which falls as they are let go, so a test can see how
 * many are still held. Curl's reply travels through two files in the test's own directory and is
 * read back into a CReply.
 */
#include "httptest.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace corvisk::http::test {

std::vector<unsigned char> SolidJpeg(int nWidth, int nHeight, unsigned char r, unsigned char g, unsigned char b) {
  std::vector<unsigned char> pixels(static_cast<size_t>(nWidth) * nHeight * 3);
  for (size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = r;
    pixels[i + 1] = g;
    pixels[i + 2] = b;
  }
  tjhandle handle = ::tjInitCompress();
  unsigned char* pJpeg = nullptr;
  unsigned long nSize = 0;
  std::vector<unsigned char> jpeg;
  // pJpeg starts null, so TurboJPEG allocates the output itself and tjFree must release it. The
  // pitch of 0 means rows of nWidth * 3 bytes without padding, as the vector holds them. When
  // compression fails, jpeg stays empty and is returned so.
  if (::tjCompress2(handle, pixels.data(), nWidth, 0, nHeight, TJPF_RGB, &pJpeg, &nSize, TJSAMP_420, 85, 0) == 0) {
    jpeg.assign(pJpeg, pJpeg + nSize);
  }
  ::tjFree(pJpeg);
  ::tjDestroy(handle);
  return jpeg;
}

namespace {

// Bytes that count down when they go.
struct CCountedBytes {
  std::vector<unsigned char> bytes;
  std::shared_ptr<std::atomic<int>> pAlive;
  ~CCountedBytes() {
    if (pAlive) --*pAlive;
  }
};

}  // namespace

CJpegBytes CPictures::Make(std::vector<unsigned char> bytes) {
  auto pCounted = std::make_shared<CCountedBytes>();
  pCounted->bytes = std::move(bytes);
  pCounted->pAlive = m_pAlive;
  ++*m_pAlive;
  // Points at the bytes but shares ownership of the whole CCountedBytes, so its destructor lowers
  // the count when the last copy goes.
  return CJpegBytes(pCounted, &pCounted->bytes);
}

void CHttpServerTest::StartServer(CHttpOptions options, CHttpService::FWantFrame fnWantFrame) {
  if (options.sListen.empty() && options.nListenFd < 0) options.sListen = "127.0.0.1:0";
  // A picture handed in stays fresh for the test's length, unless the test is about freshness.
  if (options.nFreshMs == 0) options.nFreshMs = 600000;
  auto result = CHttpService::Start(options, std::move(fnWantFrame));
  // A failed assertion leaves just this function, with m_pService not set; callers wrap the call
  // in ASSERT_NO_FATAL_FAILURE to stop there.
  ASSERT_FALSE(result.IsError()) << result.Error();
  m_pService = result.ReleaseValue();
}

std::string CHttpServerTest::StartError(CHttpOptions options) {
  auto result = CHttpService::Start(options);
  return result.IsError() ? result.Error() : std::string();
}

void CHttpServerTest::Publish(const CJpegBytes& pJpeg, int64_t nCaptureTimeMs, uint64_t nSequence) {
  m_pService->PublishPicture(pJpeg, nCaptureTimeMs, nSequence);
}

std::string CHttpServerTest::Url(const std::string& sPath, bool bTls) const {
  return std::string(bTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_pService->Port()) + sPath;
}

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Old files are removed first, so a run that gets no reply can't show the one before it. The
// status comes from curl's standard output through -w, where 000 stands for no reply and becomes
// 0.
CReply CHttpServerTest::Curl(const std::vector<std::string>& args, const std::string& sUrl, int nTimeoutSeconds) {
  const std::string sHeaders = m_dir / "curl-headers", sBody = m_dir / "curl-body";
  ::unlink(sHeaders.c_str());
  ::unlink(sBody.c_str());
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-S", "--noproxy", "*", "-D", sHeaders, "-o", sBody,
                                   "-w", "%{http_code}", "--max-time", std::to_string(nTimeoutSeconds)};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(sUrl);
  // Ten seconds more than curl's own --max-time, so that curl normally ends first and reports the
  // time-out itself.
  const corvisk::test::CRunResult run = corvisk::test::RunProgram(argv, {}, {}, nTimeoutSeconds + 10);
  CReply reply;
  reply.nExit = run.nExitStatus;
  reply.nStatus = std::atoi(run.sStdout.c_str());
  reply.sBody = corvisk::test::ReadFileBytes(sBody);
  std::istringstream headers(corvisk::test::ReadFileBytes(sHeaders));
  std::string sLine;
  while (std::getline(headers, sLine)) {
    if (!sLine.empty() && sLine.back() == '\r') sLine.pop_back();
    const size_t nColon = sLine.find(':');
    if (sLine.rfind("HTTP/", 0) == 0) {
      reply.headers.clear();  // a later reply (after 100 Continue) replaces an earlier one
      reply.authenticate.clear();
      continue;
    }
    if (nColon == std::string::npos) continue;
    const std::string sName = Lower(sLine.substr(0, nColon));
    std::string sValue = sLine.substr(nColon + 1);
    while (!sValue.empty() && sValue.front() == ' ') sValue.erase(0, 1);
    reply.headers[sName] = sValue;
    if (sName == "www-authenticate") reply.authenticate.push_back(sValue);
  }
  return reply;
}

int ConnectLoopback(int nPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(nPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Reads and discards what still arrives, so a reply sent before the close doesn't hide the end.
// Each poll waits at most 100 ms, which keeps the deadline checked on a silent connection.
bool ClosedByPeer(int fd, int nSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

bool StillOpen(int fd) {
  char c = 0;
  // Peeks, so nothing is taken from the connection. Waiting data gives false just as a close does:
  // the answer is true only for a connection with nothing to read.
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::string PythonPath() { return "/usr/bin/python3"; }

}  // namespace corvisk::http::test
