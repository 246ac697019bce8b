#pragma once
// The low-speed rule of a transfer's data: the transfer is too slow when, over the last window, its
// data moved at fewer than a limit of bytes a second, or, with a limit of 0, did not move at all. A
// line that is slow but keeps moving at the limit or above is never too slow, however long it takes.
// Pure: the caller gives the byte counts and the moments, so that the rule is tested without a clock.

#include <chrono>
#include <cstdint>
#include <deque>

namespace corvisk::inet {

class CSpeedWatch {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Off: never too slow.
  CSpeedWatch() = default;
  // nLimit bytes a second over any nWindowMs from start on; nWindowMs 0: off.
  CSpeedWatch(uint32_t nLimit, uint32_t nWindowMs, TimePoint start);

  bool IsOn() const { return m_window.count() != 0; }
  // The bytes moved in all by now; a count below an earlier one counts as that one.
  void Record(uint64_t nBytes, TimePoint now);
  // Whether the bytes of the window that ends now are too few; never before a whole window has
  // passed since the start.
  bool IsTooSlow(TimePoint now) const;
  // How long a wait may go on before the count is to be looked at again (no event tells that the
  // peer has acknowledged data): a sixteenth of the window, from 50 ms to 1 s.
  std::chrono::milliseconds CheckInterval() const;

 private:
  struct CSample {
    TimePoint at;
    uint64_t nBytes;
  };

  uint32_t m_nLimit = 0;
  std::chrono::milliseconds m_window{0};
  TimePoint m_start;
  // The count as a step function of time, oldest first: the count at a moment is that of the last
  // sample at or before it. Samples closer together than a 32nd of the window are merged (the
  // later one kept), which can only make the window's bytes more, never fewer.
  std::deque<CSample> m_samples;
};

}  // namespace corvisk::inet
