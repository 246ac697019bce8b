/*
 * Reads the monotonic clock in milliseconds, and sleeps again for the remaining time when a signal
 * cuts a pause short.
 */
#include "platform/ticks.h"

#include <cerrno>
#include <ctime>

namespace corvisk {

uint32_t GetTickCount() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t nMs = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(nMs);
}

void Sleep(uint32_t nMilliseconds) {
  // 2500 ms becomes 2 s and 500000000 ns.
  timespec req{static_cast<time_t>(nMilliseconds / 1000u), static_cast<long>(nMilliseconds % 1000u) * 1000000L};
  timespec rem{};
  while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace corvisk
