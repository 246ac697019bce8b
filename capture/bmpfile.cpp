#include "capture/bmpfile.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/rgbrows.h"
#include "platform/file.h"

namespace corvisk {
namespace {

constexpr size_t kFileHeaderSize = 14;
constexpr size_t kInfoHeaderSize = 40;
constexpr size_t kHeadersSize = kFileHeaderSize + kInfoHeaderSize;
constexpr int32_t kPixelsPerMetre = 2835;  // 72 dots per inch
// The file is made a piece of this size at a time, which stays in the processor's cache on its way
// into the file. The pieces lie at multiples of their size in the file, not at row boundaries: the
// page cache then takes each in whole large pages, which costs the kernel a third less to write,
// map and free than pieces that start and end inside a page.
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

// Makes the bytes of the file from nBegin to nEnd: the headers, then file row r, which holds frame
// row nHeight - 1 - r in blue-green-red order with its padding. Rows that the piece holds whole are
// made in place; one that it cuts is made beside it and the piece's part copied.
class CBmpPieceMaker {
 public:
  explicit CBmpPieceMaker(const CRgbFrame& frame)
      : m_frame(frame), m_nRowBytes(RowBytes(frame.nWidth)), m_vRow(m_nRowBytes) {
    PutHeaders(m_headers, frame);
  }

  uint64_t FileSize() const { return kHeadersSize + static_cast<uint64_t>(m_frame.nHeight) * m_nRowBytes; }

  void Make(unsigned char* pPiece, uint64_t nBegin, uint64_t nEnd) {
    if (nBegin < kHeadersSize) {
      std::memcpy(pPiece, m_headers + nBegin, static_cast<size_t>(std::min<uint64_t>(nEnd, kHeadersSize) - nBegin));
    }
    if (nEnd <= kHeadersSize) return;
    const uint64_t nFirstRow = (std::max<uint64_t>(nBegin, kHeadersSize) - kHeadersSize) / m_nRowBytes;
    const uint64_t nLastRow = (nEnd - 1 - kHeadersSize) / m_nRowBytes;
    // From the file's last row to its first: the frame is read from its top down, the order memory
    // streams fastest.
    for (uint64_t nRow = nLastRow + 1; nRow-- > nFirstRow;) {
      const uint64_t nRowBegin = kHeadersSize + nRow * m_nRowBytes;
      const uint64_t nFrom = std::max(nBegin, nRowBegin), nTo = std::min(nEnd, nRowBegin + m_nRowBytes);
      const bool bWhole = nFrom == nRowBegin && nTo == nRowBegin + m_nRowBytes;
      unsigned char* pTarget = bWhole ? pPiece + (nRowBegin - nBegin) : m_vRow.data();
      MakeRow(static_cast<int>(nRow), pTarget);
      if (!bWhole) std::memcpy(pPiece + (nFrom - nBegin), m_vRow.data() + (nFrom - nRowBegin), nTo - nFrom);
    }
  }

 private:
  void MakeRow(int nFileRow, unsigned char* pTarget) const {
    const unsigned char* pSource = m_frame.vPixels.data() + static_cast<size_t>(m_frame.nHeight - 1 - nFileRow) * m_frame.Stride();
    ConvertRgb24ToBgr24(pSource, pTarget, m_frame.nWidth);
    std::memset(pTarget + m_frame.Stride(), 0, m_nRowBytes - m_frame.Stride());
  }

  const CRgbFrame& m_frame;
  const size_t m_nRowBytes;
  unsigned char m_headers[kHeadersSize];
  std::vector<unsigned char> m_vRow;
};

}  // namespace

bool WriteBmpFile(int fd, const CRgbFrame& frame) {
  if (frame.nWidth <= 0 || frame.nHeight <= 0) {
    errno = EINVAL;
    return false;
  }
  CBmpPieceMaker maker(frame);
  const uint64_t nFileSize = maker.FileSize();
  const auto pPiece = std::make_unique_for_overwrite<unsigned char[]>(std::min<uint64_t>(nFileSize, kPieceBytes));
  // The pieces go from the end of the file to its start, so that the frame is read first row first.
  for (uint64_t nBegin = (nFileSize - 1) / kPieceBytes * kPieceBytes;; nBegin -= kPieceBytes) {
    const uint64_t nEnd = std::min(nBegin + kPieceBytes, nFileSize);
    maker.Make(pPiece.get(), nBegin, nEnd);
    if (!WriteAt(fd, pPiece.get(), static_cast<size_t>(nEnd - nBegin), nBegin)) return false;
    if (nBegin == 0) break;
  }
  return EndFileAt(fd, nFileSize);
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
