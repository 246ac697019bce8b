#pragma once
// The program's locks, with what they guard checked by the compiler (platform/threadsafety.h).
//
// CMutex is a plain mutex; CMutexLocker holds one for its scope and may let it go and take it again
// for a wait; CConditionVariable waits with a CMutexLocker. A predicate that reads guarded members
// says that it runs with the lock held: [&]() REQUIRES(m_mutex) { return m_bDone; }.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/threadsafety.h"

namespace corvisk {

class CAPABILITY("mutex") CMutex {
 public:
  void Lock() ACQUIRE() { m_mutex.lock(); }
  // Takes the mutex only when no other thread holds it; true when it did. Never waits.
  bool TryLock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
  void Unlock() RELEASE() { m_mutex.unlock(); }

 private:
  friend class CMutexLocker;
  std::mutex m_mutex;
};

class SCOPED_CAPABILITY CMutexLocker {
 public:
  explicit CMutexLocker(CMutex& mutex) ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
  ~CMutexLocker() RELEASE() {}
  CMutexLocker(const CMutexLocker&) = delete;
  CMutexLocker& operator=(const CMutexLocker&) = delete;

  // Lets go of the lock before the end of the scope, and takes it again.
  void Unlock() RELEASE() { m_lock.unlock(); }
  void Lock() ACQUIRE() { m_lock.lock(); }

 private:
  friend class CConditionVariable;
  std::unique_lock<std::mutex> m_lock;
};

class CConditionVariable {
 public:
  void NotifyOne() { m_cond.notify_one(); }
  void NotifyAll() { m_cond.notify_all(); }

  // Waits for a notification (or a spurious wake-up); the lock is let go meanwhile.
  void Wait(CMutexLocker& locker) { m_cond.wait(locker.m_lock); }
  template <typename Clock, typename Duration>
  void WaitUntil(CMutexLocker& locker, const std::chrono::time_point<Clock, Duration>& until) {
    m_cond.wait_until(locker.m_lock, until);
  }
  // Waits until bDone() holds; the lock is let go meanwhile and held whenever bDone runs.
  template <typename Predicate>
  void Wait(CMutexLocker& locker, Predicate bDone) {
    m_cond.wait(locker.m_lock, std::move(bDone));
  }
  // The same for at most the given time; bDone()'s value at the end.
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(CMutexLocker& locker, const std::chrono::duration<Rep, Period>& timeout, Predicate bDone) {
    return m_cond.wait_for(locker.m_lock, timeout, std::move(bDone));
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool WaitUntil(CMutexLocker& locker, const std::chrono::time_point<Clock, Duration>& until, Predicate bDone) {
    return m_cond.wait_until(locker.m_lock, until, std::move(bDone));
  }

 private:
  std::condition_variable m_cond;
};

}  // namespace corvisk
