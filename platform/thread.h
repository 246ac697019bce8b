#pragma once
// Threads that start suspended and are resumed, and the recursive lock of the FTP engine.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace corvisk {

// A worker thread made suspended: its function runs only after Resume(). The object owns the thread;
// destroying it waits for the function to return, and a thread that was never resumed ends without
// running its function.
class CWorkerThread {
 public:
  using Function = std::function<unsigned()>;

  // Makes the suspended thread; nullptr when the system cannot start one.
  static std::unique_ptr<CWorkerThread> CreateSuspended(Function fn);
  ~CWorkerThread();
  CWorkerThread(const CWorkerThread&) = delete;
  CWorkerThread& operator=(const CWorkerThread&) = delete;

  void Resume();
  // Waits until the function has returned (WaitForSingleObject with INFINITE).
  void Wait();
  // Waits at most nMilliseconds; true when the function has returned by then.
  bool WaitFor(uint32_t nMilliseconds);
  // The function's result, valid after Wait() or a WaitFor() that returned true.
  unsigned ExitCode() const;

 private:
  explicit CWorkerThread(Function fn);
  void Run();

  Function m_fn;
  mutable std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_bResumed = false;
  bool m_bAbandoned = false;
  bool m_bFinished = false;
  unsigned m_nExitCode = 0;
  std::thread m_thread;
};

// A lock that the thread holding it may take again (a Windows critical section).
class CCriticalSection {
 public:
  void Lock() { m_mutex.lock(); }
  void Unlock() { m_mutex.unlock(); }
  // For std::lock_guard and std::unique_lock.
  void lock() { m_mutex.lock(); }
  void unlock() { m_mutex.unlock(); }

 private:
  std::recursive_mutex m_mutex;
};

// Holds a CCriticalSection for the life of the object.
using CSingleLock = std::lock_guard<CCriticalSection>;

}  // namespace corvisk
