#include "platform/imaging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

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

bool WriteAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t nWritten = ::write(fd, p, n);
    if (nWritten < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += nWritten;
    n -= static_cast<size_t>(nWritten);
  }
  return true;
}

// Writes the bytes to a new file beside sPath and renames it over sPath.
bool ReplaceFileContent(const std::string& sPath, const unsigned char* pData, size_t nSize) {
  const size_t nSlash = sPath.rfind('/');
  const std::string sDir = nSlash == std::string::npos ? std::string() : sPath.substr(0, nSlash + 1);
  const std::string sName = nSlash == std::string::npos ? sPath : sPath.substr(nSlash + 1);
  if (sName.empty()) {
    errno = EISDIR;
    return false;
  }
  std::string sTemp = sDir + "." + sName + ".XXXXXX";
  const int fd = ::mkostemp(sTemp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // mkostemp makes the file private; give it the mode a newly created file would have.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  bool bOk = WriteAll(fd, pData, nSize);
  if (::close(fd) != 0) bOk = false;
  if (bOk && ::rename(sTemp.c_str(), sPath.c_str()) == 0) return true;
  const int nError = errno;
  ::unlink(sTemp.c_str());
  errno = nError;
  return false;
}

}  // namespace

bool ImagingStartup() { return TjHandle(tjInitCompress()) != nullptr; }

void ImagingShutdown() {}

std::vector<CImageCodecInfo> GetImageEncoders() { return {CImageCodecInfo{kJpegClsid, "image/jpeg"}}; }

std::unique_ptr<CImage> CImage::FromFile(const std::string& sPath) {
  std::unique_ptr<CImage> pImage(new CImage);
  struct stat st {};
  if (::stat(sPath.c_str(), &st) != 0) {
    pImage->m_status = ImageStatus::FileNotFound;
    return pImage;
  }
  int nWidth = 0, nHeight = 0, nFormat = TJPF_RGB;
  unsigned char* pPixels = tjLoadImage(sPath.c_str(), &nWidth, 1, &nHeight, &nFormat, 0);
  if (!pPixels) {
    pImage->m_status = ImageStatus::UnknownImageFormat;
    return pImage;
  }
  pImage->m_pPixels = pPixels;
  pImage->m_nWidth = nWidth;
  pImage->m_nHeight = nHeight;
  pImage->m_status = ImageStatus::Ok;
  return pImage;
}

CImage::~CImage() {
  if (m_pPixels) tjFree(m_pPixels);
}

ImageStatus CImage::Save(const std::string& sPath, int nClsid, uint32_t nQuality) const {
  if (m_status != ImageStatus::Ok || !m_pPixels) return ImageStatus::InvalidParameter;
  if (nClsid != kJpegClsid || nQuality > 100) return ImageStatus::InvalidParameter;
  TjHandle compressor(tjInitCompress());
  if (!compressor) return ImageStatus::OutOfMemory;
  unsigned char* pJpeg = nullptr;
  unsigned long nJpegSize = 0;
  const int nTjQuality = nQuality == 0 ? 1 : static_cast<int>(nQuality);
  const int rc = tjCompress2(compressor.get(), m_pPixels, m_nWidth, 0, m_nHeight, TJPF_RGB, &pJpeg, &nJpegSize,
                             TJSAMP_420, nTjQuality, 0);
  TjBuffer jpeg(pJpeg);
  if (rc != 0) return ImageStatus::GenericError;
  return ReplaceFileContent(sPath, jpeg.get(), nJpegSize) ? ImageStatus::Ok : ImageStatus::Win32Error;
}

ImageStatus SaveJpegData(const std::string& sPath, const unsigned char* pData, size_t nSize) {
  return ReplaceFileContent(sPath, pData, nSize) ? ImageStatus::Ok : ImageStatus::Win32Error;
}

}  // namespace corvisk
