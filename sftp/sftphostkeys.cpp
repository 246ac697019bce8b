// CSftpSession's check of the server's host key, made before any credential is offered: against a
// pinned fingerprint (each key type the server may have asked for in turn), or against the
// known-hosts files, read once here, with the revoked keys refused.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "sftp/sftppacket.h"
#include "sftp/sftpsessionimpl.h"

namespace corvisk {
namespace {

using sftp_detail::CKeyPtr;
using sftp_detail::CLibCharPtr;

constexpr const char* kSystemKnownHosts = "/etc/ssh/ssh_known_hosts";

std::string HomeFolder() {
  if (const char* pszHome = std::getenv("HOME"); pszHome && *pszHome) return pszHome;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* pFound = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &pFound) == 0 && pFound && pFound->pw_dir) {
    return pFound->pw_dir;
  }
  return {};
}

}  // namespace

CSftpResult CSftpSession::CImpl::CheckHostKeySettings() {
  if (!m_server.sHostKey.empty()) {
    if (!ParseHostKeyPin(m_server.sHostKey, m_pin)) {
      return Fail(ESftpError::BadHostKeyPin,
                  "The pinned host key \"" + PrintableServerText(m_server.sHostKey) +
                      "\" is not a SHA256 fingerprint as ssh-keygen -l prints it (SHA256:<43 characters>).");
    }
    return CSftpResult::Ok();
  }
  if (m_server.vsKnownHostsFiles.size() > 2) {
    return Fail(ESftpError::InvalidArgument, "At most two known-hosts files can be used.");
  }
  return CSftpResult::Ok();
}

// With a pin no file is read. Files named on purpose must be there: a typo must not look like an
// unknown host.
CSftpResult CSftpSession::CImpl::ReadKnownHosts() {
  if (!m_pin.sFingerprint.empty()) return CSftpResult::Ok();
  const bool bNamed = !m_server.vsKnownHostsFiles.empty();
  m_vsKnownHosts = m_server.vsKnownHostsFiles;
  if (!bNamed) {
    const std::string sHome = HomeFolder();
    if (!sHome.empty()) m_vsKnownHosts.push_back(sHome + "/.ssh/known_hosts");
    m_vsKnownHosts.push_back(kSystemKnownHosts);
  }
  for (const std::string& sFile : m_vsKnownHosts) {
    auto file = ReadKnownHostsFile(sFile, bNamed);
    if (file.IsError()) {
      return Fail(ESftpError::KnownHostsUnreadable,
                  "The known-hosts file " + sFile + " cannot be read: " + file.Error() + ".");
    }
    m_knownHostsFiles.push_back(file.ReleaseValue());
  }
  return CSftpResult::Ok();
}

CSftpResult CSftpSession::CImpl::OpenVerifiedTransport() {
  if (m_pin.sFingerprint.empty()) {
    const std::string sAlgorithms =
        KnownHostKeyAlgorithms(m_knownHostsFiles, KnownHostsName(m_server.sHost, m_server.nPort));
    if (auto result = OpenTransport(sAlgorithms); !result.IsOk()) return result;
    return CheckKnownHost();
  }
  // A server has keys of several types and shows one of them; the pin may be of another. Without
  // the type named in the pin, each type the server may have is asked for in turn.
  std::vector<std::string> vsTypes;
  if (m_pin.sKeyType.empty()) vsTypes.emplace_back();
  for (const std::string& sType : PinnableKeyTypes()) {
    if (m_pin.sKeyType.empty() || m_pin.sKeyType == sType) vsTypes.push_back(sType);
  }
  std::vector<CShownHostKey> vShown;
  for (size_t i = 0; i < vsTypes.size(); ++i) {
    const std::string& sType = vsTypes[i];
    const bool bSeen =
        std::any_of(vShown.begin(), vShown.end(), [&](const CShownHostKey& key) { return key.sKeyType == sType; });
    if (bSeen) continue;
    CSftpResult result = OpenTransport(HostKeyAlgorithmsFor(sType));
    if (!result.IsOk()) {
      // A later probe fails when the server has no key of that type; anything else ends the search.
      const bool bProbeRefused =
          i > 0 && (result.eError == ESftpError::Protocol || result.eError == ESftpError::ConnectionLost);
      if (!bProbeRefused) return result;
      continue;
    }
    Notify(ESftpPhase::CheckingHostKey, m_server.sHost);
    m_hostKey = ReadServerKey();
    if (m_hostKey.sFingerprint == m_pin.sFingerprint) return CSftpResult::Ok();
    if (!m_hostKey.sFingerprint.empty()) vShown.push_back(m_hostKey);
  }
  CloseTransport();
  return Fail(ESftpError::HostKeyNotPinned, PinMismatchMessage(m_server.sHost, m_server.nPort, m_pin, vShown));
}

