#pragma once
// Whether a process that a command started, and that is not our child, has died.

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "testutil.h"

namespace corvisk::test {

// Gone, or dead and waiting for its parent to reap it (which, for a child of the command, is not us).
inline bool ProcessIsDead(pid_t pid) {
  const std::string sStat = ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
  const size_t nEnd = sStat.rfind(')');
  return sStat.empty() || (nEnd != std::string::npos && nEnd + 2 < sStat.size() && sStat[nEnd + 2] == 'Z');
}

// Waits a generous while for the process to die; true when it did.
inline bool DiesSoon(pid_t pid) {
  for (int i = 0; i < 1000 && !ProcessIsDead(pid); ++i) ::usleep(10000);
  return ProcessIsDead(pid);
}

}  // namespace corvisk::test
