#pragma once
// SIGTERM and SIGINT end the program as "Exit" does, at any moment of the run, start-up included.
// The signals are taken by a thread of their own from the very start, so that they are seen even
// while an upload without the dialog blocks the window's thread: the thread aborts the transfer in
// progress (if any) and hands the request to the window's thread.
//
// SIGHUP sent by a process (kill -HUP, systemctl reload) asks for the settings to be read again;
// the one the kernel sends when the terminal hangs up ends the program like SIGTERM, as it always
// did.

#include <pthread.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/mutex.h"
#include "platform/uniquefd.h"

namespace corvisk {

class CTerminationWatcher {
 public:
  // Blocks SIGTERM, SIGINT and SIGHUP for the calling thread and every thread made after it, and watches
  // for them from now on; make it first, before any other thread exists.
  CTerminationWatcher();
  ~CTerminationWatcher();
  CTerminationWatcher(const CTerminationWatcher&) = delete;
  CTerminationWatcher& operator=(const CTerminationWatcher&) = delete;

  // What runs on the watcher's thread at each signal; empty for nothing. When a signal has come
  // already, a new handler runs once at once, on the calling thread.
  void SetSignalHandler(std::function<void()> onSignal);
  // True once a termination signal has come.
  bool Signalled() const { return m_bSignalled; }

  // What aborts the transfer in progress; empty when none. Called on the watcher's thread.
  void SetAbortHandler(std::function<void()> onAbort);
  // What runs on the watcher's thread when the settings are to be read again; empty: nothing.
  void SetReloadHandler(std::function<void()> onReload);

 private:
  void Watch();

  CUniqueFd m_signalFd;
  CUniqueFd m_stopFd;
  std::atomic<bool> m_bSignalled{false};
  CMutex m_mutex;
  std::function<void()> m_onSignal GUARDED_BY(m_mutex);
  std::function<void()> m_onAbort GUARDED_BY(m_mutex);
  std::function<void()> m_onReload GUARDED_BY(m_mutex);
  std::thread m_thread;
};

// The watcher of the running program, or nullptr.
CTerminationWatcher* GetTerminationWatcher();

// Blocks SIGTERM, SIGINT and SIGHUP for the process from the first code of the program on: the
// program's .preinit_array runs it once the dynamic linker has loaded the libraries, before any
// library's constructor and before any thread exists. A signal that comes while the libraries
// start, or later before the watcher is there, waits for the watcher instead of killing the
// program. The mask the process was started with is kept: the child of a fork gets it back.
void BlockTerminationSignalsAtStart();
// Gives the calling thread back the signal mask the process was started with (for a run that makes
// no watcher: a listing, --help, --version).
void RestoreStartSignalMask();

// Holds the thread where it stands, for good, and returns once it is held (or after a moment, when
// it cannot be): an early signal then ends the run without that thread making anything more, such
// as a folder Qt makes while it starts. For the start-up's thread, from the watcher's.
void HoldThreadForExit(pthread_t thread);
// Removes the folder pszPath and all it holds with system calls alone, allocating nothing, so that
// it is safe while a held thread may hold a lock of the allocator; what appears meanwhile is taken
// by the next pass.
void RemoveFolderWithoutAllocating(const char* pszPath);

}  // namespace corvisk
