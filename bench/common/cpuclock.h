#pragma once
// CPU time of the benchmarks, and two measurements taken in alternating blocks so that a change of
// the machine's load hits both alike.

#include <sys/resource.h>

#include <utility>

namespace corvisk::bench {

// User and system CPU seconds of this process (RUSAGE_SELF) or of its waited-for children.
inline double CpuSeconds(int who = RUSAGE_SELF) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs each measurement (a function of a round count that returns its CPU seconds) twice to warm up,
// then nRounds times in four alternating blocks; the totals of the blocks.
template <typename First, typename Second>
std::pair<double, double> MeasureAlternately(First first, Second second, int nRounds) {
  first(2);
  second(2);
  std::pair<double, double> totals{0, 0};
  for (int nBlock = 0; nBlock < 4; ++nBlock) {
    totals.first += first(nRounds / 4);
    totals.second += second(nRounds / 4);
  }
  return totals;
}

}  // namespace corvisk::bench
