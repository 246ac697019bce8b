/*
 * Answers questions about running processes by parsing /proc/<pid>/stat afresh on each call.
 * ReadStat does the parsing, and the public functions drop processes that have ended before they
 * compare a name or a group.
 */
#include "processes.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvisk::test {
namespace {

// The fields of /proc/<pid>/stat after the program name: "state ppid pgrp ...". comm may hold
// spaces and parentheses, so the fields follow the last ')'.
struct CStat {
  std::string sName;
  char cState = 0;
  int nPgid = 0;
};

bool ReadStat(int pid, CStat* pStat) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string sLine;
  if (!std::getline(in, sLine)) return false;
  // First '(' and last ')': "7 (a) b) S 1 7" gives the name "a) b", state S and group 7.
  const size_t nOpen = sLine.find('('), nClose = sLine.rfind(')');
  if (nOpen == std::string::npos || nClose == std::string::npos || nClose < nOpen) return false;
  pStat->sName = sLine.substr(nOpen + 1, nClose - nOpen - 1);
  std::istringstream rest(sLine.substr(nClose + 1));
  int nParent = 0;
  rest >> pStat->cState >> nParent >> pStat->nPgid;
  return !rest.fail();
}

// A zombie keeps its /proc entry until its parent reaps it, so the entry alone does not prove that
// it runs.
bool Ended(const CStat& stat) { return stat.cState == 'Z' || stat.cState == 'X'; }

}  // namespace

std::string ProcessName(int pid) {
  CStat stat;
  return ReadStat(pid, &stat) && !Ended(stat) ? stat.sName : std::string();
}

// ProcessName gives an empty string for a process that is gone, which an empty sName would
// otherwise match.
bool ProcessRuns(int pid, const std::string& sName) { return !sName.empty() && ProcessName(pid) == sName; }

std::vector<int> ProcessGroupMembers(int pgid) {
  std::vector<int> members;
  if (pgid <= 0) return members;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string sName = entry.path().filename().string();
    if (sName.empty() || sName.find_first_not_of("0123456789") != std::string::npos) continue;
    CStat stat;
    const int pid = std::atoi(sName.c_str());
    // A process may end between the listing and this read; ReadStat then fails and it is left out.
    if (ReadStat(pid, &stat) && !Ended(stat) && stat.nPgid == pgid) members.push_back(pid);
  }
  return members;
}

}  // namespace corvisk::test
