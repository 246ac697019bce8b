#include "platform/locale/systemtime.h"

#include <ctime>

namespace corvisk {
namespace {

SYSTEMTIME FromBrokenDown(const std::tm& tm, long nNanoseconds) {
  SYSTEMTIME st;
  st.wYear = static_cast<uint16_t>(tm.tm_year + 1900);
  st.wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
  st.wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  st.wDay = static_cast<uint16_t>(tm.tm_mday);
  st.wHour = static_cast<uint16_t>(tm.tm_hour);
  st.wMinute = static_cast<uint16_t>(tm.tm_min);
  // Time zones with leap seconds ("right/...") can report second 60; a SYSTEMTIME never does.
  st.wSecond = static_cast<uint16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  st.wMilliseconds = static_cast<uint16_t>(nNanoseconds / 1000000);
  return st;
}

// Reads the clock and breaks it down with fnBreakDown; an all-zero record when that fails.
template <typename FnBreakDown>
SYSTEMTIME ReadClock(FnBreakDown fnBreakDown) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  if (fnBreakDown(&ts.tv_sec, &tm) == nullptr) return {};
  return FromBrokenDown(tm, ts.tv_nsec);
}

}  // namespace

SYSTEMTIME GetLocalTime() {
  // localtime_r need not look at TZ again; tzset makes a changed zone count from the next reading.
  ::tzset();
  return ReadClock(::localtime_r);
}

SYSTEMTIME GetSystemTime() { return ReadClock(::gmtime_r); }

}  // namespace corvisk
