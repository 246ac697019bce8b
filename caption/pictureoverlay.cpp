/*
 * Decodes a PNG logo and paints it, together with a caption band, over a picture's RGB pixels.
 * SetLogo() reads and keeps the logo; Draw() checks the picture and picks one of two routes,
 * painting straight on the caller's memory when it is top-down RGB, or on copies of just the
 * covered rows otherwise. Both end in Paint(), which asks BandRect() and LogoRect() for the
 * places, the same functions Draw() uses to choose the rows, so the two must agree. Sizes derive
 * from the whole picture's dimensions, also when only some of its rows are being painted.
 */
#include "caption/pictureoverlay.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QSysInfo>
#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace corvisk {
namespace {

// Names that fontconfig resolves to a configured family rather than naming one itself.
constexpr const char* kGenericFamilies[] = {"sans-serif", "sans", "serif", "monospace", "mono"};
// Eight bytes are compared; the array also holds a terminating zero, so its sizeof is one too many
// for that.
constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";

// The cap of half the picture wins over both the style's height and the 10-pixel minimum: 480 rows
// give 480 / 30 = 16, while 12 rows ask for 10 and get 6. The result is at least 1, as a font's
// pixel size must be positive.
int TextHeightFor(const CCaptionStyle& style, int nPictureHeight) {
  const int nLargest = std::max(1, nPictureHeight / 2);
  const int nWanted = style.nTextHeight > 0 ? style.nTextHeight : std::max(10, nPictureHeight / 30);
  return std::min(nWanted, nLargest);
}

// Space above and below the text inside the band, and before and after it along the band.
int BandPadding(int nTextHeight) { return std::max(1, nTextHeight / 4); }
// Text 16 pixels high gets 8 pixels at each end of the band, against 4 above and below.
int TextMargin(int nTextHeight) { return std::max(2, nTextHeight / 2); }
// Space between the logo and the picture's edges.
int LogoMargin(int nWidth, int nHeight) { return std::max(2, std::min(nWidth, nHeight) / 60); }

Qt::Alignment TextAlignment(EHorizontalPlace eHorizontal) {
  switch (eHorizontal) {
    case EHorizontalPlace::Left:
      return Qt::AlignLeft | Qt::AlignVCenter;
    case EHorizontalPlace::Centre:
      return Qt::AlignHCenter | Qt::AlignVCenter;
    case EHorizontalPlace::Right:
      break;
  }
  return Qt::AlignRight | Qt::AlignVCenter;
}

// The margin counts only at the two ends. With a space of 640, a size of 100 and a margin of 8,
// the left place is 8, the centre 270 and the right 532.
int PlaceAlong(EHorizontalPlace eHorizontal, int nSpace, int nSize, int nMargin) {
  switch (eHorizontal) {
    case EHorizontalPlace::Left:
      return nMargin;
    case EHorizontalPlace::Centre:
      return (nSpace - nSize) / 2;
    case EHorizontalPlace::Right:
      break;
  }
  return nSpace - nSize - nMargin;
}

QRect ToQRect(const CPixelRect& r) { return QRect(r.nLeft, r.nTop, r.nWidth, r.nHeight); }

// PNG stores its integers with the most significant byte first: 00 00 02 80 is 640. Each byte is
// widened to unsigned before the shift, since a byte of 0x80 or more shifted by 24 would not fit a
// signed int.
uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Frees what libpng's simplified reader holds, on every way out.
struct CPngRead {
  // Zeroed so that png_image_free() has nothing to release when reading never began; libpng
  // refuses the structure unless its version is set.
  png_image image{};
  CPngRead() { image.version = PNG_IMAGE_VERSION; }
  ~CPngRead() { png_image_free(&image); }
  CPngRead(const CPngRead&) = delete;
  CPngRead& operator=(const CPngRead&) = delete;
};

// The PNG file open at fd, decoded to straight (not premultiplied) ARGB32, or nothing with the
// reason in sError. libpng's simplified reader keeps its messages to itself, where Qt's PNG reader
// lets libpng print its errors ("libpng error: Read Error") to standard error.
std::optional<QImage> ReadPng(int fd, std::string& sError) {
  // The signature, and the header's size (IHDR must come first), before anything is decoded.
  unsigned char header[24];
  // 24 bytes reach just past the height: 8 of signature, 4 of chunk length, 4 of chunk type, then
  // width and height of 4 each.
  ssize_t nHeader = 0;
  do {
    nHeader = ::pread(fd, header, sizeof header, 0);
  } while (nHeader < 0 && errno == EINTR);
  if (nHeader < 0) {
    sError = std::strerror(errno);
    return std::nullopt;
  }
  // The length is tested first, so that bytes pread() did not fill are not compared; an empty file
  // ends here too.
  if (nHeader < 8 || std::memcmp(header, kPngSignature, 8) != 0) {
    sError = "it is not a PNG file";
    return std::nullopt;
  }
  const char* const kDamaged = "the PNG data is damaged";
  // With a good signature, a file cut short within the header counts as damaged rather than as
  // another format.
  if (nHeader < static_cast<ssize_t>(sizeof header) || std::memcmp(header + 12, "IHDR", 4) != 0) {
    sError = kDamaged;
    return std::nullopt;
  }
  const uint32_t nWidth = BigEndian32(header + 16), nHeight = BigEndian32(header + 20);
  // Multiplied in 64 bits, because 65536 x 65536 would wrap to 0 in 32 and pass. A logo of exactly
  // the limit, such as 8192 x 8192, is accepted.
  if (static_cast<uint64_t>(nWidth) * nHeight > CPictureOverlay::kMaxLogoPixels) {
    sError = "it is too large: " + std::to_string(nWidth) + "x" + std::to_string(nHeight) +
             " pixels, more than the " + std::to_string(CPictureOverlay::kMaxLogoPixels) + " that a logo may have";
    return std::nullopt;
  }

  // stdio on a descriptor of its own, so that closing it leaves the caller's open.
  const int nOwnFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::unique_ptr<FILE, int (*)(FILE*)> file(nOwnFd >= 0 ? ::fdopen(nOwnFd, "rb") : nullptr, &std::fclose);
  if (!file) {
    // errno is read before close() can overwrite it. The descriptor needs closing by hand here, as
    // fdopen() takes it over only when it succeeds.
    sError = std::strerror(errno);
    if (nOwnFd >= 0) ::close(nOwnFd);
    return std::nullopt;
  }
  // Declared after the stream, so libpng's state is released before the file it reads from is
  // closed.
  CPngRead png;
  // A duplicated descriptor shares its offset with the caller's, so the seek is needed wherever
  // the caller left it, and reading moves both. The size is compared again because libpng reads
  // the header anew: the image below is allocated from the size checked above, and a larger one
  // would be decoded past its end.
  if (std::fseek(file.get(), 0, SEEK_SET) != 0 || !png_image_begin_read_from_stdio(&png.image, file.get()) ||
      png.image.width != nWidth || png.image.height != nHeight) {
    sError = kDamaged;
    return std::nullopt;
  }
  // QImage's ARGB32 is one 32-bit word a pixel, 0xAARRGGBB, in the machine's byte order.
  png.image.format = QSysInfo::ByteOrder == QSysInfo::LittleEndian ? PNG_FORMAT_BGRA : PNG_FORMAT_ARGB;
  // The casts cannot overflow: libpng has refused a zero side by now, so neither side exceeds the
  // pixel limit of 67108864.
  QImage logo(static_cast<int>(nWidth), static_cast<int>(nHeight), QImage::Format_ARGB32);
  if (logo.isNull()) {
    sError = "there is no memory for its " + std::to_string(nWidth) + "x" + std::to_string(nHeight) + " pixels";
    return std::nullopt;
  }
  // The row stride counts components, which are bytes here.
  if (!png_image_finish_read(&png.image, nullptr, logo.bits(), static_cast<png_int_32>(logo.bytesPerLine()), nullptr)) {
    sError = kDamaged;
    return std::nullopt;
  }
  return logo;
}

}  // namespace

