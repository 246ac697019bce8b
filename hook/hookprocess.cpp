#include "hook/hookprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

extern char** environ;

namespace corvisk {
namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd the end of the process is looked for this often.
constexpr std::chrono::milliseconds kEndPollInterval{20};
// What one look at the pipe reads at most, so that a command that writes without pause cannot
// keep the wait from its time-out.
constexpr size_t kReadChunk = 65536;
constexpr int kChunksPerLook = 16;

// posix_spawn's attributes or file actions, made by Init and destroyed with their object.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class CSpawnObject {
 public:
  CSpawnObject() { m_nError = Init(&m_object); }
  ~CSpawnObject() {
    if (m_nError == 0) Destroy(&m_object);
  }
  CSpawnObject(const CSpawnObject&) = delete;
  CSpawnObject& operator=(const CSpawnObject&) = delete;
  int Error() const { return m_nError; }
  T* Get() { return &m_object; }

 private:
  T m_object{};
  int m_nError;
};

using CSpawnAttributes = CSpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;
using CSpawnFileActions =
    CSpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;

// The child's own process group, an empty signal mask (the program blocks the termination signals
// in every thread) and the default action of every signal (one the program ignores would stay
// ignored across exec).
int SetCleanStart(CSpawnAttributes& attributes) {
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  if (int nError = ::posix_spawnattr_setflags(attributes.Get(),
                                              POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) {
    return nError;
  }
  if (int nError = ::posix_spawnattr_setpgroup(attributes.Get(), 0)) return nError;
  if (int nError = ::posix_spawnattr_setsigmask(attributes.Get(), &none)) return nError;
  return ::posix_spawnattr_setsigdefault(attributes.Get(), &all);
}

// Standard input from /dev/null, standard output and error into the pipe, and every other
// descriptor closed, whether or not it was opened close-on-exec.
int SetDescriptors(CSpawnFileActions& actions, int outputFd) {
  if (int nError = ::posix_spawn_file_actions_addopen(actions.Get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0)) {
    return nError;
  }
  if (int nError = ::posix_spawn_file_actions_adddup2(actions.Get(), outputFd, STDOUT_FILENO)) return nError;
  if (int nError = ::posix_spawn_file_actions_adddup2(actions.Get(), outputFd, STDERR_FILENO)) return nError;
  return ::posix_spawn_file_actions_addclosefrom_np(actions.Get(), STDERR_FILENO + 1);
}

// The program's environment with the command's variables set over it.
std::vector<std::string> CommandEnvironment(const CHookCommand& command) {
  std::vector<std::string> vEnvironment;
  for (char** ppsz = environ; ppsz && *ppsz; ++ppsz) {
    const std::string_view sEntry(*ppsz);
    const std::string_view sName = sEntry.substr(0, sEntry.find('='));
    const bool bReplaced = std::any_of(command.vEnvironment.begin(), command.vEnvironment.end(),
                                       [&sName](const auto& variable) { return variable.first == sName; });
    if (!bReplaced) vEnvironment.emplace_back(sEntry);
  }
  for (const auto& [sName, sValue] : command.vEnvironment) vEnvironment.push_back(sName + "=" + sValue);
  return vEnvironment;
}

std::vector<char*> NullTerminatedPointers(std::vector<std::string>& vStrings) {
  std::vector<char*> vPointers;
  vPointers.reserve(vStrings.size() + 1);
  for (std::string& s : vStrings) vPointers.push_back(s.data());
  vPointers.push_back(nullptr);
  return vPointers;
}

int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
}

}  // namespace

