/*
 * Enforces a silence limit and a deadline on blocking calls from a thread of its own. Start arms
 * the limits, and BeginWait and EndWait mark the time in which silence counts. Run sleeps until
 * the nearer limit is due, then lets Check decide whether it has really expired. The state is
 * shared under m_mutex, which Check releases around both callbacks.
 */
#include "sftp/watchdog.h"

#include <algorithm>

namespace corvisk {

CSftpWatchdog::CSftpWatchdog(std::function<void()> fnExpire, std::function<std::optional<uint32_t>()> fnQuietFor)
    : m_fnExpire(std::move(fnExpire)), m_fnQuietFor(std::move(fnQuietFor)) {}

CSftpWatchdog::~CSftpWatchdog() {
  {
    CMutexLocker lock(m_mutex);
    m_bStop = true;
  }
  // Notified and joined with the lock released, since Run needs the lock to wake, see m_bStop and
  // finish.
  m_cvChanged.NotifyAll();
  if (m_thread.joinable()) m_thread.join();
}

void CSftpWatchdog::Start(uint32_t dwSilenceMs, uint32_t dwDeadlineMs) {
  CMutexLocker lock(m_mutex);
  m_dwSilence = dwSilenceMs;
  m_deadline.reset();
  if (dwDeadlineMs != 0) m_deadline = CClock::now() + std::chrono::milliseconds(dwDeadlineMs);
  m_bWaiting = false;
  m_eExpiry = EExpiry::None;
  if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
  m_cvChanged.NotifyAll();
}

void CSftpWatchdog::BeginWait() {
  CMutexLocker lock(m_mutex);
  m_bWaiting = true;
  m_waitStart = CClock::now();
  m_silenceCheck = m_waitStart + std::chrono::milliseconds(m_dwSilence);
  // Wakes the thread so that it works out its sleep again with the new check time.
  m_cvChanged.NotifyAll();
}

void CSftpWatchdog::EndWait() {
  CMutexLocker lock(m_mutex);
  // No wake-up is needed: at the old check time the thread finds no wait and sleeps on.
  m_bWaiting = false;
}

CSftpWatchdog::EExpiry CSftpWatchdog::Expiry() const {
  CMutexLocker lock(m_mutex);
  return m_eExpiry;
}

uint32_t CSftpWatchdog::StepTimeout() const {
  CMutexLocker lock(m_mutex);
  if (!m_deadline) return m_dwSilence;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*m_deadline - CClock::now()).count();
  // At least 1, because 0 would mean no limit. With a silence limit of 60000 and 4500 ms left, the
  // result is 4500.
  const auto dwLeft = static_cast<uint32_t>(std::clamp<int64_t>(left, 1, UINT32_MAX));
  return m_dwSilence == 0 ? dwLeft : std::min(m_dwSilence, dwLeft);
}

void CSftpWatchdog::Check() {
  const auto now = CClock::now();
  EExpiry eExpiry = EExpiry::None;
  if (m_deadline && now >= *m_deadline) {
    eExpiry = EExpiry::Deadline;
  } else if (m_bWaiting && m_dwSilence != 0 && now >= m_silenceCheck) {
    // The wait has lasted the whole time-out; the server may still have spoken during it (a long
    // write is acknowledged bit by bit), so ask how long it has really been quiet.
    const auto waitStart = m_waitStart;
    m_mutex.Unlock();
    const std::optional<uint32_t> quiet = m_fnQuietFor();
    m_mutex.Lock();
    // The lock was free during the question, so that wait may have ended or another begun; the
    // answer then no longer applies.
    if (!m_bWaiting || m_waitStart != waitStart || m_eExpiry != EExpiry::None) return;
    const auto dwWaited = static_cast<uint32_t>(
        std::min<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - waitStart).count(), UINT32_MAX));
    // Quiet time from before the wait does not count: quiet for 90000 ms in a wait of 60000 gives
    // 60000.
    const uint32_t dwQuiet = quiet ? std::min(*quiet, dwWaited) : dwWaited;
    if (dwQuiet >= m_dwSilence) {
      eExpiry = EExpiry::Silence;
    } else {
      // The earliest moment the silence can be complete: with a limit of 60000 and 20000 ms quiet,
      // look again in 40000.
      m_silenceCheck = now + std::chrono::milliseconds(m_dwSilence - dwQuiet);
    }
  }
  if (eExpiry == EExpiry::None) return;
  // Recorded before the callback, so that the call it ends can already learn the reason from
  // Expiry.
  m_eExpiry = eExpiry;
  m_mutex.Unlock();
  m_fnExpire();
  m_mutex.Lock();
}

void CSftpWatchdog::Run() {
  CMutexLocker lock(m_mutex);
  while (!m_bStop) {
    std::optional<CClock::time_point> wake;
    // After an expiry there is no wake time: the thread sleeps until it is notified, and Check
    // stays off until Start clears the expiry.
    if (m_eExpiry == EExpiry::None) {
      if (m_deadline) wake = *m_deadline;
      if (m_bWaiting && m_dwSilence != 0) wake = wake ? std::min(*wake, m_silenceCheck) : m_silenceCheck;
    }
    if (wake) {
      m_cvChanged.WaitUntil(lock, *wake);
    } else {
      m_cvChanged.Wait(lock);
    }
    if (!m_bStop && m_eExpiry == EExpiry::None) Check();
  }
}

}  // namespace corvisk
