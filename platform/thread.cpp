/*
 * Each object runs one function on its own thread, which first waits until Resume or the
 * destructor sets a flag. The flags and the exit code are shared under one mutex, and each change
 * that a waiter looks for is followed by NotifyAll.
 */
#include "platform/thread.h"

#include <system_error>

namespace corvisk {

CWorkerThread::CWorkerThread(Function fn) : m_fn(std::move(fn)) {}

std::unique_ptr<CWorkerThread> CWorkerThread::CreateSuspended(Function fn) {
  std::unique_ptr<CWorkerThread> pThread(new CWorkerThread(std::move(fn)));
  try {
    // The thread uses the object through a raw pointer, which stays valid because the destructor
    // joins before the members go.
    pThread->m_thread = std::thread([p = pThread.get()] { p->Run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return pThread;
}

CWorkerThread::~CWorkerThread() {
  {
    CMutexLocker lock(m_mutex);
    if (!m_bResumed) m_bAbandoned = true;
  }
  m_cond.NotifyAll();
  if (m_thread.joinable()) m_thread.join();
}

void CWorkerThread::Run() {
  {
    CMutexLocker lock(m_mutex);
    m_cond.Wait(lock, [this]() REQUIRES(m_mutex) { return m_bResumed || m_bAbandoned; });
    if (m_bAbandoned) return;
  }
  // Called without the mutex, so that WaitFor can time out while the function runs.
  const unsigned nCode = m_fn();
  {
    CMutexLocker lock(m_mutex);
    m_nExitCode = nCode;
    m_bFinished = true;
  }
  m_cond.NotifyAll();
}

void CWorkerThread::Resume() {
  {
    CMutexLocker lock(m_mutex);
    m_bResumed = true;
  }
  m_cond.NotifyAll();
}

void CWorkerThread::Wait() {
  CMutexLocker lock(m_mutex);
  m_cond.Wait(lock, [this]() REQUIRES(m_mutex) { return m_bFinished || m_bAbandoned; });
}

bool CWorkerThread::WaitFor(uint32_t nMilliseconds) {
  CMutexLocker lock(m_mutex);
  return m_cond.WaitFor(lock, std::chrono::milliseconds(nMilliseconds),
                        [this]() REQUIRES(m_mutex) { return m_bFinished || m_bAbandoned; });
}

unsigned CWorkerThread::ExitCode() const {
  CMutexLocker lock(m_mutex);
  return m_nExitCode;
}

}  // namespace corvisk
