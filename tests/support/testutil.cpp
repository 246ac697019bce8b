/*
 * Gives tests temporary folders, whole-file access and child processes: run to the end with
 * captured output, left in the background, or started as a server that reports its port. The
 * children are started with posix_spawn, and the argument arrays come from NullTerminated. The two
 * process classes set their pid to -1 once the child is reaped, so later calls do nothing and no
 * signal goes to a process id that the system has given to another process.
 */
#include "testutil.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace corvisk::test {

CTempDir::CTempDir() {
  const char* pszBase = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so the same
  // string holds the real path afterwards.
  std::string sTemplate = std::string(pszBase && *pszBase ? pszBase : "/tmp") + "/corvisk-test-XXXXXX";
  if (!::mkdtemp(sTemplate.data())) throw std::runtime_error("mkdtemp failed");
  m_sPath = sTemplate;
}

CTempDir::~CTempDir() {
  // The error_code overloads report filesystem errors here instead of throwing them out of the
  // destructor.
  std::error_code ec;
  // Make every folder writable again first, so that tests of unwritable folders clean up too.
  for (auto it = std::filesystem::recursive_directory_iterator(m_sPath, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a folder only at the next increment, so the permission is added before
    // its content is listed.
    if (it->is_directory(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  // The walk does not yield the starting folder itself, so it gets its permissions separately.
  std::filesystem::permissions(m_sPath, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(m_sPath, ec);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFileBytes(const std::string& sPath) {
  std::ifstream in(sPath, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFileBytes(const std::string& sPath, const std::string& sBytes) {
  std::ofstream out(sPath, std::ios::binary | std::ios::trunc);
  out.write(sBytes.data(), static_cast<std::streamsize>(sBytes.size()));
}

std::vector<std::string> ListDirectory(const std::string& sPath) {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec, a folder that cannot be opened gives an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(sPath, ec)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting lets a test compare the list directly.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// This process's environment changed by env, as "KEY=value" strings.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& env) {
  // The map makes a changed variable replace the inherited one instead of appearing twice.
  std::map<std::string, std::string> vars;
  for (char** p = environ; *p; ++p) {
    // Splits at the first equals sign, so "A=b=c" becomes key A with value "b=c".
    const char* pszEq = std::strchr(*p, '=');
    if (pszEq) vars[std::string(*p, static_cast<size_t>(pszEq - *p))] = pszEq + 1;
  }
  for (const auto& [key, value] : env) {
    // Only kUnset removes a variable; an empty value leaves it set and empty.
    if (value == kUnset) {
      vars.erase(key);
    } else {
      vars[key] = value;
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [key, value] : vars) envStrings.push_back(key + "=" + value);
  return envStrings;
}

}  // namespace

// The pointers lead into the strings' own buffers, so the vector and its strings must not be
// changed or moved while they are in use.
std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

CRunResult RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::string& sWorkDir, int nTimeoutSeconds) {
  std::vector<std::string> envStrings = ChildEnvironment(env);
  std::vector<std::string> args = argv;
  const std::vector<char*> envp = NullTerminated(envStrings), argp = NullTerminated(args);

  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the original pipe ends out of this child and others. The copies that dup2
  // makes on 1 and 2 do not carry the flag and stay open in the program.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its input gets end of file at once instead of waiting on the test's
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!sWorkDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, sWorkDir.c_str());
  pid_t pid = 0;
  // No PATH search is done, so argv[0] must be a path. A relative one is resolved in sWorkDir,
  // because the file actions run before the program is loaded.
  const int rc = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  // The closes that follow drop this process's write ends; while one stayed open, the reads below
  // would not see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  CRunResult result;
  // A failed start keeps the exit status at -1 and puts the reason in sStderr.
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    result.sStderr = std::string("spawn failed: ") + std::strerror(rc);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nTimeoutSeconds);
  // Both pipes are watched together: draining one to its end first could leave the child blocked
  // on the other once that pipe is full.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* outs[2] = {&result.sStdout, &result.sStderr};
  int nOpen = 2;
  bool bKilled = false;
  // Runs until both pipes reach end of file. A process that the child started and that inherited
  // them holds them open too, even after the child has ended.
  while (nOpen > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      bKilled = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is handled as well, since a closed pipe may report nothing else; read then returns
      // 0 after the remaining data.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        outs[i]->append(buffer, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so the entry drops out while the indices still match
        // outs.
        fds[i].fd = -1;
        --nOpen;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Tested first, so a timeout is reported as 128 + 9 = 137 even if the child ended by itself just
  // before the signal.
  if (bKilled) {
    result.nExitStatus = 128 + SIGKILL;
  } else if (WIFEXITED(status)) {
    result.nExitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.nExitStatus = 128 + WTERMSIG(status);
  }
  return result;
}

// A failed start does not throw: m_pid stays -1, so Wait returns -1, WaitUntilStopped returns
// false and Kill does nothing.
CBackgroundProgram::CBackgroundProgram(const std::vector<std::string>& argv,
                                       const std::map<std::string, std::string>& env, const std::string& sWorkDir,
                                       const std::string& sOutputPath) {
  std::vector<std::string> envStrings = ChildEnvironment(env);
  std::vector<std::string> args = argv;
  const std::vector<char*> envp = NullTerminated(envStrings), argp = NullTerminated(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (sOutputPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    // Appending keeps what the file already holds, such as the output of an earlier program.
    posix_spawn_file_actions_addopen(&actions, 1, sOutputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  // Must follow the open of descriptor 1, which it copies. The change of folder comes later still,
  // so a relative sOutputPath is resolved in the test's own folder.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!sWorkDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, sWorkDir.c_str());
  pid_t pid = 0;
  if (::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) == 0) m_pid = pid;
  posix_spawn_file_actions_destroy(&actions);
}

CBackgroundProgram::~CBackgroundProgram() { Kill(); }

bool CBackgroundProgram::WaitUntilStopped(int nTimeoutSeconds) {
  if (m_pid <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nTimeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WUNTRACED makes waitpid report a stopped child as well as an ended one; WNOHANG returns 0
    // while there is no news.
    const pid_t rc = ::waitpid(m_pid, &status, WUNTRACED | WNOHANG);
    if (rc == m_pid && WIFSTOPPED(status)) return true;
    // This call has reaped the child, so its exit status is gone and a later Wait returns -1.
    if (rc == m_pid) {
      m_pid = -1;  // it ended
      return false;
    }
    ::usleep(10000);
  }
  return false;
}

int CBackgroundProgram::Wait(int nTimeoutSeconds) {
  if (m_pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nTimeoutSeconds);
  for (;;) {
    int status = 0;
    // The child is checked before the clock, so a timeout of 0 still gets one look. After a
    // timeout m_pid is kept and Wait can be called again.
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    ::usleep(10000);
  }
}

// SIGKILL also ends a child that is stopped, so this works after WaitUntilStopped without
// continuing it first.
void CBackgroundProgram::Kill() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGKILL);
  int status = 0;
  ::waitpid(m_pid, &status, 0);
  m_pid = -1;
}

bool CServerProcess::Start(const std::vector<std::string>& argv, std::string* sError) {
  const auto failed = [&](const std::string& sWhy) {
    if (sError) *sError = sWhy;
    return false;
  };
  std::vector<std::string> args = argv;
  const std::vector<char*> argp = NullTerminated(args);
  // Close-on-exec matters for inPipe[1]: another child that inherited it would hold the server's
  // input open after Stop has closed it here.
  int inPipe[2], outPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return failed("pipe failed");
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return failed("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    return failed("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  // Stored before the wait for the port, so that Stop can end and reap the server if that wait
  // fails.
  m_pid = pid;
  m_stdinFd = inPipe[1];
  std::string sLine;
  pollfd pfd{outPipe[0], POLLIN, 0};
  // The line may arrive in pieces, so bytes are gathered until the newline. A server that exits
  // early closes the pipe, and the read of 0 ends the loop.
  while (sLine.find('\n') == std::string::npos && ::poll(&pfd, 1, 20000) > 0) {
    char buffer[256];
    const ssize_t n = ::read(outPipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    sLine.append(buffer, static_cast<size_t>(n));
  }
  ::close(outPipe[0]);
  if (sLine.rfind("READY ", 0) != 0) {
    Stop();
    return failed("the server did not start: " + sLine);
  }
  // The prefix "READY " is six characters long, so "READY 2121" gives 2121; atoi stops at the
  // newline.
  m_nPort = std::atoi(sLine.c_str() + 6);
  return true;
}

// Closing the input comes first, as the request to end; 200 rounds of 10 ms then give the server
// about 2 s. A second call finds both members at -1 and does nothing.
void CServerProcess::Stop() {
  if (m_stdinFd >= 0) {
    ::close(m_stdinFd);
    m_stdinFd = -1;
  }
  if (m_pid <= 0) return;
  int status = 0;
  for (int i = 0; i < 200 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i) ::usleep(10000);
  // If the loop has already reaped the server, waitpid returns -1 here, not 0, and the kill is
  // skipped.
  if (::waitpid(m_pid, &status, WNOHANG) == 0) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
  }
  m_pid = -1;
}

CServerProcess::~CServerProcess() { Stop(); }

int ClosedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so the kernel picks a free one, and getsockname reads back which.
  const bool bBound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (!bBound) {
    ::close(fd);
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  // The descriptor is kept open on purpose and goes with the process.
  return ntohs(addr.sin_port);
}

std::string SourceDir() {
  // The environment variable wins over the path built in at compile time, even when it is set but
  // empty; the two functions below work the same way.
  const char* p = std::getenv("CORVISK_SOURCE_DIR");
  return p ? p : CORVISK_TEST_SOURCE_DIR;
}

std::string BinaryDir() {
  const char* p = std::getenv("CORVISK_BINARY_DIR");
  return p ? p : CORVISK_TEST_BINARY_DIR;
}

std::string ProgramPath() {
  const char* p = std::getenv("CORVISK_EXE");
  return p ? p : CORVISK_TEST_EXE;
}

}  // namespace corvisk::test
