// Uploads to OpenSSH's sshd: by key and by agent, plain and atomic, what a reader of the final name
// sees meanwhile, the server's refusals, rename and remove, and the logins that must fail.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "sftp/sftptransfer.h"
#include "sftptest.h"
#include "sshdserver.h"
#include "support/casename.h"
#include "support/envguard.h"

namespace corvisk::test {
namespace {

class CSftpSshdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string sError;
    m_pSshd = CTestSshd::Start({}, &sError);
    ASSERT_TRUE(m_pSshd) << sError;
    m_sKnownHosts = m_pSshd->Scratch("known_hosts");
    WriteFileBytes(m_sKnownHosts, m_pSshd->KnownHostsLine("ed25519"));
  }

  // Logs in with the key sshd knows and checks the host against the test's known-hosts file.
  CSftpServer ByKey() const {
    CSftpServer server;
    server.sHost = "127.0.0.1";
    server.nPort = static_cast<uint16_t>(m_pSshd->Port());
    server.sUser = CurrentUserName();
    server.sIdentityFile = m_pSshd->UserKey();
    server.bUseAgent = false;
    server.vsKnownHostsFiles = {m_sKnownHosts};
    return server;
  }

  std::unique_ptr<CTestSshd> m_pSshd;
  std::string m_sKnownHosts;
  CTempDir m_local;
};

struct CUploadCase {
  const char* pszName;
  bool bAtomic;
  size_t nSize;
  uint32_t nChunk;  // 0: the server's largest
};
using corvisk::test::PrintTo;

class CSftpUploadByKeyTest : public CSftpSshdTest, public ::testing::WithParamInterface<CUploadCase> {};

// The file arrives byte for byte; progress comes per chunk on the calling thread and ends at the
// size; an atomic upload leaves no temporary file behind.
TEST_P(CSftpUploadByKeyTest, ArrivesWhole) {
  const CUploadCase& c = GetParam();
  const std::string sPayload = RandomPayload(c.nSize, 7);
  WriteFileBytes(m_local / "pic.jpg", sPayload);
  CRecordingNotify notify;
  CSftpSession session(&notify);
  session.m_nChunkSize = c.nChunk;
  ASSERT_TRUE(Succeeded(session.Connect(ByKey())));
  const CSftpResult result = session.Upload(m_local / "pic.jpg", m_pSshd->PathOf("pic.jpg"), c.bAtomic);
  ASSERT_TRUE(result.IsOk()) << Describe(result);

  EXPECT_EQ(ReadFileBytes(m_pSshd->PathOf("pic.jpg")), sPayload);
  EXPECT_EQ(ListDirectory(m_pSshd->Folder()), std::vector<std::string>{"pic.jpg"});
  const auto progress = notify.Progress();
  const uint32_t nChunk = session.ChunkSize();
  ASSERT_EQ(progress.size(), (c.nSize + nChunk - 1) / nChunk);
  uint64_t nBefore = 0;
  for (const auto& step : progress) {
    EXPECT_EQ(step.nTotal, c.nSize);
    EXPECT_GT(step.nDone, nBefore);
    EXPECT_LE(step.nDone - nBefore, nChunk);
    nBefore = step.nDone;
  }
  EXPECT_EQ(nBefore, c.nSize);
  for (std::thread::id id : notify.Threads()) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(notify.Saw(ESftpPhase::Renaming), c.bAtomic);
}

INSTANTIATE_TEST_SUITE_P(Cases, CSftpUploadByKeyTest,
                         ::testing::Values(CUploadCase{"PlainPicture", false, 100 * 1000, 0},
                                           CUploadCase{"AtomicPicture", true, 100 * 1000, 0},
                                           CUploadCase{"PlainSmallChunks", false, 50 * 1000 + 17, 4096},
                                           CUploadCase{"AtomicSmallChunks", true, 50 * 1000 + 17, 4096},
                                           CUploadCase{"PlainEmpty", false, 0, 0},
                                           CUploadCase{"AtomicEmpty", true, 0, 0},
                                           CUploadCase{"SeveralLargestChunks", false, 3 * 1024 * 1024 + 5, 0}),
                         [](const auto& info) { return std::string(info.param.pszName); });

