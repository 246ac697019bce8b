/*
 * Runs an S3 gateway through a Python launcher and gives tests several ways to reach it: signed
 * curl requests, radosgw-admin for further users, and a Python client for reading back. Start
 * picks the keys, launches the cluster and notes the daemons' pids; the other calls build their
 * command lines from that state and the port. The Python client answers in text lines on stdout
 * and puts object bytes or read records in files of a temporary folder, which are parsed here. The
 * overwrite watcher keeps one such client running until its Stop collects the records.
 */
#include "objectstore.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>

namespace corvisk::test {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kUser = "corvisk";
// SHA-256 of nothing: the payload hash of a request without a body.
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string Script(const char* pszName) { return SourceDir() + "/tests/support/" + pszName; }

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Two lower-case digits a byte, so MD5 gives 32 characters and SHA-256 gives 64. The result is
// empty when OpenSSL fails.
std::string HexDigest(const std::string& sBytes, const EVP_MD* pAlgorithm) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int nLength = 0;
  if (EVP_Digest(sBytes.data(), sBytes.size(), digest, &nLength, pAlgorithm, nullptr) != 1) return {};
  std::string sHex;
  // Two digits and the closing zero that snprintf writes.
  char szByte[3];
  for (unsigned int i = 0; i < nLength; ++i) {
    std::snprintf(szByte, sizeof szByte, "%02x", digest[i]);
    sHex += szByte;
  }
  return sHex;
}

// The "key value" lines that s3client.py prints, as a lookup.
std::string Field(const std::string& sLines, const std::string& sKey) {
  std::istringstream in(sLines);
  for (std::string sLine; std::getline(in, sLine);) {
    // The space belongs to the match, so that a key does not match a longer one that begins with
    // it. The first matching line wins, and a missing key gives an empty string.
    if (sLine.rfind(sKey + " ", 0) == 0) return Trimmed(sLine.substr(sKey.size() + 1));
  }
  return {};
}

}  // namespace

std::string Md5Hex(const std::string& sBytes) { return HexDigest(sBytes, EVP_md5()); }
std::string Sha256Hex(const std::string& sBytes) { return HexDigest(sBytes, EVP_sha256()); }

const std::string& CTestObjectStore::Region() {
  static const std::string sRegion = "us-east-1";
  return sRegion;
}

std::unique_ptr<CTestObjectStore> CTestObjectStore::Start(std::string* sError) {
  std::unique_ptr<CTestObjectStore> store(new CTestObjectStore);
  // The launcher removes the folder itself when it ends, even when the test process crashed.
  store->m_sFolder = store->m_dir.Path();
  // Set before the launch, because the launcher gets these same keys on its command line and later
  // requests are signed with them.
  store->m_credentials = {"CORVISKTESTACCESSKEY", "corvisk-test-secret-key-of-the-gateway"};
  const auto started = std::chrono::steady_clock::now();
  std::string sWhy;
  if (!store->m_process.Start({kPython, Script("objectstore.py"), "--dir", store->m_sFolder, "--uid", kUser,
                               "--access-key", store->AccessKey(), "--secret-key", store->SecretKey()},
                              &sWhy)) {
    if (sError) *sError = "the object store did not start: " + sWhy + " (are ceph-mon, ceph-osd, radosgw installed?)";
    return nullptr;
  }
  store->m_dStartSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Each pid is kept with the name its program should have, so that a test can later tell the
  // daemon from another process that got the same pid. A file without a number gives pid 0, which
  // ProcessRuns never takes as running.
  for (const auto& [pszFile, pszName] : {std::pair{"launcher.pid", "python3"}, std::pair{"mon.a.pid", "ceph-mon"},
                                         std::pair{"osd.0.pid", "ceph-osd"}, std::pair{"client.rgw.pid", "radosgw"}}) {
    store->m_processes.push_back({std::atoi(ReadFileBytes(store->m_sFolder + "/run/" + pszFile).c_str()), pszName});
  }
  return store;
}