CShownHostKey CSftpSession::CImpl::ReadServerKey() {
  ssh_key pRaw = nullptr;
  if (ssh_get_server_publickey(m_pSsh.get(), &pRaw) != SSH_OK) return {};
  CKeyPtr pKey(pRaw);
  unsigned char* pHash = nullptr;
  size_t nHash = 0;
  if (ssh_get_publickey_hash(pKey.get(), SSH_PUBLICKEY_HASH_SHA256, &pHash, &nHash) != SSH_OK) return {};
  CLibCharPtr pText(ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, pHash, nHash));
  ssh_clean_pubkey_hash(&pHash);
  if (!pText) return {};
  const char* pszType = ssh_key_type_to_char(ssh_key_type(pKey.get()));
  return CShownHostKey{KeygenTypeName(pszType ? pszType : "unknown"), pText.get()};
}

CSftpResult CSftpSession::CImpl::CheckKnownHost() {
  Notify(ESftpPhase::CheckingHostKey, m_server.sHost);
  m_hostKey = ReadServerKey();
  ssh_key pRaw = nullptr;
  if (m_hostKey.sFingerprint.empty() || ssh_get_server_publickey(m_pSsh.get(), &pRaw) != SSH_OK) {
    CloseTransport();
    return Fail(ESftpError::Protocol, "The host key of " + ServerName() + " could not be read.");
  }
  const CKeyPtr pServerKey(pRaw);
  if (auto result = CheckNotRevoked(pServerKey.get()); !result.IsOk()) {
    CloseTransport();
    return result;
  }
  const EKnownHost eKnown =
      ::corvisk::CheckKnownHost(m_knownHostsFiles, KnownHostsName(m_server.sHost, m_server.nPort), pServerKey.get());
  if (eKnown == EKnownHost::Known) return CSftpResult::Ok();
  CloseTransport();
  if (eKnown == EKnownHost::Unknown) {
    return Fail(ESftpError::HostKeyUnknown,
                UnknownHostMessage(m_server.sHost, m_server.nPort, m_hostKey, m_vsKnownHosts));
  }
  // A key of another type only is known: the old key is gone as well.
  return Fail(ESftpError::HostKeyChanged,
              ChangedHostKeyMessage(m_server.sHost, m_server.nPort, m_hostKey, m_vsKnownHosts));
}

CSftpResult CSftpSession::CImpl::CheckNotRevoked(ssh_key pServerKey) {
  char* pszBase64 = nullptr;
  if (ssh_pki_export_pubkey_base64(pServerKey, &pszBase64) != SSH_OK || !pszBase64) {
    return Fail(ESftpError::Protocol, "The host key of " + ServerName() + " could not be read.");
  }
  const CLibCharPtr pBase64(pszBase64);
  for (const CKnownHostsFile& file : m_knownHostsFiles) {
    if (IsRevokedInKnownHosts(file.sText, pBase64.get())) {
      return Fail(ESftpError::HostKeyRevoked,
                  RevokedHostKeyMessage(m_server.sHost, m_server.nPort, m_hostKey, file.sPath));
    }
  }
  return CSftpResult::Ok();
}

}  // namespace corvisk