// The application is checked first because Qt's font database must not be used without a
// QGuiApplication; a plain QCoreApplication fails the cast as well.
std::string CaptionFontProblem() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    return "text needs a QGuiApplication, and this process has none";
  }
  if (QFontDatabase::families().isEmpty()) {
    const std::string sPlatform = QGuiApplication::platformName().toStdString();
    return "the Qt platform \"" + sPlatform + "\" has no fonts" +
           (sPlatform == "minimal" ? " (use QT_QPA_PLATFORM=offscreen or minimal:enable_fonts)" : "");
  }
  return {};
}

// Surrounding blanks and letter case do not matter: " Sans " matches the generic "sans". Generic
// names are answered before the database is asked, since it lists real families; the last scan
// catches a family written in another case.
bool IsFontFamilyInstalled(std::string_view sFamily) {
  const QString sName = QString::fromUtf8(sFamily.data(), static_cast<qsizetype>(sFamily.size())).trimmed();
  if (sName.isEmpty()) return false;
  for (const char* pszGeneric : kGenericFamilies) {
    if (sName.compare(QLatin1String(pszGeneric), Qt::CaseInsensitive) == 0) return true;
  }
  if (QFontDatabase::hasFamily(sName)) return true;
  return QFontDatabase::families().contains(sName, Qt::CaseInsensitive);
}

