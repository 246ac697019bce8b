#include "platform/servicenotify.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/erroror.h"
#include "platform/ticks.h"
#include "platform/uniquefd.h"

namespace corvisk {
namespace {

std::atomic<CServiceNotifier*> g_pNotifier{nullptr};
std::atomic<CWatchdogPings*> g_pWatchdogPings{nullptr};

void Post(std::string sText, bool bStateChange) {
  if (CServiceNotifier* pNotifier = g_pNotifier.load()) pNotifier->Post(std::move(sText), bStateChange);
}

// The socket address NOTIFY_SOCKET names: a path, or "@name" in the abstract namespace; false for
// anything else (or a name too long for an address).
bool NotifyAddress(const std::string& sName, sockaddr_un& addr, socklen_t& nLength) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (sName.size() < 2 || (sName[0] != '/' && sName[0] != '@') || sName.size() > sizeof addr.sun_path) return false;
  if (sName[0] == '/' && sName.size() == sizeof addr.sun_path) return false;  // no room for the NUL
  sName.copy(addr.sun_path, sName.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  nLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sName.size() + (sName[0] == '/' ? 1 : 0));
  return true;
}

int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

}  // namespace

void NotifyReady() { Post("READY=1", true); }

void NotifyReloading() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t nMicroseconds = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
  Post("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(nMicroseconds), true);
}

void NotifyStopping() { Post("STOPPING=1", true); }

void NotifyStatus(const std::string& sStatus) {
  std::string sLine = sStatus;
  std::replace(sLine.begin(), sLine.end(), '\n', ' ');
  std::replace(sLine.begin(), sLine.end(), '\r', ' ');
  Post("STATUS=" + sLine, false);
}

void NotifyWatchdog() { Post("WATCHDOG=1", false); }

int WatchdogPingIntervalMs() {
  uint64_t nMicroseconds = 0;
  if (::sd_watchdog_enabled(0, &nMicroseconds) <= 0 || nMicroseconds == 0) return 0;
  // Half the timeout in milliseconds: 30000000 microseconds give 15000. The lower bound of 1 keeps
  // a tiny timeout from reading as 0, which means no watchdog.
  const uint64_t nHalfMs = nMicroseconds / 2000;
  return static_cast<int>(std::clamp<uint64_t>(nHalfMs, 1, std::numeric_limits<int>::max()));
}

CServiceNotifier::CServiceNotifier() {
  const char* pszSocket = std::getenv("NOTIFY_SOCKET");
  if (pszSocket) m_sAddress = pszSocket;
  sockaddr_un addr{};
  socklen_t nLength = 0;
  if (!NotifyAddress(m_sAddress, addr, nLength)) return;
  CServiceNotifier* pExpected = nullptr;
  if (!g_pNotifier.compare_exchange_strong(pExpected, this)) return;
  m_thread = std::thread([this] { SendAll(); });
}

CServiceNotifier::~CServiceNotifier() {
  CServiceNotifier* pExpected = this;
  g_pNotifier.compare_exchange_strong(pExpected, nullptr);
  if (!m_thread.joinable()) return;
  {
    CMutexLocker lock(m_mutex);
    m_bEnding = true;
  }
  m_cond.NotifyAll();
  m_thread.join();
}

void CServiceNotifier::Post(std::string sText, bool bStateChange) {
  {
    CMutexLocker lock(m_mutex);
    if (!bStateChange && m_waiting.size() >= kMostWaiting) return;
    m_waiting.push_back(CMessage{std::move(sText), bStateChange});
  }
  m_cond.NotifyOne();
}

void CServiceNotifier::SendAll() {
  CMutexLocker lock(m_mutex);
  for (;;) {
    m_cond.Wait(lock, [this]() REQUIRES(m_mutex) { return m_bEnding || !m_waiting.empty(); });
    if (m_waiting.empty()) return;  // ending, with everything sent
    const CMessage message = std::move(m_waiting.front());
    m_waiting.pop_front();
    lock.Unlock();
    Send(message);
    lock.Lock();
  }
}

// A new socket for each text, as sd_notify makes one: a manager that was restarted meanwhile is
// reached at the same name.
void CServiceNotifier::Send(const CMessage& message) const {
  sockaddr_un addr{};
  socklen_t nLength = 0;
  if (!NotifyAddress(m_sAddress, addr, nLength)) return;
  const CUniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.IsValid()) return;
  // Connected, so that poll tells when the manager's queue has room again.
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&addr), nLength) != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStateChangePatienceMs);
  for (;;) {
    if (::send(socket.Get(), message.sText.data(), message.sText.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
    const int nErrno = CSysError::FromErrno().nErrno;
    if (nErrno == EINTR) continue;
    if ((nErrno != EAGAIN && nErrno != EWOULDBLOCK) || !message.bStateChange) return;
    pollfd pfd{socket.Get(), POLLOUT, 0};
    const int nLeftMs = MillisecondsUntil(deadline);
    if (nLeftMs == 0 || ::poll(&pfd, 1, nLeftMs) == 0) return;  // dropped: the manager does not read
  }
}

CWatchdogPings::CWatchdogPings() : m_nIntervalMs(WatchdogPingIntervalMs()), m_dwLastPing(GetTickCount()) {
  CWatchdogPings* pExpected = nullptr;
  g_pWatchdogPings.compare_exchange_strong(pExpected, this);
}

CWatchdogPings::~CWatchdogPings() {
  CWatchdogPings* pExpected = this;
  g_pWatchdogPings.compare_exchange_strong(pExpected, nullptr);
}

void CWatchdogPings::Tick() {
  if (m_nIntervalMs <= 0 || m_nUploads.load() > 0) return;
  m_dwLastPing = GetTickCount();
  NotifyWatchdog();
}

void CWatchdogPings::PingWhenDue() {
  if (m_nIntervalMs <= 0) return;
  const uint32_t dwNow = GetTickCount();
  uint32_t dwLast = m_dwLastPing.load();
  if (dwNow - dwLast < static_cast<uint32_t>(m_nIntervalMs)) return;
  // One ping per interval, also when the progress comes from two threads at once.
  if (m_dwLastPing.compare_exchange_strong(dwLast, dwNow)) NotifyWatchdog();
}

CUploadPings::CUploadPings() : m_pPings(g_pWatchdogPings.load()) {
  if (m_pPings) ++m_pPings->m_nUploads;
}

CUploadPings::~CUploadPings() {
  if (m_pPings) --m_pPings->m_nUploads;
}

void CUploadPings::Progress(uint64_t nDone) {
  uint64_t nBefore = m_nDone.load();
  while (nDone > nBefore && !m_nDone.compare_exchange_weak(nBefore, nDone)) {
  }
  if (nDone > nBefore && m_pPings) m_pPings->PingWhenDue();
}

void CUploadPings::Step() {
  if (m_pPings) m_pPings->PingWhenDue();
}

}  // namespace corvisk