// OpenSSH states its largest write (limits@openssh.com), and the session uses it unless told less.
TEST_F(CSftpSshdTest, UsesTheServersLargestWrite) {
  CSftpSession session;
  ASSERT_TRUE(Succeeded(session.Connect(ByKey())));
  EXPECT_EQ(session.ChunkSize(), 261120u);
  EXPECT_TRUE(session.HasPosixRename());
}

// The keys of an ssh-agent the test started: found through SSH_AUTH_SOCK, before any identity file.
TEST_F(CSftpSshdTest, UploadsByAgent) {
  std::string sError;
  auto pAgent = CTestAgent::Start(&sError);
  ASSERT_TRUE(pAgent) << sError;
  ASSERT_TRUE(pAgent->Add(m_pSshd->UserKey()));
  CScopedEnv env({{"SSH_AUTH_SOCK", pAgent->Socket().c_str()}});
  for (bool bAtomic : {false, true}) {
    SCOPED_TRACE(bAtomic);
    const std::string sPayload = RandomPayload(120 * 1000, bAtomic ? 2 : 3);
    WriteFileBytes(m_local / "pic.jpg", sPayload);
    CSftpServer server = ByKey();
    server.sIdentityFile.clear();
    server.bUseAgent = true;
    CSftpSession session;
    const CSftpResult connected = session.Connect(server);
    ASSERT_TRUE(connected.IsOk()) << Describe(connected);
    const CSftpResult result = session.Upload(m_local / "pic.jpg", m_pSshd->PathOf("pic.jpg"), bAtomic);
    ASSERT_TRUE(result.IsOk()) << Describe(result);
    EXPECT_EQ(ReadFileBytes(m_pSshd->PathOf("pic.jpg")), sPayload);
  }
  EXPECT_NE(m_pSshd->Log().find("Accepted publickey"), std::string::npos);
}

// The agent comes before the identity file: with the agent's key accepted, a key file the server does
// not know is never offered.
TEST_F(CSftpSshdTest, AgentIsAskedBeforeTheIdentityFile) {
  std::string sError;
  auto pAgent = CTestAgent::Start(&sError);
  ASSERT_TRUE(pAgent) << sError;
  ASSERT_TRUE(pAgent->Add(m_pSshd->UserKey()));
  ASSERT_TRUE(GenerateKey(m_local / "other_key", "ed25519", &sError)) << sError;
  CScopedEnv env({{"SSH_AUTH_SOCK", pAgent->Socket().c_str()}});
  CSftpServer server = ByKey();
  server.bUseAgent = true;
  server.sIdentityFile = m_local / "other_key";
  CSftpSession session;
  ASSERT_TRUE(Succeeded(session.Connect(server)));
  session.Disconnect();
  m_pSshd->Stop();
  const std::string sOther = FingerprintOf(m_local / "other_key.pub");
  EXPECT_EQ(m_pSshd->Log().find(sOther), std::string::npos) << m_pSshd->Log();
}

// An agent that cannot be reached does not stop the login: the identity file is tried next.
TEST_F(CSftpSshdTest, UnreachableAgentFallsBackToTheIdentityFile) {
  CScopedEnv env({{"SSH_AUTH_SOCK", (m_local / "no-agent.sock").c_str()}});
  CSftpServer server = ByKey();
  server.bUseAgent = true;
  CSftpSession session;
  ASSERT_TRUE(Succeeded(session.Connect(server)));
}

