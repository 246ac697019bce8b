/*
 * Does the FTP client's socket work: deadlines, addresses, descriptor ownership, connecting,
 * listening, name lookup, and single reads and writes that do not block. ReceiveSome and SendSome
 * report the poll events they need instead of waiting, and WaitForEvents does the polling,
 * watching the cancel's wake descriptor beside the caller's own. ConnectTcp and ResolveHost both
 * wait through it, the latter on a waker that its helper thread signals. A failed system call
 * leaves its reason in errno, which SocketError maps to a client code, so errno has to be read
 * before another call can overwrite it.
 */
#include "platform/inet/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/inet/inet.h"

namespace corvisk::inet {

// --- CDeadline

CDeadline CDeadline::After(uint32_t nMilliseconds) {
  // A default deadline never passes, so a time-out of 0 returns it unchanged.
  CDeadline deadline;
  if (nMilliseconds != 0) {
    deadline.m_bNever = false;
    deadline.m_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMilliseconds);
  }
  return deadline;
}

CDeadline CDeadline::Passed() {
  CDeadline deadline;
  deadline.m_bNever = false;
  deadline.m_at = std::chrono::steady_clock::now();
  return deadline;
}

CDeadline CDeadline::Earlier(const CDeadline& a, const CDeadline& b) {
  if (a.m_bNever) return b;
  if (b.m_bNever) return a;
  return a.m_at <= b.m_at ? a : b;
}

int64_t CDeadline::Ticks() const {
  if (m_bNever) return 0;
  const int64_t nTicks = m_at.time_since_epoch().count();
  // 0 is taken for never, so a deadline that falls exactly on tick 0 moves to tick 1 and still
  // comes back from FromTicks as a real deadline.
  return nTicks == 0 ? 1 : nTicks;
}

CDeadline CDeadline::FromTicks(int64_t nTicks) {
  CDeadline deadline;
  if (nTicks != 0) {
    deadline.m_bNever = false;
    deadline.m_at = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(nTicks));
  }
  return deadline;
}

int CDeadline::PollTimeout() const {
  if (m_bNever) return -1;
  // Rounded up: with 0.4 ms left poll() gets 1 and wakes after the deadline, where 0 would make
  // the loop in WaitForEvents spin until it passes.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_at - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  // A longer wait is cut to what an int holds; WaitForEvents then finds that the deadline has not
  // passed and polls again.
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

bool CDeadline::HasPassed() const { return !m_bNever && std::chrono::steady_clock::now() >= m_at; }

// --- CWaker

CWaker::CWaker() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CWaker::Signal() {
  const uint64_t nOne = 1;
  // Adds one to the eventfd's counter. A full counter makes the write fail instead of block, and
  // the descriptor is readable then anyway, so the result is not needed.
  [[maybe_unused]] const ssize_t n = ::write(m_fd.Get(), &nOne, sizeof nOne);
}

// --- CAddress

CAddress::CAddress(const sockaddr* pAddress, socklen_t nSize) {
  // The size may come from outside the class, so the copy is limited to the storage; the bytes
  // after it stay zero.
  m_nSize = std::min<socklen_t>(nSize, sizeof m_storage);
  std::memcpy(&m_storage, pAddress, m_nSize);
}

std::optional<CAddress> CAddress::OfSocket(int fd, bool bPeer) {
  sockaddr_storage storage{};
  socklen_t nSize = sizeof storage;
  auto* pAddress = reinterpret_cast<sockaddr*>(&storage);
  const int rc = bPeer ? ::getpeername(fd, pAddress, &nSize) : ::getsockname(fd, pAddress, &nSize);
  // The other methods tell only IPv4 from "not IPv4", which they read as IPv6, so a socket of
  // another family must not become an address here.
  if (rc != 0 || (storage.ss_family != AF_INET && storage.ss_family != AF_INET6)) return std::nullopt;
  return CAddress(pAddress, nSize);
}

uint16_t CAddress::Port() const {
  if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&m_storage)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&m_storage)->sin6_port);
}

void CAddress::SetPort(uint16_t nPort) {
  if (Family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&m_storage)->sin_port = htons(nPort);
  } else {
    reinterpret_cast<sockaddr_in6*>(&m_storage)->sin6_port = htons(nPort);
  }
}

