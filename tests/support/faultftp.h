#pragma once
// A scripted FTP server for fault tests (faultftp.py): it answers as the test's JSON script says
// (replies, delays, dropped or stalled connections) on a loopback address and a free port, and
// records every command line it receives. See faultftp.py for the script's form. Header-only.

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace corvisk::test {

class CFaultFtpServer {
 public:
  // Starts the server with the script and waits until it listens; nullptr (reason in sError) on failure.
  static std::unique_ptr<CFaultFtpServer> Start(const std::string& sScriptJson, std::string* sError = nullptr,
                                                const std::string& sHost = "127.0.0.1") {
    std::unique_ptr<CFaultFtpServer> server(new CFaultFtpServer);
    server->m_sHost = sHost;
    WriteFileBytes(server->m_dir / "script.json", sScriptJson);
    ::mkdir((server->m_dir / "root").c_str(), 0700);
    std::vector<std::string> args = {"/usr/bin/python3", SourceDir() + "/tests/support/faultftp.py",
                                     "--script",         server->m_dir / "script.json",
                                     "--transcript",     server->m_dir / "transcript.txt",
                                     "--root",           server->m_dir / "root",
                                     "--host",           sHost};
    std::string sWhy;
    if (!server->m_process.Start(args, &sWhy)) return Failed(sError, "the fault server did not start: " + sWhy);
    return server;
  }

  ~CFaultFtpServer() { Stop(); }
  CFaultFtpServer(const CFaultFtpServer&) = delete;
  CFaultFtpServer& operator=(const CFaultFtpServer&) = delete;

  int Port() const { return m_process.Port(); }
  const std::string& Host() const { return m_sHost; }
  // The folder RETR reads from and STOR writes to.
  std::string PathOf(const std::string& sName) const { return m_dir / ("root/" + sName); }

  // The file the transcript is written to, for a script run by the test that watches it.
  std::string TranscriptPath() const { return m_dir / "transcript.txt"; }

  // Stops the server at once (also done by the destructor).
  void Stop() { m_process.Stop(); }

  // The transcript so far: "C <command line>", "BAD <line>", "STORED <name> <bytes>", "ERROR ...",
  // and "END" when a client session has ended.
  std::vector<std::string> Transcript() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFileBytes(m_dir / "transcript.txt"));
    for (std::string sLine; std::getline(in, sLine);) lines.push_back(sLine);
    return lines;
  }
  // The command lines received, in order (without the "C ").
  std::vector<std::string> Commands() const {
    std::vector<std::string> commands;
    for (const auto& sLine : Transcript()) {
      if (sLine.rfind("C ", 0) == 0) commands.push_back(sLine.substr(2));
    }
    return commands;
  }
  // Waits (up to 20 s) until nSessions client sessions have ended, so that the transcript holds
  // everything they sent; false when they have not.
  bool WaitForSessionsToEnd(int nSessions = 1) const {
    for (int i = 0; i < 2000; ++i) {
      int nEnded = 0;
      for (const auto& sLine : Transcript()) nEnded += sLine == "END" ? 1 : 0;
      if (nEnded >= nSessions) return true;
      ::usleep(10000);
    }
    return false;
  }
  // Waits (up to 20 s) until the transcript holds sLine nTimes; false when it does not.
  bool WaitForLine(const std::string& sLine, int nTimes = 1) const {
    for (int i = 0; i < 2000; ++i) {
      int nSeen = 0;
      for (const auto& s : Transcript()) nSeen += s == sLine ? 1 : 0;
      if (nSeen >= nTimes) return true;
      ::usleep(10000);
    }
    return false;
  }
  // Lines that were not plain commands: a bare CR, LF or NUL inside a command line, or a server error.
  std::vector<std::string> Faults() const {
    std::vector<std::string> faults;
    for (const auto& sLine : Transcript()) {
      if (sLine.rfind("BAD ", 0) == 0 || sLine.rfind("ERROR ", 0) == 0) faults.push_back(sLine);
    }
    return faults;
  }

 private:
  CFaultFtpServer() = default;
  static std::unique_ptr<CFaultFtpServer> Failed(std::string* sError, const std::string& sWhy) {
    if (sError) *sError = sWhy;
    return nullptr;
  }

  CTempDir m_dir;
  std::string m_sHost;
  CServerProcess m_process;
};

}  // namespace corvisk::test
