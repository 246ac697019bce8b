/*
 * Runs a Python FTP server script as a child process for a test. The options become its command
 * line, and word of uploads comes back through a record file named there, which the waiting side
 * polls.
 */
#include "ftpserver.h"

#include <unistd.h>

#include <sstream>

namespace corvisk::test {

std::unique_ptr<CTestFtpServer> CTestFtpServer::Start(const CFtpServerOptions& options, std::string* sError) {
  std::unique_ptr<CTestFtpServer> server(new CTestFtpServer);
  server->m_options = options;
  std::vector<std::string> args = {"/usr/bin/python3", SourceDir() + "/tests/support/ftpserver.py",
                                   "--host", options.sHost, "--root", server->m_root.Path()};
  // Without a user name the password is not passed on either.
  if (!options.sUser.empty()) {
    args.insert(args.end(), {"--user", options.sUser, "--password", options.sPassword});
  }
  if (options.bAnonymous) args.push_back("--anonymous");
  // A limit of 0 leaves its flag out, so the script's own default holds.
  if (options.nReadLimit) args.insert(args.end(), {"--read-limit", std::to_string(options.nReadLimit)});
  if (options.nWriteLimit) args.insert(args.end(), {"--write-limit", std::to_string(options.nWriteLimit)});
  if (options.nReceiveBuffer) args.insert(args.end(), {"--receive-buffer", std::to_string(options.nReceiveBuffer)});
  if (options.bNoRest) args.push_back("--no-rest");
  if (!options.sTlsCert.empty()) args.insert(args.end(), {"--tls-cert", options.sTlsCert});
  if (!options.sTlsKey.empty()) args.insert(args.end(), {"--tls-key", options.sTlsKey});
  if (!options.sLogFile.empty()) args.insert(args.end(), {"--log", options.sLogFile});
  args.insert(args.end(), {"--uploads", server->m_records / "uploads.txt"});
  // Goes in front of the finished command, so that ip starts Python inside the namespace: "ip
  // netns exec NAME python3 ftpserver.py ...".
  if (!options.sNetns.empty()) args.insert(args.begin(), {"/usr/sbin/ip", "netns", "exec", options.sNetns});
  std::string sWhy;
  // On failure the return destroys the server object, so Stop also runs for a process that did not
  // start.
  if (!server->m_process.Start(args, &sWhy)) {
    if (sError) *sError = sWhy + " (is python3-pyftpdlib installed?)";
    return nullptr;
  }
  return server;
}

void CTestFtpServer::Stop() { m_process.Stop(); }

std::vector<std::string> CTestFtpServer::Uploads() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFileBytes(m_records / "uploads.txt"));
  for (std::string sLine; std::getline(in, sLine);) lines.push_back(sLine);
  return lines;
}

// Counts all records in the file, not just those added since the call, so a test's second upload
// needs nCount 2. It gives up after 2000 tries 10 ms apart, about 20 s.
bool CTestFtpServer::WaitForUploads(size_t nCount) const {
  for (int i = 0; i < 2000; ++i) {
    if (Uploads().size() >= nCount) return true;
    ::usleep(10000);
  }
  return false;
}

CTestFtpServer::~CTestFtpServer() { Stop(); }

}  // namespace corvisk::test