CErrorOr<std::unique_ptr<CHookProcess>, CSysError> CHookProcess::Start(const CHookCommand& command) {
  if (command.vArgs.empty()) return CSysError{EINVAL};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return CSysError::FromErrno();
  CUniqueFd output(fds[0]);
  CUniqueFd input(fds[1]);
  // The copies onto standard output and error must be real copies, which are not close-on-exec:
  // the pipe's end must not be one of them already (when the program was started without them).
  if (input.Get() <= STDERR_FILENO) {
    input = CUniqueFd(::fcntl(input.Get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!input.IsValid()) return CSysError::FromErrno();
  }
  // Only our end waits for nothing; the command writes into the pipe as into any other.
  if (::fcntl(output.Get(), F_SETFL, O_NONBLOCK) != 0) return CSysError::FromErrno();
  CUniqueFd stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stopFd.IsValid()) return CSysError::FromErrno();

  CSpawnAttributes attributes;
  CSpawnFileActions actions;
  if (attributes.Error() != 0) return CSysError{attributes.Error()};
  if (actions.Error() != 0) return CSysError{actions.Error()};
  if (int nError = SetCleanStart(attributes)) return CSysError{nError};
  if (int nError = SetDescriptors(actions, input.Get())) return CSysError{nError};
  std::vector<std::string> vArgs = command.vArgs;
  std::vector<std::string> vEnvironment = CommandEnvironment(command);
  std::vector<char*> vArgPointers = NullTerminatedPointers(vArgs);
  std::vector<char*> vEnvironmentPointers = NullTerminatedPointers(vEnvironment);

  std::unique_ptr<CHookProcess> pProcess(new CHookProcess());
  pProcess->m_start = Clock::now();
  pid_t pid = -1;
  if (int nError = ::posix_spawnp(&pid, vArgPointers[0], actions.Get(), attributes.Get(), vArgPointers.data(),
                                  vEnvironmentPointers.data())) {
    return CSysError{nError};
  }
  pProcess->m_pid = pid;
  pProcess->m_output = std::move(output);
  pProcess->m_stopFd = std::move(stopFd);
  pProcess->m_timeout = command.timeout;
  // Made before the process is reaped, so it names this process even when it has ended already.
  pProcess->m_pidFd = CUniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return pProcess;
}

CHookProcess::~CHookProcess() {
  if (m_pid <= 0 || m_bReaped) return;
  if (!m_bTermSent) {
    SignalGroup(SIGTERM);
    SignalGroup(SIGCONT);
    m_termSent = Clock::now();
  }
  WaitForEnd(m_termSent + kStopGrace);
  SignalGroup(SIGKILL);
  // Only a process that the kernel holds (in an uninterruptible wait) outlives SIGKILL; it is left
  // to the system once we are gone.
  if (WaitForEnd(Clock::now() + kKillGrace)) Reap(EHookEnd::Stopped);
}

void CHookProcess::Stop() {
  m_bStopRequested = true;
  const uint64_t nOne = 1;
  if (m_stopFd.IsValid() && ::write(m_stopFd.Get(), &nOne, sizeof nOne) < 0) {
    // The counter is full, so the waiting thread has been woken already.
  }
}

