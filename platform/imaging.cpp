#include "platform/imaging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/file.h"

namespace corvisk {
namespace {

constexpr int kJpegClsid = 1;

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
  std::string s = tjGetErrorStr2(nullptr);
  const size_t nPrefix = s.find("(): ");
  if (nPrefix != std::string::npos) s.erase(0, nPrefix + 4);
  const size_t nEnd = s.find('\n');
  if (nEnd != std::string::npos) s.erase(nEnd);
  return s;
}

// Writes the bytes into the existing file at sPath in place of its content. false with errno set.
bool OverwriteFileContent(const std::string& sPath, const std::vector<unsigned char>& vData) {
  CUniqueFd file(::open(sPath.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (file.Get() < 0) return false;
  if (!WriteAll(file.Get(), vData.data(), vData.size())) return false;
  return file.Close();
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
  int nWidth = 0, nHeight = 0, nFormat = TJPF_RGB;
  // The codec reports a refusal of the system through errno, a file it cannot read through its text.
  errno = 0;
  unsigned char* pPixels = tjLoadImage(sPath.c_str(), &nWidth, 1, &nHeight, &nFormat, 0);
  if (!pPixels) {
    pImage->m_loadResult = errno != 0
                               ? CImageResult::SystemError(ImageStatus::Win32Error, errno)
                               : CImageResult::Failure(ImageStatus::UnknownImageFormat, ImageCause::Codec, CodecText());
    return pImage;
  }
  pImage->m_pPixels = pPixels;
  pImage->m_nWidth = nWidth;
  pImage->m_nHeight = nHeight;
  pImage->m_loadResult = CImageResult::Success();
  return pImage;
}

CImage::~CImage() {
  if (m_pPixels) tjFree(m_pPixels);
}

CImageResult CImage::Encode(int nClsid, uint32_t nQuality, std::vector<unsigned char>& vData) const {
  if (!m_loadResult.Ok() || !m_pPixels) return CImageResult::Failure(ImageStatus::InvalidParameter, ImageCause::NoPicture);
  if (nClsid != kJpegClsid) return CImageResult::Failure(ImageStatus::InvalidParameter, ImageCause::UnknownEncoder);
  if (nQuality > 100) return CImageResult::Failure(ImageStatus::InvalidParameter, ImageCause::QualityOutOfRange);
  TjHandle compressor(tjInitCompress());
  if (!compressor) return CImageResult::SystemError(ImageStatus::OutOfMemory, ENOMEM);
  unsigned char* pJpeg = nullptr;
  unsigned long nJpegSize = 0;
  const int nTjQuality = nQuality == 0 ? 1 : static_cast<int>(nQuality);
  const int rc = tjCompress2(compressor.get(), m_pPixels, m_nWidth, 0, m_nHeight, TJPF_RGB, &pJpeg, &nJpegSize,
                             TJSAMP_420, nTjQuality, 0);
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
  const bool bWritten =
      mode == ESaveMode::kReplace ? ReplaceFileContent(sPath, vData.data(), vData.size())
                                   : OverwriteFileContent(sPath, vData);
  return bWritten ? CImageResult::Success() : CImageResult::SystemError(ImageStatus::Win32Error, errno);
}

}  // namespace corvisk
