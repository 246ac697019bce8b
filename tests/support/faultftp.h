#pragma once
// A scripted FTP server for fault tests (faultftp.py): it answers as the test's JSON script says
// (replies, delays, dropped or stalled connections) on a loopback address and a free port, and
// records every command line it receives. See faultftp.py for the script's form. Header-only.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

extern char** environ;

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
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);
    int inPipe[2], outPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0) return Failed(sError, "pipe failed");
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
      ::close(inPipe[0]);
      ::close(inPipe[1]);
      return Failed(sError, "pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    if (rc != 0) {
      ::close(inPipe[1]);
      ::close(outPipe[0]);
      return Failed(sError, std::string("cannot start python3: ") + std::strerror(rc));
    }
    server->m_pid = pid;
    server->m_stdinFd = inPipe[1];
    std::string sLine;
    pollfd pfd{outPipe[0], POLLIN, 0};
    while (sLine.find('\n') == std::string::npos && ::poll(&pfd, 1, 20000) > 0) {
      char buffer[256];
      const ssize_t n = ::read(outPipe[0], buffer, sizeof buffer);
      if (n <= 0) break;
      sLine.append(buffer, static_cast<size_t>(n));
    }
    ::close(outPipe[0]);
    if (sLine.rfind("READY ", 0) != 0) return Failed(sError, "the fault server did not start: " + sLine);
    server->m_nPort = std::atoi(sLine.c_str() + 6);
    return server;
  }

  ~CFaultFtpServer() { Stop(); }
  CFaultFtpServer(const CFaultFtpServer&) = delete;
  CFaultFtpServer& operator=(const CFaultFtpServer&) = delete;

  int Port() const { return m_nPort; }
  const std::string& Host() const { return m_sHost; }
  // The folder RETR reads from and STOR writes to.
  std::string PathOf(const std::string& sName) const { return m_dir / ("root/" + sName); }

  // Stops the server at once (also done by the destructor).
  void Stop() {
    if (m_stdinFd >= 0) {
      ::close(m_stdinFd);
      m_stdinFd = -1;
    }
    if (m_pid > 0) {
      int status = 0;
      // It ends by itself when its standard input closes; a server stuck anyway is killed.
      for (int i = 0; i < 200 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i) ::usleep(10000);
      if (::waitpid(m_pid, &status, WNOHANG) == 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
      }
      m_pid = -1;
    }
  }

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
  int m_nPort = 0;
  int m_pid = -1;
  int m_stdinFd = -1;
};

}  // namespace corvisk::test
