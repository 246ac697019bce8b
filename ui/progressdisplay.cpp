/*
 * Turns raw transfer counts into a percentage, a rate and a time left, and such values into
 * display text. AdvanceProgress compares each notification with the state its caller keeps between
 * calls, and fills in just the parts of the update that are due. The Format functions then put the
 * numbers into string-table texts.
 */
#include "ui/progressdisplay.h"

#include <charconv>
#include <cmath>

#include "platform/stringtable.h"

namespace corvisk {
namespace {

constexpr uint64_t kKilobyte = 1024;
constexpr uint64_t kMegabyte = 1024 * 1024;

// Truncation toward zero to 64 bits, then the low 32 bits, as the estimate's DWORD; values beyond
// the 64-bit range are pinned to it first instead of being undefined.
uint32_t TruncateToDword(double dValue) {
  if (std::isnan(dValue)) return 0;
  constexpr double kLimit = 9223372036854775807.0;
  const double dClamped = std::fmax(-kLimit, std::fmin(kLimit, dValue));
  // A negative value wraps: -2.5 becomes -2 and then 4294967294.
  return static_cast<uint32_t>(static_cast<int64_t>(dClamped));
}

}  // namespace

std::string FormatFixed(double dValue, int nDecimals) {
  char buffer[400];
  // The largest double has 309 digits before the point, which leaves ample room for a few
  // decimals; if the text does not fit, the result is empty.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, dValue, std::chars_format::fixed, nDecimals);
  if (result.ec != std::errc()) return {};
  return std::string(buffer, result.ptr);
}

std::string FormatSizeText(uint64_t nBytes) {
  if (nBytes < kKilobyte) return FormatString1(IDS_BYTES, std::to_string(nBytes));
  // The unit is chosen before rounding, so 1048575 bytes still show as 1024.0 in the kilobyte
  // text.
  if (nBytes < kMegabyte) {
    return FormatString1(IDS_KILOBYTES, FormatFixed(static_cast<double>(nBytes) / kKilobyte, 1));
  }
  return FormatString1(IDS_MEGABYTES, FormatFixed(static_cast<double>(nBytes) / kMegabyte, 2));
}

std::string FormatTimeText(uint32_t dwSeconds) {
  if (dwSeconds < 60) return FormatString1(IDS_SECONDS, std::to_string(dwSeconds));
  const std::string sMinutes = std::to_string(dwSeconds / 60);
  if (dwSeconds % 60 == 0) return FormatString1(IDS_MINUTES, sMinutes);
  return FormatString2(IDS_MINUTES_AND_SECONDS, sMinutes, std::to_string(dwSeconds % 60));
}

std::string FormatTimeLeftLine(uint32_t dwSeconds, uint64_t nDone, uint64_t nTotal) {
  const std::string sCopied = FormatString2(IDS_OF, FormatSizeText(nDone), FormatSizeText(nTotal));
  return FormatString2(IDS_TIMELEFT_LINE, FormatTimeText(dwSeconds), sCopied);
}

std::string FormatTransferRate(double dRate) {
  if (dRate < 1.0) return FormatString1(IDS_BYTES_PER_SECOND, FormatFixed(dRate * 1024, 0));
  if (dRate < 10.0) return FormatString1(IDS_KB_PER_SECOND, FormatFixed(dRate, 2));
  return FormatString1(IDS_KB_PER_SECOND, FormatFixed(dRate, 0));
}

std::string FormatPercentageCaption(int nPercent, const std::string& sRemoteFile) {
  return FormatString2(IDS_PERCENTAGE_CAPTION, std::to_string(nPercent), sRemoteFile);
}

std::optional<int> ComputePercentage(uint64_t nDone, uint64_t nTotal) {
  if (nTotal == 0) return std::nullopt;
  // Truncation keeps 999 of 1000 at 99, so 100 waits for the last byte. The product fits 64 bits
  // while nDone is below about 1.8e17.
  return static_cast<int>(static_cast<uint32_t>(nDone * 100 / nTotal));
}

CProgressUpdate AdvanceProgress(CProgressState& state, uint64_t nDone, bool bSizeKnown, uint64_t nTotal,
                                uint64_t nResumeOffset, const TickFunction& fnTick) {
  CProgressUpdate update;
  // While the size is unknown the percentage stays -1, so both ticks restart at each notification
  // and the interval below is measured from this same call.
  if (state.m_nLastPercent == -1) {
    state.m_dwStartTick = state.m_dwLastRateTick = fnTick();
  }

  if (bSizeKnown) {
    // Resumed at 400 with 100 of 600 bytes done, this is 500 of 1000, or 50.
    const std::optional<int> nPercent = ComputePercentage(nResumeOffset + nDone, nResumeOffset + nTotal);
    if (nPercent && *nPercent != state.m_nLastPercent) {
      update.nPercent = nPercent;
      state.m_nLastPercent = *nPercent;
    }
  }

  const uint32_t dwNow = fnTick();
  const uint32_t dwElapsed = dwNow - state.m_dwLastRateTick;
  if (dwElapsed <= kRateIntervalMs) {
    // The last notification shows the end, so that 100% never stands beside an old estimate.
    if (bSizeKnown && nTotal != 0 && nDone >= nTotal) {
      update.timeLeft = CProgressUpdate::CTimeLeft{0, nResumeOffset + nDone, nResumeOffset + nTotal};
    }
    // The rate tick and byte count stay untouched, so the next rate covers everything since the
    // last one.
    return update;
  }

  // Past the check above dwElapsed cannot be 0. Subtracting as doubles gives a negative rate, not
  // a huge one, if nDone is below the last count.
  update.dRate = (static_cast<double>(nDone) - static_cast<double>(state.m_nLastBytes)) / dwElapsed;
  state.m_dwLastRateTick = dwNow;
  state.m_nLastBytes = nDone;

  if (bSizeKnown && nDone != 0) {
    const double dElapsedSinceStart = static_cast<uint32_t>(dwNow - state.m_dwStartTick);
    const double dLeft = static_cast<double>(nTotal) - static_cast<double>(nDone);
    // Average time per byte times the bytes left: 1000 bytes in 4000 ms with 3000 left gives 12
    // seconds.
    const double dSeconds = dElapsedSinceStart / static_cast<double>(nDone) * dLeft / 1000;
    update.timeLeft = CProgressUpdate::CTimeLeft{TruncateToDword(dSeconds), nResumeOffset + nDone,
                                                 nResumeOffset + nTotal};
  }
  return update;
}

}  // namespace corvisk
