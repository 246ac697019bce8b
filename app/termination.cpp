#include "app/termination.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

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

namespace {

std::atomic<bool> g_bThreadHeld{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// A real-time signal nothing else of the program uses.
int HoldSignal() { return SIGRTMIN + 3; }

void HoldHere(int /*nSignal*/) {
  g_bThreadHeld.store(true);
  for (;;) ::pause();
}

}  // namespace

void HoldThreadForExit(pthread_t thread) {
  if (::pthread_equal(thread, ::pthread_self())) return;
  struct sigaction action {};
  action.sa_handler = HoldHere;
  ::sigemptyset(&action.sa_mask);
  if (::sigaction(HoldSignal(), &action, nullptr) != 0 || ::pthread_kill(thread, HoldSignal()) != 0) return;
  // The thread takes the signal at once unless it is inside a call that defers it; a moment at most.
  for (int nWait = 0; nWait < 500 && !g_bThreadHeld.load(); ++nWait) {
    const timespec oneMs{0, 1000000};
    ::nanosleep(&oneMs, nullptr);
  }
}

namespace {

// The folder pszName in nParent and everything below it, to a depth far beyond a run's folder.
void RemoveTreeAt(int nParent, const char* pszName, int nDepth) {
  if (::unlinkat(nParent, pszName, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  const int nFolder = ::openat(nParent, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (nFolder < 0) return;
  alignas(dirent64) char buffer[4096];
  for (long nRead; nDepth < 16 && (nRead = ::getdents64(nFolder, buffer, sizeof buffer)) > 0;) {
    for (long nAt = 0; nAt < nRead;) {
      const auto* pEntry = reinterpret_cast<const dirent64*>(buffer + nAt);
      nAt += pEntry->d_reclen;
      if (std::strcmp(pEntry->d_name, ".") != 0 && std::strcmp(pEntry->d_name, "..") != 0) {
        RemoveTreeAt(nFolder, pEntry->d_name, nDepth + 1);
      }
    }
  }
  ::close(nFolder);
  ::unlinkat(nParent, pszName, AT_REMOVEDIR);
}

}  // namespace

void RemoveFolderWithoutAllocating(const char* pszPath) {
  struct stat st {};
  for (int nPass = 0; nPass < 100 && ::lstat(pszPath, &st) == 0; ++nPass) RemoveTreeAt(AT_FDCWD, pszPath, 0);
}

}  // namespace corvisk
