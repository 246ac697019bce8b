/*
 * Starts an Xvfb child, learns its display number through a pipe, and runs programs on that
 * display. Start has to succeed before PutInto or RunUntilWindowThenSignal is of use: the display
 * string is empty until then, and again after Stop. RunUntilWindowThenSignal leaves the waiting
 * and signalling to a bash script, which reports the window through a marker line in the program's
 * own output.
 */
#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace corvisk::test {

bool CXvfbServer::Start(std::string* psError) {
  // Stop does nothing while m_pid is still -1, so this serves failures both before and after the
  // spawn.
  const auto failed = [&](const std::string& sWhy) {
    if (psError) *psError = sWhy;
    Stop();
    return false;
  };
  int outPipe[2];
  // Close-on-exec keeps both pipe ends out of Xvfb; the dup2 onto descriptor 1 below makes a copy
  // without that flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return failed("pipe failed");
  // -displayfd: Xvfb takes the first free display number and writes it there once it accepts clients.
  std::string args[] = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                        "-noreset"};
  // The extra element stays null and ends the list for posix_spawn.
  char* argv[std::size(args) + 1] = {};
  for (size_t i = 0; i < std::size(args); ++i) argv[i] = args[i].data();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    return failed(std::string("cannot start Xvfb: ") + std::strerror(rc));
  }
  m_pid = pid;
  std::string sLine;
  pollfd pfd{outPipe[0], POLLIN, 0};
  // The number may come in pieces, so this reads up to the newline. As the parent has closed its
  // write end, an Xvfb that exits early gives end of file here instead of a full 20 s wait.
  while (sLine.find('\n') == std::string::npos && ::poll(&pfd, 1, 20000) > 0) {
    char buffer[64];
    const ssize_t n = ::read(outPipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    sLine.append(buffer, static_cast<size_t>(n));
  }
  ::close(outPipe[0]);
  if (sLine.empty() || sLine.find_first_not_of("0123456789\n") != std::string::npos) {
    return failed("Xvfb did not start: " + sLine);
  }
  m_sDisplay = ":" + sLine.substr(0, sLine.find('\n'));
  return true;
}

void CXvfbServer::Stop() {
  // The guard makes a second Stop harmless and matters for -1, which kill would take as every
  // process it may signal.
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  int status = 0;
  ::waitpid(m_pid, &status, 0);
  m_pid = -1;
  m_sDisplay.clear();
}

CXvfbServer::~CXvfbServer() { Stop(); }

std::string DisplayLeakOptions() {
  const char* pszLsan = std::getenv("LSAN_OPTIONS");
  return std::string(pszLsan && *pszLsan ? std::string(pszLsan) + ":" : "") +
         "print_suppressions=0:suppressions=" + SourceDir() + "/tests/support/lsan_display.supp";
}

CWindowRunResult RunUntilWindowThenSignal(const CXvfbServer& xvfb, const std::vector<std::string>& argv,
                                          std::map<std::string, std::string> env, const std::string& sWorkDir,
                                          const std::string& sTitle, const std::string& sSignal, int nWindows) {
  // xwininfo lists every window as: id "title": ("instance" "class") geometry; Qt's helper windows
  // have no class. A watchdog kills a program that is still running 20 s after the signal.
  const std::string sScript = R"script(title="\"$1\": (\""; signal=$2; windows=$3; shift 3
shown() { [ "$(xwininfo -root -tree 2>/dev/null | grep -cF "$title")" -ge "$windows" ]; }
"$@" & pid=$!
for i in $(seq 400); do shown && break; sleep 0.05; done
shown && echo window-shown
kill -$signal $pid
(sleep 20; kill -KILL $pid) >/dev/null 2>&1 & watchdog=$!
wait $pid; status=$?
kill $watchdog 2>/dev/null
exit $status
)script";
  // "run" becomes $0, so the title, signal and count are $1 to $3, and after shift 3 "$@" is the
  // program with its arguments.
  std::vector<std::string> args{"/bin/bash", "-c", sScript, "run", sTitle, sSignal, std::to_string(nWindows)};
  args.insert(args.end(), argv.begin(), argv.end());
  xvfb.PutInto(env);
  CWindowRunResult result;
  // The script needs about 20 s for the window (400 looks, 0.05 s apart) and 20 s after the
  // signal; 90 s leaves room for the xwininfo calls.
  result.run = RunProgram(args, env, sWorkDir, 90);
  const std::string sMarker = "window-shown\n";
  if (const size_t nAt = result.run.sStdout.find(sMarker); nAt != std::string::npos) {
    result.bWindowShown = true;
    result.run.sStdout.erase(nAt, sMarker.size());
  }
  return result;
}

// Replaces both entries if env has them; the leak options build on this process's LSAN_OPTIONS,
// not on those in env.
void CXvfbServer::PutInto(std::map<std::string, std::string>& env) const {
  env["DISPLAY"] = m_sDisplay;
  env["LSAN_OPTIONS"] = DisplayLeakOptions();
}

}  // namespace corvisk::test
