#pragma once
// CSftpWatchdog: the time limits of an SFTP session. libssh's blocking calls wait for the server with
// no limit of their own that we control, so a thread of this object watches each wait: when the
// server has sent nothing for the silence time-out, or the session's deadline has passed, it calls
// the expiry function (which shuts the connection down, so the blocked call fails at once) and
// remembers why.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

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
  // Records a limit that has expired now and calls the expiry function; releases the lock meanwhile.
  void Check(std::unique_lock<std::mutex>& lock);

  std::function<void()> m_fnExpire;
  std::function<std::optional<uint32_t>()> m_fnQuietFor;

  mutable std::mutex m_mutex;  // guards every member below
  std::condition_variable m_cvChanged;
  bool m_bStop = false;
  uint32_t m_dwSilence = 0;
  std::optional<CClock::time_point> m_deadline;
  bool m_bWaiting = false;
  CClock::time_point m_waitStart;
  CClock::time_point m_silenceCheck;  // when to look at the server's silence next
  EExpiry m_eExpiry = EExpiry::None;
  std::thread m_thread;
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