CHookEnd CHookProcess::Wait(const CLineRelay::LineSink& onLine) {
  CLineRelay relay(onLine);
  const Clock::time_point deadline = m_start + m_timeout;
  bool bTimedOut = false;
  Clock::time_point killAt;
  for (;;) {
    if (HasEnded()) {
      // What it wrote before it ended is in the pipe; what its background processes write after
      // it is not waited for.
      if (m_output.IsValid()) ReadOutput(relay);
      m_output.Close();
      relay.Finish();
      // What is left of a group that was told to end is killed while the group's name is still
      // held by the unreaped process.
      if (bTimedOut) SignalGroup(SIGKILL);
      return Reap(bTimedOut ? EHookEnd::TimedOut : EHookEnd::Exited);
    }
    const Clock::time_point now = Clock::now();
    if (m_bStopRequested) {
      SignalGroup(SIGTERM);
      SignalGroup(SIGCONT);
      m_bTermSent = true;
      m_termSent = now;
      if (m_output.IsValid()) ReadOutput(relay);
      relay.Finish();
      return CHookEnd{EHookEnd::Stopped, 0, now - m_start};
    }
    if (!bTimedOut && now >= deadline) {
      bTimedOut = true;
      SignalGroup(SIGTERM);
      SignalGroup(SIGCONT);  // a stopped process acts on SIGTERM only once it runs
      m_bTermSent = true;
      m_termSent = now;
      killAt = now + kKillGrace;
    }
    if (bTimedOut && now >= killAt) {
      SignalGroup(SIGKILL);
      if (WaitForEnd(now + kKillGrace)) continue;
      // Held by the kernel: the destructor tries once more.
      relay.Finish();
      return CHookEnd{EHookEnd::TimedOut, SIGKILL, Clock::now() - m_start};
    }

    pollfd fds[3];
    nfds_t nCount = 0;
    fds[nCount++] = {m_stopFd.Get(), POLLIN, 0};
    const nfds_t nOutput = m_output.IsValid() ? nCount++ : 0;
    if (nOutput) fds[nOutput] = {m_output.Get(), POLLIN, 0};
    if (m_pidFd.IsValid()) fds[nCount++] = {m_pidFd.Get(), POLLIN, 0};
    int nWaitMs = MillisecondsUntil(bTimedOut ? killAt : deadline);
    if (!m_pidFd.IsValid()) nWaitMs = std::min<int>(nWaitMs, static_cast<int>(kEndPollInterval.count()));
    if (::poll(fds, nCount, nWaitMs) < 0 && errno != EINTR) {
      nWaitMs = std::min<int>(nWaitMs, static_cast<int>(kEndPollInterval.count()));
      ::usleep(static_cast<useconds_t>(nWaitMs) * 1000);
      continue;
    }
    if (nOutput && fds[nOutput].revents != 0 && !ReadOutput(relay)) m_output.Close();
  }
}

bool CHookProcess::HasEnded() const {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid != 0;
}

CHookEnd CHookProcess::Reap(EHookEnd eOurs) {
  siginfo_t info{};
  int nResult;
  do {
    nResult = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED);
  } while (nResult != 0 && errno == EINTR);
  m_bReaped = true;
  CHookEnd end;
  end.elapsed = Clock::now() - m_start;
  end.eEnd = eOurs;
  if (nResult != 0) {
    end.nCode = -1;  // reaped by someone else: the program's SIGCHLD set to be ignored
  } else {
    end.nCode = info.si_status;
    if (eOurs == EHookEnd::Exited && info.si_code != CLD_EXITED) end.eEnd = EHookEnd::Killed;
  }
  return end;
}

void CHookProcess::SignalGroup(int nSignal) const {
  if (m_pid <= 0 || m_bReaped) return;
  // While the process is not reaped, neither its number nor its group's can be anybody else's.
  ::kill(-m_pid, nSignal);
  ::kill(m_pid, nSignal);  // also when it has left its group
}

bool CHookProcess::WaitForEnd(Clock::time_point deadline) const {
  while (!HasEnded()) {
    const int nWaitMs = MillisecondsUntil(deadline);
    if (nWaitMs == 0) return false;
    if (m_pidFd.IsValid()) {
      pollfd fd{m_pidFd.Get(), POLLIN, 0};
      ::poll(&fd, 1, nWaitMs);
    } else {
      ::usleep(static_cast<useconds_t>(std::min<int>(nWaitMs, static_cast<int>(kEndPollInterval.count()))) * 1000);
    }
  }
  return true;
}

bool CHookProcess::ReadOutput(CLineRelay& relay) {
  char buffer[kReadChunk];
  for (int nChunk = 0; nChunk < kChunksPerLook; ++nChunk) {
    const ssize_t nRead = ::read(m_output.Get(), buffer, sizeof buffer);
    if (nRead > 0) {
      relay.Feed(std::string_view(buffer, static_cast<size_t>(nRead)));
      continue;
    }
    if (nRead < 0 && errno == EINTR) continue;
    return nRead < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

}  // namespace corvisk
