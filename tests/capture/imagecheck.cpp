#include "imagecheck.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "testutil.h"

namespace corvisk::test {
namespace {

// The program as the shell would find it on PATH.
std::string FindProgram(const std::string& sName) {
  const char* pszPath = std::getenv("PATH");
  std::istringstream dirs(pszPath ? pszPath : "/usr/bin:/bin");
  for (std::string sDir; std::getline(dirs, sDir, ':');) {
    const std::string sCandidate = (sDir.empty() ? "." : sDir) + "/" + sName;
    if (::access(sCandidate.c_str(), X_OK) == 0) return sCandidate;
  }
  return "/usr/bin/" + sName;
}

}  // namespace

std::optional<CImageInfo> IdentifyImage(const std::string& sPath) {
  const CRunResult result = RunProgram({FindProgram("identify"), "-format", "%m %w %h %z %[channels] %r\\n", sPath});
  if (result.nExitStatus != 0) return std::nullopt;
  std::istringstream fields(result.sStdout);
  CImageInfo info;
  int nDepth = 0;
  std::string sChannels, sClass;
  if (!(fields >> info.sFormat >> info.nWidth >> info.nHeight >> nDepth >> sChannels >> sClass)) return std::nullopt;
  // A palette image stores indices, not colours; a direct one its channels at the given depth.
  const int nChannels = sChannels == "srgb" ? 3 : sChannels == "srgba" ? 4 : sChannels == "gray" ? 1 : 0;
  info.nBitsPerPixel = sClass == "DirectClass" ? nDepth * nChannels : 0;
  return info;
}

std::string DecodeToRgb(const std::string& sPath) {
  const CRunResult result = RunProgram({FindProgram("convert"), sPath, "-depth", "8", "rgb:-"});
  return result.nExitStatus == 0 ? result.sStdout : std::string();
}

}  // namespace corvisk::test
