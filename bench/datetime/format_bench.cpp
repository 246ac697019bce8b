// Expands the file-name pattern "%Y-%m-%d_%H%M%S" with CInstant::Format and, as the reference, with
// strftime into a stack buffer turned into a std::string (both produce the same text as a string).
// strftime starts from fields already broken down, CInstant::Format from a count of seconds; a second
// reference, gmtime_r + strftime, starts from a count of seconds too.
// Prints the time per expansion of each and the ratios. Usage: datetime_bench [iterations]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "datetime/instant.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPattern = "%Y-%m-%d_%H%M%S";
constexpr int kMoments = 64;  // distinct moments, so that no expansion can be hoisted out of the loop
constexpr int kRounds = 15;   // rounds of the two alternate; the best of each counts (least disturbed)

struct CMoment {
  corvisk::CInstant instant;
  std::tm tm;
  time_t t;
};

std::vector<CMoment> MakeMoments() {
  std::vector<CMoment> vMoments;
  for (int i = 0; i < kMoments; ++i) {
    const time_t t = 1180701296 + static_cast<time_t>(i) * 7919 * 86 + i;  // from 1 June 2007 onwards
    CMoment moment{corvisk::CInstant(), std::tm{}, t};
    ::gmtime_r(&t, &moment.tm);
    moment.instant.SetDateTime(moment.tm.tm_year + 1900, static_cast<uint16_t>(moment.tm.tm_mon + 1),
                               static_cast<uint16_t>(moment.tm.tm_mday), static_cast<uint16_t>(moment.tm.tm_hour),
                               static_cast<uint16_t>(moment.tm.tm_min), static_cast<uint16_t>(moment.tm.tm_sec));
    vMoments.push_back(moment);
  }
  return vMoments;
}

std::string ExpandWithFormat(const CMoment& moment) { return moment.instant.Format(kPattern, corvisk::LOCALE_USER_DEFAULT); }

std::string ExpandWithStrftime(const CMoment& moment) {
  char szBuffer[64];
  const size_t n = std::strftime(szBuffer, sizeof szBuffer, kPattern, &moment.tm);
  return std::string(szBuffer, n);
}

std::string ExpandWithGmtimeAndStrftime(const CMoment& moment) {
  std::tm tm{};
  ::gmtime_r(&moment.t, &tm);
  char szBuffer[64];
  const size_t n = std::strftime(szBuffer, sizeof szBuffer, kPattern, &tm);
  return std::string(szBuffer, n);
}

// Nanoseconds per expansion of one round.
template <typename FnExpand>
double MeasureRound(const std::vector<CMoment>& vMoments, long nIterations, FnExpand fnExpand, size_t& nSink) {
  const auto start = Clock::now();
  for (long i = 0; i < nIterations; ++i) nSink += fnExpand(vMoments[static_cast<size_t>(i % kMoments)]).size();
  const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
  return elapsed.count() / static_cast<double>(nIterations);
}

}  // namespace

int main(int argc, char** argv) {
  const long nIterations = argc > 1 ? std::atol(argv[1]) : 500000;
  if (nIterations <= 0) {
    std::fprintf(stderr, "usage: datetime_bench [iterations]\n");
    return 2;
  }
  const std::vector<CMoment> vMoments = MakeMoments();
  for (const CMoment& moment : vMoments) {
    if (ExpandWithFormat(moment) != ExpandWithStrftime(moment) ||
        ExpandWithFormat(moment) != ExpandWithGmtimeAndStrftime(moment)) {
      std::fprintf(stderr, "datetime_bench: the two expansions differ: %s and %s\n", ExpandWithFormat(moment).c_str(),
                   ExpandWithStrftime(moment).c_str());
      return 1;
    }
  }
  size_t nSink = 0;
  double dStrftime = 1e300;
  double dGmtimeStrftime = 1e300;
  double dFormat = 1e300;
  for (int nRound = 0; nRound < kRounds; ++nRound) {
    dStrftime = std::min(dStrftime, MeasureRound(vMoments, nIterations, ExpandWithStrftime, nSink));
    dGmtimeStrftime = std::min(dGmtimeStrftime, MeasureRound(vMoments, nIterations, ExpandWithGmtimeAndStrftime, nSink));
    dFormat = std::min(dFormat, MeasureRound(vMoments, nIterations, ExpandWithFormat, nSink));
  }
  std::printf("pattern %s, %ld expansions, best of %d rounds\n", kPattern, nIterations, kRounds);
  std::printf("strftime + std::string (reference):     %8.1f ns per expansion\n", dStrftime);
  std::printf("gmtime_r + strftime + std::string:      %8.1f ns per expansion\n", dGmtimeStrftime);
  std::printf("CInstant::Format:                       %8.1f ns per expansion\n", dFormat);
  std::printf("ratio CInstant::Format / strftime:          %6.2f\n", dFormat / dStrftime);
  std::printf("ratio CInstant::Format / gmtime_r+strftime: %6.2f\n", dFormat / dGmtimeStrftime);
  std::printf("(checksum %zu)\n", nSink);
  return 0;
}
