#pragma once
// The scripted SSH/SFTP server of the fault tests (faultsftp.py, paramiko) on 127.0.0.1 and a free
// port: password logins, a root folder for files, and the faults its JSON script asks for; it
// records every request. See faultsftp.py for the script's form. Header-only.

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sshdserver.h"
#include "support/testutil.h"

namespace corvisk::test {

class CFaultSftpServer {
 public:
  static constexpr const char* kUser = "corvisk";
  static constexpr const char* kPassword = "s3cret-pass";

  // Starts the server with the script (user and password filled in when it has none) and waits
  // until it listens; nullptr with the reason in sError on failure.
  static std::unique_ptr<CFaultSftpServer> Start(const std::string& sScriptJson, std::string* sError = nullptr) {
    std::unique_ptr<CFaultSftpServer> server(new CFaultSftpServer);
    ::mkdir((server->m_dir / "root").c_str(), 0755);
    std::string sWhy;
    if (!GenerateKey(server->m_dir / "host_key", "ed25519", &sWhy)) return Failed(sError, sWhy);
    std::string sScript = sScriptJson;
    if (sScript.find("\"password\"") == std::string::npos) {
      const size_t nBrace = sScript.find('{');
      const bool bEmpty = sScript.find_first_not_of(" \t\n{}") == std::string::npos;
      sScript.insert(nBrace + 1, std::string("\"user\": \"") + kUser + "\", \"password\": \"" + kPassword + "\"" +
                                     (bEmpty ? "" : ", "));
    }
    WriteFileBytes(server->m_dir / "script.json", sScript);
    const std::vector<std::string> args = {"/usr/bin/python3", SourceDir() + "/tests/sftp/faultsftp.py",
                                           "--script",         server->m_dir / "script.json",
                                           "--transcript",     server->m_dir / "transcript.txt",
                                           "--root",           server->m_dir / "root",
                                           "--host-key",       server->m_dir / "host_key"};
    if (!server->m_process.Start(args, &sWhy)) return Failed(sError, "the fault server did not start: " + sWhy);
    return server;
  }

  ~CFaultSftpServer() { Stop(); }
  CFaultSftpServer(const CFaultSftpServer&) = delete;
  CFaultSftpServer& operator=(const CFaultSftpServer&) = delete;

  int Port() const { return m_process.Port(); }
  // The server's host key, as ssh-keygen prints its fingerprint.
  std::string Fingerprint() const { return FingerprintOf(m_dir / "host_key.pub"); }
  // A file in the folder the server shows as "/".
  std::string PathOf(const std::string& sName) const { return m_dir / ("root/" + sName); }
  std::vector<std::string> Files() const { return ListDirectory(m_dir / "root"); }

  void Stop() { m_process.Stop(); }

  std::vector<std::string> Transcript() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFileBytes(m_dir / "transcript.txt"));
    for (std::string sLine; std::getline(in, sLine);) lines.push_back(sLine);
    return lines;
  }
  // Whether some line of the transcript starts with sPrefix.
  bool Saw(const std::string& sPrefix) const {
    for (const std::string& sLine : Transcript()) {
      if (sLine.rfind(sPrefix, 0) == 0) return true;
    }
    return false;
  }
  // The lines that start with sPrefix.
  std::vector<std::string> Lines(const std::string& sPrefix) const {
    std::vector<std::string> lines;
    for (const std::string& sLine : Transcript()) {
      if (sLine.rfind(sPrefix, 0) == 0) lines.push_back(sLine);
    }
    return lines;
  }

 private:
  CFaultSftpServer() = default;
  static std::unique_ptr<CFaultSftpServer> Failed(std::string* sError, const std::string& sWhy) {
    if (sError) *sError = sWhy;
    return nullptr;
  }

  CTempDir m_dir;
  CServerProcess m_process;
};

}  // namespace corvisk::test
