#pragma once
// The broken-down time record that the clocks fill and the locale's date and time formats read.

#include <cstdint>

namespace corvisk {

struct SYSTEMTIME {
  uint16_t wYear = 0;
  uint16_t wMonth = 0;      // 1..12
  uint16_t wDayOfWeek = 0;  // 0 = Sunday .. 6 = Saturday
  uint16_t wDay = 0;        // 1..31
  uint16_t wHour = 0;
  uint16_t wMinute = 0;
  uint16_t wSecond = 0;
  uint16_t wMilliseconds = 0;
};

// The present moment from CLOCK_REALTIME in the process's time zone (TZ is re-read on every call).
// A leap second (second 60) is reported as second 59.
SYSTEMTIME GetLocalTime();
// The present moment from CLOCK_REALTIME in UTC.
SYSTEMTIME GetSystemTime();

}  // namespace corvisk
