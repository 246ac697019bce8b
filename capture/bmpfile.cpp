#include "capture/bmpfile.h"

#include <cerrno>
#include <cstdint>

#include "platform/file.h"

namespace corvisk {
namespace {

constexpr size_t kFileHeaderSize = 14;
constexpr size_t kInfoHeaderSize = 40;
constexpr int32_t kPixelsPerMetre = 2835;  // 72 dots per inch

void PutLittleEndian(unsigned char*& p, uint32_t dwValue, int nBytes) {
  for (int n = 0; n < nBytes; ++n) *p++ = static_cast<unsigned char>(dwValue >> (8 * n));
}

}  // namespace

std::vector<unsigned char> EncodeBmp(const CRgbFrame& frame) {
  const size_t nRowBytes = (frame.Stride() + 3) & ~size_t{3};
  const size_t nPixelBytes = nRowBytes * static_cast<size_t>(frame.nHeight);
  const size_t nOffset = kFileHeaderSize + kInfoHeaderSize;
  std::vector<unsigned char> vFile(nOffset + nPixelBytes);
  unsigned char* p = vFile.data();
  *p++ = 'B';
  *p++ = 'M';
  PutLittleEndian(p, static_cast<uint32_t>(vFile.size()), 4);
  PutLittleEndian(p, 0, 4);  // reserved
  PutLittleEndian(p, static_cast<uint32_t>(nOffset), 4);
  PutLittleEndian(p, kInfoHeaderSize, 4);
  PutLittleEndian(p, static_cast<uint32_t>(frame.nWidth), 4);
  PutLittleEndian(p, static_cast<uint32_t>(frame.nHeight), 4);  // positive: bottom-up
  PutLittleEndian(p, 1, 2);                                      // planes
  PutLittleEndian(p, 24, 2);                                     // bits per pixel
  PutLittleEndian(p, 0, 4);                                      // BI_RGB
  PutLittleEndian(p, static_cast<uint32_t>(nPixelBytes), 4);
  PutLittleEndian(p, kPixelsPerMetre, 4);
  PutLittleEndian(p, kPixelsPerMetre, 4);
  PutLittleEndian(p, 0, 4);  // colours used
  PutLittleEndian(p, 0, 4);  // important colours
  for (int y = 0; y < frame.nHeight; ++y) {
    const unsigned char* pSource = frame.vPixels.data() + static_cast<size_t>(frame.nHeight - 1 - y) * frame.Stride();
    unsigned char* pTarget = vFile.data() + nOffset + static_cast<size_t>(y) * nRowBytes;
    for (int x = 0; x < frame.nWidth; ++x, pSource += 3, pTarget += 3) {
      pTarget[0] = pSource[2];
      pTarget[1] = pSource[1];
      pTarget[2] = pSource[0];
    }
  }
  return vFile;
}

bool WriteBmpFile(const std::string& sPath, const CRgbFrame& frame) {
  if (frame.nWidth <= 0 || frame.nHeight <= 0) {
    errno = EINVAL;
    return false;
  }
  const std::vector<unsigned char> vFile = EncodeBmp(frame);
  CFile file;
  CFileException error;
  if (!file.Open(sPath, CFile::modeCreate | CFile::modeWrite, &error) || !file.Write(vFile.data(), vFile.size(), error) ||
      !file.Close(error)) {
    errno = error.m_lOsError;
    return false;
  }
  return true;
}

}  // namespace corvisk
