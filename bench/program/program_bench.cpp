// The program as a whole, run headless as cron runs it (build/corvisk on the test pattern at 640 x
// 480), against processes measured in the same run, taking turns run by run:
//   1. a one-shot capture to a local file: its CPU against `cjpeg -quality 70` on a bitmap of the
//      same picture and against `true` (what starting any process costs); with --reference PROGRAM
//      also against that build of the program (a copy of an earlier one), on the same settings;
//   2. a one-shot upload of the picture to pyftpdlib on 127.0.0.1 (passive mode) against `curl -T`
//      of the same picture to the same server;
//   3. with --idle, the CPU the program uses between the two captures of a 60-second period, as a
//      share of one core (the whole run takes a minute).
// Reports medians of CPU per run (user and system, from getrusage of the waited-for child).
//
// Run: build/bench/program/program_bench [RUNS] [--idle] [--reference PROGRAM]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/cpucount.h"
#include "support/ftpserver.h"
#include "support/testutil.h"

namespace corvisk::bench {
namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// This process's environment with the changes (an empty value removes the variable).
class CEnvironment {
 public:
  explicit CEnvironment(const std::map<std::string, std::string>& changes) {
    for (char** p = environ; *p; ++p) {
      const std::string s = *p;
      const std::string sName = s.substr(0, s.find('='));
      if (!changes.count(sName)) m_vEntries.push_back(s);
    }
    for (const auto& [sName, sValue] : changes) {
      if (!sValue.empty()) m_vEntries.push_back(sName + "=" + sValue);
    }
    for (std::string& s : m_vEntries) m_vPointers.push_back(s.data());
    m_vPointers.push_back(nullptr);
  }
  char** Get() { return m_vPointers.data(); }

 private:
  std::vector<std::string> m_vEntries;
  std::vector<char*> m_vPointers;
};

struct CContestant {
  std::string sName;
  std::function<double()> run;  // CPU seconds of one run
  std::vector<double> vCpu;
};

// Runs every contestant nRuns times, in turn, after one run each to warm the caches.
void RunInTurn(std::vector<CContestant>& contestants, int nRuns) {
  for (CContestant& c : contestants) c.run();
  for (int i = 0; i < nRuns; ++i) {
    for (CContestant& c : contestants) {
      const double d = c.run();
      if (d < 0) {
        std::fprintf(stderr, "%s failed\n", c.sName.c_str());
        std::exit(1);
      }
      c.vCpu.push_back(d);
    }
  }
}

void Report(const std::vector<CContestant>& contestants, size_t nReference) {
  const double dReference = Median(contestants[nReference].vCpu);
  for (const CContestant& c : contestants) {
    const double d = Median(c.vCpu);
    std::printf("  %-52s %7.2f ms CPU   ratio %.2f\n", c.sName.c_str(), 1000 * d, d / dReference);
  }
}

// The CPU nanoseconds every thread of a running process has used so far.
long long ProcessCpuNs(pid_t pid) {
  long long nTotal = 0;
  const std::string sTasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* pDir = ::opendir(sTasks.c_str());
  if (!pDir) return -1;
  while (const dirent* pEntry = ::readdir(pDir)) {
    if (pEntry->d_name[0] == '.') continue;
    std::ifstream in(sTasks + "/" + pEntry->d_name + "/schedstat");
    long long nNs = 0;
    if (in >> nNs) nTotal += nNs;
  }
  ::closedir(pDir);
  return nTotal;
}

// The share of one core the program uses between the captures of a 60 s period: measured from 5 s
// after the first capture to 5 s before the second.
double IdleShare(const std::string& sProgram, const std::string& sIni, char** envp) {
  const std::vector<std::string> args = {sProgram, sIni};
  std::vector<char*> argv;
  for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp) != 0) return -1;
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const long long nStart = ProcessCpuNs(pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(48));
  const long long nEnd = ProcessCpuNs(pid);
  const double dWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int nStatus = 0;
  ::waitpid(pid, &nStatus, 0);
  if (nStart < 0 || nEnd < 0 || !WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) return -1;
  return static_cast<double>(nEnd - nStart) / 1e9 / dWall;
}

}  // namespace
}  // namespace corvisk::bench

