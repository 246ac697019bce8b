#pragma once
// OpenSSH for the tests: sshd with its own configuration, host keys and authorized keys in a
// temporary folder, reached on 127.0.0.1 and a free port (sshdlauncher.py starts one `sshd -i` per
// connection, as the current user); an ssh-agent holding a key; keys and fingerprints made by
// ssh-keygen, the independent reference for what the client computes.

#include <memory>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace corvisk::test {

// The name of the user the tests run as: the only one a user's own sshd can log in.
std::string CurrentUserName();

// Makes a key pair without passphrase (sType as ssh-keygen -t takes it); false with the reason.
bool GenerateKey(const std::string& sPrivateFile, const std::string& sType, std::string* sError,
                 const std::string& sPassphrase = {});
// The line `ssh-keygen -l -f` prints for a key ("256 SHA256:... comment (ED25519)"), and its
// fingerprint alone.
std::string KeygenLine(const std::string& sKeyFile);
std::string FingerprintOf(const std::string& sKeyFile);
// The first two words of a public key file ("ssh-ed25519 AAAA..."), for a known-hosts line.
std::string PublicKeyText(const std::string& sPublicKeyFile);

struct CSshdOptions {
  std::vector<std::string> vsHostKeyTypes = {"ed25519"};
};

class CTestSshd {
 public:
  // Writes the configuration and keys, starts the launcher and waits until it listens; nullptr with
  // the reason in sError when it cannot.
  static std::unique_ptr<CTestSshd> Start(const CSshdOptions& options = {}, std::string* sError = nullptr);
  ~CTestSshd() { Stop(); }
  CTestSshd(const CTestSshd&) = delete;
  CTestSshd& operator=(const CTestSshd&) = delete;

  int Port() const { return m_process.Port(); }
  // The folder for uploads; internal-sftp sees the real file system, so remote paths are its paths.
  const std::string& Folder() const { return m_sFiles; }
  std::string PathOf(const std::string& sName) const { return m_sFiles + "/" + sName; }
  // A private key in the server's authorized_keys.
  std::string UserKey() const { return m_dir / "user_key"; }
  // The host key of a type given at the start, and the known-hosts line that names it.
  std::string HostKeyFile(const std::string& sType) const { return m_dir / ("host_" + sType + "_key"); }
  std::string KnownHostsLine(const std::string& sType) const;
  std::string Fingerprint(const std::string& sType) const { return FingerprintOf(HostKeyFile(sType) + ".pub"); }
  // A folder of the test's own for further files (known-hosts files, keys).
  std::string Scratch(const std::string& sName) const { return m_dir / sName; }

  // sshd's log (LogLevel DEBUG1), and whether any client asked to log in at all.
  std::string Log() const { return ReadFileBytes(m_dir / "sshd.log"); }
  bool SawLoginAttempt() const { return Log().find("userauth-request") != std::string::npos; }

  void Stop() { m_process.Stop(); }

 private:
  CTestSshd() = default;
  CTempDir m_dir;
  std::string m_sFiles;
  CServerProcess m_process;
};

// An ssh-agent on a socket in a temporary folder, ended with the object.
class CTestAgent {
 public:
  static std::unique_ptr<CTestAgent> Start(std::string* sError = nullptr);
  ~CTestAgent();
  CTestAgent(const CTestAgent&) = delete;
  CTestAgent& operator=(const CTestAgent&) = delete;

  const std::string& Socket() const { return m_sSocket; }
  // ssh-add with the key; false when the agent did not take it.
  bool Add(const std::string& sPrivateKeyFile) const;

 private:
  CTestAgent() = default;
  CTempDir m_dir;
  std::string m_sSocket;
  int m_pid = -1;
};

}  // namespace corvisk::test