// QFontInfo reports the family actually matched, where the QFont itself would only repeat the one
// requested.
std::string DefaultFontFamily() {
  return QFontInfo(QFontDatabase::systemFont(QFontDatabase::GeneralFont)).family().toStdString();
}

// The old logo goes first, so a failed load leaves none rather than the previous one.
bool CPictureOverlay::SetLogo(int fd, CPlacement placement, std::string& sError) {
  m_logo = QImage();
  std::optional<QImage> logo = ReadPng(fd, sError);
  if (!logo) return false;
  // Premultiplied pixels keep the colour hidden in transparent areas from bleeding into the edges
  // when the logo is scaled smoothly.
  m_logo = logo->convertToFormat(QImage::Format_ARGB32_Premultiplied);
  m_logoPlacement = placement;
  // The cache is keyed by picture size alone, so a new logo on pictures of the same size would
  // otherwise still show the old one.
  m_scaledLogo = QImage();
  m_nScaledForWidth = m_nScaledForHeight = 0;
  return true;
}

// Needs a caption to be set. The size is given in pixels, not points, so the screen's resolution
// does not alter it.
QFont CPictureOverlay::CaptionFont(int nPictureHeight) const {
  QFont font = m_caption->sFontFamily.empty() ? QFontDatabase::systemFont(QFontDatabase::GeneralFont)
                                              : QFont(QString::fromStdString(m_caption->sFontFamily));
  font.setPixelSize(TextHeightFor(*m_caption, nPictureHeight));
  // Grey-level antialiasing: colour fringes of subpixel rendering would not survive the JPEG's
  // chroma subsampling.
  font.setStyleStrategy(QFont::StyleStrategy(QFont::PreferAntialias | QFont::NoSubpixelAntialias));
  return font;
}

// The font's line height, not the nominal text height, sets the band: if 16-pixel text has a line
// height of 19, the band is 19 + 2 * 4 = 27 rows, from row 453 of 480 when at the bottom.
CPixelRect CPictureOverlay::BandRect(int nWidth, int nHeight) const {
  if (!m_caption) return {};
  const int nTextHeight = TextHeightFor(*m_caption, nHeight);
  const int nBandHeight =
      std::min(nHeight, QFontMetrics(CaptionFont(nHeight)).height() + 2 * BandPadding(nTextHeight));
  const int nTop = m_caption->placement.eVertical == EVerticalPlace::Top ? 0 : nHeight - nBandHeight;
  return {0, nTop, nWidth, nBandHeight};
}

