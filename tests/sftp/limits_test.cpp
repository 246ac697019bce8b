// What no file and no agent may hang, and the limits that end what hangs: a known-hosts or identity
// file that is a FIFO is refused at once; an ssh-agent that takes the connection and never answers
// is ended by the silence time-out, the deadline and Abort; a slow line that keeps moving is never
// cut, a line slower than the low-speed limit is.

#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "faultsftp.h"
#include "sftp/sftptransfer.h"
#include "sftptest.h"
#include "silentagent.h"
#include "sshdserver.h"
#include "support/casename.h"
#include "support/envguard.h"
#include "throttlerelay.h"

namespace corvisk::test {
namespace {

// Runs fnCall on a thread of its own; a call that does not return within nSeconds ends the test
// binary (it would hang the run otherwise).
template <typename T>
T WithinSeconds(int nSeconds, const std::function<T()>& fnCall) {
  std::future<T> result = std::async(std::launch::async, fnCall);
  if (result.wait_for(std::chrono::seconds(nSeconds)) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return within " << nSeconds << " s";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return result.get();
}

constexpr int kHangSeconds = 30;

struct CFifoCase {
  const char* pszName;
  enum EFile { KnownHosts, DefaultKnownHosts, IdentityFile } eFile;
  ESftpError eExpected;
  const char* pszInMessage;
};
using corvisk::test::PrintTo;

class CSftpFifoTest : public ::testing::TestWithParam<CFifoCase> {};

// A FIFO in place of a file the session reads (no one ever writes to it) would block the open, and
// libssh's own open during the handshake, for ever: it is refused at once, before any connection
// where the file is named, and read as empty where it is a default.
TEST_P(CSftpFifoTest, IsRefusedAtOnce) {
  const CFifoCase& c = GetParam();
  std::string sError;
  auto pSshd = CTestSshd::Start({}, &sError);
  ASSERT_TRUE(pSshd) << sError;
  CTempDir home;
  ASSERT_EQ(::mkdir((home / ".ssh").c_str(), 0700), 0);
  const std::string sFifo = c.eFile == CFifoCase::DefaultKnownHosts ? home / ".ssh/known_hosts" : home / "fifo";
  ASSERT_EQ(::mkfifo(sFifo.c_str(), 0600), 0);
  WriteFileBytes(home / "known_hosts", pSshd->KnownHostsLine("ed25519"));
  CScopedEnv env({{"HOME", home.Path().c_str()}, {"SSH_AUTH_SOCK", nullptr}});

  CSftpServer server;
  server.sHost = "127.0.0.1";
  server.nPort = static_cast<uint16_t>(pSshd->Port());
  server.sUser = CurrentUserName();
  server.sIdentityFile = c.eFile == CFifoCase::IdentityFile ? sFifo : pSshd->UserKey();
  server.bUseAgent = false;
  if (c.eFile == CFifoCase::KnownHosts) server.vsKnownHostsFiles = {sFifo};
  if (c.eFile == CFifoCase::IdentityFile) server.vsKnownHostsFiles = {home / "known_hosts"};
  const CSftpResult result = WithinSeconds<CSftpResult>(kHangSeconds, [&] {
    CSftpSession session;
    return session.Connect(server);
  });
  EXPECT_EQ(result.eError, c.eExpected) << Describe(result);
  EXPECT_NE(result.sMessage.find(c.pszInMessage), std::string::npos) << result.sMessage;
  pSshd->Stop();
  EXPECT_FALSE(pSshd->SawLoginAttempt());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CSftpFifoTest,
    ::testing::Values(CFifoCase{"KnownHosts", CFifoCase::KnownHosts, ESftpError::KnownHostsUnreadable,
                                "fifo cannot be read: it is not a regular file."},
                      CFifoCase{"DefaultKnownHosts", CFifoCase::DefaultKnownHosts, ESftpError::HostKeyUnknown,
                                "is not known"},
                      CFifoCase{"IdentityFile", CFifoCase::IdentityFile, ESftpError::IdentityFileUnusable,
                                "fifo cannot be read: it is not a regular file."}),
    [](const auto& info) { return std::string(info.param.pszName); });

struct CAgentCase {
  const char* pszName;
  uint32_t dwSilence;   // ms
  uint32_t dwDeadline;  // ms
  bool bAbort;          // Abort once the agent has the connection
  ESftpError eExpected;
  const char* pszInMessage;
};

class CSftpSilentAgentTest : public ::testing::TestWithParam<CAgentCase> {};

// An agent that takes the connection and never answers holds libssh in a blocking read: each limit,
// and Abort, ends it, and the message says who was silent.
TEST_P(CSftpSilentAgentTest, IsEndedByEveryLimit) {
  const CAgentCase& c = GetParam();
  std::string sError;
  auto pServer = CFaultSftpServer::Start("{}", &sError);
  ASSERT_TRUE(pServer) << sError;
  auto pAgent = CSilentAgent::Start(&sError);
  ASSERT_TRUE(pAgent) << sError;
  CScopedEnv env({{"SSH_AUTH_SOCK", pAgent->Socket().c_str()}});
  CSftpServer server;
  server.sHost = "127.0.0.1";
  server.nPort = static_cast<uint16_t>(pServer->Port());
  server.sUser = CFaultSftpServer::kUser;
  server.sPassword = CFaultSftpServer::kPassword;
  server.sHostKey = pServer->Fingerprint();
  CSftpSession session;
  session.m_dwSilenceTimeout = c.dwSilence;
  session.m_dwDeadline = c.dwDeadline;
  const auto Connect = [&] { return session.Connect(server); };
  const CSftpResult result = c.bAbort ? RunAbortedWhen(session, Connect, [&] { return pAgent->WasReached(); })
                                      : WithinSeconds<CSftpResult>(kHangSeconds, Connect);
  EXPECT_TRUE(pAgent->WasReached());
  EXPECT_EQ(result.eError, c.eExpected) << Describe(result);
  EXPECT_NE(result.sMessage.find(c.pszInMessage), std::string::npos) << result.sMessage;
  if (!c.bAbort) {
    EXPECT_NE(result.sMessage.find(pAgent->Socket()), std::string::npos) << result.sMessage;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CSftpSilentAgentTest,
    ::testing::Values(CAgentCase{"Silence", 2000, 0, false, ESftpError::TimedOut, "did not answer for 2 seconds"},
                      CAgentCase{"Deadline", 0, 3000, false, ESftpError::TimedOut,
                                 "did not finish within the 3 seconds allowed (it was waiting for the ssh-agent at "},
                      CAgentCase{"Abort", 0, 0, true, ESftpError::Cancelled, "cancelled"}),
    [](const auto& info) { return std::string(info.param.pszName); });

// sshd behind a relay that takes the upload's data at a fixed rate, after the handshake's bytes.
class CSftpSlowLineTest : public ::testing::Test {
 protected:
  void StartLine(uint32_t nBytesPerSecond) {
    std::string sError;
    m_pSshd = CTestSshd::Start({}, &sError);
    ASSERT_TRUE(m_pSshd) << sError;
    m_pRelay = std::make_unique<CThrottleRelay>(m_pSshd->Port(), nBytesPerSecond, 32 * 1024);
    ASSERT_NE(m_pRelay->Port(), 0);
  }
  CSftpServer Server() const {
    CSftpServer server;
    server.sHost = "127.0.0.1";
    server.nPort = static_cast<uint16_t>(m_pRelay->Port());
    server.sUser = CurrentUserName();
    server.sIdentityFile = m_pSshd->UserKey();
    server.bUseAgent = false;
    server.sHostKey = m_pSshd->Fingerprint("ed25519");
    return server;
  }

  std::unique_ptr<CTestSshd> m_pSshd;
  std::unique_ptr<CThrottleRelay> m_pRelay;  // after the server: it goes first
  CTempDir m_local;
};

// One write of 150 KB takes some 7 s at 20 KB/s, and no packet comes back meanwhile: the line
// moves, so neither the 3-second silence time-out nor the low-speed rule ends it.
TEST_F(CSftpSlowLineTest, AWriteLongerThanTheSilenceTimeOutThatMovesIsNotCut) {
  StartLine(20 * 1024);
  const std::string sPayload = RandomPayload(150 * 1000, 4);
  WriteFileBytes(m_local / "pic.jpg", sPayload);
  CSftpSession session;
  session.m_dwSilenceTimeout = 3000;
  session.m_nLowSpeedLimit = 1024;
  session.m_dwLowSpeedTime = 3000;
  ASSERT_TRUE(Succeeded(session.Connect(Server())));
  ASSERT_GT(session.ChunkSize(), 150u * 1000);
  EXPECT_TRUE(Succeeded(session.Upload(m_local / "pic.jpg", m_pSshd->PathOf("pic.jpg"), true)));
  EXPECT_EQ(ReadFileBytes(m_pSshd->PathOf("pic.jpg")), sPayload);
}

// Data that moves, but slower than the limit: given up as a time-out after the low-speed time, with
// nothing left under the final name of an atomic upload.
TEST_F(CSftpSlowLineTest, DataSlowerThanTheLimitIsGivenUp) {
  StartLine(700);
  WriteFileBytes(m_local / "pic.jpg", RandomPayload(100 * 1000, 5));
  CSftpSession session;
  session.m_dwSilenceTimeout = 3000;
  session.m_nLowSpeedLimit = 1024;
  session.m_dwLowSpeedTime = 3000;
  ASSERT_TRUE(Succeeded(session.Connect(Server())));
  const CSftpResult result = WithinSeconds<CSftpResult>(
      kHangSeconds, [&] { return session.Upload(m_local / "pic.jpg", m_pSshd->PathOf("pic.jpg"), true); });
  EXPECT_EQ(result.eError, ESftpError::TimedOut) << Describe(result);
  EXPECT_NE(result.sMessage.find("moved at less than 1024 bytes a second for 3 seconds while writing"),
            std::string::npos)
      << result.sMessage;
  EXPECT_FALSE(std::filesystem::exists(m_pSshd->PathOf("pic.jpg")));
}

// With the limits every upload gets by default (no UploadTimeout; under 1 KB/s for 60 s is a stall),
// a picture of 1.5 MB on a line of 20 KB/s takes over a minute, and arrives.
TEST_F(CSftpSlowLineTest, ASlowPictureArrivesWithTheDefaults) {
  StartLine(20 * 1024);
  const std::string sPayload = RandomPayload(1500 * 1000, 6);
  WriteFileBytes(m_local / "pic.jpg", sPayload);
  CTransferJob job;
  job.sServer = "127.0.0.1";
  job.nPort = static_cast<uint16_t>(m_pRelay->Port());
  job.sUserName = CurrentUserName();
  job.sLocalFile = m_local / "pic.jpg";
  job.sRemoteFile = m_pSshd->PathOf("pic.jpg");
  job.bAtomic = true;
  CScopedEnv env({{"SSH_AUTH_SOCK", nullptr}});
  CSftpTransfer transfer(job, CSftpOptions{m_pSshd->UserKey(), {}, m_pSshd->Fingerprint("ed25519")});
  EXPECT_TRUE(transfer.Run());
  EXPECT_EQ(ReadFileBytes(m_pSshd->PathOf("pic.jpg")), sPayload);
}

}  // namespace
}  // namespace corvisk::test
