#include "ftpserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace corvisk::test {

std::unique_ptr<CTestFtpServer> CTestFtpServer::Start(const CFtpServerOptions& options, std::string* sError) {
  std::unique_ptr<CTestFtpServer> server(new CTestFtpServer);
  server->m_options = options;
  std::vector<std::string> args = {"/usr/bin/python3", SourceDir() + "/tests/support/ftpserver.py",
                                   "--host", options.sHost, "--root", server->m_root.Path()};
  if (!options.sUser.empty()) {
    args.insert(args.end(), {"--user", options.sUser, "--password", options.sPassword});
  }
  if (options.bAnonymous) args.push_back("--anonymous");
  if (options.nReadLimit) args.insert(args.end(), {"--read-limit", std::to_string(options.nReadLimit)});
  if (options.nWriteLimit) args.insert(args.end(), {"--write-limit", std::to_string(options.nWriteLimit)});
  if (options.bNoRest) args.push_back("--no-rest");
  if (!options.sTlsCert.empty()) args.insert(args.end(), {"--tls-cert", options.sTlsCert});
  if (!options.sTlsKey.empty()) args.insert(args.end(), {"--tls-key", options.sTlsKey});
  if (!options.sLogFile.empty()) args.insert(args.end(), {"--log", options.sLogFile});
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int inPipe[2], outPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) {
    if (sError) *sError = "pipe failed";
    return nullptr;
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
    if (sError) *sError = std::string("cannot start python3: ") + std::strerror(rc);
    return nullptr;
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
  if (sLine.rfind("READY ", 0) != 0) {
    if (sError) *sError = "the FTP server did not start (is python3-pyftpdlib installed?)";
    return nullptr;
  }
  server->m_nPort = std::atoi(sLine.c_str() + 6);
  return server;
}

void CTestFtpServer::Stop() {
  if (m_stdinFd >= 0) {
    ::close(m_stdinFd);
    m_stdinFd = -1;
  }
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }
}

CTestFtpServer::~CTestFtpServer() { Stop(); }

}  // namespace corvisk::test