std::string CAddress::HostText() const {
  char szText[INET6_ADDRSTRLEN] = {};
  const void* pHost = Family() == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&m_storage)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&m_storage)->sin6_addr);
  // Fails for a default-constructed address, whose family is neither of the two; the text is then
  // empty.
  if (!::inet_ntop(Family(), pHost, szText, sizeof szText)) return {};
  return szText;
}

bool CAddress::GetIpv4(uint8_t aHost[4]) const {
  if (Family() != AF_INET) return false;
  std::memcpy(aHost, &reinterpret_cast<const sockaddr_in*>(&m_storage)->sin_addr, 4);
  return true;
}

bool CAddress::SameHost(const CAddress& other) const {
  if (Family() != other.Family()) return false;
  if (Family() == AF_INET) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in*>(&m_storage)->sin_addr,
                       &reinterpret_cast<const sockaddr_in*>(&other.m_storage)->sin_addr, sizeof(in_addr)) == 0;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&m_storage)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(&other.m_storage)->sin6_addr, sizeof(in6_addr)) == 0;
}

// --- CSocket

int CSocket::Fd() const { return m_fd.Get(); }

void CSocket::Attach(int fd) {
  // Close takes the lock itself, so it has to run before the lock is taken here.
  Close();
  CMutexLocker lock(m_mutex);
  m_fd = CUniqueFd(fd);
}

void CSocket::Close() {
  // Declared outside the locked block, so its destructor closes the descriptor after the lock is
  // released.
  CUniqueFd closing;
  {
    CMutexLocker lock(m_mutex);
    closing = std::move(m_fd);
  }
  // Closed outside the lock: a close that lingers never holds up Shutdown on another thread.
}

void CSocket::ShutdownSend() {
  if (IsOpen()) ::shutdown(Fd(), SHUT_WR);
}

void CSocket::Shutdown() {
  CMutexLocker lock(m_mutex);
  // Only shut down, not closed: the owner may still be using the number in a call, and the lock
  // keeps the owner from replacing it meanwhile.
  if (m_fd.IsValid()) ::shutdown(m_fd.Get(), SHUT_RDWR);
}