CTestObjectStore* CTestObjectStore::Shared(std::string* sError) {
  static std::string s_sError;
  // Initialised once, even when several threads ask at the same time. A failed start leaves a null
  // pointer for the rest of the process, and s_sError keeps the reason for later callers.
  static const std::unique_ptr<CTestObjectStore> s_pStore = Start(&s_sError);
  if (!s_pStore && sError) *sError = s_sError;
  return s_pStore.get();
}

CTestObjectStore::~CTestObjectStore() { Stop(); }

void CTestObjectStore::Stop() { m_process.Stop(); }

std::string CTestObjectStore::Endpoint() const { return "http://127.0.0.1:" + std::to_string(Port()); }

std::string CTestObjectStore::VirtualHostEndpoint(const std::string& sBucket) const {
  return "http://" + sBucket + ".localhost:" + std::to_string(Port());
}

std::vector<std::string> CTestObjectStore::CurlSigningArgs(const CS3Credentials* pCredentials) const {
  // Null means the store's own user; other keys let a test sign as somebody else.
  const CS3Credentials& keys = pCredentials ? *pCredentials : m_credentials;
  return {"--aws-sigv4", "aws:amz:" + Region() + ":s3", "--user", keys.sAccessKey + ":" + keys.sSecretKey};
}

// The hash in the header must be that of the bytes sent, so the body file is read here once for
// the hash and again by curl for the upload. It must not change in between. The extra arguments
// follow the standard ones and come before the URL.
CCurlAnswer CTestObjectStore::Curl(const std::string& sMethod, const std::string& sPath, const std::string& sBodyFile,
                                   const std::vector<std::string>& extra, const CS3Credentials* pCredentials) const {
  const std::string sPayloadHash = sBodyFile.empty() ? kEmptySha256 : Sha256Hex(ReadFileBytes(sBodyFile));
  std::vector<std::string> args = {"-X", sMethod, "-H", "x-amz-content-sha256: " + sPayloadHash};
  for (const std::string& sArg : CurlSigningArgs(pCredentials)) args.push_back(sArg);
  if (!sBodyFile.empty()) args.insert(args.end(), {"-T", sBodyFile});
  args.insert(args.end(), extra.begin(), extra.end());
  // A path that starts with "http" is a whole URL (a virtual-host endpoint).
  args.push_back(sPath.rfind("http", 0) == 0 ? sPath : Endpoint() + sPath);
  return RunCurl(args);
}

std::string CTestObjectStore::MakeBucket(const std::string& sPrefix, std::string* sError) const {
  static std::atomic<int> s_nBuckets{0};
  // The counter is shared by all stores of the process and moves on even when the gateway refuses,
  // so a name is not used twice: the prefix "corvisk" gives corvisk-1, then corvisk-2.
  const std::string sBucket = sPrefix + "-" + std::to_string(++s_nBuckets);
  const CCurlAnswer answer = Curl("PUT", "/" + sBucket);
  if (answer.nStatus == 200) return sBucket;
  if (sError)
    *sError = "the gateway did not make bucket " + sBucket + ": " + std::to_string(answer.nStatus) + " " + answer.sBody;
  return {};
}

CS3Credentials CTestObjectStore::MakeUser(const std::string& sUid, std::string* sError) const {
  // The keys follow from the uid: "other" gets the access key KEYOFOTHER and the secret
  // secret-of-other-for-the-gateway. Only the access key is put in capitals, so uids that differ
  // only in case would get the same one.
  CS3Credentials keys{"KEYOF" + sUid, "secret-of-" + sUid + "-for-the-gateway"};
  for (char& c : keys.sAccessKey) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const CRunResult result =
      RunProgram({"/usr/bin/radosgw-admin", "-c", ConfigFile(), "-n", "client.admin", "user", "create", "--uid", sUid,
                  "--display-name", sUid, "--access-key", keys.sAccessKey, "--secret-key", keys.sSecretKey});
  if (result.nExitStatus == 0) return keys;
  if (sError) *sError = "radosgw-admin user create failed: " + result.sStderr;
  return {};
}

