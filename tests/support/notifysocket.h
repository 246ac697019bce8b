#pragma once
// The service manager's end of sd_notify for the tests: a datagram socket in a folder of the test,
// to be named in NOTIFY_SOCKET, where the program's notifications arrive.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvisk::test {

using Clock = std::chrono::steady_clock;

struct CNotification {
  std::string sText;
  Clock::time_point when;
};

class CNotifySocket {
 public:
  explicit CNotifySocket(const std::string& sPath);
  ~CNotifySocket();
  CNotifySocket(const CNotifySocket&) = delete;
  CNotifySocket& operator=(const CNotifySocket&) = delete;

  const std::string& Path() const { return m_sPath; }

  // The next notification, waiting until the deadline at most.
  std::optional<CNotification> Receive(Clock::time_point deadline);
  // Every notification until the deadline.
  std::vector<CNotification> ReceiveUntil(Clock::time_point deadline);
  // Fills the socket's queue as a manager that has stopped reading leaves it: datagrams from a socket
  // of the test's own until the next one would have to wait. The number sent.
  int FillQueue();
  // Notifications until one equal to sText (included); nullopt when none came by the deadline.
  std::optional<std::vector<CNotification>> ReceiveThrough(const std::string& sText, Clock::time_point deadline);

 private:
  std::string m_sPath;
  int m_fd = -1;
};

}  // namespace corvisk::test
