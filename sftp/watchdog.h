#pragma once
// CSftpWatchdog: the time limits of an SFTP session. libssh's blocking calls wait for the server (or
// the ssh-agent) with no limit of their own that we control, so a thread of this object watches each
// wait: when nothing has moved on the connection for the silence time-out, when the file's data has
// moved slower than the low-speed limit for the low-speed time, when the session's deadline has
// passed, or when an abort's grace is over, it calls the expiry function (which shuts the
// connection down, so the blocked call fails at once) and remembers why.
//
// "Moved" is what the kernel counts for the connection: data from the server, or our data that the
// server has acknowledged. So a slow line that keeps taking a long write is not silent, while a
// server that answers only with TCP acknowledgements of an empty window is.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include "platform/mutex.h"
#include "sftp/tcptraffic.h"

namespace corvisk {

class CSftpWatchdog {
 public:
  enum class EExpiry { None, Silence, LowSpeed, Deadline, Abort };

  struct CLimits {
    uint32_t dwSilenceMs = 0;     // how long a wait may see nothing move; 0: no limit
    uint32_t dwDeadlineMs = 0;    // for everything from Start on; 0: none
    uint32_t nLowSpeedLimit = 0;  // bytes a second the file's data must move at, on average over
    uint32_t dwLowSpeedMs = 0;    // this long; either 0: no such rule
  };

  // fnExpire ends the blocked call. fnTraffic tells the connection's traffic (nullopt while there is
  // no connection to ask about). Both run on the watchdog's thread, never under its lock;
  // fnTraffic also runs on the session's thread.
  CSftpWatchdog(std::function<void()> fnExpire, std::function<std::optional<CTcpTraffic>()> fnTraffic);
  ~CSftpWatchdog();
  CSftpWatchdog(const CSftpWatchdog&) = delete;
  CSftpWatchdog& operator=(const CSftpWatchdog&) = delete;

  // Arms the limits; the deadline counts from now. Starts the thread on first use and clears an
  // earlier expiry and abort.
  void Start(const CLimits& limits);
  // Brackets a call that waits for the server; the silence time-out counts only inside.
  void BeginWait();
  void EndWait();
  // Brackets the sending of a file's data; the low-speed rule counts only inside.
  void BeginData();
  void EndData();
  // After an abort that lets the call in progress finish (so that the session can still remove a
  // temporary file): from now on a wait may last dwGraceMs from the abort, or from its own start
  // when that is later, and is then ended as a time-out would end it.
  void Abort(uint32_t dwGraceMs);

  EExpiry Expiry() const;
  // The milliseconds the next step may take: the silence time-out, shortened to what is left of the
  // deadline (at least 1 while any is left); 0 when there is no limit at all.
  uint32_t StepTimeout() const;

 private:
  using CClock = std::chrono::steady_clock;
  struct CSample {
    CClock::time_point at;
    uint64_t nBytesAcked = 0;
  };

  void Run();
  // The moment the thread is next to look, if any.
  std::optional<CClock::time_point> NextCheck() const REQUIRES(m_mutex);
  // Looks at the traffic and the limits, and expires the one that has run out. Lets go of the lock
  // while it calls the two functions, and holds it again when it returns.
  void Check() REQUIRES(m_mutex);
  EExpiry ExpiredLimit(CClock::time_point now) REQUIRES(m_mutex);
  void TakeSample(CClock::time_point now, const std::optional<CTcpTraffic>& traffic) REQUIRES(m_mutex);
  std::optional<CTcpTraffic> ReadTraffic() const { return m_fnTraffic ? m_fnTraffic() : std::nullopt; }

  std::function<void()> m_fnExpire;
  std::function<std::optional<CTcpTraffic>()> m_fnTraffic;

  mutable CMutex m_mutex;
  CConditionVariable m_cvChanged;
  bool m_bStop GUARDED_BY(m_mutex) = false;
  CLimits m_limits GUARDED_BY(m_mutex);
  std::optional<CClock::time_point> m_deadline GUARDED_BY(m_mutex);
  bool m_bWaiting GUARDED_BY(m_mutex) = false;
  uint64_t m_nWait GUARDED_BY(m_mutex) = 0;  // counts the waits, so a check knows its wait is still on
  CClock::time_point m_waitStart GUARDED_BY(m_mutex);
  CClock::time_point m_lastMoved GUARDED_BY(m_mutex);  // when the traffic was last seen to move
  std::optional<CTcpTraffic> m_lastTraffic GUARDED_BY(m_mutex);
  bool m_bData GUARDED_BY(m_mutex) = false;
  std::deque<CSample> m_samples GUARDED_BY(m_mutex);  // of the data's progress, the oldest first
  std::optional<CClock::time_point> m_abortAt GUARDED_BY(m_mutex);
  uint32_t m_dwAbortGraceMs GUARDED_BY(m_mutex) = 0;
  EExpiry m_eExpiry GUARDED_BY(m_mutex) = EExpiry::None;
  std::thread m_thread GUARDED_BY(m_mutex);
};

// Marks a stretch of the session for the watchdog, for the life of the object.
template <void (CSftpWatchdog::*Begin)(), void (CSftpWatchdog::*End)()>
class CSftpWatchdogScope {
 public:
  explicit CSftpWatchdogScope(CSftpWatchdog& watchdog) : m_watchdog(watchdog) { (m_watchdog.*Begin)(); }
  ~CSftpWatchdogScope() { (m_watchdog.*End)(); }
  CSftpWatchdogScope(const CSftpWatchdogScope&) = delete;
  CSftpWatchdogScope& operator=(const CSftpWatchdogScope&) = delete;

 private:
  CSftpWatchdog& m_watchdog;
};

// One wait for the server.
using CSftpWaitScope = CSftpWatchdogScope<&CSftpWatchdog::BeginWait, &CSftpWatchdog::EndWait>;
// The sending of a file's data.
using CSftpDataScope = CSftpWatchdogScope<&CSftpWatchdog::BeginData, &CSftpWatchdog::EndData>;

}  // namespace corvisk
