// The S3 object store the upload tests use (a Ceph cluster's RADOS Gateway on 127.0.0.1), proven
// with clients independent of the program: curl signing with SigV4 writes, boto3 reads back. Also
// the error answers that uploads will meet, a reader beside overwrites, and that no daemon outlives
// its test, however the test ends.

#include "support/objectstore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "support/casename.h"

namespace corvisk::test {
namespace {

std::string RandomBytes(size_t nSize, unsigned nSeed) {
  std::mt19937 random(nSeed);
  std::string sBytes(nSize, '\0');
  for (char& c : sBytes) c = static_cast<char>(random());
  return sBytes;
}

// The value of an XML element in an S3 answer ("" when it has none).
std::string XmlValue(const std::string& sXml, const std::string& sElement) {
  const std::string sOpen = "<" + sElement + ">", sClose = "</" + sElement + ">";
  const size_t nStart = sXml.find(sOpen);
  if (nStart == std::string::npos) return {};
  const size_t nEnd = sXml.find(sClose, nStart);
  return nEnd == std::string::npos ? std::string() : sXml.substr(nStart + sOpen.size(), nEnd - nStart - sOpen.size());
}

// Whether every process has ended within nSeconds (the daemons go by signal, which takes a moment).
bool AllEnd(const std::vector<CTestObjectStore::CProcess>& processes, int nSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
  for (;;) {
    bool bAnyRuns = false;
    for (const auto& process : processes) bAnyRuns = bAnyRuns || ProcessRuns(process.nPid, process.sName);
    if (!bAnyRuns) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Describe(const std::vector<CTestObjectStore::CProcess>& processes) {
  std::string sText;
  for (const auto& process : processes) {
    sText += process.sName + " " + std::to_string(process.nPid) +
             (ProcessRuns(process.nPid, process.sName) ? " runs; " : " ended; ");
  }
  return sText;
}

class CObjectStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string sError;
    m_pStore = CTestObjectStore::Shared(&sError);
    ASSERT_TRUE(m_pStore) << sError;
    m_sBucket = m_pStore->MakeBucket("smoke", &sError);
    ASSERT_FALSE(m_sBucket.empty()) << sError;
  }

  std::string LocalFile(const std::string& sName, const std::string& sBytes) const {
    WriteFileBytes(m_local / sName, sBytes);
    return m_local / sName;
  }

  CTestObjectStore* m_pStore = nullptr;
  std::string m_sBucket;
  CTempDir m_local;
};

// A signed PUT arrives whole, with its content type and the MD5 of its bytes as its ETag, in both
// addressing styles; boto3 and curl read the same back.
TEST_F(CObjectStoreTest, SignedPutReadsBackWhole) {
  const std::string sPicture = RandomBytes(300 * 1024 + 7, 1);
  const std::string sFile = LocalFile("picture.jpg", sPicture);
  const std::string sETag = "\"" + Md5Hex(sPicture) + "\"";

  const CCurlAnswer put =
      m_pStore->Curl("PUT", "/" + m_sBucket + "/cam/picture.jpg", sFile, {"-H", "Content-Type: image/jpeg"});
  ASSERT_EQ(put.nStatus, 200) << put.sBody;
  EXPECT_EQ(put.Header("ETag"), sETag);

  const CS3Object object = m_pStore->ReadObject(m_sBucket, "cam/picture.jpg");
  ASSERT_TRUE(object.Found()) << object.nStatus << " " << object.sError;
  EXPECT_EQ(object.sContentType, "image/jpeg");
  EXPECT_EQ(object.sETag, sETag);
  EXPECT_TRUE(object.sBytes == sPicture) << "boto3 read " << object.sBytes.size() << " bytes";

  const CCurlAnswer get = m_pStore->Curl("GET", "/" + m_sBucket + "/cam/picture.jpg");
  EXPECT_EQ(get.nStatus, 200);
  EXPECT_TRUE(get.sBody == sPicture);

  const CCurlAnswer virtualHost = m_pStore->Curl("PUT", m_pStore->VirtualHostEndpoint(m_sBucket) + "/by-host.jpg",
                                                 sFile, {"-H", "Content-Type: image/jpeg"});
  ASSERT_EQ(virtualHost.nStatus, 200) << virtualHost.sBody;
  EXPECT_TRUE(m_pStore->ReadObject(m_sBucket, "by-host.jpg").sBytes == sPicture);
  EXPECT_EQ(m_pStore->ListKeys(m_sBucket), (std::vector<std::string>{"by-host.jpg", "cam/picture.jpg"}));
}

struct CRefusalCase {
  const char* pszName;
  enum { kWrongSecret, kUnknownKey, kMissingBucket, kOtherUsersBucket } eWho;
  int nStatus;
  const char* pszCode;
};
using corvisk::test::PrintTo;

class CObjectStoreRefusalTest : public CObjectStoreTest, public ::testing::WithParamInterface<CRefusalCase> {};

// The answers a refused upload gets, as the gateway gives them: the status, the S3 error code in the
// XML body (with the bucket named where one is missing), nothing stored, and never the secret in
// the body. The bodies are printed for the record.
TEST_P(CObjectStoreRefusalTest, AnswersWithTheS3Error) {
  const CRefusalCase& c = GetParam();
  const std::string sFile = LocalFile("picture.jpg", RandomBytes(1000, 2));
  CS3Credentials keys = m_pStore->Credentials();
  std::string sBucket = m_sBucket;
  switch (c.eWho) {
    case CRefusalCase::kWrongSecret:
      keys.sSecretKey = "not-the-secret-of-this-user";
      break;
    case CRefusalCase::kUnknownKey:
      keys.sAccessKey = "NOSUCHACCESSKEYID";
      break;
    case CRefusalCase::kMissingBucket:
      sBucket = "no-such-bucket";
      break;
    case CRefusalCase::kOtherUsersBucket: {
      std::string sError;
      keys = m_pStore->MakeUser("intruder", &sError);
      ASSERT_FALSE(keys.sAccessKey.empty()) << sError;
      break;
    }
  }
  const CCurlAnswer answer =
      m_pStore->Curl("PUT", "/" + sBucket + "/picture.jpg", sFile, {"-H", "Content-Type: image/jpeg"}, &keys);
  std::cout << c.pszName << ": HTTP " << answer.nStatus << "\n" << answer.sBody << "\n";
  RecordProperty("answer", answer.sBody);

  EXPECT_EQ(answer.nStatus, c.nStatus);
  EXPECT_EQ(XmlValue(answer.sBody, "Code"), c.pszCode) << answer.sBody;
  EXPECT_NE(XmlValue(answer.sBody, "RequestId"), "");
  if (c.eWho == CRefusalCase::kMissingBucket) {
    EXPECT_EQ(XmlValue(answer.sBody, "BucketName"), "no-such-bucket");
  }
  EXPECT_EQ(answer.sBody.find(keys.sSecretKey), std::string::npos);
  EXPECT_EQ(answer.sBody.find(m_pStore->SecretKey()), std::string::npos);
  EXPECT_EQ(m_pStore->ReadObject(m_sBucket, "picture.jpg").sError, "NoSuchKey");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, CObjectStoreRefusalTest,
    ::testing::Values(CRefusalCase{"WrongSecret", CRefusalCase::kWrongSecret, 403, "SignatureDoesNotMatch"},
                      CRefusalCase{"UnknownAccessKey", CRefusalCase::kUnknownKey, 403, "InvalidAccessKeyId"},
                      CRefusalCase{"MissingBucket", CRefusalCase::kMissingBucket, 404, "NoSuchBucket"},
                      CRefusalCase{"OtherUsersBucket", CRefusalCase::kOtherUsersBucket, 403, "AccessDenied"}),
    [](const auto& info) { return std::string(info.param.pszName); });

// A reader that loops GETs while the object is overwritten again and again, with sizes on both
// sides of the gateway's 4 MiB stripe, only ever sees one whole version.
TEST_F(CObjectStoreTest, ReaderBesideOverwritesSeesOnlyWholeVersions) {
  const std::vector<size_t> sizes = {64 * 1024, 6 * 1024 * 1024 + 3, 1024 * 1024 + 1};
  std::map<std::string, size_t> versions;  // sha256 -> size
  std::vector<std::string> files;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string sBytes = RandomBytes(sizes[i], 10 + static_cast<unsigned>(i));
    versions[Sha256Hex(sBytes)] = sBytes.size();
    files.push_back(LocalFile("version" + std::to_string(i), sBytes));
  }
  const std::string sPath = "/" + m_sBucket + "/live.jpg";
  ASSERT_EQ(m_pStore->Curl("PUT", sPath, files[0]).nStatus, 200);

