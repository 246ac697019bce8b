#include "capture/bmpfile.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "capture/rgbrows.h"
#include "platform/file.h"

namespace corvisk {
namespace {

constexpr size_t kFileHeaderSize = 14;
constexpr size_t kInfoHeaderSize = 40;
constexpr size_t kHeadersSize = kFileHeaderSize + kInfoHeaderSize;
constexpr int32_t kPixelsPerMetre = 2835;  // 72 dots per inch
// The rows are turned into the file's order a piece of this size at a time, which stays in the
// processor's cache on its way into the file.
constexpr size_t kPieceBytes = 256 * 1024;

size_t RowBytes(int nWidth) { return (static_cast<size_t>(nWidth) * 3 + 3) & ~size_t{3}; }

void PutLittleEndian(unsigned char*& p, uint32_t dwValue, int nBytes) {
  for (int n = 0; n < nBytes; ++n) *p++ = static_cast<unsigned char>(dwValue >> (8 * n));
}

void PutHeaders(unsigned char* p, const CRgbFrame& frame) {
  const uint32_t nPixelBytes = static_cast<uint32_t>(RowBytes(frame.nWidth) * static_cast<size_t>(frame.nHeight));
  *p++ = 'B';
  *p++ = 'M';
  PutLittleEndian(p, static_cast<uint32_t>(kHeadersSize) + nPixelBytes, 4);
  PutLittleEndian(p, 0, 4);  // reserved
  PutLittleEndian(p, static_cast<uint32_t>(kHeadersSize), 4);
  PutLittleEndian(p, kInfoHeaderSize, 4);
  PutLittleEndian(p, static_cast<uint32_t>(frame.nWidth), 4);
  PutLittleEndian(p, static_cast<uint32_t>(frame.nHeight), 4);  // positive: bottom-up
  PutLittleEndian(p, 1, 2);                                      // planes
  PutLittleEndian(p, 24, 2);                                     // bits per pixel
  PutLittleEndian(p, 0, 4);                                      // BI_RGB
  PutLittleEndian(p, nPixelBytes, 4);
  PutLittleEndian(p, kPixelsPerMetre, 4);
  PutLittleEndian(p, kPixelsPerMetre, 4);
  PutLittleEndian(p, 0, 4);  // colours used
  PutLittleEndian(p, 0, 4);  // important colours
}

}  // namespace

bool WriteBmpFile(int fd, const CRgbFrame& frame) {
  if (frame.nWidth <= 0 || frame.nHeight <= 0) {
    errno = EINVAL;
    return false;
  }
  const size_t nRowBytes = RowBytes(frame.nWidth);
  const size_t nPadding = nRowBytes - frame.Stride();
  const int nRowsPerPiece = static_cast<int>(std::max<size_t>(1, kPieceBytes / nRowBytes));
  const size_t nPieceSize = kHeadersSize + static_cast<size_t>(std::min(nRowsPerPiece, frame.nHeight)) * nRowBytes;
  const auto pPiece = std::make_unique_for_overwrite<unsigned char[]>(nPieceSize);
  PutHeaders(pPiece.get(), frame);
  uint64_t nOffset = 0;
  size_t nFilled = kHeadersSize;  // the headers go out with the first piece
  for (int nRow = 0; nRow < frame.nHeight;) {
    const int nRows = std::min(nRowsPerPiece, frame.nHeight - nRow);
    for (int n = 0; n < nRows; ++n, ++nRow) {
      // File row nRow is the frame's row counted from the bottom.
      const unsigned char* pSource = frame.vPixels.data() + static_cast<size_t>(frame.nHeight - 1 - nRow) * frame.Stride();
      unsigned char* pTarget = pPiece.get() + nFilled;
      ConvertRgb24ToBgr24(pSource, pTarget, frame.nWidth);
      std::memset(pTarget + frame.Stride(), 0, nPadding);
      nFilled += nRowBytes;
    }
    if (!WriteAt(fd, pPiece.get(), nFilled, nOffset)) return false;
    nOffset += nFilled;
    nFilled = 0;
  }
  return EndFileAt(fd, nOffset);
}

bool WriteBmpFile(const std::string& sPath, const CRgbFrame& frame) {
  if (frame.nWidth <= 0 || frame.nHeight <= 0) {
    errno = EINVAL;
    return false;
  }
  int fd = -1;
  do {
    fd = ::open(sPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  CUniqueFd file(fd);
  if (!file.IsValid()) return false;
  if (!WriteBmpFile(file.Get(), frame)) return false;
  return file.Close();
}

}  // namespace corvisk