// While an upload runs, the final name holds the old picture until the rename puts the whole new one
// there. The same check with the atomic upload off sees the partial file, so it would catch one.
TEST_F(CSftpSshdTest, ReaderOfTheFinalNameNeverSeesAPartialFile) {
  const std::string sOld = RandomPayload(150 * 1000, 11);
  const std::string sNew = RandomPayload(2 * 1024 * 1024, 12);
  WriteFileBytes(m_local / "new.jpg", sNew);
  const std::string sFinal = m_pSshd->PathOf("pic.jpg");

  for (bool bAtomic : {true, false}) {
    SCOPED_TRACE(bAtomic);
    WriteFileBytes(sFinal, sOld);
    std::atomic<bool> bDone{false};
    std::atomic<int> nTorn{0};
    std::atomic<int> nReads{0};
    std::thread reader([&] {
      while (!bDone.load()) {
        const std::string sSeen = ReadFileBytes(sFinal);
        if (sSeen != sOld && sSeen != sNew) ++nTorn;
        ++nReads;
      }
    });
    int nPartialAtChunk = 0;
    CRecordingNotify notify;
    notify.m_fnOnProgress = [&](uint64_t nDone, uint64_t nTotal) {
      // The server has written this chunk before it answered: a partial final file is there now.
      if (nDone < nTotal && ReadFileBytes(sFinal) != sOld) ++nPartialAtChunk;
    };
    CSftpSession session(&notify);
    session.m_nChunkSize = 64 * 1024;
    ASSERT_TRUE(Succeeded(session.Connect(ByKey())));
    const CSftpResult result = session.Upload(m_local / "new.jpg", sFinal, bAtomic);
    bDone = true;
    reader.join();
    ASSERT_TRUE(result.IsOk()) << Describe(result);
    EXPECT_EQ(ReadFileBytes(sFinal), sNew);
    EXPECT_GT(nReads.load(), 0);
    if (bAtomic) {
      EXPECT_EQ(nPartialAtChunk, 0);
      EXPECT_EQ(nTorn.load(), 0);
    } else {
      EXPECT_GT(nPartialAtChunk, 0);
    }
  }
}

// Abort in the middle of an atomic upload, from another thread or from a progress notification: the
// server answers at once, so the session is still usable and removes the temporary file; the old
// picture stays.
TEST_F(CSftpSshdTest, AbortedAtomicUploadRemovesItsTemporaryFile) {
  const std::string sOld = RandomPayload(1000, 21);
  WriteFileBytes(m_local / "new.jpg", RandomPayload(8 * 1024 * 1024, 22));
  for (const bool bFromNotification : {false, true}) {
    SCOPED_TRACE(bFromNotification);
    WriteFileBytes(m_pSshd->PathOf("pic.jpg"), sOld);
    CRecordingNotify notify;
    CSftpSession session(&notify);
    session.m_nChunkSize = 64 * 1024;
    if (bFromNotification) {
      notify.m_fnOnProgress = [&](uint64_t nDone, uint64_t) {
        if (nDone >= 3 * 64 * 1024) session.Abort();
      };
    }
    ASSERT_TRUE(Succeeded(session.Connect(ByKey())));
    const auto Upload = [&] { return session.Upload(m_local / "new.jpg", m_pSshd->PathOf("pic.jpg"), true); };
    const CSftpResult result =
        bFromNotification ? Upload() : RunAbortedWhen(session, Upload, [&] { return notify.Progress().size() >= 3; });
    EXPECT_EQ(result.eError, ESftpError::Cancelled) << Describe(result);
    EXPECT_TRUE(notify.Saw(ESftpPhase::Removing));
    EXPECT_EQ(ListDirectory(m_pSshd->Folder()), std::vector<std::string>{"pic.jpg"});
    EXPECT_EQ(ReadFileBytes(m_pSshd->PathOf("pic.jpg")), sOld);
  }
}

// Sets a file's (or a link's own) modification time to nSeconds ago.
void Backdate(const std::string& sPath, int nSeconds) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= nSeconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, sPath.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << sPath;
}