  std::string sError;
  auto watcher = CS3OverwriteWatcher::Start(*m_pStore, m_sBucket, "live.jpg", &sError);
  ASSERT_TRUE(watcher) << sError;
  for (int n = 1; n <= 12; ++n) {
    ASSERT_EQ(m_pStore->Curl("PUT", sPath, files[static_cast<size_t>(n) % files.size()]).nStatus, 200);
  }
  const std::vector<CS3Read> reads = watcher->Stop();

  ASSERT_FALSE(reads.empty());
  std::set<std::string> seen;
  for (const CS3Read& read : reads) {
    ASSERT_EQ(read.nStatus, 200) << read.sETag;
    ASSERT_TRUE(versions.count(read.sSha256)) << "a read of " << read.nSize << " bytes is no version";
    EXPECT_EQ(read.nSize, versions[read.sSha256]);
    seen.insert(read.sSha256);
  }
  std::cout << reads.size() << " reads saw " << seen.size() << " versions\n";
  EXPECT_GE(seen.size(), 2u) << "the reader did not overlap the overwrites";
}

// Folders that a Ceph installation would use; the test cluster writes none of them.
const std::vector<std::string> kSystemFolders = {"/etc/ceph", "/var/lib/ceph", "/var/log/ceph", "/run/ceph"};

// Every file under the folders, with its size and time of change.
std::map<std::string, std::string> Snapshot(const std::vector<std::string>& folders) {
  std::map<std::string, std::string> files;
  for (const std::string& sFolder : folders) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(sFolder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      struct stat info {};
      if (::lstat(it->path().c_str(), &info) == 0) {
        files[it->path()] = std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
                            std::to_string(info.st_mtim.tv_nsec);
      }
    }
  }
  return files;
}