int main(int argc, char** argv) {
  using namespace corvisk::bench;
  int nRuns = 30;
  bool bIdle = false;
  std::string sReference;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--idle") == 0) {
      bIdle = true;
    } else if (std::strcmp(argv[i], "--reference") == 0 && i + 1 < argc) {
      sReference = argv[++i];
    } else {
      nRuns = std::max(1, std::atoi(argv[i]));
    }
  }
  const std::string sProgram = corvisk::test::ProgramPath();
  const corvisk::test::CTempDir dir;
  std::filesystem::create_directories(dir / "tmp");
  CEnvironment env({{"DISPLAY", ""},
                    {"WAYLAND_DISPLAY", ""},
                    {"QT_QPA_PLATFORM", ""},
                    {"CORVISK_TEST_PATTERN", "1"},
                    {"TMPDIR", dir / "tmp"}});
  const auto writeIni = [&](const std::string& sName, const std::string& sKeys) {
    const std::string sPath = dir / (sName + ".ini");
    std::ofstream(sPath) << "[General]\nWidth=640\nHeight=480\nTimerInterval=10\n" << sKeys;
    std::filesystem::permissions(sPath, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return sPath;
  };
  const std::string sLocalIni = writeIni("local", "File=" + dir / "pic.jpg" + "\n");
  const auto program = [&](const std::string& sExe, const std::string& sIni) {
    return [&, sExe, sIni] { return ProgramCpu({sExe, sIni}, env.Get()); };
  };
  if (!RunQuietly({sProgram, sLocalIni}, env.Get()) ||
      !RunQuietly({"/usr/bin/djpeg", "-bmp", "-outfile", dir / "pic.bmp", dir / "pic.jpg"})) {
    std::fprintf(stderr, "the program or djpeg failed\n");
    return 1;
  }

  std::vector<CContestant> local = {
      {"one-shot capture to a local file, 640x480", program(sProgram, sLocalIni), {}},
      {"cjpeg -quality 70 on the same picture (reference)",
       [&] { return ProgramCpu({"/usr/bin/cjpeg", "-quality", "70", "-outfile", dir / "ref.jpg", dir / "pic.bmp"}); },
       {}},
      {"true", [] { return ProgramCpu({"/bin/true"}); }, {}}};
  if (!sReference.empty()) local.push_back({"the same run by " + sReference, program(sReference, sLocalIni), {}});
  RunInTurn(local, nRuns);
  std::printf("one-shot capture, %d runs each, median CPU per run (limit 28 ms for the program):\n", nRuns);
  Report(local, 1);
  if (!sReference.empty()) {
    std::printf("  ratio program / %s: %.2f\n", sReference.c_str(), Median(local[0].vCpu) / Median(local[3].vCpu));
  }

  std::string sError;
  const auto pServer = corvisk::test::CTestFtpServer::Start({}, &sError);
  if (!pServer) {
    std::fprintf(stderr, "no FTP server: %s\n", sError.c_str());
    return 1;
  }
  const std::string sUploadIni = writeIni(
      "upload", "Server=127.0.0.1\nPort=" + std::to_string(pServer->Port()) + "\nUser=" + pServer->Options().sUser +
                    "\nPassword=" + pServer->Options().sPassword + "\nPassive=1\nRemoteFile=/up.jpg\n");
  const std::string sUrl = "ftp://" + pServer->Options().sUser + ":" + pServer->Options().sPassword + "@127.0.0.1:" +
                           std::to_string(pServer->Port()) + "/curl.jpg";
  std::vector<CContestant> upload = {
      {"one-shot capture uploaded by FTP, 640x480", program(sProgram, sUploadIni), {}},
      {"curl -T of the same picture (reference)",
       [&] { return ProgramCpu({"/usr/bin/curl", "-s", "-S", "-T", dir / "pic.jpg", sUrl}); }, {}}};
  if (!sReference.empty()) upload.push_back({"the same run by " + sReference, program(sReference, sUploadIni), {}});
  RunInTurn(upload, nRuns);
  std::printf("one-shot upload, %d runs each, median CPU per run (limit: ratio 2):\n", nRuns);
  Report(upload, 1);

  if (bIdle) {
    const std::string sIdleIni =
        writeIni("idle", "File=" + dir / "idle.jpg" + "\nTimerInterval=500\nPeriodicInterval=60000\nMaxCaptures=2\n");
    const double dShare = IdleShare(sProgram, sIdleIni, env.Get());
    if (dShare < 0) {
      std::fprintf(stderr, "the idle run failed\n");
      return 1;
    }
    std::printf("between captures 60 s apart: %.4f%% of one core (limit 0.1%%)\n", 100 * dShare);
  }
  return 0;
}