// What earlier runs may have left beside pic.jpg: their temporary files, old and young, and names
// that only look like such files. An atomic upload removes the temporary files of its own remote
// file once they are older than any upload may still be writing them (the leftover age, or the
// limits of the upload when they are longer), by the server's clock; nothing else, ever.
TEST_F(CSftpSshdTest, AtomicUploadRemovesOnlyOldLeftoversOfItsFile) {
  constexpr int kMinute = 60;
  const std::string sRemote = m_pSshd->PathOf("pic.jpg");
  const std::string sOwnName = TemporaryRemoteName(sRemote).substr(m_pSshd->Folder().size() + 1);
  struct CLeftover {
    std::string sName;
    int nAgeSeconds;
    bool bRemoved;
  };
  const std::vector<CLeftover> leftovers = {
      {sOwnName, 20 * kMinute, true},  // of an earlier upload of this run
      {".corvisk-pic.jpg.4242-0badcafe-7", 16 * kMinute, true},
      {".corvisk-pic.jpg.4243-0badcafe-1", 14 * kMinute, false},  // another run may still be writing it
      {".corvisk-other.jpg.4242-0badcafe-7", 24 * 60 * kMinute, false},
      {".corvisk-pic.jpg.4242-0BADCAFE-7", 24 * 60 * kMinute, false},
      {".corvisk-pic.jpg.4242-0badcafe-7.part", 24 * 60 * kMinute, false},
      {".corvisk-pic.jpg", 24 * 60 * kMinute, false},
      {"pic.jpg.4242-0badcafe-7", 24 * 60 * kMinute, false},
      {"victim.jpg", 24 * 60 * kMinute, false},
  };
  for (const CLeftover& leftover : leftovers) {
    WriteFileBytes(m_pSshd->PathOf(leftover.sName), "part of a picture");
    Backdate(m_pSshd->PathOf(leftover.sName), leftover.nAgeSeconds);
  }
  // A folder and a link under names of leftovers are no files of an upload.
  const std::string sFolder = m_pSshd->PathOf(".corvisk-pic.jpg.4244-0badcafe-2");
  const std::string sLink = m_pSshd->PathOf(".corvisk-pic.jpg.4245-0badcafe-3");
  ASSERT_EQ(::mkdir(sFolder.c_str(), 0755), 0);
  ASSERT_EQ(::symlink("victim.jpg", sLink.c_str()), 0);
  Backdate(sFolder, 24 * 60 * kMinute);
  Backdate(sLink, 24 * 60 * kMinute);
  const auto Names = [&](bool bAfterRemoval) {
    std::vector<std::string> names = {".corvisk-pic.jpg.4244-0badcafe-2", ".corvisk-pic.jpg.4245-0badcafe-3",
                                      "pic.jpg"};
    for (const CLeftover& leftover : leftovers) {
      if (!bAfterRemoval || !leftover.bRemoved) names.push_back(leftover.sName);
    }
    std::sort(names.begin(), names.end());
    return names;
  };

  WriteFileBytes(m_local / "pic.jpg", "new picture");
  CTransferJob job;
  job.sServer = "127.0.0.1";
  job.nPort = static_cast<uint16_t>(m_pSshd->Port());
  job.sUserName = CurrentUserName();
  job.sLocalFile = m_local / "pic.jpg";
  job.sRemoteFile = sRemote;
  const auto Upload = [&](bool bAtomic, uint32_t dwTotalTimeout) {
    job.bAtomic = bAtomic;
    job.dwTotalTimeout = dwTotalTimeout;
    CSftpTransfer transfer(job, CSftpOptions{m_pSshd->UserKey(), m_sKnownHosts, {}});
    EXPECT_TRUE(transfer.Run());
    EXPECT_EQ(ReadFileBytes(sRemote), "new picture");
  };
  CScopedEnv env({{"SSH_AUTH_SOCK", nullptr}});
  Upload(false, 0);  // writes in place: no temporary file of its own, and no removal
  EXPECT_EQ(ListDirectory(m_pSshd->Folder()), Names(false));
  Upload(true, 30 * kMinute * 1000);  // an upload of this length may still be writing them
  EXPECT_EQ(ListDirectory(m_pSshd->Folder()), Names(false));
  Upload(true, 0);
  EXPECT_EQ(ListDirectory(m_pSshd->Folder()), Names(true));
  EXPECT_EQ(ReadFileBytes(m_pSshd->PathOf("victim.jpg")), "part of a picture");
}

// A folder that is not there: the server's own words and status come back, nothing is left behind,
// and the session goes on working.
TEST_F(CSftpSshdTest, MissingRemoteFolderIsReportedWithTheServersMessage) {
  WriteFileBytes(m_local / "pic.jpg", "picture");
  CSftpSession session;
  ASSERT_TRUE(Succeeded(session.Connect(ByKey())));
  for (bool bAtomic : {false, true}) {
    SCOPED_TRACE(bAtomic);
    const CSftpResult result = session.Upload(m_local / "pic.jpg", m_pSshd->PathOf("missing/pic.jpg"), bAtomic);
    EXPECT_EQ(result.eError, ESftpError::ServerRefused) << Describe(result);
    EXPECT_EQ(result.nStatus, 2u);  // SSH_FX_NO_SUCH_FILE
    EXPECT_EQ(result.sServerText, "No such file");
    EXPECT_NE(result.sMessage.find("No such file"), std::string::npos) << result.sMessage;
    EXPECT_NE(result.sMessage.find("missing/"), std::string::npos) << result.sMessage;
  }
  EXPECT_EQ(ListDirectory(m_pSshd->Folder()), std::vector<std::string>{});
  EXPECT_TRUE(Succeeded(session.Upload(m_local / "pic.jpg", m_pSshd->PathOf("pic.jpg"), true)));
  EXPECT_EQ(ReadFileBytes(m_pSshd->PathOf("pic.jpg")), "picture");
}

