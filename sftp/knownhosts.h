#pragma once
// The known-hosts files of an SFTP session: each read once, without blocking and only when it is a
// regular file (ReadSettingFile), and checked here line by line with libssh's own parser, so that
// libssh never opens them itself (it would wait for ever on a FIFO, in the middle of the handshake).

#include <libssh/libssh.h>

#include <string>
#include <vector>

#include "platform/erroror.h"

namespace corvisk {

struct CKnownHostsFile {
  std::string sPath;
  std::string sText;  // empty for a default file that is not there
};

// The largest known-hosts file read; a longer one is refused as unreadable.
constexpr size_t kMaxKnownHostsBytes = 16 * 1024 * 1024;

// Reads a known-hosts file. One named in the settings (bNamed) must be a readable regular file, and
// the error is why not ("No such file or directory", "it is not a regular file"); a default one
// that is missing or no regular file reads as empty.
CErrorOr<CKnownHostsFile, std::string> ReadKnownHostsFile(const std::string& sPath, bool bNamed);

// What the files say of a server's key, as libssh's known-hosts check says it: the key is listed for
// the host; another key of its type is; only keys of other types are; or the host is not listed.
// The first file decides when it lists the key, else the second when it lists the host at all.
enum class EKnownHost { Known, Changed, OtherType, Unknown };
EKnownHost CheckKnownHost(const std::vector<CKnownHostsFile>& files, const std::string& sHostName, ssh_key pServerKey);

// The host key algorithms to ask the server for, so that it shows a key of a type the files list for
// the host: those types first, then the other types a key can be checked for. Empty when the files
// list none (the library's own order is then as good as any). sHostName is KnownHostsName's.
std::string KnownHostKeyAlgorithms(const std::vector<CKnownHostsFile>& files, const std::string& sHostName);

}  // namespace corvisk
