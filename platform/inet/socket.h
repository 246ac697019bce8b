#pragma once
// Sockets for the FTP client. Every socket is non-blocking and every wait is a poll() that also
// watches the waker of the handle the call is made on, so closing the handle from another thread
// ends the wait at once, whatever state the socket is in (resolving, connecting, accepting, reading,
// writing). Only the object that owns a socket closes its descriptor; other threads may only shut
// it down, under the socket's lock, so a descriptor number reused by the system never receives a
// shutdown meant for an earlier connection.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/inet/ineterror.h"
#include "platform/mutex.h"
#include "platform/uniquefd.h"

namespace corvisk::inet {

// The moment a wait gives up; a time-out of 0 means never.
class CDeadline {
 public:
  static CDeadline After(uint32_t nMilliseconds);
  // A deadline that has passed: a wait gives up at once, a call that needs no wait still runs.
  static CDeadline Passed();
  // The earlier of two deadlines (never is later than any moment).
  static CDeadline Earlier(const CDeadline& a, const CDeadline& b);
  // The deadline as one number, for an atomic: 0 for never.
  int64_t Ticks() const;
  static CDeadline FromTicks(int64_t nTicks);
  // The time left for poll(): -1 for never, 0 once passed.
  int PollTimeout() const;
  bool HasPassed() const;

 private:
  bool m_bNever = true;
  std::chrono::steady_clock::time_point m_at;
};

// An eventfd that stays readable once signalled.
class CWaker {
 public:
  CWaker();
  bool IsValid() const { return m_fd.IsValid(); }
  int Fd() const { return m_fd.Get(); }
  void Signal();

 private:
  CUniqueFd m_fd;
};

// What a wait gives up on besides its own deadline: the close of the handle the call is made on,
// and the bound of the operation the call belongs to (a login, a transfer as a whole), which no
// wait outlasts.
struct CCancel {
  CCancel() = default;
  CCancel(int nFd, const std::atomic<bool>* pb, CDeadline boundIn = {}) : nWakeFd(nFd), pbClosed(pb), bound(boundIn) {}

  int nWakeFd = -1;
  const std::atomic<bool>* pbClosed = nullptr;
  CDeadline bound;  // none unless given
  bool IsCancelled() const { return pbClosed && pbClosed->load(); }
};

// An IPv4 or IPv6 socket address.
class CAddress {
 public:
  CAddress() = default;
  CAddress(const sockaddr* pAddress, socklen_t nSize);
  // The local or the peer address of a connected socket; nullopt when the system cannot tell.
  static std::optional<CAddress> OfSocket(int fd, bool bPeer);

  int Family() const { return m_storage.ss_family; }
  const sockaddr* Data() const { return reinterpret_cast<const sockaddr*>(&m_storage); }
  socklen_t Size() const { return m_nSize; }
  uint16_t Port() const;
  void SetPort(uint16_t nPort);
  // The host part as text ("192.0.2.1", "::1").
  std::string HostText() const;
  // The four bytes of an IPv4 address; false for IPv6.
  bool GetIpv4(uint8_t aHost[4]) const;
  bool SameHost(const CAddress& other) const;

 private:
  sockaddr_storage m_storage{};
  socklen_t m_nSize = 0;
};

// A socket descriptor with one owner: the thread that attaches, uses and closes it. Other threads
// may only shut it down or ask for a reset on close, under the socket's lock, which the owner holds
// whenever it changes the descriptor.
class CSocket {
 public:
  CSocket() = default;
  ~CSocket() { Close(); }
  CSocket(const CSocket&) = delete;
  CSocket& operator=(const CSocket&) = delete;

  // Owner only. The owner is the only thread that changes the descriptor, so its own reads need
  // no lock (other threads never read it without one).
  int Fd() const NO_THREAD_SAFETY_ANALYSIS;
  bool IsOpen() const { return Fd() >= 0; }
  void Attach(int fd) EXCLUDES(m_mutex);
  void Close() EXCLUDES(m_mutex);
  // Half-closes the sending side, so the peer sees the end of the data after everything sent.
  void ShutdownSend();

  // Any thread: wakes blocked calls and ends the connection (a FIN after what is queued).
  void Shutdown() EXCLUDES(m_mutex);
  // Any thread: the close will reset the connection (RST), so the peer cannot take an abandoned
  // upload for a complete one.
  void ResetOnClose() EXCLUDES(m_mutex);

 private:
  mutable CMutex m_mutex;
  CUniqueFd m_fd GUARDED_BY(m_mutex);
};

// The outcome of one read or write that does not wait, on a plain socket or under TLS.
struct CIoStep {
  size_t nBytes = 0;    // bytes read or written
  short nWait = 0;      // nothing done yet: poll for these events, then try again
  bool bEnd = false;    // a read met the peer's orderly end (a FIN; under TLS, close_notify)
  uint32_t nError = 0;  // the connection failed; the client's error code
};

// Whether a failed call on a non-blocking descriptor is to be made again (after a wait for it to
// be ready, or at once after a signal): EAGAIN, EWOULDBLOCK, EINTR.
bool IsRetryable(int nErrno);

// A host as the resolver and a certificate check take it: an IPv6 literal without the brackets of
// a URL ("[::1]" is "::1"); anything else unchanged.
std::string WithoutBrackets(const std::string& sHost);

// One recv or send on a non-blocking socket (send never raises SIGPIPE).
CIoStep ReceiveSome(int fd, void* pBuffer, size_t nSize);
CIoStep SendSome(int fd, const void* pData, size_t nCount);

// Waits until one of the descriptors has an event (its revents set); otherwise fails with
// ERROR_INTERNET_TIMEOUT (at the deadline or the cancel's bound, whichever is earlier),
// ERROR_INTERNET_OPERATION_CANCELLED, or a mapped errno.
CInetStatus WaitForEvents(pollfd* pFds, size_t nFds, const CCancel& cancel, const CDeadline& deadline);

// The client's error for an errno value of a socket call.
uint32_t SocketError(int nErrno);
// The same as a failure that keeps the errno (GetLastSystemError).
inline CInetError SystemError(int nErrno) { return CInetError{SocketError(nErrno), std::nullopt, nErrno}; }

// Makes a TCP connection to the address in sock (non-blocking, close-on-exec); the socket stays
// attached on failure, for the caller to close.
CInetStatus ConnectTcp(CSocket& sock, const CAddress& address, const CCancel& cancel, uint32_t nTimeoutMs);

// Opens a listening socket on the host of address, on a port the system chooses.
CInetStatus ListenTcp(CSocket& sock, const CAddress& address);

// The addresses of a host name or literal ("[::1]" allowed), in the resolver's order. A name is
// resolved on a helper thread, so a close or the time-out abandons the wait at once.
CInetStatus ResolveHost(const std::string& sHost, uint16_t nPort, std::vector<CAddress>& addresses,
                     const CCancel& cancel, uint32_t nTimeoutMs);

}  // namespace corvisk::inet