// Rename replaces the target in one step; remove takes a file away and reports one that is not there.
TEST_F(CSftpSshdTest, RenameReplacesAndRemoveRemoves) {
  WriteFileBytes(m_pSshd->PathOf("a"), "new");
  WriteFileBytes(m_pSshd->PathOf("b"), "old");
  CSftpSession session;
  ASSERT_TRUE(Succeeded(session.Connect(ByKey())));
  const CSftpResult renamed = session.Rename(m_pSshd->PathOf("a"), m_pSshd->PathOf("b"));
  ASSERT_TRUE(renamed.IsOk()) << Describe(renamed);
  EXPECT_EQ(ListDirectory(m_pSshd->Folder()), std::vector<std::string>{"b"});
  EXPECT_EQ(ReadFileBytes(m_pSshd->PathOf("b")), "new");

  const CSftpResult missing = session.Rename(m_pSshd->PathOf("a"), m_pSshd->PathOf("c"));
  EXPECT_EQ(missing.eError, ESftpError::ServerRefused) << Describe(missing);
  EXPECT_EQ(missing.nStatus, 2u);

  EXPECT_TRUE(Succeeded(session.Remove(m_pSshd->PathOf("b"))));
  EXPECT_EQ(ListDirectory(m_pSshd->Folder()), std::vector<std::string>{});
  const CSftpResult gone = session.Remove(m_pSshd->PathOf("b"));
  EXPECT_EQ(gone.eError, ESftpError::ServerRefused);
  EXPECT_EQ(gone.nStatus, 2u);
}

// A local file that cannot be read fails before anything is created on the server.
TEST_F(CSftpSshdTest, UnreadableLocalFileCreatesNothing) {
  CSftpSession session;
  ASSERT_TRUE(Succeeded(session.Connect(ByKey())));
  const CSftpResult result = session.Upload(m_local / "absent.jpg", m_pSshd->PathOf("pic.jpg"), false);
  EXPECT_EQ(result.eError, ESftpError::LocalFile);
  EXPECT_EQ(result.nOsError, ENOENT);
  EXPECT_EQ(ListDirectory(m_pSshd->Folder()), std::vector<std::string>{});
}

// Sessions that end well, end with a refusal, log in by agent, or are simply let go leave no
// descriptor open.
TEST_F(CSftpSshdTest, LeavesNothingOpen) {
  WriteFileBytes(m_local / "pic.jpg", "picture");
  std::string sError;
  auto pAgent = CTestAgent::Start(&sError);
  ASSERT_TRUE(pAgent) << sError;
  ASSERT_TRUE(pAgent->Add(m_pSshd->UserKey()));
  const size_t nFdsBefore = ListDirectory("/proc/self/fd").size();
  {
    CScopedEnv env({{"SSH_AUTH_SOCK", pAgent->Socket().c_str()}});
    CSftpServer server = ByKey();
    server.sIdentityFile.clear();
    server.bUseAgent = true;
    CSftpSession session;
    ASSERT_TRUE(Succeeded(session.Connect(server)));
  }
  for (const char* pszRemote : {"pic.jpg", "missing/pic.jpg"}) {
    CSftpSession session;
    ASSERT_TRUE(Succeeded(session.Connect(ByKey())));
    static_cast<void>(session.Upload(m_local / "pic.jpg", m_pSshd->PathOf(pszRemote), true));
    session.Disconnect();
  }
  {
    CSftpSession session;
    ASSERT_TRUE(Succeeded(session.Connect(ByKey())));
  }
  EXPECT_EQ(ListDirectory("/proc/self/fd").size(), nFdsBefore);
}

// Operations need a connected session, and a session connects once.
TEST_F(CSftpSshdTest, OperationsNeedAConnection) {
  CSftpSession session;
  EXPECT_EQ(session.Put(m_local / "x", m_pSshd->PathOf("x")).eError, ESftpError::NotConnected);
  EXPECT_EQ(session.Remove(m_pSshd->PathOf("x")).eError, ESftpError::NotConnected);
  ASSERT_TRUE(Succeeded(session.Connect(ByKey())));
  EXPECT_EQ(session.Connect(ByKey()).eError, ESftpError::InvalidArgument);
  session.Disconnect();
  EXPECT_EQ(session.Remove(m_pSshd->PathOf("x")).eError, ESftpError::NotConnected);
}

