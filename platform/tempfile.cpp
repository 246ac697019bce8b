#include "platform/tempfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace corvisk {

std::string GetTempPath() {
  std::string sDir;
  const char* pszTmp = std::getenv("TMPDIR");
  struct stat st {};
  if (pszTmp && *pszTmp && ::stat(pszTmp, &st) == 0 && S_ISDIR(st.st_mode)) {
    sDir = pszTmp;
  } else {
    sDir = "/tmp";
  }
  if (sDir.back() != '/') sDir += '/';
  return sDir;
}

bool GetTempFileName(const std::string& sDirectory, std::string_view sPrefix, std::string& sPath) {
  std::string sTemplate = sDirectory;
  if (!sTemplate.empty() && sTemplate.back() != '/') sTemplate += '/';
  sTemplate += sPrefix;
  sTemplate += "XXXXXX.tmp";
  std::vector<char> buffer(sTemplate.begin(), sTemplate.end());
  buffer.push_back('\0');
  const mode_t oldMask = ::umask(077);
  const int fd = ::mkostemps(buffer.data(), 4, O_CLOEXEC);
  ::umask(oldMask);
  if (fd < 0) return false;
  ::close(fd);
  sPath.assign(buffer.data());
  return true;
}

}  // namespace corvisk
