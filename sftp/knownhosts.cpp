#include "sftp/knownhosts.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

#include "sftp/hostkey.h"
#include "sftp/settingfile.h"

namespace corvisk {
namespace {

struct CEntryFree {
  void operator()(ssh_knownhosts_entry* p) const { ssh_knownhosts_entry_free(p); }
};
using CEntryPtr = std::unique_ptr<ssh_knownhosts_entry, CEntryFree>;

// Calls fnEntry with the key of each line of sText that names sHostName, as libssh reads the file:
// blank lines, comments and marker lines ("@revoked", "@cert-authority") are skipped, and so is a
// line that does not parse.
void ForEachHostKey(std::string_view sText, const std::string& sHostName, const std::function<void(ssh_key)>& fnEntry) {
  size_t nStart = 0;
  while (nStart < sText.size()) {
    size_t nEnd = sText.find('\n', nStart);
    if (nEnd == std::string_view::npos) nEnd = sText.size();
    std::string_view sLine = sText.substr(nStart, nEnd - nStart);
    nStart = nEnd + 1;
    while (!sLine.empty() && std::isspace(static_cast<unsigned char>(sLine.front()))) sLine.remove_prefix(1);
    while (!sLine.empty() && std::isspace(static_cast<unsigned char>(sLine.back()))) sLine.remove_suffix(1);
    if (sLine.empty() || sLine.front() == '#' || sLine.front() == '@') continue;
    // The parser wants a C string; a NUL inside the line would cut it short, so such a line is skipped.
    if (sLine.find('\0') != std::string_view::npos) continue;
    ssh_knownhosts_entry* pRaw = nullptr;
    const int rc = ssh_known_hosts_parse_line(sHostName.c_str(), std::string(sLine).c_str(), &pRaw);
    const CEntryPtr pEntry(pRaw);
    if (rc == SSH_OK && pEntry && pEntry->publickey) fnEntry(pEntry->publickey);
  }
}

std::string TypeOf(ssh_key pKey) {
  const char* pszType = ssh_key_type_to_char(ssh_key_type(pKey));
  return KeygenTypeName(pszType ? pszType : "");
}

// One file's judgement, as libssh's check of one file makes it.
EKnownHost CheckOneFile(const std::string& sText, const std::string& sHostName, ssh_key pServerKey) {
  EKnownHost eFound = EKnownHost::Unknown;
  ForEachHostKey(sText, sHostName, [&](ssh_key pKey) {
    if (eFound == EKnownHost::Known) return;
    if (ssh_key_cmp(pServerKey, pKey, SSH_KEY_CMP_PUBLIC) == 0) {
      eFound = EKnownHost::Known;
    } else if (ssh_key_type(pServerKey) == ssh_key_type(pKey)) {
      eFound = EKnownHost::Changed;
    } else if (eFound != EKnownHost::Changed) {
      eFound = EKnownHost::OtherType;
    }
  });
  return eFound;
}

}  // namespace

CErrorOr<CKnownHostsFile, std::string> ReadKnownHostsFile(const std::string& sPath, bool bNamed) {
  if (sPath.empty()) return std::string(std::strerror(ENOENT));
  auto text = ReadSettingFile(sPath, kMaxKnownHostsBytes);
  if (!text.IsError()) return CKnownHostsFile{sPath, text.ReleaseValue()};
  const CSettingFileError& error = text.Error();
  // The default files need not be there; one that is no regular file (a link to /dev/null, say)
  // lists no host either.
  if (!bNamed && (error.IsMissing() || error.eKind == CSettingFileError::EKind::NotRegular)) {
    return CKnownHostsFile{sPath, {}};
  }
  return error.Text();
}

EKnownHost CheckKnownHost(const std::vector<CKnownHostsFile>& files, const std::string& sHostName, ssh_key pServerKey) {
  EKnownHost eFirst = EKnownHost::Unknown;
  for (size_t i = 0; i < files.size(); ++i) {
    const EKnownHost eFound = CheckOneFile(files[i].sText, sHostName, pServerKey);
    if (i == 0) {
      if (eFound == EKnownHost::Known) return eFound;
      eFirst = eFound;
    } else if (eFound != EKnownHost::Unknown) {
      return eFound;
    }
  }
  return eFirst;
}

std::string KnownHostKeyAlgorithms(const std::vector<CKnownHostsFile>& files, const std::string& sHostName) {
  std::vector<std::string> vsListed;
  for (const CKnownHostsFile& file : files) {
    ForEachHostKey(file.sText, sHostName, [&](ssh_key pKey) { vsListed.push_back(TypeOf(pKey)); });
  }
  const auto IsListed = [&](const std::string& sType) {
    return std::find(vsListed.begin(), vsListed.end(), sType) != vsListed.end();
  };
  const std::vector<std::string>& vsTypes = PinnableKeyTypes();
  if (std::none_of(vsTypes.begin(), vsTypes.end(), IsListed)) return {};
  std::string sAlgorithms;
  for (const bool bListedFirst : {true, false}) {
    for (const std::string& sType : vsTypes) {
      if (IsListed(sType) != bListedFirst) continue;
      sAlgorithms += (sAlgorithms.empty() ? "" : ",") + HostKeyAlgorithmsFor(sType);
    }
  }
  return sAlgorithms;
}

}  // namespace corvisk