void CSocket::ResetOnClose() {
  CMutexLocker lock(m_mutex);
  if (!m_fd.IsValid()) return;
  // Lingering on with a time of 0 makes close() drop unsent data and send RST. It has to be set
  // before the owner closes the descriptor.
  const linger reset{1, 0};
  ::setsockopt(m_fd.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// --- waiting

uint32_t SocketError(int nErrno) {
  switch (nErrno) {
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case EADDRNOTAVAIL:
      return ERROR_INTERNET_CANNOT_CONNECT;
    case ETIMEDOUT:
      return ERROR_INTERNET_TIMEOUT;
    case ECONNRESET:
      return ERROR_INTERNET_CONNECTION_RESET;
    case EPIPE:
    case ECONNABORTED:
    case ENOTCONN:
    case ESHUTDOWN:
      return ERROR_INTERNET_CONNECTION_ABORTED;
    case ENOMEM:
    case ENOBUFS:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      break;
  }
  // errno values whose numbers mean something else in our numbering would be misread.
  switch (static_cast<uint32_t>(nErrno)) {
    case ERROR_INVALID_HANDLE:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_NO_MORE_FILES:
    case ERROR_INVALID_PARAMETER:
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_INSUFFICIENT_BUFFER:
      return ERROR_INTERNET_INTERNAL_ERROR;
    default:
      // Other errno values keep their own number; 0, negative values and those from 12000 up
      // become the internal error.
      return nErrno > 0 && nErrno < 12000 ? static_cast<uint32_t>(nErrno) : ERROR_INTERNET_INTERNAL_ERROR;
  }
}

bool IsRetryable(int nErrno) { return nErrno == EAGAIN || nErrno == EWOULDBLOCK || nErrno == EINTR; }

std::string WithoutBrackets(const std::string& sHost) {
  // "[::1]" has 5 characters, of which the middle 3 are kept. "[]" holds no host and stays as it
  // is.
  if (sHost.size() > 2 && sHost.front() == '[' && sHost.back() == ']') return sHost.substr(1, sHost.size() - 2);
  return sHost;
}

CIoStep ReceiveSome(int fd, void* pBuffer, size_t nSize) {
  CIoStep step;
  const ssize_t n = ::recv(fd, pBuffer, nSize, MSG_DONTWAIT);
  if (n > 0) {
    step.nBytes = static_cast<size_t>(n);
  } else if (n == 0) {
    // recv() also returns 0 for a buffer of size 0, so nSize must be above 0 or an open connection
    // looks ended.
    step.bEnd = true;
  } else if (IsRetryable(errno)) {
    step.nWait = POLLIN;
  } else {
    step.nError = SocketError(errno);
  }
  return step;
}

CIoStep SendSome(int fd, const void* pData, size_t nCount) {
  CIoStep step;
  // Without MSG_NOSIGNAL a send to a closed connection would raise SIGPIPE; with it the call fails
  // with EPIPE. Fewer than nCount bytes may be taken, and the caller offers the rest again.
  const ssize_t n = ::send(fd, pData, nCount, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) {
    step.nBytes = static_cast<size_t>(n);
  } else if (n == 0 || IsRetryable(errno)) {
    step.nWait = POLLOUT;
  } else {
    step.nError = SocketError(errno);
  }
  return step;
}

CInetStatus WaitForEvents(pollfd* pFds, size_t nFds, const CCancel& cancel, const CDeadline& callDeadline) {
  // The bound is firm: once it has passed, not even a ready descriptor counts.
  if (cancel.bound.HasPassed()) return InetError(ERROR_INTERNET_TIMEOUT);
  const CDeadline deadline = CDeadline::Earlier(callDeadline, cancel.bound);
  pollfd aAll[8];
  // One entry is kept for the wake descriptor, so a caller may pass at most 7 of its own.
  if (nFds + 1 > std::size(aAll)) return InetError(ERROR_INTERNET_INTERNAL_ERROR);
  for (;;) {
    std::copy(pFds, pFds + nFds, aAll);
    // Without a waker the descriptor is -1, which poll() skips, leaving its revents 0.
    aAll[nFds] = pollfd{cancel.nWakeFd, POLLIN, 0};
    if (cancel.IsCancelled()) return InetError(ERROR_INTERNET_OPERATION_CANCELLED);
    const int rc = ::poll(aAll, static_cast<nfds_t>(nFds + 1), deadline.PollTimeout());
    if (rc < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno);
    }
    // Cancellation is tested before the caller's descriptors, so a closed handle wins even when
    // data is ready at the same moment.
    if (aAll[nFds].revents != 0 || cancel.IsCancelled()) return InetError(ERROR_INTERNET_OPERATION_CANCELLED);
    if (rc > 0) {
      for (size_t i = 0; i < nFds; ++i) pFds[i].revents = aAll[i].revents;
      return {};
    }
    // Reached when poll() reports nothing. A callDeadline that had already passed still got one
    // poll with time-out 0, so a ready descriptor is reported rather than a time-out.
    if (deadline.HasPassed()) return InetError(ERROR_INTERNET_TIMEOUT);
  }
}

CInetStatus ConnectTcp(CSocket& sock, const CAddress& address, const CCancel& cancel, uint32_t nTimeoutMs) {
  const CDeadline deadline = CDeadline::After(nTimeoutMs);
  const int fd = ::socket(address.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return SystemError(errno);
  // Attached before connecting, so that Shutdown on another thread can reach the socket and its
  // owner closes it on each failure below.
  sock.Attach(fd);
  if (::connect(fd, address.Data(), address.Size()) == 0) return {};
  if (errno != EINPROGRESS) return SystemError(errno);
  // The socket becomes writable when the attempt ends, whether it succeeded or failed; SO_ERROR
  // below tells which.
  pollfd wait{fd, POLLOUT, 0};
  TRY(WaitForEvents(&wait, 1, cancel, deadline));
  int nSocketError = 0;
  socklen_t nSize = sizeof nSocketError;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &nSocketError, &nSize) != 0) return SystemError(errno);
  if (nSocketError != 0) return SystemError(nSocketError);
  return {};
}

