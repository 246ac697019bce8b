#include "platform/imaging.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/file.h"

namespace corvisk {
namespace {

constexpr int kJpegClsid = 1;
// The largest side of a picture the library maps; the encoder takes no larger one.
constexpr uint64_t kMaxSide = 65500;

struct TjHandleDeleter {
  void operator()(void* h) const {
    if (h) tjDestroy(h);
  }
};
using TjHandle = std::unique_ptr<void, TjHandleDeleter>;

struct TjBufferDeleter {
  void operator()(unsigned char* p) const {
    if (p) tjFree(p);
  }
};
using TjBuffer = std::unique_ptr<unsigned char, TjBufferDeleter>;

// The codec's words for its last failure, without the name of the function that failed.
std::string CodecText() {
  // The null handle asks for the error text that belongs to no instance, as tjLoadImage has none.
  // In "tjLoadImage(): Cannot open" the separator is found at 11, so 15 characters go and "Cannot
  // open" stays; a text without the separator is kept whole.
  std::string s = tjGetErrorStr2(nullptr);
  const size_t nPrefix = s.find("(): ");
  if (nPrefix != std::string::npos) s.erase(0, nPrefix + 4);
  const size_t nEnd = s.find('\n');
  if (nEnd != std::string::npos) s.erase(nEnd);
  return s;
}

// Writes the bytes into the open file from its start and ends it there.
CSysResult<> OverwriteOpenFile(int fd, const std::vector<unsigned char>& vData) {
  if (!WriteAt(fd, vData.data(), vData.size(), 0) || !EndFileAt(fd, vData.size())) return CSysError::FromErrno();
  return {};
}

// Writes the bytes into the existing file at sPath in place of its content.
CSysResult<> OverwriteFileContent(const std::string& sPath, const std::vector<unsigned char>& vData) {
  CUniqueFd file(::open(sPath.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.Get() < 0) return CSysError::FromErrno();
  TRY(OverwriteOpenFile(file.Get(), vData));
  if (!file.Close()) return CSysError::FromErrno();
  return {};
}

CImageResult WrittenOrNot(const CSysResult<>& written) {
  return written.IsError() ? CImageResult::SystemError(ImageStatus::Win32Error, written.Error().nErrno)
                           : CImageResult::Success();
}

}  // namespace

std::string CImageResult::Reason() const {
  switch (cause) {
    case ImageCause::None:
      return {};
    case ImageCause::System:
      return std::strerror(nOsError);
    case ImageCause::QualityOutOfRange:
      return "quality must be 0 to 100";
    case ImageCause::UnknownEncoder:
      return "no such encoder";
    case ImageCause::NoPicture:
      return "no picture was loaded";
    case ImageCause::Codec:
      return sCodecText;
  }
  return {};
}

bool ImagingStartup() { return TjHandle(tjInitCompress()) != nullptr; }

void ImagingShutdown() {}

std::vector<CImageCodecInfo> GetImageEncoders() { return {CImageCodecInfo{kJpegClsid, "image/jpeg"}}; }

std::unique_ptr<CImage> CImage::FromFile(const std::string& sPath) {
  std::unique_ptr<CImage> pImage(new CImage);
  struct stat st {};
  if (::stat(sPath.c_str(), &st) != 0) {
    pImage->m_loadResult = CImageResult::SystemError(ImageStatus::FileNotFound, errno);
    return pImage;
  }
  const CUniqueFd file(::open(sPath.c_str(), O_RDONLY | O_CLOEXEC));
  int nError = file.IsValid() ? 0 : CSysError::FromErrno().nErrno;
  if (file.IsValid() && pImage->MapBitmap(file.Get(), nError)) return pImage;
  if (nError == 0) {
    pImage->Decode(sPath);
  } else {
    pImage->m_loadResult = CImageResult::SystemError(ImageStatus::Win32Error, nError);
  }
  return pImage;
}

std::unique_ptr<CImage> CImage::FromOpenFile(int fd) {
  std::unique_ptr<CImage> pImage(new CImage);
  int nError = 0;
  if (pImage->MapBitmap(fd, nError)) return pImage;
  if (nError == 0) {
    // The codec takes a path, not a descriptor, so fd 7 is passed as /proc/self/fd/7. Opening that
    // link reads from the start whatever the offset of fd, and works for a file that no longer has
    // a name.
    pImage->Decode("/proc/self/fd/" + std::to_string(fd));
  } else {
    pImage->m_loadResult = CImageResult::SystemError(ImageStatus::Win32Error, nError);
  }
  return pImage;
}

bool CImage::MapBitmap(int fd, int& nError) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    nError = errno;
    return false;
  }
  // The 14-byte file header and the smallest accepted info header. The size test keeps the field
  // reads below, which reach byte 33, inside the mapping.
  constexpr size_t kHeaders = 14 + 40;
  const size_t nSize = static_cast<size_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || nSize < kHeaders) return false;
  // Private and writable: a caption drawn on the picture changes this process's copy of the pages
  // it touches, never the file.
  void* pMapping = ::mmap(nullptr, nSize, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  if (pMapping == MAP_FAILED) {
    nError = errno;
    return false;
  }
  const auto* p = static_cast<const unsigned char*>(pMapping);
  const auto u16 = [p](size_t n) { return static_cast<uint32_t>(p[n] | p[n + 1] << 8); };
  const auto u32 = [p](size_t n) { return static_cast<uint32_t>(p[n] | p[n + 1] << 8 | p[n + 2] << 16) | uint32_t{p[n + 3]} << 24; };
  const uint32_t nOffset = u32(10), nInfoSize = u32(14);
  const int32_t nWidth = static_cast<int32_t>(u32(18)), nRows = static_cast<int32_t>(u32(22));
  // A negative row count means the top row comes first: -480 gives a height of 480. The 64-bit
  // arithmetic also holds for the smallest int32_t, whose 2147483648 rows then fail the kMaxSide
  // test.
  const uint64_t nHeight = nRows < 0 ? uint64_t{0} - static_cast<int64_t>(nRows) : static_cast<uint64_t>(nRows);
  // Rows are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes, and 15 + 3 with the two
  // low bits cleared gives 16. A negative width counts as 0 here and is refused below.
  const uint64_t nPitch = (uint64_t{3} * static_cast<uint32_t>(std::max(nWidth, 0)) + 3) & ~uint64_t{3};
  // Only the plain kind: BITMAPINFOHEADER or a later one, one plane of 24 bits, no compression,
  // every row inside the file. The codec reads every other kind.
  const bool bPlain = p[0] == 'B' && p[1] == 'M' && nOffset >= kHeaders && nInfoSize >= 40 && nInfoSize <= nOffset - 14 &&
                      u16(26) == 1 && u16(28) == 24 && u32(30) == 0 && nWidth > 0 && static_cast<uint64_t>(nWidth) <= kMaxSide &&
                      nHeight > 0 && nHeight <= kMaxSide && nOffset + nPitch * nHeight <= nSize;
  if (!bPlain) {
    ::munmap(pMapping, nSize);
    return false;
  }
  // Members are set only after every test has passed, so Decode finds the image untouched when the
  // mapping is refused.
  m_pMapping = pMapping;
  m_nMappedSize = nSize;
  m_pPixels = static_cast<unsigned char*>(pMapping) + nOffset;
  m_nWidth = nWidth;
  m_nHeight = static_cast<int>(nHeight);
  m_nPitch = static_cast<int>(nPitch);
  m_bBgr = true;
  m_bBottomUp = nRows > 0;
  m_loadResult = CImageResult::Success();
  return true;
}

