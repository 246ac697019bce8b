#pragma once
// A real FTP server for the tests: pyftpdlib on a loopback address and a free port, with its own
// root folder, started by the test and stopped (with the folder removed) when the object goes.

#include <memory>
#include <string>
#include <vector>

#include "testutil.h"

namespace corvisk::test {

struct CFtpServerOptions {
  std::string sHost = "127.0.0.1";
  std::string sUser = "corvisk";
  std::string sPassword = "s3cret";
  bool bAnonymous = false;
  int nReadLimit = 0;   // bytes per second sent to the client (downloads); 0 = no limit
  int nWriteLimit = 0;  // bytes per second taken from the client (uploads); 0 = no limit
  // The data connections' receive buffer (SO_RCVBUF) in bytes, so that an upload the server takes
  // slowly is felt by the client as over a slow line, not only once the kernel's large loopback
  // buffer is full; 0: the system's.
  int nReceiveBuffer = 0;
  bool bNoRest = false;
  std::string sTlsCert;
  std::string sTlsKey;
  std::string sLogFile;
  std::string sNetns;  // a network namespace to run the server in (ip netns exec); empty: this one
};

class CTestFtpServer {
 public:
  // Starts the server and waits until it listens; nullptr (with the reason in sError) on failure.
  static std::unique_ptr<CTestFtpServer> Start(const CFtpServerOptions& options, std::string* sError = nullptr);
  ~CTestFtpServer();
  CTestFtpServer(const CTestFtpServer&) = delete;
  CTestFtpServer& operator=(const CTestFtpServer&) = delete;

  int Port() const { return m_process.Port(); }
  const std::string& Host() const { return m_options.sHost; }
  // The folder the server serves as "/".
  const std::string& Root() const { return m_root.Path(); }
  std::string PathOf(const std::string& sRemote) const { return m_root.Path() + "/" + sRemote; }
  const CFtpServerOptions& Options() const { return m_options; }
  // The uploads as the server recorded them, in order: "complete NAME" for one it took for whole,
  // "incomplete NAME" for one it knows was cut off (NAME relative to the root).
  std::vector<std::string> Uploads() const;
  // Waits (up to 20 s) until nCount uploads are recorded; false when they are not.
  bool WaitForUploads(size_t nCount) const;
  // Stops the server at once (also done by the destructor).
  void Stop();

 private:
  CTestFtpServer() = default;
  CFtpServerOptions m_options;
  CTempDir m_root;
  CTempDir m_records;  // the server's records, outside what it serves
  CServerProcess m_process;
};

}  // namespace corvisk::test
