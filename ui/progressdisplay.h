#pragma once
// The transfer dialog's progress display as pure functions: the texts of sizes, times and rates, the
// percentage, and the throttled step that turns one progress notification of the engine into the
// updates to show. No Qt here, so every rule is testable from a table.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace corvisk {

// Rate and time-left texts change at most once per interval longer than this.
constexpr uint32_t kRateIntervalMs = 1000;

// printf-style "%0.Nf" that ignores the C locale, so "1.5" never turns into "1,5".
std::string FormatFixed(double dValue, int nDecimals);

// Bytes (below 1024), KB with one decimal (below 1 MB) or MB with two; 1 KB = 1024 bytes.
std::string FormatSizeText(uint64_t nBytes);
// Seconds below a minute, else whole minutes with the seconds when not 0; no hours.
std::string FormatTimeText(uint32_t dwSeconds);
// The whole line after "Estimated time left:": the time left, then the size done of the total.
std::string FormatTimeLeftLine(uint32_t dwSeconds, uint64_t nDone, uint64_t nTotal);
// dRate in bytes per millisecond, shown unconverted in the kilobytes-per-second text (1 byte/ms
// shows as 1.00) or, below 1, as dRate * 1024 in the bytes-per-second text.
std::string FormatTransferRate(double dRate);
// The dialog caption for a percentage of the remote file.
std::string FormatPercentageCaption(int nPercent, const std::string& sRemoteFile);

// (nDone * 100) / nTotal truncated, both already including the resume offset; nullopt when nTotal
// is 0 (a download whose server reported an empty file while data arrives: nothing is shown).
std::optional<int> ComputePercentage(uint64_t nDone, uint64_t nTotal);

// What one progress notification asks the dialog to show, in the order percentage, rate, time left.
struct CProgressUpdate {
  struct CTimeLeft {
    uint32_t dwSeconds = 0;
    uint64_t nDone = 0;   // including the resume offset
    uint64_t nTotal = 0;  // including the resume offset
  };
  std::optional<int> nPercent;
  std::optional<double> dRate;  // bytes per millisecond
  std::optional<CTimeLeft> timeLeft;
};

// The dialog's progress fields, in the dialog's declaration order.
struct CProgressState {
  uint64_t m_nLastBytes = 0;      // bytes done at the last rate update
  int m_nLastPercent = -1;        // last percentage shown; -1 = none yet
  uint32_t m_dwLastRateTick = 0;  // tick of the last rate update
  uint32_t m_dwStartTick = 0;     // tick of the first notification with a percentage
};

using TickFunction = std::function<uint32_t()>;

// One notification: nDone bytes of this run out of nTotal (bSizeKnown), resumed at nResumeOffset.
// Reads fnTick once, or twice while no percentage has been shown. The start tick is taken while no
// percentage has been shown; the percentage is reported when its whole value changes; rate and time
// left when more than kRateIntervalMs have passed since the last rate update (32-bit tick
// differences, so a wrap of the counter does no harm), and the time left also at the notification
// that completes the size, whenever it comes. The estimate uses this run's bytes and time.
CProgressUpdate AdvanceProgress(CProgressState& state, uint64_t nDone, bool bSizeKnown, uint64_t nTotal,
                                uint64_t nResumeOffset, const TickFunction& fnTick);

}  // namespace corvisk
