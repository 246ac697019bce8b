/*
 * A background thread ends a blocked call when a time limit runs out. The session marks its waits
 * and its data stretch with the Begin and End calls, and the thread loops in Run: NextCheck picks
 * when to wake, then Check reads the traffic, records it with TakeSample, asks ExpiredLimit for a
 * verdict and calls the expiry function. All state is shared under one mutex, which is released
 * around both callbacks. After an expiry the thread sleeps until Start arms it again or the
 * destructor stops it.
 */
#include "sftp/watchdog.h"

#include <algorithm>

namespace corvisk {
namespace {

// How often the traffic is looked at while a wait or the data is under watch: the limits hold to
// this much.
constexpr auto kSampleInterval = std::chrono::milliseconds(250);

}  // namespace

CSftpWatchdog::CSftpWatchdog(std::function<void()> fnExpire, std::function<std::optional<CTcpTraffic>()> fnTraffic)
    : m_fnExpire(std::move(fnExpire)), m_fnTraffic(std::move(fnTraffic)) {}

// The flag is set under the lock so that Run can't miss it between testing it and starting to
// wait. The join comes after the lock is released, because the thread needs the mutex to leave its
// loop.
CSftpWatchdog::~CSftpWatchdog() {
  {
    CMutexLocker lock(m_mutex);
    m_bStop = true;
  }
  m_cvChanged.NotifyAll();
  if (m_thread.joinable()) m_thread.join();
}

void CSftpWatchdog::Start(const CLimits& limits) {
  CMutexLocker lock(m_mutex);
  m_limits = limits;
  m_deadline.reset();
  if (limits.dwDeadlineMs != 0) m_deadline = CClock::now() + std::chrono::milliseconds(limits.dwDeadlineMs);
  m_bWaiting = m_bData = false;
  m_samples.clear();
  m_abortAt.reset();
  m_eExpiry = EExpiry::None;
  if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
  m_cvChanged.NotifyAll();
}

void CSftpWatchdog::BeginWait() {
  // Read before locking, since the callback must not run under the mutex. It is the baseline that
  // the first check compares with.
  const std::optional<CTcpTraffic> traffic = ReadTraffic();
  CMutexLocker lock(m_mutex);
  m_bWaiting = true;
  ++m_nWait;
  m_waitStart = m_lastMoved = CClock::now();
  m_lastTraffic = traffic;
  m_cvChanged.NotifyAll();
}

void CSftpWatchdog::EndWait() {
  CMutexLocker lock(m_mutex);
  m_bWaiting = false;
}

void CSftpWatchdog::BeginData() {
  const std::optional<CTcpTraffic> traffic = ReadTraffic();
  CMutexLocker lock(m_mutex);
  m_bData = true;
  m_samples.clear();
  if (traffic) m_samples.push_back({CClock::now(), traffic->nBytesAcked});
  m_cvChanged.NotifyAll();
}

void CSftpWatchdog::EndData() {
  CMutexLocker lock(m_mutex);
  m_bData = false;
  m_samples.clear();
}

void CSftpWatchdog::Abort(uint32_t dwGraceMs) {
  CMutexLocker lock(m_mutex);
  // The first abort fixes the moment the grace runs from; a repeated call can't extend it.
  if (m_abortAt) return;
  m_abortAt = CClock::now();
  m_dwAbortGraceMs = dwGraceMs;
  m_cvChanged.NotifyAll();
}

CSftpWatchdog::EExpiry CSftpWatchdog::Expiry() const {
  CMutexLocker lock(m_mutex);
  return m_eExpiry;
}

uint32_t CSftpWatchdog::StepTimeout() const {
  CMutexLocker lock(m_mutex);
  if (!m_deadline) return m_limits.dwSilenceMs;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*m_deadline - CClock::now()).count();
  // A passed deadline gives 1, not 0, since 0 would mean no limit. With 12000 ms left and a
  // silence limit of 30000, the result is 12000.
  const auto dwLeft = static_cast<uint32_t>(std::clamp<int64_t>(left, 1, UINT32_MAX));
  return m_limits.dwSilenceMs == 0 ? dwLeft : std::min(m_limits.dwSilenceMs, dwLeft);
}

std::optional<CSftpWatchdog::CClock::time_point> CSftpWatchdog::NextCheck() const {
  if (m_eExpiry != EExpiry::None) return std::nullopt;
  std::optional<CClock::time_point> next = m_deadline;
  const auto Sooner = [&next](CClock::time_point at) { next = next ? std::min(*next, at) : at; };
  const bool bLowSpeed = m_bData && m_limits.nLowSpeedLimit != 0 && m_limits.dwLowSpeedMs != 0;
  if ((m_bWaiting && m_limits.dwSilenceMs != 0) || bLowSpeed) Sooner(CClock::now() + kSampleInterval);
  if (m_bWaiting && m_abortAt) {
    // With an abort at 10 s, a wait begun at 12 s and a grace of 5 s, the wait ends at 17 s.
    Sooner(std::max(*m_abortAt, m_waitStart) + std::chrono::milliseconds(m_dwAbortGraceMs));
  }
  return next;
}

