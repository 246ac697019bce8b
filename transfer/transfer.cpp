/*
 * Makes unique temporary names for remote files and recognises them again, and gives transfers an
 * event sink even when none is set. The writer and the matcher share one format, so a change to
 * prefix, field order or digit counts must be made in both.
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
  // The counter separates names within one process; the random value, drawn once per process,
  // separates processes that have the same pid.
  static std::atomic<uint32_t> s_nCounter{0};
  static const uint32_t s_nRandom = std::random_device{}();
  const size_t nSlash = sRemoteFile.rfind('/');
  const size_t nNameStart = nSlash == std::string::npos ? 0 : nSlash + 1;
  char szSuffix[48];
  std::snprintf(szSuffix, sizeof szSuffix, ".%d-%08x-%u", static_cast<int>(::getpid()), s_nRandom,
                s_nCounter.fetch_add(1) + 1);
  // The temporary name stays in the target's directory: "/a/cam.jpg" gives
  // "/a/.corvisk-cam.jpg.1234-00c0ffee-1".
  return sRemoteFile.substr(0, nNameStart) + ".corvisk-" + sRemoteFile.substr(nNameStart) + szSuffix;
}

namespace {

// Takes one or more characters of the class from the front of s.
template <typename Pred>
bool TakeRun(std::string_view& s, Pred bInClass, size_t nMin, size_t nMax) {
  size_t n = 0;
  while (n < s.size() && n < nMax && bInClass(s[n])) ++n;
  // On failure s is left untouched.
  if (n < nMin) return false;
  s.remove_prefix(n);
  return true;
}

bool TakeChar(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

bool IsDecimal(char c) { return c >= '0' && c <= '9'; }
bool IsLowerHex(char c) { return IsDecimal(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

// Expects a bare name: one with a directory in front fails the prefix test.
bool IsTemporaryNameOf(std::string_view sName, const std::string& sRemoteFile) {
  const size_t nSlash = sRemoteFile.rfind('/');
  const std::string sPrefix = ".corvisk-" + sRemoteFile.substr(nSlash == std::string::npos ? 0 : nSlash + 1) + ".";
  if (!sName.starts_with(sPrefix)) return false;
  sName.remove_prefix(sPrefix.size());
  // ".<pid>-<8 hex digits>-<n>", as TemporaryRemoteName writes it.
  return TakeRun(sName, IsDecimal, 1, 10) && TakeChar(sName, '-') && TakeRun(sName, IsLowerHex, 8, 8) &&
         TakeChar(sName, '-') && TakeRun(sName, IsDecimal, 1, 10) && sName.empty();
}

}  // namespace corvisk