// The part common to the get, list and watch commands; the callers append --key and --out where
// the command needs them.
std::vector<std::string> CTestObjectStore::ClientArgs(const std::string& sCommand, const std::string& sBucket) const {
  return {kPython,        Script("s3client.py"), sCommand,       "--endpoint", Endpoint(), "--region", Region(),
          "--access-key", AccessKey(),           "--secret-key", SecretKey(),  "--bucket", sBucket};
}

// Tells two kinds of failure apart. When the client itself fails, the status is 0 and sError holds
// its stderr; when the gateway refuses, the status is the HTTP one and sError the S3 code.
CS3Object CTestObjectStore::ReadObject(const std::string& sBucket, const std::string& sKey) const {
  CTempDir scratch;
  std::vector<std::string> args = ClientArgs("get", sBucket);
  args.insert(args.end(), {"--key", sKey, "--out", scratch / "object"});
  const CRunResult result = RunProgram(args, {}, {}, 120);
  CS3Object object;
  object.nStatus = std::atoi(Field(result.sStdout, "status").c_str());
  // A missing status line also ends here, since atoi gives 0 for an empty text.
  if (result.nExitStatus != 0 || !object.nStatus) {
    object.nStatus = 0;
    object.sError = "s3client.py failed: " + result.sStderr;
    return object;
  }
  object.sError = Field(result.sStdout, "error");
  if (!object.Found()) return object;
  object.sContentType = Field(result.sStdout, "content-type");
  object.sETag = Field(result.sStdout, "etag");
  // Must be read before scratch goes out of scope.
  object.sBytes = ReadFileBytes(scratch / "object");
  return object;
}

std::vector<std::string> CTestObjectStore::ListKeys(const std::string& sBucket) const {
  const CRunResult result = RunProgram(ClientArgs("list", sBucket), {}, {}, 120);
  std::vector<std::string> keys;
  std::istringstream in(result.sStdout);
  for (std::string sLine; std::getline(in, sLine);) keys.push_back(sLine);
  return keys;
}

std::unique_ptr<CS3OverwriteWatcher> CS3OverwriteWatcher::Start(const CTestObjectStore& store,
                                                                const std::string& sBucket, const std::string& sKey,
                                                                std::string* sError) {
  std::unique_ptr<CS3OverwriteWatcher> watcher(new CS3OverwriteWatcher);
  std::vector<std::string> args = store.ClientArgs("watch", sBucket);
  // The records go to the watcher's own folder, where Stop finds them. The store serves only to
  // build the arguments and is not held, so the test has to keep it alive while the loop runs.
  args.insert(args.end(), {"--key", sKey, "--out", watcher->m_dir / "reads"});
  std::string sWhy;
  if (!watcher->m_process.Start(args, &sWhy)) {
    if (sError) *sError = "the reader did not start: " + sWhy;
    return nullptr;
  }
  return watcher;
}

std::vector<CS3Read> CS3OverwriteWatcher::Stop() {
  // The reader has to end first, so that the file is no longer growing while it is parsed.
  m_process.Stop();
  std::vector<CS3Read> reads;
  std::istringstream in(ReadFileBytes(m_dir / "reads"));
  for (std::string sLine; std::getline(in, sLine);) {
    std::istringstream fields(sLine);
    CS3Read read;
    // Fields are parted by blanks and read by position. A failed GET has "-" in place of the hash,
    // which keeps the error code in the fourth place: "404 0 - NoSuchKey" puts NoSuchKey in sETag.
    fields >> read.nStatus >> read.nSize >> read.sSha256 >> read.sETag;
    reads.push_back(read);
  }
  return reads;
}

}  // namespace corvisk::test