// A failed connect and a disconnect are final: the session connects no more. A disconnect before
// any connect leaves it new.
TEST_F(CSftpSshdTest, AFailedOrClosedSessionStaysSo) {
  CSftpSession fresh;
  fresh.Disconnect();
  EXPECT_TRUE(Succeeded(fresh.Connect(ByKey())));

  CSftpSession refused;
  CSftpServer unknownHost = ByKey();
  const std::string sEmpty = m_pSshd->Scratch("no_hosts");
  WriteFileBytes(sEmpty, "");
  unknownHost.vsKnownHostsFiles = {sEmpty};
  EXPECT_EQ(refused.Connect(unknownHost).eError, ESftpError::HostKeyUnknown);
  EXPECT_EQ(refused.Connect(ByKey()).eError, ESftpError::InvalidArgument);
  EXPECT_EQ(refused.Put(m_local / "x", m_pSshd->PathOf("x")).eError, ESftpError::NotConnected);
  refused.Disconnect();
  EXPECT_EQ(refused.Connect(ByKey()).eError, ESftpError::InvalidArgument);
}

struct CLoginCase {
  const char* pszName;
  std::function<void(CSftpServer&, const CTestSshd&, CTempDir&)> fnSetUp;
  ESftpError eExpected;
  const char* pszInMessage;
  bool bReachesServer;  // whether the server sees a login attempt
};

class CSftpLoginTest : public CSftpSshdTest, public ::testing::WithParamInterface<CLoginCase> {};

TEST_P(CSftpLoginTest, FailsAsExpected) {
  const CLoginCase& c = GetParam();
  CSftpServer server = ByKey();
  c.fnSetUp(server, *m_pSshd, m_local);
  CScopedEnv env({{"SSH_AUTH_SOCK", nullptr}});
  CSftpSession session;
  const CSftpResult result = session.Connect(server);
  EXPECT_EQ(result.eError, c.eExpected) << Describe(result);
  EXPECT_NE(result.sMessage.find(c.pszInMessage), std::string::npos) << result.sMessage;
  m_pSshd->Stop();
  EXPECT_EQ(m_pSshd->SawLoginAttempt(), c.bReachesServer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CSftpLoginTest,
    ::testing::Values(
        CLoginCase{"KeyTheServerDoesNotKnow",
                   [](CSftpServer& s, const CTestSshd&, CTempDir& dir) {
                     std::string sError;
                     ASSERT_TRUE(GenerateKey(dir / "other_key", "ed25519", &sError)) << sError;
                     s.sIdentityFile = dir / "other_key";
                   },
                   ESftpError::AuthenticationFailed, "refused the login", true},
        CLoginCase{"KeyUnderAPassphrase",
                   [](CSftpServer& s, const CTestSshd&, CTempDir& dir) {
                     std::string sError;
                     ASSERT_TRUE(GenerateKey(dir / "locked_key", "ed25519", &sError, "secret phrase")) << sError;
                     s.sIdentityFile = dir / "locked_key";
                   },
                   ESftpError::IdentityFileUnusable, "passphrase", false},
        CLoginCase{"MissingIdentityFile",
                   [](CSftpServer& s, const CTestSshd&, CTempDir& dir) { s.sIdentityFile = dir / "absent_key"; },
                   ESftpError::IdentityFileUnusable, "absent_key", false},
        CLoginCase{"IdentityFileThatIsNoKey",
                   [](CSftpServer& s, const CTestSshd&, CTempDir& dir) {
                     WriteFileBytes(dir / "not_a_key", "hello\n");
                     s.sIdentityFile = dir / "not_a_key";
                   },
                   ESftpError::IdentityFileUnusable, "not_a_key", false},
        CLoginCase{"NothingToLogInWith", [](CSftpServer& s, const CTestSshd&, CTempDir&) { s.sIdentityFile.clear(); },
                   ESftpError::NoCredentials, "nothing to log in", false}),
    [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
}  // namespace corvisk::test
