#pragma once
// A TCP relay on 127.0.0.1 that passes what a client sends on to a server at a fixed rate (after
// the first bytes of each connection, which may go at once: the handshake and the login), and the
// server's answers back at once: a slow upload line. It reads from the client only as fast as the
// rate allows, into a small receive buffer, so the client's TCP sees its data taken at that rate.
// Every connection it accepts goes on to the same target. Header-only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvisk::test {

class CThrottleRelay {
 public:
  // Relays to nTargetPort on 127.0.0.1, client to server at nBytesPerSecond once nFreeBytes have
  // gone; Port() is 0 when the relay could not be set up.
  CThrottleRelay(int nTargetPort, uint32_t nBytesPerSecond, uint64_t nFreeBytes = 0)
      : m_nTargetPort(nTargetPort), m_nRate(nBytesPerSecond), m_nFreeBytes(nFreeBytes) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Taken over by the accepted sockets: the client's data waits in its own send queue, not here.
    // Half a second of data, so that the client's TCP sees it taken evenly; the system takes no less
    // than 1 KB.
    const int nBuffer = static_cast<int>(std::clamp<uint32_t>(nBytesPerSecond / 2, 1024, 64 * 1024));
    ::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &nBuffer, sizeof nBuffer);
    sockaddr_in address = Loopback(0);
    socklen_t nSize = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 8) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &nSize) != 0) {
      return;
    }
    m_nPort = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { Accept(); });
  }
  ~CThrottleRelay() {
    m_bStop = true;
    if (m_listener >= 0) ::shutdown(m_listener, SHUT_RDWR);
    if (m_acceptor.joinable()) m_acceptor.join();
    {
      std::lock_guard lock(m_mutex);
      for (const auto& pair : m_pairs) {
        ::shutdown(pair->client, SHUT_RDWR);
        ::shutdown(pair->server, SHUT_RDWR);
      }
    }
    for (const auto& pair : m_pairs) {
      pair->upstream.join();
      pair->downstream.join();
      ::close(pair->client);
      ::close(pair->server);
    }
    if (m_listener >= 0) ::close(m_listener);
  }
  CThrottleRelay(const CThrottleRelay&) = delete;
  CThrottleRelay& operator=(const CThrottleRelay&) = delete;

  int Port() const { return m_nPort; }

 private:
  struct CPair {
    int client = -1;
    int server = -1;
    std::thread upstream;
    std::thread downstream;
  };

  static sockaddr_in Loopback(int nPort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  static bool SendAll(int fd, const char* pData, size_t nCount) {
    while (nCount > 0) {
      const ssize_t n = ::send(fd, pData, nCount, MSG_NOSIGNAL);
      if (n <= 0) return false;
      pData += n;
      nCount -= static_cast<size_t>(n);
    }
    return true;
  }

  void Accept() {
    for (;;) {
      const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0 || m_bStop) {
        if (client >= 0) ::close(client);
        return;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in target = Loopback(m_nTargetPort);
      if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      auto pair = std::make_unique<CPair>();
      pair->client = client;
      pair->server = server;
      pair->upstream = std::thread([this, client, server] { Upstream(client, server); });
      pair->downstream = std::thread([client, server] { Downstream(server, client); });
      std::lock_guard lock(m_mutex);
      m_pairs.push_back(std::move(pair));
    }
  }

  // Client to server, no faster than the rate (a token bucket that holds a tenth of a second).
  void Upstream(int from, int to) const {
    using CClock = std::chrono::steady_clock;
    const double dCapacity = std::max(1.0, m_nRate / 10.0);
    double dTokens = 0;
    auto last = CClock::now();
    char buffer[16384];
    for (uint64_t nFree = m_nFreeBytes; nFree > 0;) {
      const ssize_t n = ::recv(from, buffer, std::min<uint64_t>(nFree, sizeof buffer), 0);
      if (n <= 0 || !SendAll(to, buffer, static_cast<size_t>(n))) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      nFree -= static_cast<uint64_t>(n);
    }
    for (;;) {
      const auto now = CClock::now();
      dTokens = std::min(dCapacity, dTokens + std::chrono::duration<double>(now - last).count() * m_nRate);
      last = now;
      if (dTokens < 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      const size_t nWant = std::min(static_cast<size_t>(dTokens), sizeof buffer);
      const ssize_t n = ::recv(from, buffer, nWant, 0);
      if (n <= 0 || !SendAll(to, buffer, static_cast<size_t>(n))) break;
      dTokens -= static_cast<double>(n);
    }
    ::shutdown(to, SHUT_WR);
  }

  // Server to client, as it comes.
  static void Downstream(int from, int to) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n <= 0 || !SendAll(to, buffer, static_cast<size_t>(n))) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  const int m_nTargetPort;
  const uint32_t m_nRate;
  const uint64_t m_nFreeBytes;
  int m_listener = -1;
  int m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::mutex m_mutex;
  std::vector<std::unique_ptr<CPair>> m_pairs;
  std::thread m_acceptor;
};

}  // namespace corvisk::test
