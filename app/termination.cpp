#include "app/termination.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>

namespace corvisk {
namespace {

CTerminationWatcher* g_pWatcher = nullptr;
// The signal mask the process was started with, before BlockTerminationSignalsAtStart.
sigset_t g_startMask;
bool g_bStartMaskKept = false;

// The signals the watcher takes.
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

CTerminationWatcher* GetTerminationWatcher() { return g_pWatcher; }

void BlockTerminationSignalsAtStart() {
  const sigset_t set = TerminationSignals();
  if (::sigprocmask(SIG_BLOCK, &set, &g_startMask) != 0) return;
  g_bStartMaskKept = true;
  // What the child of a fork runs, or execs, starts with the signals as the program was started.
  ::pthread_atfork(nullptr, nullptr, RestoreStartSignalMask);
}

void RestoreStartSignalMask() {
  if (g_bStartMaskKept) ::pthread_sigmask(SIG_SETMASK, &g_startMask, nullptr);
}

CTerminationWatcher::CTerminationWatcher() {
  const sigset_t set = TerminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  m_signalFd = CUniqueFd(::signalfd(-1, &set, SFD_CLOEXEC));
  m_stopFd = CUniqueFd(::eventfd(0, EFD_CLOEXEC));
  g_pWatcher = this;
  if (m_signalFd.IsValid() && m_stopFd.IsValid()) m_thread = std::thread([this] { Watch(); });
}

CTerminationWatcher::~CTerminationWatcher() {
  g_pWatcher = nullptr;
  if (m_thread.joinable()) {
    const uint64_t one = 1;
    if (::write(m_stopFd.Get(), &one, sizeof one) < 0) {
      // The thread cannot be woken; it is left to end with the process.
      m_thread.detach();
    } else {
      m_thread.join();
    }
  }
}

void CTerminationWatcher::SetSignalHandler(std::function<void()> onSignal) {
  CMutexLocker lock(m_mutex);
  m_onSignal = std::move(onSignal);
  if (m_bSignalled && m_onSignal) m_onSignal();
}

void CTerminationWatcher::SetAbortHandler(std::function<void()> onAbort) {
  CMutexLocker lock(m_mutex);
  m_onAbort = std::move(onAbort);
}

void CTerminationWatcher::SetReloadHandler(std::function<void()> onReload) {
  CMutexLocker lock(m_mutex);
  m_onReload = std::move(onReload);
}

void CTerminationWatcher::Watch() {
  for (;;) {
    pollfd fds[2] = {{m_signalFd.Get(), POLLIN, 0}, {m_stopFd.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    signalfd_siginfo info{};
    if (::read(m_signalFd.Get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    CMutexLocker lock(m_mutex);
    // A hang-up of the terminal comes from the kernel; a reload request from a process.
    if (info.ssi_signo == SIGHUP && info.ssi_code != SI_KERNEL) {
      if (m_onReload) m_onReload();
      continue;
    }
    m_bSignalled = true;
    if (m_onAbort) m_onAbort();
    if (m_onSignal) m_onSignal();
  }
}

}  // namespace corvisk
