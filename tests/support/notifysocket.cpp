/*
 * Binds a Unix datagram socket at a path the test chooses and turns each datagram with content
 * into a notification stamped with its time of receipt. ReceiveUntil and ReceiveThrough loop over
 * Receive, which takes a datagram off the queue for good, so later calls do not see it again. The
 * deadline is a fixed point in time, so many receives in a row do not stretch it.
 */
#include "notifysocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdexcept>

namespace corvisk::test {

CNotifySocket::CNotifySocket(const std::string& sPath) : m_sPath(sPath) {
  m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path would leave no room for the closing zero, so it is refused, not
  // cut.
  if (sPath.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + sPath);
  sPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot bind " + sPath);
  }
}

CNotifySocket::~CNotifySocket() { ::close(m_fd); }

std::optional<CNotification> CNotifySocket::Receive(Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd pfd{m_fd, POLLIN, 0};
    // poll takes a negative timeout as "wait for ever", so a passed deadline must return first.
    // Fractions are cut: 0.9 ms left counts as none.
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n > 0) return CNotification{std::string(buffer, static_cast<size_t>(n)), Clock::now()};
  }
}

std::vector<CNotification> CNotifySocket::ReceiveUntil(Clock::time_point deadline) {
  std::vector<CNotification> all;
  while (std::optional<CNotification> n = Receive(deadline)) all.push_back(*n);
  return all;
}

// The fillers stay queued after the sending socket is closed, so later receives return them too.
int CNotifySocket::FillQueue() {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  m_sPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
  int nSent = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    while (::send(fd, "FILLER=1", 8, MSG_DONTWAIT) == 8) ++nSent;
  }
  ::close(fd);
  return nSent;
}

std::optional<std::vector<CNotification>> CNotifySocket::ReceiveThrough(const std::string& sText,
                                                                        Clock::time_point deadline) {
  std::vector<CNotification> all;
  while (std::optional<CNotification> n = Receive(deadline)) {
    all.push_back(*n);
    if (n->sText == sText) return all;
  }
  return std::nullopt;
}

}  // namespace corvisk::test
