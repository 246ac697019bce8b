// CPU of the picture's server with one stream client and with ten, in the same run, taking turns:
// a feed thread encodes a 1280x720 frame once per frame period at 30 frames a second (a moving bar,
// so that every frame is new), hands it to the server, and the server streams it to curl processes
// on 127.0.0.1 (their own CPU is not counted). Reported per frame: the CPU of the whole process (the
// one encode and the serving: what ten clients may cost at most 1.5 times of one), and of the
// server's thread alone; and how many of the frames each client was sent. Then the time a snapshot
// takes from its request to its last byte (the median over one kept-alive connection), without
// stream clients and with ten.
//
//   http_bench [SECONDS_PER_TURN]      default 3; four turns of each
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/cpucount.h"
#include "httpserver/httpload.h"
#include "platform/module.h"

namespace {

using corvisk::bench::CpuSeconds;
using corvisk::http::CHttpService;

constexpr int kWidth = 1280, kHeight = 720, kFps = 30;

// CPU seconds of the thread named "corvisk-http" of this process (its loop), from /proc.
double ServerThreadCpu() {
  DIR* pDir = ::opendir("/proc/self/task");
  if (!pDir) return 0;
  double dSeconds = 0;
  while (const dirent* pEntry = ::readdir(pDir)) {
    const std::string sTask = std::string("/proc/self/task/") + pEntry->d_name;
    std::ifstream comm(sTask + "/comm");
    std::string sName;
    if (!std::getline(comm, sName) || sName != "corvisk-http") continue;
    std::ifstream stat(sTask + "/stat");
    std::string sStat((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t nClose = sStat.rfind(')');
    if (nClose == std::string::npos) continue;
    // After the name: state, then fields 4 to 13, then utime (14) and stime (15).
    std::istringstream fields(sStat.substr(nClose + 2));
    std::string sField;
    unsigned long long nUser = 0, nSystem = 0;
    for (int i = 3; i <= 15 && fields >> sField; ++i) {
      if (i == 14) nUser = std::stoull(sField);
      if (i == 15) nSystem = std::stoull(sField);
    }
    dSeconds += static_cast<double>(nUser + nSystem) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  ::closedir(pDir);
  return dSeconds;
}

// The camera's frames, made beforehand so that the feed's CPU is the encoding alone: a bar that
// moves across a gradient with some noise, as a scene with detail has.
std::vector<std::vector<unsigned char>> CameraFrames() {
  std::vector<std::vector<unsigned char>> frames(16);
  uint32_t nSeed = 1;
  for (size_t n = 0; n < frames.size(); ++n) {
    std::vector<unsigned char>& pixels = frames[n];
    pixels.resize(static_cast<size_t>(kWidth) * kHeight * 3);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        unsigned char* p = &pixels[(static_cast<size_t>(y) * kWidth + x) * 3];
        const bool bBar = (x + static_cast<int>(n) * 80) % 1280 < 120;
        nSeed = nSeed * 1103515245 + 12345;
        const int nNoise = static_cast<int>(nSeed >> 28);
        p[0] = bBar ? 255 : static_cast<unsigned char>(x / 5 + nNoise);
        p[1] = static_cast<unsigned char>(y / 3 + nNoise);
        p[2] = static_cast<unsigned char>(((x / 8) ^ (y / 8)) * 4 + nNoise);
      }
    }
  }
  return frames;
}

// Encodes one frame per period and hands it to the server, until it goes.
class CFeed {
 public:
  explicit CFeed(CHttpService& service)
      : m_thread([this, &service] {
          const std::vector<std::vector<unsigned char>> frames = CameraFrames();
          tjhandle handle = ::tjInitCompress();
          auto next = std::chrono::steady_clock::now();
          for (uint64_t n = 0; !m_bStop; ++n) {
            const std::vector<unsigned char>& pixels = frames[n % frames.size()];
            unsigned char* pJpeg = nullptr;
            unsigned long nSize = 0;
            if (::tjCompress2(handle, pixels.data(), kWidth, 0, kHeight, TJPF_RGB, &pJpeg, &nSize, TJSAMP_420, 70,
                              0) == 0) {
              auto pBytes = std::make_shared<const std::vector<unsigned char>>(pJpeg, pJpeg + nSize);
              m_nBytes = nSize;
              service.PublishPicture(std::move(pBytes), 0, n);
              ++m_nFrames;
            }
            ::tjFree(pJpeg);
            next += std::chrono::microseconds(1000000 / kFps);
            std::this_thread::sleep_until(next);
          }
          ::tjDestroy(handle);
        }) {}
  ~CFeed() {
    m_bStop = true;
    m_thread.join();
  }
  uint64_t Frames() const { return m_nFrames; }
  unsigned long Bytes() const { return m_nBytes; }

 private:
  std::atomic<bool> m_bStop{false};
  std::atomic<uint64_t> m_nFrames{0};
  std::atomic<unsigned long> m_nBytes{0};
  std::thread m_thread;
};

// curl processes reading the stream into /dev/null; ended when the object goes.
class CClients {
 public:
  CClients(const std::string& sUrl, int nCount) {
    for (int i = 0; i < nCount; ++i) {
      std::vector<std::string> args = {"/usr/bin/curl", "-s", "-N", "--noproxy", "*", "-o", "/dev/null", sUrl};
      std::vector<char*> argv;
      for (std::string& s : args) argv.push_back(s.data());
      argv.push_back(nullptr);
      pid_t pid = -1;
      if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) m_pids.push_back(pid);
    }
  }
  ~CClients() {
    for (const pid_t pid : m_pids) ::kill(pid, SIGTERM);
    for (const pid_t pid : m_pids) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> m_pids;
};

// The median time, in milliseconds, from sending a snapshot's request to reading its last byte, on
// one kept-alive connection; negative when the server did not answer.
double SnapshotMedianMs(int nPort, int nRequests) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(nPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int nOn = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
  const std::string sRequest = "GET /snapshot.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<double> times;
  std::string sReply;
  char buffer[65536];
  for (int i = 0; i < nRequests; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (::send(fd, sRequest.data(), sRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sRequest.size())) break;
    sReply.clear();
    size_t nWanted = std::string::npos;
    while (sReply.size() < nWanted) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      sReply.append(buffer, static_cast<size_t>(n));
      const size_t nHead = sReply.find("\r\n\r\n");
      const size_t nLength = sReply.find("Content-Length: ");
      if (nWanted == std::string::npos && nHead != std::string::npos && nLength != std::string::npos) {
        nWanted = nHead + 4 + std::stoul(sReply.substr(nLength + 16));
      }
    }
    if (sReply.size() < nWanted || nWanted == std::string::npos) break;
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  ::close(fd);
  if (times.size() != static_cast<size_t>(nRequests)) return -1;
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct CTurn {
  double dProcess = 0, dServer = 0;  // CPU seconds
  uint64_t nFrames = 0, nParts = 0;
};

CTurn Measure(CHttpService& service, const CFeed& feed, int nClients, int nSeconds) {
  const CClients clients("http://127.0.0.1:" + std::to_string(service.Port()) + "/stream.mjpg", nClients);
  const auto connected = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (service.Stats().streams < static_cast<uint64_t>(nClients) && std::chrono::steady_clock::now() < connected) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  CTurn turn;
  const double dProcess = CpuSeconds(), dServer = ServerThreadCpu();
  const uint64_t nFrames = feed.Frames(), nParts = service.Stats().parts_sent;
  std::this_thread::sleep_for(std::chrono::seconds(nSeconds));
  turn.dProcess = CpuSeconds() - dProcess;
  turn.dServer = ServerThreadCpu() - dServer;
  turn.nFrames = feed.Frames() - nFrames;
  turn.nParts = service.Stats().parts_sent - nParts;
  return turn;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  corvisk::SetModuleFolder(CORVISK_MODULE_BUILD_DIR);
  const int nSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  corvisk::http::CHttpOptions options;
  options.sListen = "127.0.0.1:0";
  options.nStreamFps = kFps;
  options.nMaxClients = 20;
  auto started = CHttpService::Start(options);
  if (started.IsError()) {
    std::fprintf(stderr, "http_bench: %s\n", started.Error().c_str());
    return 1;
  }
  const std::unique_ptr<CHttpService> pService = started.ReleaseValue();
  const CFeed feed(*pService);
  CTurn one, ten;
  for (int nTurn = 0; nTurn < 4; ++nTurn) {
    const CTurn a = Measure(*pService, feed, 1, nSeconds);
    const CTurn b = Measure(*pService, feed, 10, nSeconds);
    for (auto [pSum, pTurn] : {std::pair{&one, &a}, std::pair{&ten, &b}}) {
      pSum->dProcess += pTurn->dProcess;
      pSum->dServer += pTurn->dServer;
      pSum->nFrames += pTurn->nFrames;
      pSum->nParts += pTurn->nParts;
    }
  }
  const auto PerFrameMs = [](double dSeconds, uint64_t nFrames) { return 1000 * dSeconds / std::max<uint64_t>(nFrames, 1); };
  std::printf("%dx%d JPEG of %lu bytes, %d frames a second, each encoded once\n", kWidth, kHeight, feed.Bytes(), kFps);
  std::printf(" 1 client:  %.3f ms CPU per frame (server thread %.3f ms), %.2f parts per frame per client\n",
              PerFrameMs(one.dProcess, one.nFrames), PerFrameMs(one.dServer, one.nFrames),
              static_cast<double>(one.nParts) / static_cast<double>(std::max<uint64_t>(one.nFrames, 1)));
  std::printf("10 clients: %.3f ms CPU per frame (server thread %.3f ms), %.2f parts per frame per client\n",
              PerFrameMs(ten.dProcess, ten.nFrames), PerFrameMs(ten.dServer, ten.nFrames),
              static_cast<double>(ten.nParts) / static_cast<double>(std::max<uint64_t>(ten.nFrames, 1)) / 10);
  const double dRatio = PerFrameMs(ten.dProcess, ten.nFrames) / PerFrameMs(one.dProcess, one.nFrames);
  std::printf("ratio (10 clients / 1 client), the whole process: %.3f (at most 1.5: %s)\n", dRatio,
              dRatio <= 1.5 ? "yes" : "NO");
  std::printf("ratio (10 clients / 1 client), the server thread: %.3f\n",
              PerFrameMs(ten.dServer, ten.nFrames) / std::max(PerFrameMs(one.dServer, one.nFrames), 1e-9));

  const double dIdle = SnapshotMedianMs(pService->Port(), 200);
  double dBusy = -1;
  {
    const CClients clients("http://127.0.0.1:" + std::to_string(pService->Port()) + "/stream.mjpg", 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    dBusy = SnapshotMedianMs(pService->Port(), 200);
  }
  if (dIdle <= 0 || dBusy <= 0) {
    std::fprintf(stderr, "http_bench: the snapshots were not answered\n");
    return 1;
  }
  std::printf("snapshot, request to last byte (median): %.3f ms alone, %.3f ms beside 10 streams; ratio %.3f\n", dIdle,
              dBusy, dBusy / dIdle);
  return 0;
}
