#pragma once
// SIGTERM and SIGINT end the program as "Exit" does. The signals are taken by a thread of their
// own, so that they are seen even while an upload without the dialog blocks the window's thread:
// the thread aborts the transfer in progress (if any) and asks the window to close.

#include <functional>
#include <mutex>
#include <thread>

namespace corvisk {

class CTerminationWatcher {
 public:
  // Blocks SIGTERM and SIGINT for the calling thread and every thread made after it; call first.
  CTerminationWatcher();
  ~CTerminationWatcher();
  CTerminationWatcher(const CTerminationWatcher&) = delete;
  CTerminationWatcher& operator=(const CTerminationWatcher&) = delete;

  // Runs on the watcher's thread at each signal.
  void Start(std::function<void()> onSignal);

  // What aborts the transfer in progress; empty when none. Called on the watcher's thread.
  void SetAbortHandler(std::function<void()> onAbort);

 private:
  void Watch();

  int m_nSignalFd = -1;
  int m_nStopFd = -1;
  std::mutex m_mutex;
  std::function<void()> m_onSignal;
  std::function<void()> m_onAbort;
  std::thread m_thread;
};

// The watcher of the running program, or nullptr.
CTerminationWatcher* GetTerminationWatcher();

}  // namespace corvisk
