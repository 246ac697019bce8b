/*
 * Decides whether a transfer is too slow: Record keeps a short history of byte counts, and
 * IsTooSlow compares the newest with the one in force when the window began.
 */
#include "platform/inet/speedwatch.h"

#include <algorithm>

namespace corvisk::inet {

// The first sample lets Record and IsTooSlow read the deque's ends without an empty check.
CSpeedWatch::CSpeedWatch(uint32_t nLimit, uint32_t nWindowMs, TimePoint start)
    : m_nLimit(nLimit), m_window(nWindowMs), m_start(start), m_samples{{start, 0}} {}

void CSpeedWatch::Record(uint64_t nBytes, TimePoint now) {
  if (!IsOn() || nBytes <= m_samples.back().nBytes) return;
  const auto spacing = std::max<std::chrono::milliseconds>(m_window / 32, std::chrono::milliseconds(1));
  // With a 32 s window the spacing is 1 s: the last sample is overwritten until it lies 1 s after
  // the one before.
  if (m_samples.size() >= 2 && now - m_samples[m_samples.size() - 2].at < spacing) {
    m_samples.back() = {now, nBytes};
  } else {
    m_samples.push_back({now, nBytes});
  }
  // The oldest sample that is needed is the last one at or before the window's start.
  while (m_samples.size() >= 2 && m_samples[1].at <= now - m_window) m_samples.pop_front();
}

bool CSpeedWatch::IsTooSlow(TimePoint now) const {
  if (!IsOn() || now - m_start < m_window) return false;
  uint64_t nBase = m_samples.front().nBytes;
  for (const CSample& sample : m_samples) {
    if (sample.at > now - m_window) break;
    nBase = sample.nBytes;
  }
  const uint64_t nMoved = m_samples.back().nBytes - nBase;
  if (m_nLimit == 0) return nMoved == 0;
  // Multiplied out to avoid division: 1000 bytes/s over 10000 ms needs 10000 bytes, so 9999 is too
  // slow.
  return nMoved * 1000 < static_cast<uint64_t>(m_nLimit) * static_cast<uint64_t>(m_window.count());
}

std::chrono::milliseconds CSpeedWatch::CheckInterval() const {
  return std::clamp<std::chrono::milliseconds>(m_window / 16, std::chrono::milliseconds(50),
                                               std::chrono::milliseconds(1000));
}

}  // namespace corvisk::inet
