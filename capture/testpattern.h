#pragma once
// The built-in test pattern, a camera that exists only when the environment has CORVISK_TEST_PATTERN
// set ("1" for 640 x 480, or a size such as "1920x1080"; capture/patterndevice.h makes it a V4L2
// device). It draws colour bars
// that move across the picture and a running clock (hours to tenths of seconds, local time), so that
// any two frames taken a tenth of a second or more apart differ. CORVISK_TEST_PATTERN_CLOCK=HH:MM:SS[.t]
// holds that clock still: every frame then shows that time with the bars standing still, so two
// pictures are equal pixel for pixel.

#include <optional>

#include "capture/capturedriver.h"

namespace corvisk {

// The description the test pattern has among the drivers.
inline constexpr const char* kTestPatternName = "Corvisk Test Pattern";

struct CPatternSize {
  int nWidth = 640;
  int nHeight = 480;
};

// The size CORVISK_TEST_PATTERN asks for; nothing when the variable is unset, empty or "0". A value
// that is no size (or a size above 16384 on a side) gives the default size.
std::optional<CPatternSize> TestPatternSetting();


// The time CORVISK_TEST_PATTERN_CLOCK holds the pattern's clock at, in milliseconds after midnight;
// nothing when it is unset or no time of the form HH:MM:SS or HH:MM:SS.t.
std::optional<long long> HeldPatternClock();
// The pattern's clock now: the held time, else the local wall-clock time of day.
long long PatternMillisecondsOfDay();

// Draws the pattern as it looks nMilliseconds after the start of the day (local wall-clock time).
void DrawTestPattern(CRgbFrame& frame, int nWidth, int nHeight, long long nMilliseconds);
// The same into nWidth x nHeight RGB24 pixels, rows top to bottom without padding.
void DrawTestPattern(unsigned char* pPixels, int nWidth, int nHeight, long long nMilliseconds);

}  // namespace corvisk
