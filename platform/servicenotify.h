#pragma once
// Notifications to the service manager (systemd's sd_notify protocol): start-up done, status,
// reload, stop, and the watchdog's keep-alive pings. They go out through the CServiceNotifier of the
// run, which sends them from a thread of its own and never waits for a manager that has stopped
// reading: a caller only hands the text over, and nothing at all is sent unless the manager has set
// NOTIFY_SOCKET for this process.

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "platform/mutex.h"

namespace corvisk {

// READY=1: the service is up.
void NotifyReady();
// RELOADING=1 with the monotonic time: the settings are being read again; NotifyReady follows.
void NotifyReloading();
// STOPPING=1: the service is ending.
void NotifyStopping();
// STATUS=...: one line for "systemctl status"; line breaks become blanks.
void NotifyStatus(const std::string& sStatus);
// WATCHDOG=1: the service is alive.
void NotifyWatchdog();
// The interval at which the manager wants WATCHDOG=1 from this process, in milliseconds: half of
// WATCHDOG_USEC, as sd_watchdog_enabled(3) advises; 0 when it wants none.
int WatchdogPingIntervalMs();

// The sender of the notifications above while it lives (one per process; the Notify functions do
// nothing without it). Each text goes in one datagram to NOTIFY_SOCKET (a path, or "@name" in the
// abstract namespace), sent without waiting: a status line or a ping that the manager's full queue
// does not take is dropped. READY, RELOADING and STOPPING are tried again for a short while
// (kStateChangePatienceMs) before they are dropped too. The thread starts only when NOTIFY_SOCKET
// names a socket; it blocks no signal of its own, so make the notifier after the termination
// watcher, whose blocked signals it inherits.
class CServiceNotifier {
 public:
  static constexpr int kStateChangePatienceMs = 500;

  CServiceNotifier();
  // Sends what is still waiting (STOPPING=1 with its patience), then ends the thread.
  ~CServiceNotifier();
  CServiceNotifier(const CServiceNotifier&) = delete;
  CServiceNotifier& operator=(const CServiceNotifier&) = delete;

  // Hands a text over for sending; never waits. bStateChange: READY, RELOADING or STOPPING, which
  // are worth a short wait on the sender's thread.
  void Post(std::string sText, bool bStateChange);

 private:
  struct CMessage {
    std::string sText;
    bool bStateChange = false;
  };
  // A status line or a ping that finds these many texts waiting is dropped at once.
  static constexpr size_t kMostWaiting = 16;

  void SendAll();
  void Send(const CMessage& message) const;

  std::string m_sAddress;  // NOTIFY_SOCKET as given; empty: nothing is sent
  CMutex m_mutex;
  CConditionVariable m_cond;
  std::deque<CMessage> m_waiting GUARDED_BY(m_mutex);
  bool m_bEnding GUARDED_BY(m_mutex) = false;
  std::thread m_thread;
};

// The watchdog's pings while it lives (one per process), at the interval the manager asks for
// (WatchdogPingIntervalMs). They come from the thread that is watched: its timer calls Tick every
// interval, so a capture that hangs that thread stops them. While an upload is under way (a
// CUploadPings lives) the timer's ticks send nothing, as the window's thread may be held by the
// upload or only waiting in the progress dialog; the upload's own progress pings instead, at most
// once an interval, on whichever thread it runs: an upload that moves keeps the service alive, one
// that stands still stops the pings and lets the manager step in.
class CWatchdogPings {
 public:
  CWatchdogPings();
  ~CWatchdogPings();
  CWatchdogPings(const CWatchdogPings&) = delete;
  CWatchdogPings& operator=(const CWatchdogPings&) = delete;

  // The interval of Tick in milliseconds; 0: the manager wants no pings.
  int IntervalMs() const { return m_nIntervalMs; }
  // The watched thread's timer: a ping, unless an upload is under way.
  void Tick();

 private:
  friend class CUploadPings;
  // A ping when an interval has passed since the last one.
  void PingWhenDue();

  const int m_nIntervalMs;
  std::atomic<uint32_t> m_dwLastPing;  // GetTickCount of the last ping
  std::atomic<int> m_nUploads{0};      // uploads under way
};

// While it lives, an upload is under way for the watchdog's pings (CWatchdogPings); its progress
// keeps them going. Any thread may call its operations.
class CUploadPings {
 public:
  CUploadPings();
  ~CUploadPings();
  CUploadPings(const CUploadPings&) = delete;
  CUploadPings& operator=(const CUploadPings&) = delete;

  // The upload's data has got further: nDone bytes now (a count that does not grow is no progress).
  void Progress(uint64_t nDone);
  // The upload has gone on to its next step (a status line).
  void Step();

 private:
  CWatchdogPings* const m_pPings;
  std::atomic<uint64_t> m_nDone{0};
};

}  // namespace corvisk
