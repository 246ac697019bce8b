#pragma once
// CHookProcess: one run of a command the user names, bounded in time. The command runs in a
// process group of its own, started from a clean slate whatever the program's state: standard
// input from /dev/null, standard output and error into one pipe that the program reads, an empty
// signal mask and every signal's default action, and no other descriptor of the program. Its
// output comes back line by line (CLineRelay). At its time-out its group gets SIGTERM, and what is
// left of the group SIGKILL once the command has ended or kKillGrace later. Stop, from any thread,
// ends the wait at once.
//
// The command counts as ended when its own process has: what it leaves running in the background
// (and still holding the pipe) does not hold the wait, and is not ended by it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hook/outputlines.h"
#include "platform/erroror.h"
#include "platform/uniquefd.h"

namespace corvisk {

// The time between the SIGTERM of a time-out and the SIGKILL of what is left.
inline constexpr std::chrono::milliseconds kKillGrace{1000};
// After a Stop, the time the command has to end before its group is killed, when the process
// object goes.
inline constexpr std::chrono::milliseconds kStopGrace{200};

struct CHookCommand {
  std::vector<std::string> vArgs;  // the program (looked up in PATH when it has no slash), its arguments
  std::vector<std::pair<std::string, std::string>> vEnvironment;  // set over the program's own
  std::chrono::milliseconds timeout{30000};
};

enum class EHookEnd {
  Exited,    // nCode is the exit status
  Killed,    // by the signal nCode, not one of ours
  TimedOut,  // stopped at its time-out
  Stopped,   // Stop was called; the wait did not wait for the end
};

struct CHookEnd {
  EHookEnd eEnd = EHookEnd::Exited;
  int nCode = 0;
  std::chrono::steady_clock::duration elapsed{};  // from the start to the end of the wait
};

class CHookProcess {
 public:
  // Starts the command; the error of posix_spawn when it cannot be (ENOENT: no such program).
  static CErrorOr<std::unique_ptr<CHookProcess>, CSysError> Start(const CHookCommand& command);
  // What is left of a command that was stopped, or whose wait gave up, gets kStopGrace from the
  // SIGTERM to end, then its group SIGKILL; the command's process is reaped.
  ~CHookProcess();
  CHookProcess(const CHookProcess&) = delete;
  CHookProcess& operator=(const CHookProcess&) = delete;

  // Hands each line of the command's output to onLine until the command has ended, its time is
  // up or Stop is called, and tells how it ended. Once per process, on any one thread.
  CHookEnd Wait(const CLineRelay::LineSink& onLine);
  // Sends the group SIGTERM (by the waiting thread) and makes Wait return at once. From any
  // thread, at any time, also before Wait or after it; never waits.
  void Stop();

  pid_t Pid() const { return m_pid; }

 private:
  CHookProcess() = default;
  // True once the command's process has ended (it is not reaped here).
  bool HasEnded() const;
  // The exit status or signal of the ended process, which is reaped.
  CHookEnd Reap(EHookEnd eOurs);
  void SignalGroup(int nSignal) const;
  // Waits at most until the deadline for the command's process to end; true when it has.
  bool WaitForEnd(std::chrono::steady_clock::time_point deadline) const;
  // Reads what the pipe holds now, without waiting; false at its end.
  bool ReadOutput(CLineRelay& relay);

  pid_t m_pid = -1;
  bool m_bReaped = false;
  CUniqueFd m_output;  // the pipe's reading end
  CUniqueFd m_pidFd;   // readable once the process has ended; invalid where the kernel has none
  CUniqueFd m_stopFd;  // an eventfd that Stop makes readable
  std::atomic<bool> m_bStopRequested{false};
  std::chrono::milliseconds m_timeout{};
  std::chrono::steady_clock::time_point m_start;
  std::chrono::steady_clock::time_point m_termSent;  // the SIGTERM of a Stop or a time-out
  bool m_bTermSent = false;
};

}  // namespace corvisk
