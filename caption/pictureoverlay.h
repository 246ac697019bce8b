#pragma once
// CPictureOverlay: a caption band and a logo drawn over a picture's own RGB24 pixels with Qt's
// QPainter. The pixels are wrapped in place, not copied, and nothing outside the band and the logo
// is touched.
//
// Text is laid out through Qt's font database (fontconfig and FreeType) and drawn antialiased, so
// the caption needs a QGuiApplication on a platform that has fonts: offscreen, xcb and wayland have
// them; "minimal" has them only when started as "minimal:enable_fonts". CaptionFontProblem() says
// whether this process can draw text. The logo needs no fonts and no application object.

#include <QFont>
#include <QImage>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "caption/placement.h"

namespace corvisk {

// A rectangle of picture pixels.
struct CPixelRect {
  int nLeft = 0;
  int nTop = 0;
  int nWidth = 0;
  int nHeight = 0;
  bool IsEmpty() const { return nWidth <= 0 || nHeight <= 0; }
  bool Contains(int x, int y) const { return x >= nLeft && x < nLeft + nWidth && y >= nTop && y < nTop + nHeight; }
};

// A picture's pixels to draw on in place: three channels of 8 bits, rows nPitch bytes apart (at least
// 3 * nWidth).
struct CPicturePixels {
  unsigned char* pPixels = nullptr;
  int nWidth = 0;
  int nHeight = 0;
  int nPitch = 0;
  bool bBgr = false;       // blue, green, red, as a bitmap file holds them; else red, green, blue
  bool bBottomUp = false;  // the first row in memory is the picture's bottom row, as in a bitmap file
};

// How the caption looks. The band spans the picture's width on the placement's side; the text sits
// at the placement's place along it.
struct CCaptionStyle {
  CPlacement placement{EVerticalPlace::Bottom, EHorizontalPlace::Left};
  // Text height in pixels, at most half the picture's; 0 scales with the picture (1/30 of its
  // height, at least 10 pixels).
  int nTextHeight = 0;
  uint32_t dwColour = 0xFFFFFFFFu;      // 0xAARRGGBB: white
  uint32_t dwBackground = 0x80000000u;  // the band: half-transparent black
  std::string sFontFamily;              // an installed family; empty: the system's sans-serif
};

// Why this process cannot draw text (no QGuiApplication, or a platform without fonts); empty when
// it can. Asks nothing of fontconfig while there is no application.
std::string CaptionFontProblem();
// Whether fontconfig has the family (fontconfig's generic names "sans-serif", "serif" and
// "monospace" count as installed). Only when CaptionFontProblem() is empty.
bool IsFontFamilyInstalled(std::string_view sFamily);
// The family that fontconfig gives for the system's sans-serif ("DejaVu Sans" on Debian). Only when
// CaptionFontProblem() is empty.
std::string DefaultFontFamily();

class CPictureOverlay {
 public:
  // The most pixels a logo may have: 256 MB decoded, as much as Qt's image reader takes by default.
  static constexpr uint64_t kMaxLogoPixels = 64ull * 1024 * 1024;

  // Draws a caption in this style from now on. Only when CaptionFontProblem() is empty.
  void SetCaption(const CCaptionStyle& style) { m_caption = style; }
  // Loads the PNG file open at fd (alpha kept; read from its start, the descriptor stays the
  // caller's) as the logo for the corner or edge the placement names; false with the reason in
  // sError ("it is not a PNG file", "the PNG data is damaged", "it is too large: ..."), and no logo.
  // Its size is read from the header first: a picture of more than kMaxLogoPixels is refused before
  // anything is decoded. The decoder's own complaints are kept out of standard error.
  bool SetLogo(int fd, CPlacement placement, std::string& sError);

  bool HasCaption() const { return m_caption.has_value(); }
  bool HasLogo() const { return !m_logo.isNull(); }

  // The band's place on a picture of that size; empty without a caption.
  CPixelRect BandRect(int nWidth, int nHeight) const;
  // The logo's place: its own size, or scaled down to fit a quarter of the picture, a small margin
  // from the edges, and clear of a band on the same side. Empty without a logo.
  CPixelRect LogoRect(int nWidth, int nHeight) const;

  // Draws the band with sText (UTF-8; no band when it is empty) and the logo over the pixels: RGB,
  // 8 bits a channel, rows top to bottom nPitch bytes apart (at least 3 * nWidth). False when the
  // pixels could not be painted on; they are unchanged then.
  bool Draw(unsigned char* pPixels, int nWidth, int nHeight, int nPitch, std::string_view sText);
  // The same on pixels in any of the layouts CPicturePixels describes, with the same result: rows in
  // another order than the painter's are drawn on in a copy of the rows the band and the logo
  // cover, which is put back, so a picture as a bitmap file holds it is drawn on where it lies.
  bool Draw(const CPicturePixels& picture, std::string_view sText);

 private:
  // Paints the band and the logo, clipped to the picture's rows nTop to nTop + image.height() that
  // image holds, on a picture of nWidth x nHeight.
  bool Paint(QImage& image, int nTop, int nWidth, int nHeight, std::string_view sText);
  QFont CaptionFont(int nPictureHeight) const;
  const QImage& ScaledLogo(int nWidth, int nHeight);

  std::optional<CCaptionStyle> m_caption;
  QImage m_logo;  // premultiplied ARGB
  CPlacement m_logoPlacement;
  // The logo scaled for the last picture size drawn on: every frame of a camera has the same size.
  QImage m_scaledLogo;
  int m_nScaledForWidth = 0;
  int m_nScaledForHeight = 0;
};

}  // namespace corvisk