void CSftpWatchdog::TakeSample(CClock::time_point now, const std::optional<CTcpTraffic>& traffic) {
  // Without a reading m_lastMoved stays put, so the silence time keeps running.
  if (!traffic) return;
  if (m_bWaiting) {
    const bool bMoved = !m_lastTraffic || traffic->nBytesAcked != m_lastTraffic->nBytesAcked ||
                        traffic->nBytesReceived != m_lastTraffic->nBytesReceived;
    if (bMoved) m_lastMoved = now;
    // The kernel knows to the millisecond when the server last sent data.
    m_lastMoved = std::max(m_lastMoved, now - std::chrono::milliseconds(traffic->dwSinceDataReceived));
    m_lastTraffic = traffic;
  }
  if (m_bData) {
    // With a low-speed time of 1000 ms and samples every 250 ms from 0, the one at 1250 drops the
    // one at 0, leaving a span of exactly 1000.
    m_samples.push_back({now, traffic->nBytesAcked});
    // Keep the newest sample that is at least the low-speed time old, and all after it.
    const auto windowStart = now - std::chrono::milliseconds(m_limits.dwLowSpeedMs);
    while (m_samples.size() > 2 && m_samples[1].at <= windowStart) m_samples.pop_front();
  }
}

CSftpWatchdog::EExpiry CSftpWatchdog::ExpiredLimit(CClock::time_point now) {
  // The order decides which reason is reported when several limits have run out at one check.
  if (m_deadline && now >= *m_deadline) return EExpiry::Deadline;
  if (m_bWaiting && m_abortAt &&
      now >= std::max(*m_abortAt, m_waitStart) + std::chrono::milliseconds(m_dwAbortGraceMs)) {
    return EExpiry::Abort;
  }
  if (m_bWaiting && m_limits.dwSilenceMs != 0 &&
      now - std::max(m_waitStart, m_lastMoved) >= std::chrono::milliseconds(m_limits.dwSilenceMs)) {
    return EExpiry::Silence;
  }
  if (m_bData && m_limits.nLowSpeedLimit != 0 && m_limits.dwLowSpeedMs != 0 && m_samples.size() >= 2) {
    const CSample& oldest = m_samples.front();
    const CSample& newest = m_samples.back();
    if (newest.at - oldest.at >= std::chrono::milliseconds(m_limits.dwLowSpeedMs)) {
      // The min keeps the unsigned difference at 0 if the count went down.
      const uint64_t nMoved = newest.nBytesAcked - std::min(newest.nBytesAcked, oldest.nBytesAcked);
      // Multiplying avoids the rounding of a division: at 1000 bytes a second over 10000 ms, 9999
      // bytes expire and 10000 pass.
      if (nMoved * 1000 < static_cast<uint64_t>(m_limits.nLowSpeedLimit) * m_limits.dwLowSpeedMs) {
        return EExpiry::LowSpeed;
      }
    }
  }
  return EExpiry::None;
}

void CSftpWatchdog::Check() {
  const uint64_t nWait = m_nWait;
  const bool bWaiting = m_bWaiting;
  std::optional<CTcpTraffic> traffic;
  if (m_bWaiting || m_bData) {
    m_mutex.Unlock();
    traffic = ReadTraffic();
    m_mutex.Lock();
    // The wait this sample was taken for is over: the next check starts afresh.
    if (m_eExpiry != EExpiry::None || (bWaiting && (!m_bWaiting || m_nWait != nWait))) return;
  }
  const auto now = CClock::now();
  TakeSample(now, traffic);
  const EExpiry eExpiry = ExpiredLimit(now);
  if (eExpiry == EExpiry::None) return;
  // Recorded before the callback, so the call it ends finds the reason in Expiry.
  m_eExpiry = eExpiry;
  m_mutex.Unlock();
  m_fnExpire();
  m_mutex.Lock();
}

void CSftpWatchdog::Run() {
  CMutexLocker lock(m_mutex);
  while (!m_bStop) {
    if (const std::optional<CClock::time_point> next = NextCheck()) {
      // An early wake-up does no harm, as Check judges by the clock.
      m_cvChanged.WaitUntil(lock, *next);
    } else {
      m_cvChanged.Wait(lock);
    }
    if (!m_bStop && m_eExpiry == EExpiry::None) Check();
  }
}

}  // namespace corvisk
