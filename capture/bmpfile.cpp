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
  // File row r holds frame row nHeight - 1 - r. The pieces go from the end of the file to its start,
  // so that the frame is read from its first row to its last, in the order memory streams fastest;
  // the headers go out with the last piece, the file's start.
  const unsigned char* pSource = frame.vPixels.data();
  for (int nEnd = frame.nHeight; nEnd > 0;) {
    const int nStart = std::max(0, nEnd - nRowsPerPiece);
    const size_t nHead = nStart == 0 ? kHeadersSize : 0;
    if (nHead) PutHeaders(pPiece.get(), frame);
    for (int nRow = nEnd - 1; nRow >= nStart; --nRow, pSource += frame.Stride()) {
      unsigned char* pTarget = pPiece.get() + nHead + static_cast<size_t>(nRow - nStart) * nRowBytes;
      ConvertRgb24ToBgr24(pSource, pTarget, frame.nWidth);
      std::memset(pTarget + frame.Stride(), 0, nPadding);
    }
    const uint64_t nOffset = nHead ? 0 : kHeadersSize + static_cast<uint64_t>(nStart) * nRowBytes;
    if (!WriteAt(fd, pPiece.get(), nHead + static_cast<size_t>(nEnd - nStart) * nRowBytes, nOffset)) return false;
    nEnd = nStart;
  }
  return EndFileAt(fd, kHeadersSize + static_cast<uint64_t>(frame.nHeight) * nRowBytes);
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
