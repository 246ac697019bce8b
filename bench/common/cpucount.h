#pragma once
// What the benchmarks count besides time: CPU seconds of this process or of its waited-for children,
// the bytes this process has made the kernel write to storage, the kind of file system a folder is
// on, and a program run to its end for its CPU. Header-only.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace corvisk::bench {

// User and system CPU seconds of this process (RUSAGE_SELF) or of its waited-for children.
inline double CpuSeconds(int who = RUSAGE_SELF) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The bytes this process (and its waited-for children) made dirty in the page cache less those it
// removed again before the kernel wrote them out (a file deleted while still dirty): what reaches
// storage. getrusage's ru_oublock counts only the first figure, so it cannot show a file that never
// reaches the disk.
inline long long StorageWriteBytes() {
  long long nWritten = 0, nCancelled = 0;
  if (FILE* p = std::fopen("/proc/self/io", "re")) {
    char szLine[128];
    while (std::fgets(szLine, sizeof szLine, p)) {
      std::sscanf(szLine, "write_bytes: %lld", &nWritten);
      std::sscanf(szLine, "cancelled_write_bytes: %lld", &nCancelled);
    }
    std::fclose(p);
  }
  return nWritten - nCancelled;
}

// True when the folder is on a file system in memory (tmpfs, ramfs), where nothing reaches storage.
inline bool IsMemoryFileSystem(const std::string& sFolder) {
  struct statfs fs {};
  constexpr long kTmpfsMagic = 0x01021994, kRamfsMagic = 0x858458f6;
  return ::statfs(sFolder.c_str(), &fs) == 0 && (fs.f_type == kTmpfsMagic || fs.f_type == kRamfsMagic);
}

// Runs the program to its end with its output discarded (posix_spawn: no copy of this process's
// page tables is charged to it); false when it could not start or did not exit with 0.
inline bool RunQuietly(const std::vector<std::string>& args, char** envp = environ) {
  std::vector<char*> argv;
  for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int nStatus = 0;
  while (::waitpid(pid, &nStatus, 0) < 0) {
  }
  return WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
}

// The CPU seconds of one run of the program; negative when it failed.
inline double ProgramCpu(const std::vector<std::string>& args, char** envp = environ) {
  const double dStart = CpuSeconds(RUSAGE_CHILDREN);
  if (!RunQuietly(args, envp)) return -1;
  return CpuSeconds(RUSAGE_CHILDREN) - dStart;
}

}  // namespace corvisk::bench
