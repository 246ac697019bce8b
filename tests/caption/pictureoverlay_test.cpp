// The caption band and the logo drawn over pixels the test owns: what changes, what stays, how the
// colours blend, where things go, and which logo files are refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "caption/pictureoverlay.h"
#include "casename.h"
#include "testutil.h"

namespace corvisk {
namespace {

using test::PrintTo;

// Checks the caption band and the logo by drawing on noise pictures and measuring what changed.
// Most tests keep an untouched CPicture, draw over a copy with DrawnOver, ask the overlay for its
// band and logo rectangles, and let ChangesOutside prove that nothing beyond them moved. FindInk
// locates the text within the band, and Blend gives the expected colour where a half-transparent
// layer lies over the noise. Logo files are made with ImageMagick or written byte by byte and
// reach the overlay as an open descriptor. The last tests repeat a drawing in other pixel layouts
// and expect the same picture.
constexpr int kPadding = 5;  // bytes after each row that the drawing must never touch
// ChangesOutside looks for exactly this value after the drawing. A byte that was overwritten with
// the same value would go unnoticed.
constexpr unsigned char kPaddingByte = 0xA5;

// An RGB24 picture with padded rows, filled with noise so that any blending shows.
struct CPicture {
  // The generator starts from a fixed number, so two pictures of one size are equal and a failure
  // can be repeated. The buffer is first filled with the padding byte, and noise then covers just
  // the 3 * nWidth bytes of each row: at width 640 a row has 1925 bytes, the last 5 of them
  // padding.
  CPicture(int nW, int nH) : nWidth(nW), nHeight(nH), nPitch(3 * nW + kPadding) {
    vBytes.resize(static_cast<size_t>(nPitch) * nHeight, kPaddingByte);
    uint32_t dwState = 12345;
    for (int y = 0; y < nHeight; ++y) {
      for (int x = 0; x < 3 * nWidth; ++x) {
        // Unsigned arithmetic wraps by definition, which the generator needs. The byte is taken
        // from bits 16 to 23, because the lowest bits of such a generator repeat after very few
        // steps.
        dwState = dwState * 1103515245u + 12345u;
        vBytes[static_cast<size_t>(y) * nPitch + x] = static_cast<unsigned char>(dwState >> 16);
      }
    }
  }
  // Points to the three bytes red, green and blue. There is no range check: x and y must lie
  // inside the picture. The cast keeps the row offset from being computed in int.
  const unsigned char* Pixel(int x, int y) const { return vBytes.data() + static_cast<size_t>(y) * nPitch + 3 * x; }
  // Draws into this picture's own bytes; DrawnOver does it on a copy where the picture before is
  // still needed.
  bool Draw(CPictureOverlay& overlay, const std::string& sText) {
    return overlay.Draw(vBytes.data(), nWidth, nHeight, nPitch, sText);
  }

