/*
 * Tells systemd about the service's state through sd_notify; a reload announced by NotifyReloading
 * ends with another NotifyReady.
 */
#include "platform/servicenotify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace corvisk {

void NotifyReady() { ::sd_notify(0, "READY=1"); }

void NotifyReloading() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // systemd uses this monotonic time to tell the reload's later READY=1 from an earlier one.
  const uint64_t nMicroseconds = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
  ::sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu", static_cast<unsigned long long>(nMicroseconds));
}

void NotifyStopping() { ::sd_notify(0, "STOPPING=1"); }

void NotifyStatus(const std::string& sStatus) {
  std::string sLine = sStatus;
  // A newline separates assignments in the message, so one inside the status would start another.
  std::replace(sLine.begin(), sLine.end(), '\n', ' ');
  std::replace(sLine.begin(), sLine.end(), '\r', ' ');
  ::sd_notify(0, ("STATUS=" + sLine).c_str());
}

void NotifyWatchdog() { ::sd_notify(0, "WATCHDOG=1"); }

int WatchdogPingIntervalMs() {
  uint64_t nMicroseconds = 0;
  if (::sd_watchdog_enabled(0, &nMicroseconds) <= 0 || nMicroseconds == 0) return 0;
  // Half the timeout in milliseconds: 30000000 microseconds give 15000. The lower bound of 1 keeps
  // a tiny timeout from reading as 0, which means no watchdog.
  const uint64_t nHalfMs = nMicroseconds / 2000;
  return static_cast<int>(std::clamp<uint64_t>(nHalfMs, 1, std::numeric_limits<int>::max()));
}

}  // namespace corvisk