void CImage::Decode(const std::string& sPath) {
  int nWidth = 0, nHeight = 0, nFormat = TJPF_RGB;
  // The codec reports a refusal of the system through errno, a file it cannot read through its text.
  errno = 0;
  // The 1 asks for rows without padding, which is why the pitch below is 3 * nWidth. m_bBgr and
  // m_bBottomUp keep their initial false, which matches TJPF_RGB and the flags of 0.
  unsigned char* pPixels = tjLoadImage(sPath.c_str(), &nWidth, 1, &nHeight, &nFormat, 0);
  if (!pPixels) {
    m_loadResult = errno != 0 ? CImageResult::SystemError(ImageStatus::Win32Error, errno)
                              : CImageResult::Failure(ImageStatus::UnknownImageFormat, ImageCause::Codec, CodecText());
    return;
  }
  m_pPixels = pPixels;
  m_nWidth = nWidth;
  m_nHeight = nHeight;
  m_nPitch = 3 * nWidth;
  m_loadResult = CImageResult::Success();
}

CImage::~CImage() {
  // The mapping is tested first because m_pPixels then points inside it and must not reach tjFree.
  if (m_pMapping) {
    ::munmap(m_pMapping, m_nMappedSize);
  } else if (m_pPixels) {
    tjFree(m_pPixels);
  }
}

CImageResult CImage::Encode(int nClsid, uint32_t nQuality, std::vector<unsigned char>& vData) const {
  if (!m_loadResult.Ok() || !m_pPixels) return CImageResult::Failure(ImageStatus::InvalidParameter, ImageCause::NoPicture);
  if (nClsid != kJpegClsid) return CImageResult::Failure(ImageStatus::InvalidParameter, ImageCause::UnknownEncoder);
  if (nQuality > 100) return CImageResult::Failure(ImageStatus::InvalidParameter, ImageCause::QualityOutOfRange);
  TjHandle compressor(tjInitCompress());
  if (!compressor) return CImageResult::SystemError(ImageStatus::OutOfMemory, ENOMEM);
  unsigned char* pJpeg = nullptr;
  unsigned long nJpegSize = 0;
  // TurboJPEG accepts qualities from 1 to 100, so 0 becomes 1.
  const int nTjQuality = nQuality == 0 ? 1 : static_cast<int>(nQuality);
  const int rc = tjCompress2(compressor.get(), m_pPixels, m_nWidth, m_nPitch, m_nHeight, m_bBgr ? TJPF_BGR : TJPF_RGB,
                             &pJpeg, &nJpegSize, TJSAMP_420, nTjQuality, m_bBottomUp ? TJFLAG_BOTTOMUP : 0);
  // Takes ownership before rc is tested, so that a buffer left by a failed call is freed as well.
  TjBuffer jpeg(pJpeg);
  if (rc != 0) return CImageResult::Failure(ImageStatus::GenericError, ImageCause::Codec, CodecText());
  vData.assign(jpeg.get(), jpeg.get() + nJpegSize);
  return CImageResult::Success();
}

CImageResult CImage::Save(const std::string& sPath, int nClsid, uint32_t nQuality, ESaveMode mode) const {
  std::vector<unsigned char> vJpeg;
  CImageResult result = Encode(nClsid, nQuality, vJpeg);
  if (!result.Ok()) return result;
  return SaveJpegData(sPath, vJpeg, mode);
}

CImageResult SaveJpegData(const std::string& sPath, const std::vector<unsigned char>& vData, ESaveMode mode) {
  return WrittenOrNot(mode == ESaveMode::kReplace ? ReplaceFileContent(sPath, vData.data(), vData.size())
                                                  : OverwriteFileContent(sPath, vData));
}

CImageResult SaveJpegDataInto(int fd, const std::vector<unsigned char>& vData) {
  return WrittenOrNot(OverwriteOpenFile(fd, vData));
}

}  // namespace corvisk
