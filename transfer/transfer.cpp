/*
 * Resolves who hears a transfer's events and builds the temporary names for atomic uploads.
 */
#include "transfer/transfer.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>

namespace corvisk {

CTransferEvents& CTransfer::Events() const {
  static CTransferEvents s_ignored;  // no state: every event is dropped
  return m_pEvents ? *m_pEvents : s_ignored;
}

std::string TemporaryRemoteName(const std::string& sRemoteFile) {
  static std::atomic<uint32_t> s_nCounter{0};
  static const uint32_t s_nRandom = std::random_device{}();
  const size_t nSlash = sRemoteFile.rfind('/');
  // Without a slash the whole string is the name: "a.jpg" starts at 0, "pics/a.jpg" at 5.
  const size_t nNameStart = nSlash == std::string::npos ? 0 : nSlash + 1;
  char szSuffix[48];
  // With 32-bit values this takes at most 31 characters, so szSuffix never cuts it.
  std::snprintf(szSuffix, sizeof szSuffix, ".%d-%08x-%u", static_cast<int>(::getpid()), s_nRandom,
                s_nCounter.fetch_add(1) + 1);
  return sRemoteFile.substr(0, nNameStart) + ".corvisk-" + sRemoteFile.substr(nNameStart) + szSuffix;
}

}  // namespace corvisk