  int nWidth, nHeight, nPitch;
  std::vector<unsigned char> vBytes;
};

// The picture with the overlay drawn over a copy of it.
CPicture DrawnOver(const CPicture& before, CPictureOverlay& overlay, const std::string& sText) {
  // EXPECT instead of ASSERT, since ASSERT cannot be used in a function that returns a value. A
  // refused drawing is recorded and the unchanged copy returned.
  CPicture after = before;
  EXPECT_TRUE(after.Draw(overlay, sText));
  return after;
}

// Pixels (x, y) where after and before differ but that lie outside every one of the rectangles, and
// padding bytes that changed.
int ChangesOutside(const CPicture& before, const CPicture& after, std::initializer_list<CPixelRect> allowed) {
  int nChanges = 0;
  for (int y = 0; y < before.nHeight; ++y) {
    for (int x = 0; x < before.nWidth; ++x) {
      if (std::equal(before.Pixel(x, y), before.Pixel(x, y) + 3, after.Pixel(x, y))) continue;
      // With an empty list none_of is true and each changed pixel would count.
      if (std::none_of(allowed.begin(), allowed.end(), [&](const CPixelRect& r) { return r.Contains(x, y); })) {
        ++nChanges;
      }
    }
    for (int n = 3 * before.nWidth; n < before.nPitch; ++n) {
      // Adds the comparison's result, 1 for each padding byte that no longer has its value. No
      // rectangle excuses such a change.
      nChanges += after.vBytes[static_cast<size_t>(y) * after.nPitch + n] != kPaddingByte;
    }
  }
  return nChanges;
}

// The box around the pixels brighter than any darkened background pixel can be: the text's ink.
struct CInkBox {
  // Starts inside out, so that the first ink pixel sets all four sides through min and max. The
  // right and bottom edges are inclusive, hence the + 1 in Width and Height. An empty box gives -1
  // - 2147483647 + 1 there, a hugely negative number that fails any lower bound.
  int nLeft = INT32_MAX, nTop = INT32_MAX, nRight = -1, nBottom = -1, nWhite = 0;
  bool IsEmpty() const { return nRight < 0; }
  int Width() const { return nRight - nLeft + 1; }
  int Height() const { return nBottom - nTop + 1; }
};

// The area must be a band with the caption drawn. On bare noise the threshold means nothing, since
// noise reaches every brightness.
CInkBox FindInk(const CPicture& picture, const CPixelRect& area) {
  CInkBox box;
  for (int y = area.nTop; y < area.nTop + area.nHeight; ++y) {
    for (int x = area.nLeft; x < area.nLeft + area.nWidth; ++x) {
      const unsigned char* p = picture.Pixel(x, y);
      // The band lays half-transparent black over the picture, which brings even a white pixel of
      // 255 down to about 127. A pixel with all three channels at 200 or more therefore has to
      // come from the white text. The faint edges of a glyph fall below this and are left out of
      // the box.
      if (std::min({p[0], p[1], p[2]}) < 200) continue;
      box.nLeft = std::min(box.nLeft, x);
      box.nRight = std::max(box.nRight, x);
      box.nTop = std::min(box.nTop, y);
      box.nBottom = std::max(box.nBottom, y);
      // Counts nearly pure white apart from the lighter greys of glyph edges, so a test can ask
      // whether the text is fully opaque somewhere.
      box.nWhite += std::min({p[0], p[1], p[2]}) >= 250;
    }
  }
  return box;
}

// Source-over of an 8-bit colour with alpha onto a background channel.
int Blend(int nOver, int nAlpha, int nUnder) { return (nOver * nAlpha + nUnder * (255 - nAlpha) + 127) / 255; }

// An overlay with a caption and no logo. A text height of 0 leaves the size to the overlay, which
// derives it from the picture.
CPictureOverlay CaptionOverlay(CPlacement placement, int nTextHeight = 0, const std::string& sFamily = {}) {
  CPictureOverlay overlay;
  CCaptionStyle style;
  style.placement = placement;
  style.nTextHeight = nTextHeight;
  style.sFontFamily = sFamily;
  overlay.SetCaption(style);
  return overlay;
}

// A place and a picture size; the text and the default text height are the same rule for all rows.
struct BandCase {
  const char* pszName;
  CPlacement placement;
  int nWidth, nHeight;
};

class CaptionBandTest : public testing::TestWithParam<BandCase> {};

// Goes from the outside in: first where the band lies, then that nothing beyond it changed, then
// where the ink sits within it, and last the colour of the band beside the text.
TEST_P(CaptionBandTest, TextInTheBandAndNothingElseChanged) {
  const BandCase& c = GetParam();
  CPictureOverlay overlay = CaptionOverlay(c.placement);
  const CPicture before(c.nWidth, c.nHeight);
  const CPicture after = DrawnOver(before, overlay, "Garden 12:34");

  const CPixelRect band = overlay.BandRect(c.nWidth, c.nHeight);
  EXPECT_EQ(band.nLeft, 0);
  EXPECT_EQ(band.nWidth, c.nWidth);
  EXPECT_EQ(band.nTop, c.placement.eVertical == EVerticalPlace::Top ? 0 : c.nHeight - band.nHeight);
  // The default text height is a thirtieth of the picture; the band holds it with some room.
  const int nTextHeight = c.nHeight / 30;
  // At height 480 the text is 16 pixels high and the band may have 19 to 40 rows; at 1080 the text
  // has 36 and the band 43 to 90.
  EXPECT_GE(band.nHeight, nTextHeight * 6 / 5);
  EXPECT_LE(band.nHeight, nTextHeight * 5 / 2);
  EXPECT_EQ(ChangesOutside(before, after, {band}), 0);

  const CInkBox ink = FindInk(after, band);
  // Ends the test when no text was found, because the positions below would be compared with the
  // start values of the box.
  ASSERT_FALSE(ink.IsEmpty());
  EXPECT_GT(ink.nWhite, 0) << "no pixel is fully covered by the white text";
  switch (c.placement.eHorizontal) {
    case EHorizontalPlace::Left:
      // The margin may be up to a twentieth of the width, 31 pixels at 640. The exact margin is
      // left open, and so are changes of a few pixels between fonts.
      EXPECT_LT(ink.nLeft, c.nWidth / 20);
      break;
    case EHorizontalPlace::Centre:
      // Allows 12 pixels at width 640, since the ink of the first and last letter does not fill
      // their advances evenly.
      EXPECT_NEAR((ink.nLeft + ink.nRight) / 2, c.nWidth / 2, c.nWidth / 50);
      break;
    case EHorizontalPlace::Right:
      EXPECT_GT(ink.nRight, c.nWidth - c.nWidth / 20);
      break;
  }

  // Where no glyph is, the band is the half-transparent black over the picture.
  int nChecked = 0;
  for (int y = band.nTop; y < band.nTop + band.nHeight; ++y) {
    // Each seventh column is enough, as the band has one colour rule for its whole width, and it
    // keeps the number of checks low on wide pictures.
    for (int x = 0; x < c.nWidth; x += 7) {
      // Skips the whole span of the text and 2 pixels on each side, because the soft edges of the
      // outer glyphs are too dark for FindInk but no longer plain band.
      if (x >= ink.nLeft - 2 && x <= ink.nRight + 2) continue;
      for (int n = 0; n < 3; ++n) {
        // The tolerance of 1 allows for a drawing that rounds differently from Blend. ASSERT stops
        // at the first wrong pixel instead of reporting thousands.
        ASSERT_NEAR(after.Pixel(x, y)[n], Blend(0, 0x80, before.Pixel(x, y)[n]), 1) << x << "," << y;
      }
      ++nChecked;
    }
  }
  // Keeps the loop from passing without having looked at anything, as it would if the text filled
  // the band from end to end.
  EXPECT_GT(nChecked, 100);
}

// OddWidth has rows of 999 pixel bytes, not a multiple of four, and a height of 301 that is not a
// multiple of thirty, so a drawing that assumes aligned rows or even divisions shows up.
INSTANTIATE_TEST_SUITE_P(
    Places, CaptionBandTest,
    testing::Values(BandCase{"BottomLeft640", {EVerticalPlace::Bottom, EHorizontalPlace::Left}, 640, 480},
                    BandCase{"BottomCentre640", {EVerticalPlace::Bottom, EHorizontalPlace::Centre}, 640, 480},
                    BandCase{"BottomRight640", {EVerticalPlace::Bottom, EHorizontalPlace::Right}, 640, 480},
                    BandCase{"TopLeft640", {EVerticalPlace::Top, EHorizontalPlace::Left}, 640, 480},
                    BandCase{"TopCentre1920", {EVerticalPlace::Top, EHorizontalPlace::Centre}, 1920, 1080},
                    BandCase{"TopRight1920", {EVerticalPlace::Top, EHorizontalPlace::Right}, 1920, 1080},
                    BandCase{"BottomLeft1920", {EVerticalPlace::Bottom, EHorizontalPlace::Left}, 1920, 1080},
                    BandCase{"OddWidth", {EVerticalPlace::Bottom, EHorizontalPlace::Right}, 333, 301}),
    [](const auto& info) { return std::string(info.param.pszName); });

constexpr CPlacement kBottomLeft{EVerticalPlace::Bottom, EHorizontalPlace::Left};

// The capital H's ink is the font's cap height, about 0.73 of the pixel size for DejaVu Sans.
int CapHeight(int nTextHeight, int nPictureHeight) {
  CPictureOverlay overlay = CaptionOverlay(kBottomLeft, nTextHeight);
  CPicture picture(640, nPictureHeight);
  EXPECT_TRUE(picture.Draw(overlay, "H"));
  return FindInk(picture, overlay.BandRect(640, nPictureHeight)).Height();
}

TEST(CaptionSizeTest, TextHeightIsTheSettingOrAThirtiethOfThePictureAtLeastTen) {
  struct {
    // A setting of 0 stands for the default. At 480 that is 480 / 30 = 16; at 120 it would be 4,
    // so the minimum of 10 applies. A setting given explicitly, such as 24 at 1080, wins over the
    // thirtieth.
    int nSetting, nPictureHeight, nExpected;
  } const cases[] = {{0, 480, 16}, {0, 1080, 36}, {0, 300, 10}, {0, 120, 10}, {40, 480, 40}, {24, 1080, 24}};
  for (const auto& c : cases) {
    const int nCap = CapHeight(c.nSetting, c.nPictureHeight);
    // The bounds enclose the cap height of about 0.73 loosely: for 16 pixels the H may be 9 to 14
    // high, for 40 pixels 24 to 35. The ranges for 16 and 36 do not overlap, so a wrong default
    // cannot slip through.
    EXPECT_GE(nCap, c.nExpected * 6 / 10) << c.nSetting << " at " << c.nPictureHeight;
    EXPECT_LE(nCap, c.nExpected * 85 / 100 + 1) << c.nSetting << " at " << c.nPictureHeight;
  }
}

// Both the layout and the drawing are held: the band must still fit into the picture, and the H
// may not exceed 480 / 2 = 240 rows. At the full 1000 pixels it would need about 730.
TEST(CaptionSizeTest, AHugeSettingIsHeldToHalfThePicture) {
  const CPictureOverlay overlay = CaptionOverlay(kBottomLeft, 1000);
  const CPixelRect band = overlay.BandRect(640, 480);
  EXPECT_LE(band.nHeight, 480);
  EXPECT_GE(band.nTop, 0);
  EXPECT_LE(CapHeight(1000, 480), 240);
}

// Drawing nothing still counts as success, since DrawnOver expects true. The comparison takes in
// the padding as well as the pixels.
TEST(CaptionTextTest, EmptyTextDrawsNoBand) {
  CPictureOverlay overlay = CaptionOverlay(kBottomLeft);
  const CPicture before(320, 240);
  EXPECT_EQ(DrawnOver(before, overlay, "").vBytes, before.vBytes);
}

// At height 240 a thirtieth would be 8, so the text gets the minimum of 10 pixels, and 200 wide
// letters at that size run far past the 320 columns.
TEST(CaptionTextTest, TextTooLongForTheBandEndsInsideIt) {
  CPictureOverlay overlay = CaptionOverlay(kBottomLeft);
  const CPicture before(320, 240);
  const CPicture after = DrawnOver(before, overlay, std::string(200, 'W'));
  const CPixelRect band = overlay.BandRect(320, 240);
  EXPECT_EQ(ChangesOutside(before, after, {band}), 0);
  const CInkBox ink = FindInk(after, band);
  ASSERT_FALSE(ink.IsEmpty());
  EXPECT_LT(ink.nRight, 320 - 2);  // the margin at the end stays clear
}

// In DejaVu Sans an i is much narrower than most letters, while the monospaced font gives it the
// same advance as a W. Equal widths would mean that one family was used for both.
TEST(CaptionTextTest, TheFamilyGivenIsTheOneDrawn) {
  // Narrow letters take a monospaced font's full advance.
  const auto inkWidth = [](const std::string& sFamily) {
    CPictureOverlay overlay = CaptionOverlay(kBottomLeft, 20, sFamily);
    CPicture picture(640, 480);
    EXPECT_TRUE(picture.Draw(overlay, "iiiiiiiiii"));
    return FindInk(picture, overlay.BandRect(640, 480)).Width();
  };
  EXPECT_GT(inkWidth("DejaVu Sans Mono"), inkWidth("DejaVu Sans") * 3 / 2);
}

// In turn: a pitch of 191 bytes, one short of a row of 64 pixels, then no pixels at all, then a
// width of zero. Each call must return false, and the buffer is compared once at the end.
TEST(CaptionTextTest, RefusesPixelsItCannotPaint) {
  CPictureOverlay overlay = CaptionOverlay(kBottomLeft);
  CPicture picture(64, 48);
  const std::vector<unsigned char> original = picture.vBytes;
  EXPECT_FALSE(overlay.Draw(picture.vBytes.data(), 64, 48, 3 * 64 - 1, "x"));
  EXPECT_FALSE(overlay.Draw(nullptr, 64, 48, 3 * 64, "x"));
  EXPECT_FALSE(overlay.Draw(picture.vBytes.data(), 0, 48, 3 * 64, "x"));
  EXPECT_EQ(picture.vBytes, original);
}

TEST(CaptionFontTest, InstalledFamiliesAndTheDefault) {
  // Ends the test when the overlay reports a problem with its fonts, because the answers about
  // single families would then say little.
  ASSERT_EQ(CaptionFontProblem(), "");
  EXPECT_TRUE(IsFontFamilyInstalled("DejaVu Sans"));
  // Family names are compared without regard to case, and the generic names monospace and
  // Sans-Serif count as installed too.
  EXPECT_TRUE(IsFontFamilyInstalled("dejavu serif"));
  EXPECT_TRUE(IsFontFamilyInstalled("DejaVu Sans Condensed"));
  EXPECT_TRUE(IsFontFamilyInstalled("monospace"));
  EXPECT_TRUE(IsFontFamilyInstalled("Sans-Serif"));
  EXPECT_FALSE(IsFontFamilyInstalled("No Such Font 42"));
  EXPECT_FALSE(IsFontFamilyInstalled(""));
  EXPECT_EQ(DefaultFontFamily(), "DejaVu Sans");
}

// Logo files made by ImageMagick, an independent writer of PNG.
class LogoTest : public testing::Test {
 protected:
  // convert ARGS FORMAT:FILE; the format prefix (PNG32, JPEG) may be empty.
  std::string Make(const std::string& sName, const std::vector<std::string>& args, const std::string& sFormat = {}) {
    // The command is built as a list of separate arguments, the input options first and the output
    // file last, as convert expects them.
    std::vector<std::string> argv{"/usr/bin/convert"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The prefix fixes the format regardless of the extension. PNG32 forces red, green, blue and
    // alpha with 8 bits each; without it ImageMagick may choose a smaller form, such as a palette.
    argv.push_back(sFormat.empty() ? m_dir / sName : sFormat + ":" + (m_dir / sName));
    const test::CRunResult r = test::RunProgram(argv);
    // The path is returned even when convert fails, as EXPECT does not leave the function; the
    // standard error text is shown with the failure.
    EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
    return m_dir / sName;
  }

  // The logo file put on the overlay at that place, handed over open as the program does.
  static bool SetLogoFrom(CPictureOverlay& overlay, const std::string& sLogo, CPlacement placement,
                          std::string& sError) {
    // Opening a folder for reading succeeds on Linux, so the reason for the folder case comes from
    // SetLogo and not from the branch below.
    const int fd = ::open(sLogo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Read at once, before another call can change errno.
      sError = std::strerror(errno);
      return false;
    }
    // The descriptor stays with this helper, which closes it right after the call. The tests draw
    // afterwards, so the overlay must have all it needs from the file by the time SetLogo returns.
    const bool bSet = overlay.SetLogo(fd, placement, sError);
    ::close(fd);
    return bSet;
  }
  // The same; the test fails when it is refused.
  static void AddLogo(CPictureOverlay& overlay, const std::string& sLogo, CPlacement placement) {
    std::string sError;
    EXPECT_TRUE(SetLogoFrom(overlay, sLogo, placement, sError)) << sError;
  }

  // The fixture is built anew for each test, so files of the same name, such as logo.png, do not
  // meet.
  test::CTempDir m_dir;
};


constexpr CPlacement kTopRight{EVerticalPlace::Top, EHorizontalPlace::Right};

// Without a caption the text is ignored, so the logo's rectangle is the only place where pixels
// may change.
TEST_F(LogoTest, AlphaBlendsOpaqueHalfAndClearParts) {
  // Left half opaque (200, 30, 60); right half clear at the top, blue at alpha 128 below.
  const std::string sLogo = Make("logo.png", {"-size", "60x40", "xc:none", "-fill", "rgb(200,30,60)", "-draw",
                                              "rectangle 0,0 29,39", "-fill", "rgba(0,0,255,0.50196)", "-draw",
                                              "rectangle 30,20 59,39"},
                                 "PNG32");
  CPictureOverlay overlay;
  AddLogo(overlay, sLogo, kTopRight);
  const CPicture before(640, 480);
  const CPicture after = DrawnOver(before, overlay, "ignored without a caption");

  const CPixelRect logo = overlay.LogoRect(640, 480);
  EXPECT_EQ(logo.nWidth, 60);
  EXPECT_EQ(logo.nHeight, 40);
  // The margin is a sixtieth of the picture's height on both sides: 8 pixels at 480. The logo thus
  // begins at row 8 and at column 640 - 8 - 60 = 572.
  EXPECT_EQ(logo.nTop, 480 / 60);
  EXPECT_EQ(logo.nLeft + logo.nWidth, 640 - 480 / 60);
  EXPECT_EQ(ChangesOutside(before, after, {logo}), 0);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 60; ++x) {
      const int px = logo.nLeft + x, py = logo.nTop + y;
      const unsigned char* pAfter = after.Pixel(px, py);
      const unsigned char* pBefore = before.Pixel(px, py);
      SCOPED_TRACE(testing::Message() << "logo pixel " << x << "," << y);
      if (x < 30) {
        // An opaque pixel replaces the background, so the colour is expected exactly, without the
        // tolerance the blended part needs.
        ASSERT_EQ(pAfter[0], 200);
        ASSERT_EQ(pAfter[1], 30);
        ASSERT_EQ(pAfter[2], 60);
      } else if (y < 20) {
        // Alpha 0 must leave the noise as it was, to the last bit.
        ASSERT_TRUE(std::equal(pBefore, pBefore + 3, pAfter));
      } else {
        // The alpha 0.50196 is 128 of 255. Red and green blend towards 0 and blue towards 255, so
        // exchanged channels would be noticed.
        ASSERT_NEAR(pAfter[0], Blend(0, 128, pBefore[0]), 1);
        ASSERT_NEAR(pAfter[1], Blend(0, 128, pBefore[1]), 1);
        ASSERT_NEAR(pAfter[2], Blend(255, 128, pBefore[2]), 1);
      }
    }
  }
}

// A quarter means the area: the logo has to fit into half the width and half the height, here 320
// by 240. The width is the tighter bound, and 1000 by 400 becomes 320 by 128 with its proportions
// kept.
TEST_F(LogoTest, ALargeLogoIsScaledToAQuarterOfThePicture) {
  const std::string sLogo = Make("big.png", {"-size", "1000x400", "xc:rgb(10,200,10)"});
  CPictureOverlay overlay;
  AddLogo(overlay, sLogo, kTopRight);
  const CPicture before(640, 480);
  const CPicture after = DrawnOver(before, overlay, "");
  const CPixelRect logo = overlay.LogoRect(640, 480);
  EXPECT_EQ(logo.nWidth, 320);
  EXPECT_EQ(logo.nHeight, 128);
  EXPECT_EQ(ChangesOutside(before, after, {logo}), 0);
  // The middle of the logo, far from the edges, where scaling may mix the colour with the
  // background.
  const unsigned char* p = after.Pixel(logo.nLeft + 160, logo.nTop + 64);
  EXPECT_EQ(std::vector<int>(p, p + 3), (std::vector<int>{10, 200, 10}));
}

// The caption gets the same place as the logo each time, the case in which the two would collide.
// At the top the logo has to move below the band, at the bottom above it.
TEST_F(LogoTest, EveryPlaceInsideThePictureAndClearOfTheBand) {
  const std::string sLogo = Make("logo.png", {"-size", "50x30", "xc:rgb(1,2,3)"});
  for (EVerticalPlace eV : {EVerticalPlace::Top, EVerticalPlace::Bottom}) {
    for (EHorizontalPlace eH : {EHorizontalPlace::Left, EHorizontalPlace::Centre, EHorizontalPlace::Right}) {
      SCOPED_TRACE(testing::Message() << "place " << int(eV) << "," << int(eH));
      CPictureOverlay overlay = CaptionOverlay({eV, eH});
      AddLogo(overlay, sLogo, {eV, eH});
      const CPixelRect logo = overlay.LogoRect(640, 480);
      const CPixelRect band = overlay.BandRect(640, 480);
      EXPECT_GE(logo.nLeft, 0);
      EXPECT_LE(logo.nLeft + logo.nWidth, 640);
      const bool bBandAbove = band.nTop + band.nHeight <= logo.nTop;
      const bool bBandBelow = logo.nTop + logo.nHeight <= band.nTop;
      EXPECT_TRUE(eV == EVerticalPlace::Top ? bBandAbove : bBandBelow);
      const int nCentre = logo.nLeft + logo.nWidth / 2;
      // The centre of the logo must lie in the left quarter, below 160, or in the right quarter,
      // above 480. In the middle it must be exact: 50 pixels wide, it starts at 295, and 295 + 25
      // is 320.
      EXPECT_EQ(eH == EHorizontalPlace::Left ? nCentre < 320 / 2 : eH == EHorizontalPlace::Right ? nCentre > 640 - 320 / 2
                                                                                                : nCentre == 320,
                true);
      const CPicture before(640, 480);
      const CPicture after = DrawnOver(before, overlay, "Logo and caption");
      EXPECT_EQ(ChangesOutside(before, after, {band, logo}), 0);
      const unsigned char* p = after.Pixel(logo.nLeft + 25, logo.nTop + 15);
      EXPECT_EQ(std::vector<int>(p, p + 3), (std::vector<int>{1, 2, 3}));
    }
  }
}

enum class ELogoFile {
  kBytes,   // sBytes as they stand
  kJpeg,    // a JPEG picture by ImageMagick
  kFolder,  // a folder
  kCutPng,  // a PNG picture by ImageMagick, cut off in its image data
};

// One file that is no usable logo and the exact text with which it must be refused.
struct BadLogoCase {
  const char* pszName;
  ELogoFile eFile;
  const char* pszReason;
  // Read for kBytes alone; the other kinds of file produce their own content.
  std::string sBytes;
};

// A PNG signature and the header of a picture of that size (8 bits, RGBA), and nothing after it.
std::string PngHeader(uint32_t nWidth, uint32_t nHeight) {
  // The length is given because the text contains null bytes, at which a plain C string would end.
  // The 16 bytes are the signature (8), the length of the header data (4) and the name of the
  // chunk (4).
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (uint32_t n : {nWidth, nHeight}) {
    // PNG stores numbers with the highest byte first, so 30000, which is 0x7530, becomes 00 00 75
    // 30.
    for (int nShift = 24; nShift >= 0; nShift -= 8) s += static_cast<char>((n >> nShift) & 0xFF);
  }
  return s + std::string("\x08\x06\0\0\0", 5) + std::string(4, '\0');  // the check sum is never read
}

// Takes the fixture from LogoTest and just the parameter from the interface. TestWithParam would
// bring in testing::Test a second time.
class BadLogoTest : public LogoTest, public testing::WithParamInterface<BadLogoCase> {};

// Refused with one reason, and the PNG decoder says nothing of its own on standard error.
TEST_P(BadLogoTest, RefusedWithAReason) {
  const BadLogoCase& c = GetParam();
  std::string sPath = m_dir / "logo.png";
  switch (c.eFile) {
    case ELogoFile::kBytes:
      test::WriteFileBytes(sPath, c.sBytes);
      break;
    case ELogoFile::kJpeg:
      // Points sPath at the new file, since Make chooses the path itself; the other cases write to
      // the path set above.
      sPath = Make("photo.jpg", {"-size", "20x20", "xc:red"}, "JPEG");
      break;
    case ELogoFile::kFolder:
      std::filesystem::create_directory(sPath);
      break;
    case ELogoFile::kCutPng: {
      const std::string sWhole = test::ReadFileBytes(Make("whole.png", {"-size", "64x64", "plasma:"}, "PNG32"));
      // Half the length keeps the signature and the header whole, so the fault appears only while
      // the image data is being read.
      test::WriteFileBytes(sPath, sWhole.substr(0, sWhole.size() / 2));
      break;
    }
  }
  CPictureOverlay overlay;
  std::string sError;
  // The capture has to start before the logo is read and is ended by the first expectation, so
  // that later output is not swallowed.
  testing::internal::CaptureStderr();
  const bool bSet = SetLogoFrom(overlay, sPath, kTopRight, sError);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(bSet);
  EXPECT_EQ(sError, c.pszReason);
  // A refused file must leave the overlay as if no logo had been given. As there is no caption
  // either, the drawing below succeeds and changes nothing.
  EXPECT_FALSE(overlay.HasLogo());
  CPicture picture(64, 48);
  const std::vector<unsigned char> original = picture.vBytes;
  EXPECT_TRUE(picture.Draw(overlay, "x"));
  EXPECT_EQ(picture.vBytes, original);
}

// A size that is refused shows from the header alone, as no image data follows it. 30000 by 30000
// makes 900000000 pixels. 4294967295 by 2 makes 8589934590, which no longer fits into 32 bits, and
// the message has to show the width unsigned. The header of 16 by 16 passes the size check and
// fails because nothing comes after it.
INSTANTIATE_TEST_SUITE_P(
    Files, BadLogoTest,
    testing::Values(BadLogoCase{"Folder", ELogoFile::kFolder, "Is a directory", ""},
                    BadLogoCase{"Empty", ELogoFile::kBytes, "it is not a PNG file", ""},
                    BadLogoCase{"Text", ELogoFile::kBytes, "it is not a PNG file", "this is no picture\n"},
                    BadLogoCase{"SignatureOnly", ELogoFile::kBytes, "the PNG data is damaged",
                                std::string("\x89PNG\r\n\x1a\n", 8)},
                    BadLogoCase{"HeaderOnly", ELogoFile::kBytes, "the PNG data is damaged", PngHeader(16, 16)},
                    BadLogoCase{"CutInTheImageData", ELogoFile::kCutPng, "the PNG data is damaged", ""},
                    BadLogoCase{"TooLarge", ELogoFile::kBytes,
                                "it is too large: 30000x30000 pixels, more than the 67108864 that a logo may have",
                                PngHeader(30000, 30000)},
                    BadLogoCase{"TooWide", ELogoFile::kBytes,
                                "it is too large: 4294967295x2 pixels, more than the 67108864 that a logo may have",
                                PngHeader(0xFFFFFFFF, 2)},
                    BadLogoCase{"Jpeg", ELogoFile::kJpeg, "it is not a PNG file", ""}),
    [](const auto& info) { return std::string(info.param.pszName); });

// The picture in another layout of its pixels: blue-green-red where bBgr, the bottom row first
// where bBottomUp, rows as padded as the original's.
std::vector<unsigned char> Relaid(const CPicture& picture, bool bBgr, bool bBottomUp) {
  // Filled with the padding byte first; the loops write pixels only, so the padding of the result
  // matches that of a CPicture.
  std::vector<unsigned char> v(picture.vBytes.size(), kPaddingByte);
  for (int y = 0; y < picture.nHeight; ++y) {
    // From the bottom up, row 0 of 240 goes to row 239. Only the order of the rows changes: the
    // padding still follows the pixels of each row.
    unsigned char* pRow = v.data() + static_cast<size_t>(bBottomUp ? picture.nHeight - 1 - y : y) * picture.nPitch;
    for (int x = 0; x < picture.nWidth; ++x) {
      const unsigned char* p = picture.Pixel(x, y);
      pRow[3 * x] = p[bBgr ? 2 : 0];
      pRow[3 * x + 1] = p[1];
      pRow[3 * x + 2] = p[bBgr ? 0 : 2];
    }
  }
  return v;
}

// The two flags describe how the pixels lie in memory; the places say where caption and logo go in
// the picture as it is seen.
struct LayoutCase {
  const char* pszName;
  bool bBgr, bBottomUp;
  CPlacement caption, logo;
};

class LayoutTest : public LogoTest, public testing::WithParamInterface<LayoutCase> {};

// Draws once in the plain layout and once in the other, then lays out the plain result in the same
// way. Both must agree byte for byte, with no tolerance, so the order of channels and rows may not
// affect the rounding.
TEST_P(LayoutTest, PixelsAsABitmapFileHoldsThemGetTheSameDrawing) {
  const LayoutCase& c = GetParam();
  CPictureOverlay overlay = CaptionOverlay(c.caption);
  // Half-transparent and with three different channel values, so the result depends on the
  // background. Exchanged channels or a mirrored row cannot give the same bytes by chance.
  AddLogo(overlay, Make("logo.png", {"-size", "90x50", "xc:rgba(200,30,60,0.6)"}, "PNG32"), c.logo);
  const CPicture before(320, 240);
  const CPicture plain = DrawnOver(before, overlay, "Garden 12:34");
  std::vector<unsigned char> vRelaid = Relaid(before, c.bBgr, c.bBottomUp);
  ASSERT_TRUE(overlay.Draw(CPicturePixels{vRelaid.data(), 320, 240, before.nPitch, c.bBgr, c.bBottomUp},
                           "Garden 12:34"));
  EXPECT_EQ(vRelaid, Relaid(plain, c.bBgr, c.bBottomUp)) << "a pixel or a row's padding differs";
  // Two drawings that both did nothing would also agree, so the plain one has to have changed
  // something.
  EXPECT_NE(plain.vBytes, before.vBytes);
}

constexpr CPlacement kTopLeft{EVerticalPlace::Top, EHorizontalPlace::Left};

// The first three rows set both flags, as in a bitmap file, with caption and logo at opposite
// edges or at the same one, where the logo has to give way to the band. The last two set one flag
// each, so a failure tells which of them is to blame.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutTest,
    testing::Values(LayoutCase{"BitmapBandAndLogoApart", true, true, kBottomLeft, kTopRight},
                    LayoutCase{"BitmapLogoUnderTheBand", true, true, kTopLeft, kTopRight},
                    LayoutCase{"BitmapBothAtTheBottom", true, true, kBottomLeft,
                               CPlacement{EVerticalPlace::Bottom, EHorizontalPlace::Right}},
                    LayoutCase{"BlueFirstTopDown", true, false, kBottomLeft, kTopRight},
                    LayoutCase{"RedFirstBottomUp", false, true, kTopLeft, kTopRight}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.pszName); });

}  // namespace
}  // namespace corvisk
