#pragma once
// A TCP relay on 127.0.0.1 that records every byte it passes, both ways: put between a client and a
// server, it shows exactly what travelled on the wire (what a packet capture would show). Every
// connection it accepts goes on to the same target; the recording is of all of them together.
// Header-only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvisk::test {

class CRecordingProxy {
 public:
  // Relays to nTargetPort on 127.0.0.1; Port() is 0 when the relay could not be set up.
  explicit CRecordingProxy(int nTargetPort) : m_nTargetPort(nTargetPort) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t nSize = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 8) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &nSize) != 0) {
      return;
    }
    m_stop = ::eventfd(0, EFD_CLOEXEC);
    if (m_stop < 0) return;
    m_nPort = ntohs(address.sin_port);
    m_thread = std::thread([this] { Run(); });
  }
  ~CRecordingProxy() {
    if (m_thread.joinable()) {
      const uint64_t nOne = 1;
      [[maybe_unused]] const ssize_t n = ::write(m_stop, &nOne, sizeof nOne);
      m_thread.join();
    }
    for (const CPair& pair : m_pairs) {
      ::close(pair.client);
      ::close(pair.server);
    }
    if (m_stop >= 0) ::close(m_stop);
    if (m_listener >= 0) ::close(m_listener);
  }
  CRecordingProxy(const CRecordingProxy&) = delete;
  CRecordingProxy& operator=(const CRecordingProxy&) = delete;

  int Port() const { return m_nPort; }
  // Everything the clients sent, and everything the server sent, so far.
  std::string FromClient() const {
    std::lock_guard lock(m_mutex);
    return m_sFromClient;
  }
  std::string FromServer() const {
    std::lock_guard lock(m_mutex);
    return m_sFromServer;
  }

 private:
  struct CPair {
    int client = -1;
    int server = -1;
    bool bClientOpen = true;  // still sending to us
    bool bServerOpen = true;
  };

  static sockaddr_in Loopback(int nPort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    return address;
  }

  void Accept() {
    const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = Loopback(m_nTargetPort);
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      return;
    }
    m_pairs.push_back(CPair{client, server});
  }

  // Moves what one side sent to the other; false when that side has ended its sending.
  bool Relay(int from, int to, std::string& sRecord) {
    char buffer[64 * 1024];
    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::shutdown(to, SHUT_WR);
      return false;
    }
    {
      std::lock_guard lock(m_mutex);
      sRecord.append(buffer, static_cast<size_t>(n));
    }
    for (ssize_t nSent = 0; nSent < n;) {
      const ssize_t k = ::send(to, buffer + nSent, static_cast<size_t>(n - nSent), MSG_NOSIGNAL);
      if (k <= 0) return false;
      nSent += k;
    }
    return true;
  }

  void Run() {
    for (;;) {
      std::vector<pollfd> fds = {{m_stop, POLLIN, 0}, {m_listener, POLLIN, 0}};
      for (const CPair& pair : m_pairs) {
        fds.push_back({pair.bClientOpen ? pair.client : -1, POLLIN, 0});
        fds.push_back({pair.bServerOpen ? pair.server : -1, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      for (size_t i = 0; i < m_pairs.size(); ++i) {
        CPair& pair = m_pairs[i];
        if (fds[2 + 2 * i].revents) pair.bClientOpen = Relay(pair.client, pair.server, m_sFromClient);
        if (fds[3 + 2 * i].revents) pair.bServerOpen = Relay(pair.server, pair.client, m_sFromServer);
      }
      if (fds[1].revents) Accept();
    }
  }

  const int m_nTargetPort;
  int m_listener = -1;
  int m_stop = -1;
  int m_nPort = 0;
  std::vector<CPair> m_pairs;  // the relay thread's own
  mutable std::mutex m_mutex;
  std::string m_sFromClient, m_sFromServer;
  std::thread m_thread;
};

}  // namespace corvisk::test
