// CHookProcess with real programs (sh scripts, python3): what the command receives, what it
// starts from, how it ends, its output, its time-out, Stop, and processes it leaves behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "casename.h"
#include "deadprocess.h"
#include "envguard.h"
#include "hook/commandline.h"
#include "hook/hookprocess.h"
#include "testutil.h"

namespace corvisk {
namespace {

using namespace std::chrono_literals;
using test::CTempDir;
using test::DiesSoon;
using test::ProcessIsDead;
using test::PrintTo;

struct CHookRun {
  CHookEnd end;
  std::vector<std::string> vLines;
};

CHookRun RunToEnd(const std::vector<std::string>& vArgs, std::chrono::milliseconds timeout = 60s,
                  const std::vector<std::pair<std::string, std::string>>& vEnvironment = {}) {
  CHookRun run;
  auto started = CHookProcess::Start(CHookCommand{vArgs, vEnvironment, timeout});
  if (started.IsError()) {
    ADD_FAILURE() << vArgs[0] << " did not start: " << std::strerror(started.Error().nErrno);
    return run;
  }
  run.end = started.Value()->Wait([&run](const std::string& sLine) { run.vLines.push_back(sLine); });
  return run;
}

std::vector<std::string> Fields(const std::string& sLine) {
  std::istringstream in(sLine);
  std::vector<std::string> vFields;
  for (std::string s; in >> s;) vFields.push_back(s);
  return vFields;
}

// The words of a value with quotes, blanks, UTF-8 and what a shell would expand, and the picture's
// path after them, arrive as the program's arguments byte for byte; the three variables are set
// over the environment, which is kept otherwise.
TEST(HookProcessTest, ArgumentsAndEnvironmentArriveAsGiven) {
  CTempDir dir;
  const std::string sScript = dir / "record.py";
  test::WriteFileBytes(sScript,
                       "import os, sys\n"
                       "out = sys.argv[1]\n"
                       "open(out + '.args', 'wb').write(b'\\0'.join(os.fsencode(a) for a in sys.argv[2:]))\n"
                       "open(out + '.env', 'wb').write(open('/proc/self/environ', 'rb').read())\n");
  auto words = SplitCommandLine(R"(/usr/bin/python3 )" + sScript + " " + dir / "out" +
                                R"( 'two  words' "say \"cheese\"" Gärten\ im\ Mai $HOME ~ ';' "a;b" '' *.jpg --tag="x y")");
  ASSERT_FALSE(words.IsError());
  std::vector<std::string> vArgs = words.ReleaseValue();
  vArgs.push_back(dir / "a picture/COR1a2b3c.tmp");
  const test::CScopedEnv env{{"CORVISK_RESULT", "stale"}, {"CORVISK_HOOK_TEST_MARK", "kept"}};
  const CHookRun run = RunToEnd(vArgs, 60s,
                                {{"CORVISK_PICTURE", dir / "a picture/COR1a2b3c.tmp"},
                                 {"CORVISK_REMOTE", "/web/cam 1.jpg"},
                                 {"CORVISK_RESULT", "uploaded"}});
  EXPECT_EQ(run.end.eEnd, EHookEnd::Exited);
  EXPECT_EQ(run.end.nCode, 0) << testing::PrintToString(run.vLines);

  const std::string sArgs = test::ReadFileBytes(dir / "out.args");
  std::vector<std::string> vReceived;
  for (size_t nStart = 0;;) {
    const size_t nEnd = sArgs.find('\0', nStart);
    vReceived.push_back(sArgs.substr(nStart, nEnd - nStart));
    if (nEnd == std::string::npos) break;
    nStart = nEnd + 1;
  }
  EXPECT_EQ(vReceived, (std::vector<std::string>{"two  words", "say \"cheese\"", "Gärten im Mai", "$HOME", "~", ";",
                                                 "a;b", "", "*.jpg", "--tag=x y", dir / "a picture/COR1a2b3c.tmp"}));

  std::multimap<std::string, std::string> received;
  const std::string sEnv = test::ReadFileBytes(dir / "out.env");
  for (size_t nStart = 0; nStart < sEnv.size();) {
    const size_t nEnd = sEnv.find('\0', nStart);
    const std::string sEntry = sEnv.substr(nStart, nEnd - nStart);
    received.emplace(sEntry.substr(0, sEntry.find('=')), sEntry.substr(sEntry.find('=') + 1));
    nStart = nEnd == std::string::npos ? sEnv.size() : nEnd + 1;
  }
  const auto value = [&received](const char* pszName) {
    EXPECT_EQ(received.count(pszName), 1u) << pszName;
    const auto it = received.find(pszName);
    return it == received.end() ? std::string("(none)") : it->second;
  };
  EXPECT_EQ(value("CORVISK_PICTURE"), dir / "a picture/COR1a2b3c.tmp");
  EXPECT_EQ(value("CORVISK_REMOTE"), "/web/cam 1.jpg");
  EXPECT_EQ(value("CORVISK_RESULT"), "uploaded");
  EXPECT_EQ(value("CORVISK_HOOK_TEST_MARK"), "kept");
  EXPECT_EQ(value("HOME"), std::getenv("HOME"));
}

// The program blocks the termination signals, may ignore some, and has descriptors that are not
// close-on-exec: the command starts with none of that, in a process group of its own, standard
// input from /dev/null and standard output and error into one pipe (ls, started by the shell,
// lists the shell's descriptors).
TEST(HookProcessTest, TheCommandStartsFromACleanSlate) {
  const int leakyFd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leakyFd, 0);
  sigset_t blocked;
  sigset_t previousMask;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGTERM);
  ::sigaddset(&blocked, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
  struct sigaction ignore {};
  struct sigaction previousPipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previousPipe);

