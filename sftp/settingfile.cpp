#include "sftp/settingfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/uniquefd.h"

namespace corvisk {
namespace {

CSettingFileError SystemError(int nErrno) {
  CSettingFileError error;
  error.nErrno = nErrno;
  return error;
}

}  // namespace

std::string CSettingFileError::Text() const {
  switch (eKind) {
    case EKind::NotRegular:
      return "it is not a regular file";
    case EKind::TooLarge:
      return "it is larger than " + std::to_string(nMaxBytes) + " bytes";
    case EKind::System:
      break;
  }
  return std::strerror(nErrno);
}

bool CSettingFileError::IsMissing() const { return eKind == EKind::System && (nErrno == ENOENT || nErrno == ENOTDIR); }

CErrorOr<std::string, CSettingFileError> ReadSettingFile(const std::string& sPath, size_t nMaxBytes) {
  // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a writer; reads of a regular
  // file do not heed it.
  const CUniqueFd file(::open(sPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.IsValid()) return SystemError(CSysError::FromErrno().nErrno);
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) return SystemError(CSysError::FromErrno().nErrno);
  if (S_ISDIR(info.st_mode)) return SystemError(EISDIR);
  if (!S_ISREG(info.st_mode)) return CSettingFileError{CSettingFileError::EKind::NotRegular, 0, 0};
  const auto TooLarge = [&] { return CSettingFileError{CSettingFileError::EKind::TooLarge, 0, nMaxBytes}; };
  if (static_cast<uint64_t>(info.st_size) > nMaxBytes) return TooLarge();
  // Room for the whole file at once, so that a secret is never copied by a growing buffer.
  std::string sText(static_cast<size_t>(info.st_size) + 1, '\0');
  size_t nFilled = 0;
  for (;;) {
    if (nFilled == sText.size()) {
      // The file grew since fstat (or reports no size, as files of /proc do).
      if (sText.size() > nMaxBytes) {
        WipeSecret(sText);
        return TooLarge();
      }
      std::string sLarger(std::min(nMaxBytes + 1, sText.size() * 2 + 4096), '\0');
      std::memcpy(sLarger.data(), sText.data(), nFilled);
      WipeSecret(sText);
      sText.swap(sLarger);
    }
    const ssize_t n = ::read(file.Get(), sText.data() + nFilled, sText.size() - nFilled);
    if (n < 0) {
      const CSysError error = CSysError::FromErrno();
      if (error.nErrno == EINTR) continue;
      WipeSecret(sText);
      return SystemError(error.nErrno);
    }
    if (n == 0) break;
    nFilled += static_cast<size_t>(n);
  }
  if (nFilled > nMaxBytes) {
    WipeSecret(sText);
    return TooLarge();
  }
  sText.resize(nFilled);
  return sText;
}

void WipeSecret(std::string& sSecret) {
  ::explicit_bzero(sSecret.data(), sSecret.size());
  sSecret.clear();
}

}  // namespace corvisk
