#include "webdavserver.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

namespace corvisk::test {
namespace {

// The next space-separated field of a log line, or the next quoted one (nginx writes a quote inside
// a value as \x22, so a quoted field ends at the next quote); "-" is an empty value.
std::string NextField(std::istringstream& in) {
  in >> std::ws;
  std::string sField;
  if (in.peek() == '"') {
    in.get();
    std::getline(in, sField, '"');
  } else {
    in >> sField;
  }
  return sField == "-" ? std::string() : sField;
}

}  // namespace

std::unique_ptr<CTestWebDavServer> CTestWebDavServer::Start(const CWebDavOptions& options, std::string* sError) {
  std::unique_ptr<CTestWebDavServer> server(new CTestWebDavServer);
  server->m_options = options;
  std::vector<std::string> args = {"/usr/bin/python3", SourceDir() + "/tests/support/webdavserver.py", "--dir",
                                   server->m_dir.Path()};
  if (!options.sUser.empty()) args.insert(args.end(), {"--user", options.sUser, "--password", options.sPassword});
  if (options.bCreateFolders) args.push_back("--create-folders");
  if (!options.sTlsCert.empty()) {
    args.insert(args.end(), {"--tls-cert", options.sTlsCert, "--tls-key", options.sTlsKey});
  }
  const auto started = std::chrono::steady_clock::now();
  std::string sWhy;
  if (!server->m_process.Start(args, &sWhy)) {
    if (sError) *sError = "the WebDAV server did not start: " + sWhy + " (is nginx installed?)";
    return nullptr;
  }
  server->m_dStartSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  server->m_nMasterPid = std::atoi(ReadFileBytes(server->m_dir / "run/nginx.pid").c_str());
  server->m_nLauncherPid = std::atoi(ReadFileBytes(server->m_dir / "run/launcher.pid").c_str());
  return server;
}

std::string CTestWebDavServer::Url(const std::string& sPath) const {
  return (m_options.sTlsCert.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(Port()) + sPath;
}

std::vector<CWebDavRequest> CTestWebDavServer::Requests() const {
  std::vector<CWebDavRequest> requests;
  std::istringstream log(AccessLog());
  for (std::string sLine; std::getline(log, sLine);) {
    std::istringstream in(sLine);
    CWebDavRequest request;
    request.sMethod = NextField(in);
    request.nStatus = std::atoi(NextField(in).c_str());
    request.sUser = NextField(in);
    request.sUri = NextField(in);
    request.sDestination = NextField(in);
    request.sOverwrite = NextField(in);
    requests.push_back(request);
  }
  return requests;
}

void CTestWebDavServer::Stop() {
  m_process.Stop();
  // Only a group that still has nginx in it is nginx's (the pid may have gone to another program).
  bool bNginxLeft = false;
  for (const int pid : ProcessGroupMembers(m_nMasterPid)) bNginxLeft = bNginxLeft || ProcessName(pid) == "nginx";
  if (bNginxLeft) ::killpg(m_nMasterPid, SIGKILL);
}

}  // namespace corvisk::test
