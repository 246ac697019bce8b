#pragma once
// What runs, as /proc tells it: for the tests that check that no server process outlives its test.

#include <string>
#include <vector>

namespace corvisk::test {

// The program name of a running process (/proc/<pid>/comm, at most 15 characters); empty when none
// runs under that pid or it has ended and waits to be reaped.
std::string ProcessName(int pid);
// Whether a process runs and is named sName, so that a pid the kernel gave again to another program
// does not count.
bool ProcessRuns(int pid, const std::string& sName);
// The running processes of a process group.
std::vector<int> ProcessGroupMembers(int pgid);

}  // namespace corvisk::test
