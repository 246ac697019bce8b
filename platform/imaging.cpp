#include "platform/imaging.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// The process's file mode creation mask, read without changing it: setting the mask, even for a
// moment, would apply to files that other threads create meanwhile.
mode_t CurrentUmask() {
  if (FILE* pStatus = std::fopen("/proc/self/status", "re")) {
    char szLine[256];
    unsigned nMask = 0;
    bool bFound = false;
    while (!bFound && std::fgets(szLine, sizeof szLine, pStatus)) {
      bFound = std::sscanf(szLine, "Umask: %o", &nMask) == 1;
    }
    std::fclose(pStatus);
    if (bFound) return static_cast<mode_t>(nMask);
  }
  return 022;  // kernels before 4.7 do not show it; this is the usual one
}

// The permissions the new file at sPath takes: those of the file it replaces, or those any new
// file would get.
mode_t ModeFor(const std::string& sPath) {
  struct stat st {};
  if (::lstat(sPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 0777;
  return 0666 & ~CurrentUmask();
}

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

// Makes a rename in the folder durable; a file system that cannot flush a folder has nothing to do.
void FlushFolder(const std::string& sDir) {
  const CUniqueFd dir(::open(sDir.empty() ? "." : sDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) ::fsync(dir.Get());
}

// Six characters for a unique name.
std::string RandomSuffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto nTicks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(nTicks >> (8 * i));
  }
  std::string s;
  for (const unsigned char c : bytes) s += kAlphabet[c % (sizeof kAlphabet - 1)];
  return s;
}

// A new file for the picture in sDir: without a name (O_TMPFILE) where the file system allows it,
// so that a run killed while it writes and flushes leaves nothing behind; else under a temporary
// name beside the picture, in sTemp.
CUniqueFd CreatePictureFile(const std::string& sDir, const std::string& sName, std::string& sTemp) {
  CUniqueFd file(::open(sDir.empty() ? "." : sDir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (file.IsValid() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return file;
  sTemp = sDir + "." + sName + ".XXXXXX";
  return CUniqueFd(::mkostemp(sTemp.data(), O_CLOEXEC));
}

// Gives the file without a name a temporary name beside the picture, in sTemp.
bool NameNewFile(int fd, const std::string& sDir, const std::string& sName, std::string& sTemp) {
  const std::string sOpenFile = "/proc/self/fd/" + std::to_string(fd);
  for (int nTry = 0; nTry < 100; ++nTry) {
    const std::string sCandidate = sDir + "." + sName + "." + RandomSuffix();
    if (::linkat(AT_FDCWD, sOpenFile.c_str(), AT_FDCWD, sCandidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      sTemp = sCandidate;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Writes the bytes to a new file beside sPath, flushes them and renames the file over sPath. false
// with errno set; the new file is gone then.
bool ReplaceFileContent(const std::string& sPath, const std::vector<unsigned char>& vData) {
  const size_t nSlash = sPath.rfind('/');
  const std::string sDir = nSlash == std::string::npos ? std::string() : sPath.substr(0, nSlash + 1);
  const std::string sName = nSlash == std::string::npos ? sPath : sPath.substr(nSlash + 1);
  if (sName.empty()) {
    errno = sPath.empty() ? ENOENT : EISDIR;
    return false;
  }
  std::string sTemp;  // the new file's name, once it has one
  CUniqueFd file = CreatePictureFile(sDir, sName, sTemp);
  if (!file.IsValid()) return false;
  const auto fail = [&sTemp] {
    const int nError = errno;
    if (!sTemp.empty()) ::unlink(sTemp.c_str());
    errno = nError;
    return false;
  };
  // The new file is private; it takes the mode the picture is to have. The data reaches the disk
  // before the name does, so that a power cut cannot leave an empty picture.
  if (::fchmod(file.Get(), ModeFor(sPath)) != 0 || !WriteAll(file.Get(), vData.data(), vData.size()) ||
      ::fdatasync(file.Get()) != 0 || (sTemp.empty() && !NameNewFile(file.Get(), sDir, sName, sTemp)) ||
      !file.Close() || ::rename(sTemp.c_str(), sPath.c_str()) != 0) {
    return fail();
  }
  FlushFolder(sDir);
  return true;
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
      mode == ESaveMode::kReplace ? ReplaceFileContent(sPath, vData) : OverwriteFileContent(sPath, vData);
  return bWritten ? CImageResult::Success() : CImageResult::SystemError(ImageStatus::Win32Error, errno);
}

}  // namespace corvisk
