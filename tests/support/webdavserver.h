#pragma once
// A real WebDAV server for the tests: nginx with its dav module (webdavserver.py) on 127.0.0.1, with
// its own configuration, files, logs and temporary folders in a temporary folder, optional Basic
// authentication and TLS; PUT, MOVE (Overwrite: T or F), COPY, DELETE, MKCOL. Started by the test
// and ended with the object or with the test process. Its access log tells the tests each request.

#include <memory>
#include <string>
#include <vector>

#include "processes.h"
#include "testutil.h"

namespace corvisk::test {

struct CWebDavOptions {
  std::string sUser;  // empty: no authentication
  std::string sPassword;
  bool bCreateFolders = false;  // a PUT makes missing folders (otherwise it fails, with 500)
  std::string sTlsCert;         // HTTPS with this certificate and key (PEM files) when not empty
  std::string sTlsKey;
};

// One line of the access log.
struct CWebDavRequest {
  std::string sMethod;
  int nStatus = 0;
  std::string sUser;         // the Basic user the request named; empty when none
  std::string sUri;          // as the client sent it (percent-encoding kept)
  std::string sDestination;  // the Destination header of a MOVE or COPY; empty when none
  std::string sOverwrite;    // the Overwrite header; empty when none
};

class CTestWebDavServer {
 public:
  // Starts nginx and waits until it answers; nullptr with the reason in sError when it cannot.
  static std::unique_ptr<CTestWebDavServer> Start(const CWebDavOptions& options = {}, std::string* sError = nullptr);
  ~CTestWebDavServer() { Stop(); }
  CTestWebDavServer(const CTestWebDavServer&) = delete;
  CTestWebDavServer& operator=(const CTestWebDavServer&) = delete;

  int Port() const { return m_process.Port(); }
  // "http://127.0.0.1:<port>" (https with TLS) followed by sPath ("/folder/name.jpg").
  std::string Url(const std::string& sPath = "/") const;
  // The folder served as "/", and the local path of a remote one.
  std::string Root() const { return m_dir / "files"; }
  std::string PathOf(const std::string& sRemote) const { return Root() + "/" + sRemote; }
  const CWebDavOptions& Options() const { return m_options; }
  double StartSeconds() const { return m_dStartSeconds; }

  // The requests so far, in order (nginx writes a line as each request ends), and the raw log.
  std::vector<CWebDavRequest> Requests() const;
  std::string AccessLog() const { return ReadFileBytes(m_dir / "logs/access.log"); }
  std::string ErrorLog() const { return ReadFileBytes(m_dir / "logs/error.log"); }

  // nginx's master pid (from its pid file), read at the start; its worker is in its process group.
  int MasterPid() const { return m_nMasterPid; }
  // The launcher's pid, read at the start.
  int LauncherPid() const { return m_nLauncherPid; }

  // Ends nginx at once (also done by the destructor); any nginx process left in its group (the
  // launcher was killed before it could end them) is killed by the master's pid.
  void Stop();

 private:
  CTestWebDavServer() = default;
  CWebDavOptions m_options;
  CTempDir m_dir;
  CServerProcess m_process;
  double m_dStartSeconds = 0;
  int m_nMasterPid = 0;
  int m_nLauncherPid = 0;
};

}  // namespace corvisk::test
