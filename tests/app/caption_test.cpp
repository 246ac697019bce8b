// The caption and the logo on pictures of the real program, headless on the held test pattern: an
// independent reader (tesseract) gets the text back, nothing outside the band and the logo changes,
// the logo's alpha blends, and every bad value warns once while the picture is still made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "casename.h"
#include "testutil.h"

namespace corvisk {
namespace {

using test::CRunResult;
using test::kUnset;
using test::PrintTo;

// A picture as djpeg decodes it: RGB, rows top to bottom.
struct CDecoded {
  int nWidth = 0, nHeight = 0;
  std::string sPixels;
  const unsigned char* At(int x, int y) const {
    return reinterpret_cast<const unsigned char*>(sPixels.data()) + (static_cast<size_t>(y) * nWidth + x) * 3;
  }
};

CDecoded Decode(const std::string& sJpeg) {
  const CRunResult r = test::RunProgram({"/usr/bin/djpeg", "-ppm", sJpeg});
  CDecoded picture;
  int nMax = 0, nHeader = 0;
  if (r.nExitStatus != 0 ||
      std::sscanf(r.sStdout.c_str(), "P6 %d %d %d%n", &picture.nWidth, &picture.nHeight, &nMax, &nHeader) != 3) {
    ADD_FAILURE() << "djpeg cannot decode " << sJpeg << ": " << r.sStderr;
    return {};
  }
  picture.sPixels = r.sStdout.substr(static_cast<size_t>(nHeader) + 1);
  EXPECT_EQ(picture.sPixels.size(), static_cast<size_t>(picture.nWidth) * picture.nHeight * 3);
  return picture;
}

int Difference(const unsigned char* a, const unsigned char* b) {
  return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

// The first and last row in which the two pictures differ at all (-1, -1 when they are equal), and
// the same for columns.
struct CChangedArea {
  int nTop = -1, nBottom = -1, nLeft = -1, nRight = -1;
};

CChangedArea ChangedArea(const CDecoded& a, const CDecoded& b) {
  CChangedArea area;
  for (int y = 0; y < a.nHeight; ++y) {
    for (int x = 0; x < a.nWidth; ++x) {
      if (Difference(a.At(x, y), b.At(x, y)) == 0) continue;
      if (area.nTop < 0) area.nTop = y;
      area.nBottom = y;
      area.nLeft = area.nLeft < 0 ? x : std::min(area.nLeft, x);
      area.nRight = std::max(area.nRight, x);
    }
  }
  return area;
}

// The band: the rows in which most pixels are much darker under the half-transparent background
// (the JPEG's ringing next to the band changes pixels too, but by less).
struct CRows {
  int nFirst = -1, nLast = -1;
  int Count() const { return nLast - nFirst + 1; }
};

CRows BandRows(const CDecoded& plain, const CDecoded& captioned) {
  CRows rows;
  for (int y = 0; y < plain.nHeight; ++y) {
    int nChanged = 0;
    for (int x = 0; x < plain.nWidth; ++x) {
      const unsigned char* pPlain = plain.At(x, y);
      const unsigned char* pCaptioned = captioned.At(x, y);
      nChanged += pPlain[0] + pPlain[1] + pPlain[2] - pCaptioned[0] - pCaptioned[1] - pCaptioned[2] > 120;
    }
    if (nChanged * 2 < plain.nWidth) continue;
    if (rows.nFirst < 0) rows.nFirst = y;
    rows.nLast = y;
  }
  return rows;
}

// The columns of the text's ink in the band: pixels brighter than any darkened background.
std::pair<int, int> InkColumns(const CDecoded& picture, CRows band) {
  int nLeft = picture.nWidth, nRight = -1;
  for (int y = band.nFirst; y <= band.nLast; ++y) {
    for (int x = 0; x < picture.nWidth; ++x) {
      const unsigned char* p = picture.At(x, y);
      if (std::min({p[0], p[1], p[2]}) < 200) continue;
      nLeft = std::min(nLeft, x);
      nRight = std::max(nRight, x);
    }
  }
  return {nLeft, nRight};
}

std::string CollapseBlanks(const std::string& s) {
  std::string sOut;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\f') {
      if (!sOut.empty() && sOut.back() != ' ') sOut += ' ';
    } else {
      sOut += c;
    }
  }
  while (!sOut.empty() && sOut.back() == ' ') sOut.pop_back();
  return sOut;
}

// The band's text as tesseract reads it: the rows cut out, the white text made black on white and
// scaled to a size the reader likes.
std::string ReadBand(const std::string& sJpeg, int nWidth, CRows band, const char* pszLanguages,
                     const std::string& sScratch) {
  const int nScale = std::max(100, 9000 / band.Count());
  const CRunResult convert = test::RunProgram(
      {"/usr/bin/convert", sJpeg, "-crop",
       std::to_string(nWidth) + "x" + std::to_string(band.Count()) + "+0+" + std::to_string(band.nFirst), "+repage",
       "-colorspace", "gray", "-threshold", "65%", "-negate", "-resize", std::to_string(nScale) + "%", sScratch});
  EXPECT_EQ(convert.nExitStatus, 0) << convert.sStderr;
  // One thread: the tests run side by side already.
  const CRunResult ocr = test::RunProgram(
      {"/usr/bin/tesseract", sScratch, "stdout", "--psm", "7", "-l", pszLanguages}, {{"OMP_THREAD_LIMIT", "1"}});
  EXPECT_EQ(ocr.nExitStatus, 0) << ocr.sStderr;
  return CollapseBlanks(ocr.sStdout);
}

constexpr const char* kGermanDays[] = {"Sonntag",    "Montag",  "Dienstag", "Mittwoch",
                                       "Donnerstag", "Freitag", "Samstag"};
constexpr const char* kGermanMonths[] = {"Januar", "Februar", "März",      "April",   "Mai",      "Juni",
                                         "Juli",   "August",  "September", "Oktober", "November", "Dezember"};

// The clock a caption row is shown in: this process's local time, or UTC moved by an offset.
struct CShownClock {
  bool bLocal = true;
  int nUtcOffset = 0;  // seconds, when not local
};

// The text a pattern gives at time t, by the C library's strftime (English names) or with the
// German names put in first.
std::string Expected(const std::string& sStrftime, std::time_t t, bool bGerman, CShownClock clock) {
  std::tm tm{};
  if (clock.bLocal) {
    ::localtime_r(&t, &tm);
  } else {
    const std::time_t tShown = t + clock.nUtcOffset;
    ::gmtime_r(&tShown, &tm);
  }
  std::string sFormat = sStrftime;
  if (bGerman) {
    for (const auto& [sFrom, sTo] : {std::pair<std::string, std::string>{"%A", kGermanDays[tm.tm_wday]},
                                     std::pair<std::string, std::string>{"%B", kGermanMonths[tm.tm_mon]}}) {
      for (size_t n = sFormat.find(sFrom); n != std::string::npos; n = sFormat.find(sFrom, n)) {
        sFormat.replace(n, sFrom.size(), sTo);
      }
    }
  }
  char sz[256];
  return std::string(sz, std::strftime(sz, sizeof sz, sFormat.c_str(), &tm));
}

// One run of the program on the held test pattern, in its own folder; the picture lands in out/.
class CaptionProgramTest : public testing::Test {
 protected:
  CaptionProgramTest() {
    std::filesystem::create_directories(m_dir / "tmp");
    std::filesystem::create_directories(m_dir / "out");
  }