  const CHookRun run = RunToEnd(
      {"/bin/sh", "-c",
       "read -r pid comm state ppid pgrp session rest </proc/$$/stat; echo \"ids $pid $pgrp $session\"\n"
       "grep -E '^(SigBlk|SigIgn):' /proc/$$/status\n"
       "ls -l /proc/$$/fd"});
  ::sigaction(SIGPIPE, &previousPipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::close(leakyFd);

  ASSERT_EQ(run.end.eEnd, EHookEnd::Exited);
  std::map<std::string, std::string> fds;
  for (const std::string& sLine : run.vLines) {
    const std::vector<std::string> v = Fields(sLine);
    if (v.size() == 4 && v[0] == "ids") {
      EXPECT_EQ(v[1], v[2]) << "a process group of its own";
      EXPECT_EQ(v[3], std::to_string(::getsid(0))) << "in our session";
    } else if (v.size() == 2 && v[0].starts_with("Sig")) {
      // glibc's posix_spawn leaves its two internal signals, 32 and 33, ignored in every child;
      // the program's own new start installs what it needs for them.
      EXPECT_EQ(std::stoull(v[1], nullptr, 16) & ~0x180000000ull, 0u) << sLine;
    } else if (v.size() >= 3 && v[v.size() - 2] == "->") {
      fds[v[v.size() - 3]] = v.back();
    } else if (!sLine.starts_with("total")) {
      ADD_FAILURE() << "unexpected: " << sLine;
    }
  }
  ASSERT_EQ(fds.size(), 3u) << testing::PrintToString(run.vLines);
  EXPECT_EQ(fds["0"], "/dev/null");
  EXPECT_TRUE(fds["1"].starts_with("pipe:")) << fds["1"];
  EXPECT_EQ(fds["2"], fds["1"]);
}

TEST(HookProcessTest, OutputOfBothStreamsComesLineByLine) {
  const CHookRun run = RunToEnd(
      {"sh", "-c", "echo out; echo err >&2; printf '\\033[31mred\\r\\n'; echo; printf 'Grüße\\377 without end'"});
  EXPECT_EQ(run.vLines, (std::vector<std::string>{"out", "err", "\\x1B[31mred", "", "Grüße\\xFF without end"}));
}

struct CEndCase {
  const char* pszName;
  std::string sScript;
  EHookEnd eEnd;
  int nCode;
};

class HookEndTest : public testing::TestWithParam<CEndCase> {};

TEST_P(HookEndTest, TellsHowTheCommandEnded) {
  const CHookRun run = RunToEnd({"/bin/sh", "-c", GetParam().sScript});
  EXPECT_EQ(run.end.eEnd, GetParam().eEnd);
  EXPECT_EQ(run.end.nCode, GetParam().nCode);
}

INSTANTIATE_TEST_SUITE_P(Ends, HookEndTest,
                         testing::Values(CEndCase{"success", "exit 0", EHookEnd::Exited, 0},
                                         CEndCase{"failure", "echo no >&2; exit 3", EHookEnd::Exited, 3},
                                         CEndCase{"crash", "kill -SEGV $$", EHookEnd::Killed, SIGSEGV},
                                         CEndCase{"killed", "kill -KILL $$", EHookEnd::Killed, SIGKILL}),
                         [](const testing::TestParamInfo<CEndCase>& info) { return std::string(info.param.pszName); });

struct CTimeoutCase {
  const char* pszName;
  std::string sScript;  // prints the pid of a child that ignores SIGTERM, then hangs
};

class HookTimeoutTest : public testing::TestWithParam<CTimeoutCase> {};

// At the time-out the group gets SIGTERM; a child that ignores it is killed once the command has
// ended, or after the grace when the command ignores it too.
TEST_P(HookTimeoutTest, TheWholeGroupEnds) {
  const CHookRun run = RunToEnd({"/bin/sh", "-c", GetParam().sScript}, 300ms);
  EXPECT_EQ(run.end.eEnd, EHookEnd::TimedOut);
  ASSERT_FALSE(run.vLines.empty());
  const pid_t child = std::atoi(run.vLines.front().c_str());
  ASSERT_GT(child, 0) << run.vLines.front();
  EXPECT_TRUE(DiesSoon(child)) << "the child that ignores SIGTERM lives on";
  if (!ProcessIsDead(child)) ::kill(child, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Groups, HookTimeoutTest,
    testing::Values(CTimeoutCase{"command_ends_at_sigterm", "(trap '' TERM; exec sleep 1000) & echo $!; wait"},
                    CTimeoutCase{"command_ignores_sigterm", "trap '' TERM; sleep 1000 & echo $!; wait; wait"}),
    [](const testing::TestParamInfo<CTimeoutCase>& info) { return std::string(info.param.pszName); });

// A command that leaves a process behind which keeps the pipe open has ended when its own process
// has: the wait does not run into the time-out, and the process left behind is not ended.
TEST(HookProcessTest, AProcessLeftBehindDoesNotHoldTheWait) {
  for (const char* pszScript : {"sleep 1000 & echo $!; echo started", "setsid sleep 1000 & echo $!; echo started"}) {
    const CHookRun run = RunToEnd({"/bin/sh", "-c", pszScript}, 60s);
    EXPECT_EQ(run.end.eEnd, EHookEnd::Exited) << pszScript;
    EXPECT_EQ(run.end.nCode, 0) << pszScript;
    ASSERT_EQ(run.vLines.size(), 2u) << pszScript;
    EXPECT_EQ(run.vLines[1], "started");
    const pid_t daemon = std::atoi(run.vLines[0].c_str());
    ASSERT_GT(daemon, 0);
    EXPECT_FALSE(ProcessIsDead(daemon)) << pszScript;
    ::kill(daemon, SIGKILL);
    EXPECT_TRUE(DiesSoon(daemon));
  }
}

// Stop from another thread ends the wait at once with the command still running (it ignores
// SIGTERM); when the process object goes, the command and its children are killed.
TEST(HookProcessTest, StopEndsTheWaitAtOnceAndTheGroupAfterIt) {
  auto started = CHookProcess::Start(
      CHookCommand{{"/bin/sh", "-c", "trap '' TERM; sleep 1000 & echo $!; wait; wait"}, {}, 60s});
  ASSERT_FALSE(started.IsError());
  std::unique_ptr<CHookProcess> pProcess = started.ReleaseValue();
  const pid_t leader = pProcess->Pid();
  std::mutex mutex;
  std::condition_variable cond;
  pid_t child = 0;
  CHookEnd end;
  std::thread waiter([&] {
    end = pProcess->Wait([&](const std::string& sLine) {
      const std::lock_guard<std::mutex> lock(mutex);
      child = std::atoi(sLine.c_str());
      cond.notify_all();
    });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cond.wait_for(lock, 30s, [&] { return child != 0; }));
  }
  pProcess->Stop();
  waiter.join();
  EXPECT_EQ(end.eEnd, EHookEnd::Stopped);
  EXPECT_FALSE(ProcessIsDead(leader)) << "the command ignores SIGTERM: the wait cannot have waited for it";
  pProcess.reset();
  EXPECT_TRUE(ProcessIsDead(leader));
  EXPECT_TRUE(DiesSoon(child));
}

TEST(HookProcessTest, StopBeforeTheWait) {
  auto started = CHookProcess::Start(CHookCommand{{"sleep", "1000"}, {}, 60s});
  ASSERT_FALSE(started.IsError());
  started.Value()->Stop();
  EXPECT_EQ(started.Value()->Wait([](const std::string&) {}).eEnd, EHookEnd::Stopped);
}

TEST(HookProcessTest, AProgramThatCannotRunIsAnError) {
  CTempDir dir;
  test::WriteFileBytes(dir / "notexec.sh", "#!/bin/sh\n");
  ::chmod((dir / "notexec.sh").c_str(), 0644);
  const std::vector<std::pair<std::string, int>> cases{
      {dir / "missing", ENOENT}, {"corvisk-no-such-program", ENOENT}, {dir / "notexec.sh", EACCES}};
  for (const auto& [sProgram, nErrno] : cases) {
    const auto started = CHookProcess::Start(CHookCommand{{sProgram}, {}, 60s});
    ASSERT_TRUE(started.IsError()) << sProgram;
    EXPECT_EQ(started.Error().nErrno, nErrno) << sProgram;
  }
}

}  // namespace
}  // namespace corvisk
