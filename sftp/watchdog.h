#pragma once
// CSftpWatchdog: the time limits of an SFTP session. libssh's blocking calls wait for the server with
// no limit of their own that we control, so a thread of this object watches each wait: when the
// server has sent nothing for the silence time-out, or the session's deadline has passed, it calls
// the expiry function (which shuts the connection down, so the blocked call fails at once) and
// remembers why.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "platform/mutex.h"

namespace corvisk {

class CSftpWatchdog {
 public:
  enum class EExpiry { None, Silence, Deadline };

  // fnExpire ends the blocked call. fnQuietFor tells how long, in ms, the server has sent nothing
  // (nullopt when the system cannot tell; the wait's own length is then taken). Both run on the
  // watchdog's thread, never under its lock.
  CSftpWatchdog(std::function<void()> fnExpire, std::function<std::optional<uint32_t>()> fnQuietFor);
  ~CSftpWatchdog();
  CSftpWatchdog(const CSftpWatchdog&) = delete;
  CSftpWatchdog& operator=(const CSftpWatchdog&) = delete;

  // Arms the limits (0: none); the deadline counts from now. Starts the thread on first use and
  // clears an earlier expiry.
  void Start(uint32_t dwSilenceMs, uint32_t dwDeadlineMs);
  // Brackets a call that waits for the server; the silence time-out counts only inside.
  void BeginWait();
  void EndWait();

  EExpiry Expiry() const;
  // The milliseconds the next step may take: the silence time-out, shortened to what is left of the
  // deadline (at least 1 while any is left); 0 when there is no limit at all.
  uint32_t StepTimeout() const;

 private:
  using CClock = std::chrono::steady_clock;
  void Run();
  // Records a limit that has expired now and calls the expiry function. Lets go of the lock while
  // it calls the two functions, and holds it again when it returns.
  void Check() REQUIRES(m_mutex);

  std::function<void()> m_fnExpire;
  std::function<std::optional<uint32_t>()> m_fnQuietFor;

  mutable CMutex m_mutex;
  CConditionVariable m_cvChanged;
  bool m_bStop GUARDED_BY(m_mutex) = false;
  uint32_t m_dwSilence GUARDED_BY(m_mutex) = 0;
  std::optional<CClock::time_point> m_deadline GUARDED_BY(m_mutex);
  bool m_bWaiting GUARDED_BY(m_mutex) = false;
  CClock::time_point m_waitStart GUARDED_BY(m_mutex);
  CClock::time_point m_silenceCheck GUARDED_BY(m_mutex);  // when to look at the server's silence next
  EExpiry m_eExpiry GUARDED_BY(m_mutex) = EExpiry::None;
  std::thread m_thread GUARDED_BY(m_mutex);
};

// Marks one wait for the server for the life of the object.
class CSftpWaitScope {
 public:
  explicit CSftpWaitScope(CSftpWatchdog& watchdog) : m_watchdog(watchdog) { m_watchdog.BeginWait(); }
  ~CSftpWaitScope() { m_watchdog.EndWait(); }
  CSftpWaitScope(const CSftpWaitScope&) = delete;
  CSftpWaitScope& operator=(const CSftpWaitScope&) = delete;

 private:
  CSftpWatchdog& m_watchdog;
};

}  // namespace corvisk