// A logo is shrunk but not enlarged. On 640 x 480 the limit is 320 x 240, so an 800 x 400 logo
// becomes 320 x 160; at the bottom right, with a margin of 8, it lies at 312, 312, and a 27-row
// band below lifts it to row 285.
CPixelRect CPictureOverlay::LogoRect(int nWidth, int nHeight) const {
  if (m_logo.isNull()) return {};
  QSize size = m_logo.size();
  const QSize quarter(std::max(1, nWidth / 2), std::max(1, nHeight / 2));
  if (size.width() > quarter.width() || size.height() > quarter.height()) {
    // A very long, thin logo could round to a side of 0, hence the minimum of 1.
    size = size.scaled(quarter, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
  }
  const int nMargin = LogoMargin(nWidth, nHeight);
  const int nLeft = PlaceAlong(m_logoPlacement.eHorizontal, nWidth, size.width(), nMargin);
  int nTop = m_logoPlacement.eVertical == EVerticalPlace::Top ? nMargin : nHeight - size.height() - nMargin;
  // Depends on the caption style, not on the text, so the logo does not jump when a picture comes
  // with empty text.
  if (m_caption && m_caption->placement.eVertical == m_logoPlacement.eVertical) {
    const int nBandHeight = BandRect(nWidth, nHeight).nHeight;
    nTop += m_logoPlacement.eVertical == EVerticalPlace::Top ? nBandHeight : -nBandHeight;
  }
  return {nLeft, nTop, size.width(), size.height()};
}

// Call only with a logo loaded. Changing the caption can move the logo but not resize it, so the
// cache stays valid then.
const QImage& CPictureOverlay::ScaledLogo(int nWidth, int nHeight) {
  if (nWidth != m_nScaledForWidth || nHeight != m_nScaledForHeight || m_scaledLogo.isNull()) {
    const CPixelRect rect = LogoRect(nWidth, nHeight);
    m_scaledLogo = rect.nWidth == m_logo.width() && rect.nHeight == m_logo.height()
                       ? m_logo
                       : m_logo.scaled(rect.nWidth, rect.nHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    m_nScaledForWidth = nWidth;
    m_nScaledForHeight = nHeight;
  }
  return m_scaledLogo;
}

bool CPictureOverlay::Draw(unsigned char* pPixels, int nWidth, int nHeight, int nPitch, std::string_view sText) {
  return Draw(CPicturePixels{pPixels, nWidth, nHeight, nPitch}, sText);
}

bool CPictureOverlay::Draw(const CPicturePixels& picture, std::string_view sText) {
  const int nWidth = picture.nWidth, nHeight = picture.nHeight;
  if (!picture.pPixels || nWidth <= 0 || nHeight <= 0 || picture.nPitch < 3 * nWidth) return false;
  const bool bCaption = m_caption && !sText.empty();
  // Having nothing to draw is success, with the pixels left alone.
  if (!bCaption && m_logo.isNull()) return true;
  if (!picture.bBgr && !picture.bBottomUp) {
    // This constructor wraps the caller's memory, so the painter writes directly into the picture.
    QImage image(picture.pPixels, nWidth, nHeight, picture.nPitch, QImage::Format_RGB888);
    return Paint(image, 0, nWidth, nHeight, sText);
  }
  // The picture's rows that the band and the logo cover, as spans of rows; spans that meet are one.
  std::vector<std::pair<int, int>> spans;
  // Rows between separate spans are not copied. Overlapping ones must merge, because Paint() draws
  // both items each time and a shared row would have its half-transparent band blended twice. With
  // two rectangles at most, comparing with the last span is enough.
  for (const CPixelRect& rect : {bCaption ? BandRect(nWidth, nHeight) : CPixelRect{}, LogoRect(nWidth, nHeight)}) {
    // On a tiny picture the margin and the band can push the logo past an edge; clamping keeps the
    // row copies inside the pixels.
    const int nTop = std::clamp(rect.nTop, 0, nHeight), nBottom = std::clamp(rect.nTop + rect.nHeight, 0, nHeight);
    if (rect.IsEmpty() || nTop >= nBottom) continue;
    if (!spans.empty() && nTop <= spans.back().second && nBottom >= spans.back().first) {
      spans.back() = {std::min(nTop, spans.back().first), std::max(nBottom, spans.back().second)};
    } else {
      spans.emplace_back(nTop, nBottom);
    }
  }
  // Maps a picture row to memory: bottom-up with 480 rows, row 0 is the 480th in memory. The cast
  // makes the product with the pitch wider than int on 64-bit machines.
  const auto rowOf = [&](int y) {
    return picture.pPixels + static_cast<ptrdiff_t>(picture.bBottomUp ? nHeight - 1 - y : y) * picture.nPitch;
  };
  // A row between the picture and the copy, in either direction: the same bytes, or red and blue swapped.
  const auto copyRow = [&](const unsigned char* pFrom, unsigned char* pTo) {
    if (!picture.bBgr) {
      std::memcpy(pTo, pFrom, 3 * static_cast<size_t>(nWidth));
      return;
    }
    // Swapping the outer two bytes undoes itself, so one loop serves both directions. Padding
    // after the last pixel of a row is not touched.
    for (int x = 0; x < nWidth; ++x, pFrom += 3, pTo += 3) {
      pTo[0] = pFrom[2];
      pTo[1] = pFrom[1];
      pTo[2] = pFrom[0];
    }
  };
  for (const auto& [nTop, nBottom] : spans) {
    QImage rows(nWidth, nBottom - nTop, QImage::Format_RGB888);
    if (rows.isNull()) return false;
    for (int y = nTop; y < nBottom; ++y) copyRow(rowOf(y), rows.scanLine(y - nTop));
    if (!Paint(rows, nTop, nWidth, nHeight, sText)) return false;
    for (int y = nTop; y < nBottom; ++y) copyRow(rows.constScanLine(y - nTop), rowOf(y));
  }
  return true;
}

// Takes the full picture size besides the image, because places and font size must come out the
// same whichever rows the image holds.
bool CPictureOverlay::Paint(QImage& image, int nTop, int nWidth, int nHeight, std::string_view sText) {
  const bool bCaption = m_caption && !sText.empty();
  QPainter painter;
  if (!painter.begin(&image)) return false;
  painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
  // Picture coordinates from here on; what lies outside the rows the image holds is clipped away.
  painter.translate(0, -nTop);

  if (bCaption) {
    const CPixelRect band = BandRect(nWidth, nHeight);
    const int nTextHeight = TextHeightFor(*m_caption, nHeight);
    const QFont font = CaptionFont(nHeight);
    const QRect textRect = ToQRect(band).adjusted(TextMargin(nTextHeight), 0, -TextMargin(nTextHeight), 0);
    // Text too wide for the band between its margins is cut and ends in an ellipsis.
    const QString sCaption = QFontMetrics(font).elidedText(
        QString::fromUtf8(sText.data(), static_cast<qsizetype>(sText.size())), Qt::ElideRight, textRect.width());
    painter.setClipRect(ToQRect(band));
    painter.fillRect(ToQRect(band), QColor::fromRgba(m_caption->dwBackground));
    painter.setFont(font);
    painter.setPen(QColor::fromRgba(m_caption->dwColour));
    painter.drawText(textRect, static_cast<int>(TextAlignment(m_caption->placement.eHorizontal)), sCaption);
    painter.setClipping(false);
  }
  if (!m_logo.isNull()) {
    const CPixelRect rect = LogoRect(nWidth, nHeight);
    painter.setClipRect(ToQRect(rect));
    // Asked for with the full picture size, so painting several spans of one picture reuses the
    // same scaled logo.
    painter.drawImage(QPoint(rect.nLeft, rect.nTop), ScaledLogo(nWidth, nHeight));
  }
  // Ended explicitly so that drawing is finished, and its outcome known, before the caller copies
  // the rows back.
  return painter.end();
}

}  // namespace corvisk