// A cluster of its own, timed from the launch to its first stored object (printed, never asserted);
// stopped, it leaves no daemon, no folder of its own, and nothing in Ceph's system folders.
TEST(ObjectStoreLifetimeTest, FirstPutThenStopLeavesNothing) {
  const auto before = Snapshot(kSystemFolders);
  const auto launched = std::chrono::steady_clock::now();
  std::string sError;
  auto store = CTestObjectStore::Start(&sError);
  ASSERT_TRUE(store) << sError;
  const std::string sBucket = store->MakeBucket("first", &sError);
  ASSERT_FALSE(sBucket.empty()) << sError;
  CTempDir local;
  WriteFileBytes(local / "first.jpg", RandomBytes(50 * 1024, 3));
  ASSERT_EQ(store->Curl("PUT", "/" + sBucket + "/first.jpg", local / "first.jpg").nStatus, 200);
  const double dFirstPut = std::chrono::duration<double>(std::chrono::steady_clock::now() - launched).count();
  std::cout << "object store: ready after " << store->StartSeconds() << " s, first PUT stored after " << dFirstPut
            << " s\n";
  RecordProperty("ready_seconds", std::to_string(store->StartSeconds()));
  RecordProperty("first_put_seconds", std::to_string(dFirstPut));

  const auto processes = store->Processes();
  ASSERT_EQ(processes.size(), 4u);
  for (const auto& process : processes) EXPECT_TRUE(ProcessRuns(process.nPid, process.sName)) << process.sName;
  const std::string sFolder = store->Folder();
  store->Stop();
  EXPECT_TRUE(AllEnd(processes, 10)) << Describe(processes);
  EXPECT_FALSE(std::filesystem::exists(sFolder));
  EXPECT_EQ(Snapshot(kSystemFolders), before);
}

// However the test ends (killed outright, or its launcher killed), every daemon ends with it and
// the cluster's folder goes.
TEST(ObjectStoreLifetimeTest, DaemonsEndWithAKilledTest) {
  CTempDir scratch;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The test process stand-in: starts a cluster, tells its processes, and dies without a word
    // (never back into the test runner, whatever happened).
    try {
      auto store = CTestObjectStore::Start();
      std::string sList;
      for (const auto& process : store ? store->Processes() : std::vector<CTestObjectStore::CProcess>{}) {
        sList += std::to_string(process.nPid) + " " + process.sName + "\n";
      }
      WriteFileBytes(scratch / "processes", sList + (store ? "folder " + store->Folder() + "\n" : ""));
    } catch (...) {
    }
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<CTestObjectStore::CProcess> processes;
  std::string sFolder;
  std::istringstream in(ReadFileBytes(scratch / "processes"));
  for (std::string sFirst, sSecond; in >> sFirst >> sSecond;) {
    if (sFirst == "folder") {
      sFolder = sSecond;
    } else {
      processes.push_back({std::atoi(sFirst.c_str()), sSecond});
    }
  }
  ASSERT_EQ(processes.size(), 4u) << "the cluster did not start in the child";
  EXPECT_TRUE(AllEnd(processes, 30)) << Describe(processes);
  // The launcher removes the folder after the daemons have gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::exists(sFolder) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(std::filesystem::exists(sFolder));
}

TEST(ObjectStoreLifetimeTest, DaemonsEndWithAKilledLauncher) {
  std::string sError;
  auto store = CTestObjectStore::Start(&sError);
  ASSERT_TRUE(store) << sError;
  const auto processes = store->Processes();
  ASSERT_EQ(processes.size(), 4u);
  ASSERT_EQ(processes[0].sName, "python3");
  ASSERT_EQ(::kill(processes[0].nPid, SIGKILL), 0);
  EXPECT_TRUE(AllEnd(processes, 30)) << Describe(processes);
}

}  // namespace
}  // namespace corvisk::test
