/*
 * Derives the program's name from its /proc path, unless a name set earlier, shared under a mutex,
 * takes precedence.
 */
#include "platform/appinfo.h"

#include <unistd.h>

#include <vector>

#include "platform/mutex.h"

namespace corvisk {
namespace {

CMutex g_nameMutex;
std::string g_sNameOverride GUARDED_BY(g_nameMutex);

}  // namespace

std::string GetExecutablePath() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    // readlink cuts a long path silently, so a full buffer means another try at twice the size.
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

std::string GetApplicationName() {
  {
    CMutexLocker lock(g_nameMutex);
    if (!g_sNameOverride.empty()) return g_sNameOverride;
  }
  std::string sName = GetExecutablePath();
  sName = sName.substr(sName.find_last_of('/') + 1);
  const size_t nDot = sName.find_last_of('.');
  // Only the last extension goes: "a.b.c" gives "a.b", while ".tool" stays whole.
  if (nDot != std::string::npos && nDot > 0) sName.resize(nDot);
  return sName.empty() ? std::string("corvisk") : sName;
}

void SetApplicationName(const std::string& sName) {
  CMutexLocker lock(g_nameMutex);
  // An empty name brings back the one derived from the path.
  g_sNameOverride = sName;
}

const char* GetVersionText() { return CORVISK_VERSION; }

}  // namespace corvisk