  CRunResult Capture(const std::string& sName, const std::string& sSize, const std::string& sExtra,
                     const std::map<std::string, std::string>& extraEnv = {}) {
    const std::string sIni = m_dir / (sName + ".ini");
    test::WriteFileBytes(sIni, "[General]\nWidth=320\nHeight=240\nTimerInterval=10\nJpegQuality=100\nFile=out/" +
                                   sName + ".jpg\n" + sExtra);
    std::map<std::string, std::string> env{{"DISPLAY", kUnset},        {"WAYLAND_DISPLAY", kUnset},
                                           {"QT_QPA_PLATFORM", kUnset}, {"XDG_RUNTIME_DIR", kUnset},
                                           {"TMPDIR", m_dir / "tmp"},    {"CORVISK_TEST_PATTERN", sSize},
                                           {"CORVISK_TEST_PATTERN_CLOCK", "12:34:56.7"},
                                           {"LANG", "en_US.UTF-8"},     {"LC_ALL", kUnset},
                                           {"LC_TIME", kUnset}};
    for (const auto& [k, v] : extraEnv) env[k] = v;
    CRunResult r = test::RunProgram({test::ProgramPath(), sIni}, env, m_dir.Path(), 120);
    EXPECT_EQ(test::ListDirectory(m_dir / "tmp"), std::vector<std::string>{}) << "temporary files left behind";
    return r;
  }

