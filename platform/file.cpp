#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace corvisk {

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
  int fd = -1;
  do {
    fd = ::open(sPath.c_str(), nMode | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (pError) pError->m_lOsError = errno;
    return false;
  }
  m_fd = CUniqueFd(fd);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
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
    if (errno != EINTR) break;
  }
  error.m_lOsError = errno;
  return false;
}

bool CFile::Write(const void* pData, size_t nCount, CFileException& error) {
  const char* p = static_cast<const char*>(pData);
  while (nCount > 0) {
    const ssize_t n = ::write(m_fd.Get(), p, nCount);
    if (n < 0) {
      if (errno == EINTR) continue;
      error.m_lOsError = errno;
      return false;
    }
    p += n;
    nCount -= static_cast<size_t>(n);
  }
  return true;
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

bool FileExists(const std::string& sPath) {
  struct stat st {};
  return ::lstat(sPath.c_str(), &st) == 0;
}

bool DeleteFile(const std::string& sPath) { return ::unlink(sPath.c_str()) == 0; }

}  // namespace corvisk
