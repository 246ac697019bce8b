#pragma once
// A real S3 object store for the tests: a single-node Ceph cluster with its RADOS Gateway
// (objectstore.py: one monitor, one OSD on memstore, radosgw's beast front end) on 127.0.0.1, all in
// a temporary folder, started by the test and ended with the object or with the test process,
// however that ends. Objects are read back with boto3 (s3client.py), a client independent of the
// program's; buckets are made and requests signed by curl's SigV4.

#include <memory>
#include <string>
#include <vector>

#include "curlclient.h"
#include "processes.h"
#include "testutil.h"

namespace corvisk::test {

// An S3 user's keys.
struct CS3Credentials {
  std::string sAccessKey;
  std::string sSecretKey;
};

// An object as boto3 reads it back.
struct CS3Object {
  int nStatus = 0;           // the HTTP status of the GET; 0 when boto3 did not run
  std::string sError;        // the S3 error code of a failed GET (NoSuchKey, NoSuchBucket, ...)
  std::string sContentType;  // the headers of a found object
  std::string sETag;         // with its quotes, as the server sends it
  std::string sBytes;
  bool Found() const { return nStatus == 200; }
};

// One GET of a reader that loops beside an uploader.
struct CS3Read {
  int nStatus = 0;
  size_t nSize = 0;
  std::string sSha256;  // hex of the bytes; "-" for a failed GET
  std::string sETag;    // or the error code of a failed GET
};

class CTestObjectStore {
 public:
  // Starts a cluster of its own and waits until the gateway answers and the user exists; nullptr
  // with the reason in sError when it cannot.
  static std::unique_ptr<CTestObjectStore> Start(std::string* sError = nullptr);
  // The store of this test process: started on first use, ended when the process ends. One cluster
  // for every test of a binary, each test in buckets of its own (MakeBucket). nullptr with the
  // reason when it could not start (not tried again).
  static CTestObjectStore* Shared(std::string* sError = nullptr);

  ~CTestObjectStore();
  CTestObjectStore(const CTestObjectStore&) = delete;
  CTestObjectStore& operator=(const CTestObjectStore&) = delete;

  int Port() const { return m_process.Port(); }
  // "http://127.0.0.1:<port>": the endpoint, path-style.
  std::string Endpoint() const;
  // "http://<bucket>.localhost:<port>": the bucket's endpoint in virtual-host style (the gateway's
  // DNS name is localhost; curl takes localhost and its subdomains as the loopback address without
  // asking a resolver, which may know only localhost itself).
  std::string VirtualHostEndpoint(const std::string& sBucket) const;
  const CS3Credentials& Credentials() const { return m_credentials; }
  const std::string& AccessKey() const { return m_credentials.sAccessKey; }
  const std::string& SecretKey() const { return m_credentials.sSecretKey; }
  // The region requests are signed for.
  static const std::string& Region();
  // How long Start took, from the launch to the gateway's first answer.
  double StartSeconds() const { return m_dStartSeconds; }

  // A new bucket of the store's user, named from sPrefix and a number unique in this process;
  // empty with the reason in sError when the gateway refused.
  std::string MakeBucket(const std::string& sPrefix = "corvisk", std::string* sError = nullptr) const;
  // A further user with keys of its own (for a refused access); empty keys when radosgw-admin failed.
  CS3Credentials MakeUser(const std::string& sUid, std::string* sError = nullptr) const;

  // The object as boto3 reads it back.
  CS3Object ReadObject(const std::string& sBucket, const std::string& sKey) const;
  // The keys in a bucket, as boto3 lists them (in the store's order: sorted).
  std::vector<std::string> ListKeys(const std::string& sBucket) const;

  // curl with SigV4 for the region and the keys (the store's user's unless others are given), with
  // the payload's SHA-256 header that the gateway asks for; sPath is "/bucket/key", sBodyFile a file
  // to send (empty: no body), extra are further curl arguments.
  CCurlAnswer Curl(const std::string& sMethod, const std::string& sPath, const std::string& sBodyFile = {},
                   const std::vector<std::string>& extra = {}, const CS3Credentials* pCredentials = nullptr) const;
  // The arguments that make curl sign for this store: --aws-sigv4 and --user.
  std::vector<std::string> CurlSigningArgs(const CS3Credentials* pCredentials = nullptr) const;

  // The launcher and each daemon, from their pid files: read at the start, so they are known after
  // the folder has gone.
  struct CProcess {
    int nPid = 0;
    std::string sName;  // the program, as /proc/<pid>/comm has it
  };
  const std::vector<CProcess>& Processes() const { return m_processes; }
  // The cluster's folder (configuration, data, logs, admin sockets, pid files), removed at the end.
  const std::string& Folder() const { return m_sFolder; }
  std::string ConfigFile() const { return m_sFolder + "/ceph.conf"; }
  std::string GatewayLog() const { return ReadFileBytes(m_sFolder + "/log/client.rgw.log"); }

  // Ends every daemon and removes the folder (also done by the destructor).
  void Stop();

 private:
  CTestObjectStore() = default;
  std::vector<std::string> ClientArgs(const std::string& sCommand, const std::string& sBucket) const;
  friend class CS3OverwriteWatcher;

  CTempDir m_dir;
  std::string m_sFolder;
  CS3Credentials m_credentials;
  CServerProcess m_process;
  std::vector<CProcess> m_processes;
  double m_dStartSeconds = 0;
};

// A reader that GETs one object over and over while the test overwrites it, as boto3 would beside
// an uploader: the atomicity check (a reader never sees a partial object). Bounded: it stops by
// itself after a minute.
class CS3OverwriteWatcher {
 public:
  // Starts the loop and waits for its first GET's answer; nullptr with the reason when it failed.
  static std::unique_ptr<CS3OverwriteWatcher> Start(const CTestObjectStore& store, const std::string& sBucket,
                                                    const std::string& sKey, std::string* sError = nullptr);
  ~CS3OverwriteWatcher() { m_process.Stop(); }
  CS3OverwriteWatcher(const CS3OverwriteWatcher&) = delete;
  CS3OverwriteWatcher& operator=(const CS3OverwriteWatcher&) = delete;

  // Ends the loop; every GET it made, in order.
  std::vector<CS3Read> Stop();

 private:
  CS3OverwriteWatcher() = default;
  CTempDir m_dir;
  CServerProcess m_process;
};

// Hex digests, as S3 gives them: MD5 is a single PUT's ETag, SHA-256 the payload hash of a request.
std::string Md5Hex(const std::string& sBytes);
std::string Sha256Hex(const std::string& sBytes);

}  // namespace corvisk::test
