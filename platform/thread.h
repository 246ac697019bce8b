#pragma once
// Threads that start suspended and are resumed, and the recursive lock of the FTP engine.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/mutex.h"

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
  mutable CMutex m_mutex;
  CConditionVariable m_cond;
  bool m_bResumed GUARDED_BY(m_mutex) = false;
  bool m_bAbandoned GUARDED_BY(m_mutex) = false;
  bool m_bFinished GUARDED_BY(m_mutex) = false;
  unsigned m_nExitCode GUARDED_BY(m_mutex) = 0;
  std::thread m_thread;
};

// A lock that the thread holding it may take again (a Windows critical section).
class CAPABILITY("mutex") CCriticalSection {
 public:
  void Lock() ACQUIRE() { m_mutex.lock(); }
  void Unlock() RELEASE() { m_mutex.unlock(); }

 private:
  std::recursive_mutex m_mutex;
};

// Holds a CCriticalSection for the life of the object.
class SCOPED_CAPABILITY CSingleLock {
 public:
  explicit CSingleLock(CCriticalSection& cs) ACQUIRE(cs) : m_cs(cs) { m_cs.Lock(); }
  ~CSingleLock() RELEASE() { m_cs.Unlock(); }
  CSingleLock(const CSingleLock&) = delete;
  CSingleLock& operator=(const CSingleLock&) = delete;

 private:
  CCriticalSection& m_cs;
};

}  // namespace corvisk