  std::string Picture(const std::string& sName) const { return m_dir / ("out/" + sName + ".jpg"); }

  // A logo 96 x 64 by ImageMagick: the left half opaque (200, 30, 60), the right half clear at the
  // top and yellow at alpha 128 below.
  std::string MakeLogo() {
    const std::string sLogo = m_dir / "logo.png";
    const CRunResult r = test::RunProgram({"/usr/bin/convert", "-size", "96x64", "xc:none", "-fill", "rgb(200,30,60)",
                                           "-draw", "rectangle 0,0 47,63", "-fill", "rgba(255,255,0,0.50196)",
                                           "-draw", "rectangle 48,32 95,63", "PNG32:" + sLogo});
    EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
    return sLogo;
  }

  test::CTempDir m_dir;
};

struct OcrCase {
  const char* pszName;
  const char* pszSize;
  const char* pszPosition;
  const char* pszPattern;   // the Caption
  const char* pszStrftime;  // the same text for strftime
  const char* pszLanguages;  // tesseract's
  const char* pszLang;       // the program's LANG
  // Settings and a time zone for the program (nullptr: this process's) and the clock they show.
  const char* pszSettings = "";
  const char* pszTimeZone = nullptr;
  CShownClock clock = {};
};

class CaptionOcrTest : public CaptionProgramTest, public testing::WithParamInterface<OcrCase> {};

TEST_P(CaptionOcrTest, TesseractReadsTheCaption) {
  const OcrCase& c = GetParam();
  const CRunResult plain = Capture("plain", c.pszSize, "");
  ASSERT_EQ(plain.nExitStatus, 0) << plain.sStderr;
  const std::time_t tBefore = std::time(nullptr);
  std::map<std::string, std::string> env{{"LANG", c.pszLang}};
  if (c.pszTimeZone) env["TZ"] = c.pszTimeZone;
  const CRunResult r = Capture(
      "captioned", c.pszSize,
      std::string("Caption=") + c.pszPattern + "\nCaptionPosition=" + c.pszPosition + "\n" + c.pszSettings, env);
  const std::time_t tAfter = std::time(nullptr);
  ASSERT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(r.sStderr, "");

  const CDecoded before = Decode(Picture("plain"));
  const CDecoded after = Decode(Picture("captioned"));
  ASSERT_EQ(after.nWidth, before.nWidth);
  ASSERT_EQ(after.nHeight, before.nHeight);
  const CRows band = BandRows(before, after);
  ASSERT_GE(band.nFirst, 0) << "no band";
  const std::string sPosition = c.pszPosition;
  if (sPosition.starts_with("top")) {
    EXPECT_EQ(band.nFirst, 0);
  } else {
    EXPECT_EQ(band.nLast, after.nHeight - 1);
  }
  const int nTextHeight = std::max(10, after.nHeight / 30);
  EXPECT_GE(band.Count(), nTextHeight);
  EXPECT_LE(band.Count(), nTextHeight * 5 / 2);

  const auto [nInkLeft, nInkRight] = InkColumns(after, band);
  const int nSlack = after.nWidth / 20;
  if (sPosition.ends_with("left")) {
    EXPECT_LT(nInkLeft, nSlack);
  } else if (sPosition.ends_with("right")) {
    EXPECT_GT(nInkRight, after.nWidth - nSlack);
  } else {
    EXPECT_NEAR((nInkLeft + nInkRight) / 2, after.nWidth / 2, nSlack);
  }

  const std::string sRead = ReadBand(Picture("captioned"), after.nWidth, band, c.pszLanguages, m_dir / "band.png");
  std::vector<std::string> candidates;
  const bool bGerman = std::string(c.pszLang).starts_with("de");
  for (std::time_t t = tBefore; t <= tAfter; ++t) candidates.push_back(Expected(c.pszStrftime, t, bGerman, c.clock));
  EXPECT_NE(std::find(candidates.begin(), candidates.end(), sRead), candidates.end())
      << "read \"" << sRead << "\", expected \"" << candidates.front() << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, CaptionOcrTest,
    testing::Values(
        OcrCase{"GardenBottomLeft640", "640x480", "bottom-left", "Garden, %A %#d %B %Y %H:%M:%S",
                "Garden, %A %-d %B %Y %H:%M:%S", "eng", "en_US.UTF-8"},
        OcrCase{"IsoDateTopRight640", "640x480", "top-right", "%Y-%m-%d %H:%M", "%Y-%m-%d %H:%M", "eng",
                "en_US.UTF-8"},
        OcrCase{"KitchenTopCentre640", "640x480", "top-centre", "Küche %d.%m.%Y", "Küche %d.%m.%Y", "deu",
                "en_US.UTF-8"},
        OcrCase{"DayOfYearBottomRight1920", "1920x1080", "bottom-right", "Day %j of %Y, %H:%M:%S",
                "Day %j of %Y, %H:%M:%S", "eng", "en_US.UTF-8"},
        OcrCase{"MonthTopLeft1920", "1920x1080", "top-left", "Weather camera, %B %#d", "Weather camera, %B %-d",
                "eng", "en_US.UTF-8"},
        OcrCase{"GermanNamesBottomCentre1920", "1920x1080", "bottom-centre", "%A, %#d. %B %Y", "%A, %-d. %B %Y",
                "deu", "de_DE.UTF-8"},
        OcrCase{"GermanDayTopLeft640", "640x480", "top-left", "Garten am %A um %H:%M", "Garten am %A um %H:%M", "deu",
                "de_DE.UTF-8"},
        OcrCase{"CyrillicBottomLeft640", "640x480", "bottom-left", "Кухня, %H:%M", "Кухня, %H:%M", "rus",
                "en_US.UTF-8"},
        OcrCase{"GreekTopRight1920", "1920x1080", "top-right", "Ωμέγα κουζίνα %Y", "Ωμέγα κουζίνα %Y", "ell",
                "en_US.UTF-8"},
        // A zone 5:45 east of UTC: the caption follows LocalTime as file names do.
        OcrCase{"LocalTimeInItsZone640", "640x480", "bottom-right", "Local %H:%M", "Local %H:%M", "eng", "en_US.UTF-8",
                "", "XST-05:45", {false, 5 * 3600 + 45 * 60}},
        OcrCase{"UtcWhenLocalTimeIsOff640", "640x480", "bottom-right", "UTC %H:%M", "UTC %H:%M", "eng", "en_US.UTF-8",
                "LocalTime=0\n", "XST-05:45", {false, 0}}),
    [](const auto& info) { return std::string(info.param.pszName); });

// Rows of 16 pixels: the JPEG's blocks with colour at half resolution. A change reaches the blocks it
// touches; one block row more allows for the decoder's smoothing of colour across blocks.
int BlockRowsDown(int y) { return y / 16 * 16 - 16; }
int BlockRowsUp(int y) { return (y / 16 + 1) * 16 + 15; }

struct UntouchedCase {
  const char* pszName;
  const char* pszSize;
  const char* pszSettings;
  bool bBandAtTop;
};

class CaptionUntouchedTest : public CaptionProgramTest, public testing::WithParamInterface<UntouchedCase> {};

TEST_P(CaptionUntouchedTest, PicturesAreEqualOutsideTheBand) {
  const UntouchedCase& c = GetParam();
  ASSERT_EQ(Capture("plain", c.pszSize, "").nExitStatus, 0);
  ASSERT_EQ(Capture("again", c.pszSize, "Caption=\nLogo=\n").nExitStatus, 0);
  const CRunResult r = Capture("captioned", c.pszSize, c.pszSettings);
  ASSERT_EQ(r.nExitStatus, 0) << r.sStderr;
  // Without a caption the held pattern gives the same file, byte for byte: the keys' empty values
  // are no caption.
  EXPECT_EQ(test::ReadFileBytes(Picture("plain")), test::ReadFileBytes(Picture("again")));

  const CDecoded before = Decode(Picture("plain"));
  const CDecoded after = Decode(Picture("captioned"));
  const CChangedArea changed = ChangedArea(before, after);
  ASSERT_GE(changed.nTop, 0) << "the caption changed nothing";
  const int nBandLimit = std::max(10, before.nHeight / 30) * 5 / 2;
  if (c.bBandAtTop) {
    EXPECT_EQ(changed.nTop, 0);
    EXPECT_LE(changed.nBottom, BlockRowsUp(nBandLimit));
  } else {
    EXPECT_GE(changed.nTop, BlockRowsDown(before.nHeight - nBandLimit));
    EXPECT_EQ(changed.nBottom, before.nHeight - 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Places, CaptionUntouchedTest,
                         testing::Values(UntouchedCase{"Bottom640", "640x480", "Caption=Garden %H:%M:%S\n", false},
                                         UntouchedCase{"Top640", "640x480",
                                                       "Caption=Garden %H:%M:%S\nCaptionPosition=top-right\n", true},
                                         UntouchedCase{"Bottom1920", "1920x1080",
                                                       "Caption=%A %#d %B %Y\nCaptionPosition=bottom-centre\n", false}),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(CaptionProgramTest, LogoBlendsByItsAlphaAndChangesNothingElse) {
  const std::string sLogo = MakeLogo();
  ASSERT_EQ(Capture("plain", "640x480", "").nExitStatus, 0);
  const CRunResult r = Capture("logo", "640x480", "Logo=" + sLogo + "\n");
  ASSERT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(r.sStderr, "");
  const CDecoded before = Decode(Picture("plain"));
  const CDecoded after = Decode(Picture("logo"));

  // The opaque half, found by its colour, is 48 x 64 in the top-right quarter.
  int nLeft = after.nWidth, nTop = after.nHeight, nRight = -1, nBottom = -1;
  for (int y = 0; y < after.nHeight; ++y) {
    for (int x = 0; x < after.nWidth; ++x) {
      const unsigned char* p = after.At(x, y);
      if (std::abs(p[0] - 200) > 12 || std::abs(p[1] - 30) > 12 || std::abs(p[2] - 60) > 12) continue;
      nLeft = std::min(nLeft, x), nTop = std::min(nTop, y), nRight = std::max(nRight, x), nBottom = std::max(nBottom, y);
    }
  }
  ASSERT_GE(nRight, 0) << "no logo";
  EXPECT_NEAR(nRight - nLeft + 1, 48, 2);
  EXPECT_NEAR(nBottom - nTop + 1, 64, 2);
  EXPECT_GT(nLeft, after.nWidth * 3 / 4);
  EXPECT_LT(nBottom, after.nHeight / 4);

  // Inside each part, away from its edges: opaque is the logo's colour, clear is the picture, half
  // is the mean of the two.
  for (int y = nTop + 4; y < nTop + 60; y += 3) {
    for (int x = 4; x < 44; x += 3) {
      const unsigned char* pOpaque = after.At(nLeft + x, y);
      ASSERT_NEAR(pOpaque[0], 200, 6) << x << "," << y;
      ASSERT_NEAR(pOpaque[1], 30, 6) << x << "," << y;
      ASSERT_NEAR(pOpaque[2], 60, 6) << x << "," << y;
      const int xRight = nLeft + 48 + x;
      if (y < nTop + 28) {
        ASSERT_LE(Difference(after.At(xRight, y), before.At(xRight, y)), 6) << "clear part " << x << "," << y;
      } else if (y > nTop + 36) {
        const unsigned char* pUnder = before.At(xRight, y);
        const unsigned char* pHalf = after.At(xRight, y);
        ASSERT_NEAR(pHalf[0], (255 + pUnder[0]) / 2, 8) << "half part " << x << "," << y;
        ASSERT_NEAR(pHalf[1], (255 + pUnder[1]) / 2, 8) << "half part " << x << "," << y;
        ASSERT_NEAR(pHalf[2], pUnder[2] / 2, 8) << "half part " << x << "," << y;
      }
    }
  }
  const CChangedArea changed = ChangedArea(before, after);
  EXPECT_GE(changed.nLeft, nLeft / 16 * 16 - 16);
  EXPECT_LE(changed.nBottom, BlockRowsUp(nBottom));
}

struct BadValueCase {
  const char* pszName;
  const char* pszSettings;  // before a caption that works; the first value of a key counts
  const char* pszWarning;   // the one line on standard error, after "corvisk: warning: "
};

class CaptionBadValueTest : public CaptionProgramTest, public testing::WithParamInterface<BadValueCase> {};

TEST_P(CaptionBadValueTest, OneWarningAndThePictureIsMade) {
  const BadValueCase& c = GetParam();
  test::WriteFileBytes(m_dir / "notes.png", "not a picture\n");
  const std::string sLogo = test::ReadFileBytes(MakeLogo());
  // The logo cut off in its image data, and with a header that says 30000 x 30000.
  test::WriteFileBytes(m_dir / "cut.png", sLogo.substr(0, sLogo.size() / 2));
  std::string sHuge = sLogo;
  sHuge.replace(16, 8, std::string("\0\0\x75\x30\0\0\x75\x30", 8));
  test::WriteFileBytes(m_dir / "huge.png", sHuge);
  // A FIFO that nobody writes to: opening it to read would wait for ever.
  ASSERT_EQ(::mkfifo((m_dir / "pipe.png").c_str(), 0600), 0);
  std::filesystem::create_directory(m_dir / "logos.png");
  const CRunResult r = Capture("bad", "640x480", std::string(c.pszSettings) + "Caption=Garden %H:%M\n");
  EXPECT_EQ(r.nExitStatus, 0);
  EXPECT_EQ(r.sStderr, std::string("corvisk: warning: ") + c.pszWarning + "\n");
  const CDecoded picture = Decode(Picture("bad"));
  EXPECT_EQ(picture.nWidth, 640);
  EXPECT_EQ(picture.nHeight, 480);
}

INSTANTIATE_TEST_SUITE_P(
    Values, CaptionBadValueTest,
    testing::Values(
        BadValueCase{"Colour", "CaptionColor=#12\n",
                     "CaptionColor=#12 is not a colour (#RRGGBB or #AARRGGBB); #FFFFFF is used"},
        BadValueCase{"Background", "CaptionBackground=black\n",
                     "CaptionBackground=black is not a colour (#RRGGBB or #AARRGGBB); #80000000 is used"},
        BadValueCase{"NegativeSize", "CaptionSize=-3\n",
                     "CaptionSize=-3 is not 0 to 1000; 0 is used"},
        BadValueCase{"HugeSize", "CaptionSize=10000\n",
                     "CaptionSize=10000 is not 0 to 1000; 0 is used"},
        BadValueCase{"Font", "CaptionFont=No Such Font\n",
                     "CaptionFont=No Such Font is not installed; DejaVu Sans is used"},
        BadValueCase{"Position", "CaptionPosition=middle\n",
                     "CaptionPosition=middle is not a place (top or bottom, a dash, then left, centre or right); "
                     "bottom-left is used"},
        BadValueCase{"UnknownSpecifier", "Caption=Garden %q\n",
                     "\"Caption\" holds %q, which is not a date or time specifier (it is written as its character "
                     "alone)"},
        BadValueCase{"MissingLogo", "Logo=missing.png\n",
                     "Logo=missing.png cannot be read (No such file or directory); pictures are made without it"},
        BadValueCase{"LogoNotPng", "Logo=notes.png\n",
                     "Logo=notes.png cannot be read (it is not a PNG file); pictures are made without it"},
        BadValueCase{"LogoDamaged", "Logo=cut.png\n",
                     "Logo=cut.png cannot be read (the PNG data is damaged); pictures are made without it"},
        BadValueCase{"LogoTooLarge", "Logo=huge.png\n",
                     "Logo=huge.png cannot be read (it is too large: 30000x30000 pixels, more than the 67108864 "
                     "that a logo may have); pictures are made without it"},
        BadValueCase{"LogoFifo", "Logo=pipe.png\n",
                     "Logo=pipe.png cannot be read (Not a regular file); pictures are made without it"},
        BadValueCase{"LogoFolder", "Logo=logos.png\n",
                     "Logo=logos.png cannot be read (Is a directory); pictures are made without it"},
        BadValueCase{"LogoPosition", "Logo=logo.png\nLogoPosition=nowhere\n",
                     "LogoPosition=nowhere is not a place (top or bottom, a dash, then left, centre or right); "
                     "top-right is used"}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(CaptionProgramTest, BadValuesWarnOnceForManyCaptures) {
  const CRunResult r = Capture("many", "320x240",
                               "Caption=%H:%M:%S\nCaptionColor=white\nCaptionSize=-3\nLogo=missing.png\n"
                               "PeriodicInterval=50\nMaxCaptures=3\nIncrementFilename=1\n");
  EXPECT_EQ(r.nExitStatus, 0);
  EXPECT_EQ(r.sStderr,
            "corvisk: warning: CaptionSize=-3 is not 0 to 1000; 0 is used\n"
            "corvisk: warning: CaptionColor=white is not a colour (#RRGGBB or #AARRGGBB); #FFFFFF is used\n"
            "corvisk: warning: Logo=missing.png cannot be read (No such file or directory); pictures are made "
            "without it\n");
  EXPECT_EQ(test::ListDirectory(m_dir / "out"), (std::vector<std::string>{"many0.jpg", "many1.jpg", "many2.jpg"}));
}

TEST_F(CaptionProgramTest, APlatformWithoutFontsLeavesTheCaptionOutButNotTheLogo) {
  const std::string sLogo = MakeLogo();
  ASSERT_EQ(Capture("plain", "640x480", "", {{"QT_QPA_PLATFORM", "minimal"}}).nExitStatus, 0);
  const CRunResult r = Capture("minimal", "640x480", "Caption=Garden\nLogo=" + sLogo + "\n",
                               {{"QT_QPA_PLATFORM", "minimal"}});
  EXPECT_EQ(r.nExitStatus, 0);
  EXPECT_EQ(r.sStderr,
            "corvisk: warning: the caption is left out: the Qt platform \"minimal\" has no fonts (use "
            "QT_QPA_PLATFORM=offscreen or minimal:enable_fonts)\n");
  const CChangedArea changed = ChangedArea(Decode(Picture("plain")), Decode(Picture("minimal")));
  EXPECT_GT(changed.nLeft, 640 / 2) << "only the logo at the top right";
  EXPECT_LT(changed.nBottom, 480 / 2);

  // With its fonts enabled the minimal platform draws the caption like the offscreen one.
  const CRunResult withFonts =
      Capture("fonts", "640x480", "Caption=Garden\n", {{"QT_QPA_PLATFORM", "minimal:enable_fonts"}});
  EXPECT_EQ(withFonts.nExitStatus, 0);
  EXPECT_EQ(withFonts.sStderr, "");
  const CRunResult offscreen = Capture("offscreen", "640x480", "Caption=Garden\n");
  EXPECT_EQ(test::ReadFileBytes(Picture("fonts")), test::ReadFileBytes(Picture("offscreen")));
}

// The font files the program opens, as strace sees them.
std::vector<std::string> FontFilesOpened(const std::string& sTrace) {
  std::vector<std::string> files;
  const std::string sText = test::ReadFileBytes(sTrace);
  for (size_t n = sText.find(".ttf\""); n != std::string::npos; n = sText.find(".ttf\"", n + 1)) {
    const size_t nStart = sText.rfind('"', n);
    files.push_back(sText.substr(nStart + 1, n + 4 - nStart - 1));
  }
  return files;
}

TEST_F(CaptionProgramTest, WithoutACaptionTheCaptionKeysLoadNoFont) {
  const std::string sTrace = m_dir / "trace";
  const auto traced = [&](const std::string& sName, const std::string& sSettings) {
    const std::string sIni = m_dir / (sName + ".ini");
    test::WriteFileBytes(sIni, "[General]\nWidth=320\nHeight=240\nTimerInterval=10\nFile=out/" + sName + ".jpg\n" +
                                   sSettings);
    const CRunResult r = test::RunProgram(
        {"/usr/bin/strace", "-f", "-qq", "-e", "trace=open,openat", "-o", sTrace, test::ProgramPath(), sIni},
        {{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", kUnset}, {"QT_QPA_PLATFORM", kUnset},
         {"TMPDIR", m_dir / "tmp"}, {"CORVISK_TEST_PATTERN", "1"},
         // The leak checker of a sanitizer build cannot run under ptrace.
         {"ASAN_OPTIONS", "detect_leaks=0"}},
        m_dir.Path(), 120);
    EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
    return FontFilesOpened(sTrace);
  };
  const std::string sKeys = "CaptionFont=DejaVu Serif\nCaptionSize=30\nCaptionColor=#FF0000\nLogo=" + MakeLogo() + "\n";
  // The window's own texts load what they load; the caption keys add nothing without a caption.
  EXPECT_EQ(traced("keys", sKeys), traced("plain", ""));
  // The check sees the caption's font when there is a caption.
  const std::vector<std::string> captioned = traced("captioned", "Caption=Garden\n" + sKeys);
  EXPECT_NE(std::find(captioned.begin(), captioned.end(), "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"),
            captioned.end());
}

}  // namespace
}  // namespace corvisk