CInetStatus ListenTcp(CSocket& sock, const CAddress& address) {
  CAddress local = address;
  // Port 0 lets the system choose a free port, which CAddress::OfSocket can then read from the
  // bound socket.
  local.SetPort(0);
  const int fd = ::socket(local.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return SystemError(errno);
  sock.Attach(fd);
  if (::bind(fd, local.Data(), local.Size()) != 0 || ::listen(fd, 1) != 0) return SystemError(errno);
  return {};
}

namespace {

uint32_t ResolverError(int rc) {
  switch (rc) {
    case EAI_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EAI_SYSTEM:
      // Only EAI_SYSTEM leaves the reason in errno, so this must run before another call changes
      // it.
      return SocketError(errno);
    default:
      return ERROR_INTERNET_NAME_NOT_RESOLVED;
  }
}

struct CAddrInfoFree {
  void operator()(addrinfo* p) const { ::freeaddrinfo(p); }
};
using CAddrInfoPtr = std::unique_ptr<addrinfo, CAddrInfoFree>;

CInetStatus LookUp(const std::string& sHost, const std::string& sPort, int nFlags, std::vector<CAddress>& addresses) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = nFlags | AI_NUMERICSERV;
  addrinfo* pList = nullptr;
  const int rc = ::getaddrinfo(sHost.c_str(), sPort.c_str(), &hints, &pList);
  // Frees the list on each way out; the addresses are copied from it before that.
  CAddrInfoPtr list(pList);
  if (rc != 0) return InetError(ResolverError(rc));
  for (const addrinfo* p = pList; p; p = p->ai_next) {
    if (p->ai_family == AF_INET || p->ai_family == AF_INET6) addresses.emplace_back(p->ai_addr, p->ai_addrlen);
  }
  if (addresses.empty()) return InetError(ERROR_INTERNET_NAME_NOT_RESOLVED);
  return {};
}

// A name lookup on its own thread. The thread holds a share of the job, so a caller that gives up
// may leave it behind: it ends by itself when the resolver returns.
struct CResolveJob {
  std::string sHost, sPort;
  CWaker done;
  CMutex mutex;
  CInetStatus result GUARDED_BY(mutex);
  std::vector<CAddress> addresses GUARDED_BY(mutex);

  void Run() {
    std::vector<CAddress> found;
    // Runs without the lock and into locals, since the resolver may block for long; sHost and
    // sPort are set before the thread starts.
    CInetStatus looked = LookUp(sHost, sPort, 0, found);
    {
      CMutexLocker lock(mutex);
      result = std::move(looked);
      addresses = std::move(found);
    }
    // Signalled after the results are stored, so a woken ResolveHost finds them complete.
    done.Signal();
  }
};

}  // namespace

CInetStatus ResolveHost(const std::string& sHostIn, uint16_t nPort, std::vector<CAddress>& addresses,
                        const CCancel& cancel, uint32_t nTimeoutMs) {
  const std::string sHost = WithoutBrackets(sHostIn);
  const std::string sPort = std::to_string(nPort);
  addresses.clear();
  // A numeric literal is converted without asking a name server, so it needs neither thread nor
  // wait. For a name this fails at once and adds no address.
  if (!LookUp(sHost, sPort, AI_NUMERICHOST, addresses).IsError()) return {};

  auto pJob = std::make_shared<CResolveJob>();
  if (!pJob->done.IsValid()) return SystemError(errno);
  pJob->sHost = sHost;
  pJob->sPort = sPort;
  try {
    // The lambda copies the shared pointer, so the job outlives a ResolveHost that returns early
    // on a time-out or a close.
    std::thread([pJob] { pJob->Run(); }).detach();
  } catch (const std::system_error&) {
    return InetError(ERROR_NOT_ENOUGH_MEMORY);
  }
  pollfd wait{pJob->done.Fd(), POLLIN, 0};
  TRY(WaitForEvents(&wait, 1, cancel, CDeadline::After(nTimeoutMs)));
  // Declared after pJob, so the mutex is released before this share of the job that contains it is
  // dropped.
  CMutexLocker lock(pJob->mutex);
  addresses = std::move(pJob->addresses);
  // The wait only shows that the lookup ended; its own failure is returned here, with addresses
  // empty.
  return std::move(pJob->result);
}

}  // namespace corvisk::inet
