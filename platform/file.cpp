#include "platform/file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

namespace corvisk {
namespace {

// open(2), made again when a signal interrupts it.
CSysResult<CUniqueFd> OpenAgainAfterSignals(const std::string& sPath, int nFlags, mode_t nMode = 0666) {
  for (;;) {
    CUniqueFd file(::open(sPath.c_str(), nFlags, nMode));
    if (file.IsValid()) return file;
    const CSysError error = CSysError::FromErrno();
    if (error.nErrno != EINTR) return error;
  }
}

}  // namespace

bool CFile::Open(const std::string& sPath, uint32_t nFlags, CFileException* pError) {
  Close();
  int nMode = O_RDONLY;
  if (nFlags & modeReadWrite) {
    nMode = O_RDWR;
  } else if (nFlags & modeWrite) {
    nMode = O_WRONLY;
  }
  if (nFlags & modeCreate) {
    nMode |= O_CREAT;
    if (!(nFlags & modeNoTruncate)) nMode |= O_TRUNC;
  }
  CSysResult<CUniqueFd> opened = OpenAgainAfterSignals(sPath, nMode | O_CLOEXEC);
  if (opened.IsError()) {
    if (pError) pError->m_lOsError = opened.Error().nErrno;
    return false;
  }
  m_fd = opened.ReleaseValue();
  struct stat st {};
  if (::fstat(m_fd.Get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    Close();
    if (pError) pError->m_lOsError = EISDIR;
    return false;
  }
  return true;
}

bool CFile::Read(void* pBuffer, size_t nCount, size_t& nRead, CFileException& error) {
  nRead = 0;
  for (;;) {
    const ssize_t n = ::read(m_fd.Get(), pBuffer, nCount);
    if (n >= 0) {
      nRead = static_cast<size_t>(n);
      return true;
    }
    const CSysError failure = CSysError::FromErrno();
    if (failure.nErrno != EINTR) {
      error.m_lOsError = failure.nErrno;
      return false;
    }
  }
}

bool CFile::Write(const void* pData, size_t nCount, CFileException& error) {
  const CSysResult<> written = WriteAll(m_fd.Get(), pData, nCount);
  if (written.IsError()) error.m_lOsError = written.Error().nErrno;
  return !written.IsError();
}

bool CFile::Seek(uint64_t nOffset, CFileException& error) {
  if (::lseek(m_fd.Get(), static_cast<off_t>(nOffset), SEEK_SET) < 0) {
    error.m_lOsError = errno;
    return false;
  }
  return true;
}

bool CFile::SetLength(uint64_t nLength, CFileException& error) {
  if (::ftruncate(m_fd.Get(), static_cast<off_t>(nLength)) != 0) {
    error.m_lOsError = errno;
    return false;
  }
  return true;
}

bool CFile::GetLength(uint64_t& nLength, CFileException& error) const {
  struct stat st {};
  if (::fstat(m_fd.Get(), &st) != 0) {
    error.m_lOsError = errno;
    return false;
  }
  nLength = static_cast<uint64_t>(st.st_size);
  return true;
}

bool CFile::Close(CFileException& error) {
  if (m_fd.Close()) return true;
  error.m_lOsError = errno;
  return false;
}

void CFile::Close() {
  CFileException ignored;
  Close(ignored);
}

bool WriteAt(int fd, const void* pData, size_t nCount, uint64_t nOffset) {
  const auto* p = static_cast<const unsigned char*>(pData);
  while (nCount > 0) {
    const ssize_t n = ::pwrite(fd, p, nCount, static_cast<off_t>(nOffset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    nCount -= static_cast<size_t>(n);
    nOffset += static_cast<uint64_t>(n);
  }
  return true;
}

bool EndFileAt(int fd, uint64_t nSize) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_size) <= nSize || ::ftruncate(fd, static_cast<off_t>(nSize)) == 0;
}

std::string CReadFileError::Text() const {
  if (nErrno == 0) return "Not a regular file";
  const char* pszText = ::strerrordesc_np(nErrno);
  return pszText ? pszText : "error " + std::to_string(nErrno);
}

CErrorOr<CUniqueFd, CReadFileError> OpenRegularFile(const std::string& sPath) {
  CSysResult<CUniqueFd> opened = OpenAgainAfterSignals(sPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (opened.IsError()) return CReadFileError{opened.Error().nErrno};
  CUniqueFd file = opened.ReleaseValue();
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0) return CReadFileError{errno};
  if (S_ISDIR(st.st_mode)) return CReadFileError{EISDIR};
  if (!S_ISREG(st.st_mode)) return CReadFileError{0};
  const int nFlags = ::fcntl(file.Get(), F_GETFL);
  if (nFlags < 0 || ::fcntl(file.Get(), F_SETFL, nFlags & ~O_NONBLOCK) != 0) return CReadFileError{errno};
  return file;
}

CErrorOr<std::string, CReadFileError> ReadRegularFile(const std::string& sPath, size_t nMaxBytes) {
  const CUniqueFd file = TRY(OpenRegularFile(sPath));
  std::string sBytes;
  char buffer[65536];
  while (sBytes.size() < nMaxBytes) {
    const ssize_t n = ::read(file.Get(), buffer, std::min(sizeof buffer, nMaxBytes - sBytes.size()));
    if (n < 0) {
      const CSysError error = CSysError::FromErrno();
      if (error.nErrno == EINTR) continue;
      return CReadFileError{error.nErrno};
    }
    if (n == 0) break;
    sBytes.append(buffer, static_cast<size_t>(n));
  }
  return sBytes;
}

bool FileExists(const std::string& sPath) {
  struct stat st {};
  return ::lstat(sPath.c_str(), &st) == 0;
}

bool DeleteFile(const std::string& sPath) { return ::unlink(sPath.c_str()) == 0; }

CSysResult<> WriteAll(int fd, const void* pData, size_t n) {
  const auto* p = static_cast<const unsigned char*>(pData);
  while (n > 0) {
    const ssize_t nWritten = ::write(fd, p, n);
    if (nWritten < 0) {
      const CSysError error = CSysError::FromErrno();
      if (error.nErrno == EINTR) continue;
      return error;
    }
    p += nWritten;
    n -= static_cast<size_t>(nWritten);
  }
  return {};
}

namespace {

// The process's file mode creation mask, read without changing it: setting the mask, even for a
// moment, would apply to files that other threads create meanwhile.
mode_t CurrentUmask() {
  const std::unique_ptr<FILE, int (*)(FILE*)> pStatus(std::fopen("/proc/self/status", "re"), &std::fclose);
  if (pStatus) {
    char szLine[256];
    unsigned nMask = 0;
    bool bFound = false;
    while (!bFound && std::fgets(szLine, sizeof szLine, pStatus.get())) {
      bFound = std::sscanf(szLine, "Umask: %o", &nMask) == 1;
    }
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

// A new file for sName in sDir: without a name (O_TMPFILE) where the file system allows it,
// so that a run killed while it writes and flushes leaves nothing behind; else under a temporary
// name beside sName, in sTemp.
CSysResult<CUniqueFd> CreateNewFile(const std::string& sDir, const std::string& sName, std::string& sTemp) {
  CUniqueFd file(::open(sDir.empty() ? "." : sDir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (file.IsValid()) return file;
  const CSysError error = CSysError::FromErrno();
  if (error.nErrno != EOPNOTSUPP && error.nErrno != EISDIR && error.nErrno != EINVAL) return error;
  sTemp = sDir + "." + sName + ".XXXXXX";
  CUniqueFd named(::mkostemp(sTemp.data(), O_CLOEXEC));
  if (!named.IsValid()) return CSysError::FromErrno();
  return named;
}

// Gives the file without a name a temporary name beside sName, in sTemp.
CSysResult<> NameNewFile(int fd, const std::string& sDir, const std::string& sName, std::string& sTemp) {
  const std::string sOpenFile = "/proc/self/fd/" + std::to_string(fd);
  for (int nTry = 0; nTry < 100; ++nTry) {
    const std::string sCandidate = sDir + "." + sName + "." + RandomSuffix();
    if (::linkat(AT_FDCWD, sOpenFile.c_str(), AT_FDCWD, sCandidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      sTemp = sCandidate;
      return {};
    }
    const CSysError error = CSysError::FromErrno();
    if (error.nErrno != EEXIST) return error;
  }
  return CSysError{EEXIST};
}

// The steps of ReplaceFileContent once the new file is there: its mode, its data on the disk, its
// name over sPath. The data reaches the disk before the name does, so that a power cut cannot leave
// an empty file.
CSysResult<> FillAndRename(CUniqueFd& file, const std::string& sPath, const std::string& sDir, const std::string& sName,
                           const void* pData, size_t nSize, std::string& sTemp) {
  if (::fchmod(file.Get(), ModeFor(sPath)) != 0) return CSysError::FromErrno();
  TRY(WriteAll(file.Get(), pData, nSize));
  if (::fdatasync(file.Get()) != 0) return CSysError::FromErrno();
  if (sTemp.empty()) TRY(NameNewFile(file.Get(), sDir, sName, sTemp));
  if (!file.Close() || ::rename(sTemp.c_str(), sPath.c_str()) != 0) return CSysError::FromErrno();
  return {};
}

}  // namespace

CSysResult<> ReplaceFileContent(const std::string& sPath, const void* pData, size_t nSize) {
  const size_t nSlash = sPath.rfind('/');
  const std::string sDir = nSlash == std::string::npos ? std::string() : sPath.substr(0, nSlash + 1);
  const std::string sName = nSlash == std::string::npos ? sPath : sPath.substr(nSlash + 1);
  if (sName.empty()) return CSysError{sPath.empty() ? ENOENT : EISDIR};
  std::string sTemp;  // the new file's name, once it has one
  CUniqueFd file = TRY(CreateNewFile(sDir, sName, sTemp));
  // The new file is private; it takes the mode the file is to have.
  if (const CSysResult<> done = FillAndRename(file, sPath, sDir, sName, pData, nSize, sTemp); done.IsError()) {
    if (!sTemp.empty()) ::unlink(sTemp.c_str());
    return done.Error();
  }
  FlushFolder(sDir);
  return {};
}

}  // namespace corvisk
