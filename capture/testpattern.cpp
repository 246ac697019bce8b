/*
 * Draws a moving picture in software and reads the environment variables that ask for it. The
 * drawing goes from back to front: the pointer form of DrawTestPattern fills the whole picture
 * with bars, then DrawClock lays its box and digits over them, both from the same millisecond
 * count. Nothing is remembered between calls, so equal size and time give equal pixels. The clock
 * is painted through FillRect alone, which clips, so a picture too small for the box still works.
 * Text from the environment is checked before std::stoi sees it, so a malformed value gives
 * nothing instead of an exception.
 */
#include "capture/testpattern.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace corvisk {
namespace {

constexpr int kMaxPatternSide = 16384;
// The bars travel once across the picture in this time.
constexpr long long kBarCycleMs = 4000;

struct CRgb {
  unsigned char r, g, b;
};

constexpr CRgb kBars[] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                          {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
constexpr int kBarCount = static_cast<int>(std::size(kBars));
constexpr CRgb kClockInk = {255, 255, 255};
constexpr CRgb kClockPaper = {16, 16, 16};

// Seven-segment masks, bit 0 = top (a) to bit 6 = middle (g).
constexpr unsigned char kDigitSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

// At most five characters, all digits, so std::stoi can neither throw nor overflow; the range test
// then refuses 0 and anything above kMaxPatternSide. Leading zeros pass: "00640" is 640.
std::optional<int> ParseSide(const std::string& s) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const int n = std::stoi(s);
  if (n < 1 || n > kMaxPatternSide) return std::nullopt;
  return n;
}

// The pixels drawn on: RGB24 rows top to bottom, without padding.
struct CCanvas {
  unsigned char* pPixels;
  int nWidth, nHeight;
  size_t Stride() const { return static_cast<size_t>(nWidth) * 3; }
};

void FillRect(const CCanvas& frame, int nLeft, int nTop, int nWidth, int nHeight, CRgb colour) {
  // The far edges are worked out before the near ones are clamped, so a part beyond the left or
  // top is cut off and the rest keeps its place: nLeft -4 with nWidth 10 fills columns 0 to 5.
  const int nRight = std::min(frame.nWidth, nLeft + nWidth);
  const int nBottom = std::min(frame.nHeight, nTop + nHeight);
  nLeft = std::max(0, nLeft);
  nTop = std::max(0, nTop);
  if (nLeft >= nRight || nTop >= nBottom) return;
  // One row of the rectangle, copied to the others.
  unsigned char* pFirst = frame.pPixels + static_cast<size_t>(nTop) * frame.Stride() + static_cast<size_t>(nLeft) * 3;
  for (unsigned char* p = pFirst; p < pFirst + static_cast<size_t>(nRight - nLeft) * 3; p += 3) {
    p[0] = colour.r;
    p[1] = colour.g;
    p[2] = colour.b;
  }
  for (int y = nTop + 1; y < nBottom; ++y) {
    std::memcpy(pFirst + static_cast<size_t>(y - nTop) * frame.Stride(), pFirst, static_cast<size_t>(nRight - nLeft) * 3);
  }
}

// The glyph metrics of the clock: digit width and height, stroke thickness.
struct CGlyphs {
  int nWidth, nHeight, nStroke;
  // Both advances end with two strokes of space; a mark's own ink is one stroke wide, hence 3
  // there.
  int DigitAdvance() const { return nWidth + 2 * nStroke; }
  int MarkAdvance() const { return 3 * nStroke; }
};

void DrawDigit(const CCanvas& frame, int x, int y, const CGlyphs& g, int nDigit) {
  const unsigned char segments = kDigitSegments[nDigit];
  const int w = g.nWidth, h = g.nHeight, t = g.nStroke, hHalf = h / 2;
  // The order has to follow the bits of kDigitSegments, since the loop below pairs them by index.
  // The lower uprights take h - hHalf, so an odd height leaves no gap at the bottom.
  const struct {
    int x, y, w, h;
  } rects[7] = {{x, y, w, t},         {x + w - t, y, t, hHalf}, {x + w - t, y + hHalf, t, h - hHalf},
                {x, y + h - t, w, t}, {x, y + hHalf, t, h - hHalf}, {x, y, t, hHalf},
                {x, y + (h - t) / 2, w, t}};
  for (int n = 0; n < 7; ++n) {
    if (segments & (1 << n)) FillRect(frame, rects[n].x, rects[n].y, rects[n].w, rects[n].h, kClockInk);
  }
}

// "HH:MM:SS.t" in a dark box at the bottom centre.
void DrawClock(const CCanvas& frame, long long nMilliseconds) {
  // Wraps at 24 hours, which keeps the hour to two digits. 3723450 ms is 37234 tenths and reads
  // 01:02:03.4.
  const long long nTenths = (nMilliseconds / 100) % (24LL * 36000);
  const int nHour = static_cast<int>(nTenths / 36000), nMinute = static_cast<int>(nTenths / 600 % 60),
            nSecond = static_cast<int>(nTenths / 10 % 60), nTenth = static_cast<int>(nTenths % 10);
  const std::string sText = {char('0' + nHour / 10),   char('0' + nHour % 10),   ':',
                             char('0' + nMinute / 10), char('0' + nMinute % 10), ':',
                             char('0' + nSecond / 10), char('0' + nSecond % 10), '.',
                             char('0' + nTenth)};
  CGlyphs g;
  // All sizes follow from the picture's height, with minimums that keep strokes visible. At 640 x
  // 480 a digit is 30 x 60 with stroke 6, the text is 7 * 42 + 3 * 18 = 348 wide, and the box is
  // 372 x 84 at (134, 366).
  g.nHeight = std::max(7, frame.nHeight / 8);
  g.nStroke = std::max(1, g.nHeight / 10);
  g.nWidth = g.nHeight / 2;
  int nTextWidth = 0;
  for (char c : sText) nTextWidth += c >= '0' && c <= '9' ? g.DigitAdvance() : g.MarkAdvance();
  const int nMargin = 2 * g.nStroke;
  const int nBoxWidth = nTextWidth + 2 * nMargin, nBoxHeight = g.nHeight + 2 * nMargin;
  const int nBoxLeft = (frame.nWidth - nBoxWidth) / 2;
  const int nBoxTop = frame.nHeight - nBoxHeight - frame.nHeight / 16;
  FillRect(frame, nBoxLeft, nBoxTop, nBoxWidth, nBoxHeight, kClockPaper);
  // The text width counts the two strokes of space after the last digit; starting one stroke in
  // leaves one on either side, so the ink is centred.
  int x = nBoxLeft + nMargin + g.nStroke;
  const int y = nBoxTop + nMargin;
  for (char c : sText) {
    if (c >= '0' && c <= '9') {
      DrawDigit(frame, x, y, g, c - '0');
      x += g.DigitAdvance();
    } else {
      // A point sits on the digits' bottom edge; a colon has its dots one third and two thirds
      // down.
      const int nDotTop = c == '.' ? y + g.nHeight - g.nStroke : y + g.nHeight / 3;
      FillRect(frame, x, nDotTop, g.nStroke, g.nStroke, kClockInk);
      if (c == ':') FillRect(frame, x, y + 2 * g.nHeight / 3, g.nStroke, g.nStroke, kClockInk);
      x += g.MarkAdvance();
    }
  }
}

// "HH:MM:SS" or "HH:MM:SS.t" as milliseconds after midnight; nothing for any other text.
std::optional<long long> ParseClock(const std::string& s) {
  const bool bTenths = s.size() == 10;
  if (s.size() != 8 && !bTenths) return std::nullopt;
  // Position 8 exists only in the form with tenths. Once this loop is through, each field is two
  // digits, so the conversions below cannot throw.
  for (size_t n = 0; n < s.size(); ++n) {
    const bool bSeparator = n == 2 || n == 5 || n == 8;
    const char cWant = n == 8 ? '.' : ':';
    if (bSeparator ? s[n] != cWant : !std::isdigit(static_cast<unsigned char>(s[n]))) return std::nullopt;
  }
  const int nHour = std::stoi(s.substr(0, 2)), nMinute = std::stoi(s.substr(3, 2)), nSecond = std::stoi(s.substr(6, 2));
  if (nHour > 23 || nMinute > 59 || nSecond > 59) return std::nullopt;
  const int nTenth = bTenths ? s[9] - '0' : 0;
  // "23:59:59.9" gives 86399900, the largest result.
  return ((nHour * 60LL + nMinute) * 60 + nSecond) * 1000 + nTenth * 100;
}

// Follows the local wall clock, so the value can jump forwards or backwards when the system time
// or its offset changes.
long long LocalMillisecondsOfDay() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  return ((local.tm_hour * 60LL + local.tm_min) * 60 + local.tm_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

std::optional<CPatternSize> TestPatternSetting() {
  const char* psz = std::getenv("CORVISK_TEST_PATTERN");
  if (!psz || !*psz || std::strcmp(psz, "0") == 0) return std::nullopt;
  const std::string sValue = psz;
  CPatternSize size;
  const size_t nX = sValue.find_first_of("xX");
  // Both sides must parse or the default size stays whole: "1920x" does not give a width of 1920
  // with the default height.
  if (nX != std::string::npos) {
    const auto nWidth = ParseSide(sValue.substr(0, nX));
    const auto nHeight = ParseSide(sValue.substr(nX + 1));
    if (nWidth && nHeight) size = {*nWidth, *nHeight};
  }
  return size;
}

std::optional<long long> HeldPatternClock() {
  const char* psz = std::getenv("CORVISK_TEST_PATTERN_CLOCK");
  return psz ? ParseClock(psz) : std::nullopt;
}

// The variable is looked up again at each call. A malformed time counts as no held time, so the
// clock runs.
long long PatternMillisecondsOfDay() { return HeldPatternClock().value_or(LocalMillisecondsOfDay()); }

void DrawTestPattern(CRgbFrame& frame, int nWidth, int nHeight, long long nMilliseconds) {
  frame.Resize(nWidth, nHeight);
  // The pointer is taken after Resize, because resizing may move the pixels.
  DrawTestPattern(frame.vPixels.data(), nWidth, nHeight, nMilliseconds);
}

void DrawTestPattern(unsigned char* pPixels, int nWidth, int nHeight, long long nMilliseconds) {
  const CCanvas canvas{pPixels, nWidth, nHeight};
  // One row of bars, shifted by the time, copied down the picture.
  const long long nShift = nMilliseconds % kBarCycleMs * nWidth / kBarCycleMs;
  unsigned char* pRow = pPixels;
  for (int x = 0; x < nWidth; ++x) {
    // The remainder is below nWidth, so the index stays below kBarCount. At width 640 and 1000 ms
    // the shift is 160, so column 0 takes bar 160 * 8 / 640 = 2 and the bars move left. A day is a
    // whole number of cycles, so they do not jump at midnight.
    const CRgb& c = kBars[(x + nShift) % nWidth * kBarCount / nWidth];
    pRow[3 * x] = c.r;
    pRow[3 * x + 1] = c.g;
    pRow[3 * x + 2] = c.b;
  }
  for (int y = 1; y < nHeight; ++y) std::memcpy(pRow + y * canvas.Stride(), pRow, canvas.Stride());
  DrawClock(canvas, nMilliseconds);
}

}  // namespace corvisk
