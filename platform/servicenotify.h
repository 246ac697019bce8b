#pragma once
// Notifications to the service manager (systemd's sd_notify protocol): start-up done, status,
// reload, stop, and the watchdog's keep-alive pings. Each does nothing unless the manager has set
// NOTIFY_SOCKET for this process.

#include <string>

namespace corvisk {

// READY=1: the service is up.
void NotifyReady();
// RELOADING=1 with the monotonic time: the settings are being read again; NotifyReady follows.
void NotifyReloading();
// STOPPING=1: the service is ending.
void NotifyStopping();
// STATUS=...: one line for "systemctl status"; line breaks become blanks.
void NotifyStatus(const std::string& sStatus);
// WATCHDOG=1: the service is alive.
void NotifyWatchdog();
// The interval at which the manager wants WATCHDOG=1 from this process, in milliseconds: half of
// WATCHDOG_USEC, as sd_watchdog_enabled(3) advises; 0 when it wants none.
int WatchdogPingIntervalMs();

}  // namespace corvisk
