// Abort from another thread: in each phase, while the scripted server holds the call (connecting,
// logging in, sending, renaming), before anything, from a notification, and at random moments. The
// call returns at once with "cancelled", and so does every later one.

#include <random>

#include "faultsftp.h"
#include "sftptest.h"
#include "support/casename.h"

namespace corvisk::test {
namespace {

class CSftpAbortTest : public ::testing::Test {
 protected:
  void Start(const std::string& sScript) {
    std::string sError;
    m_pServer = CFaultSftpServer::Start(sScript, &sError);
    ASSERT_TRUE(m_pServer) << sError;
    WriteFileBytes(m_local / "pic.jpg", RandomPayload(400 * 1000));
  }
  CSftpServer Server() const {
    CSftpServer server;
    server.sHost = "127.0.0.1";
    server.nPort = static_cast<uint16_t>(m_pServer->Port());
    server.sUser = CFaultSftpServer::kUser;
    server.sPassword = CFaultSftpServer::kPassword;
    server.bUseAgent = false;
    server.sHostKey = m_pServer->Fingerprint();
    return server;
  }
  CSftpResult ConnectAndUpload(CSftpSession& session) {
    if (CSftpResult connected = session.Connect(Server()); !connected.IsOk()) return connected;
    return session.Upload(m_local / "pic.jpg", "/pic.jpg", true);
  }

  std::unique_ptr<CFaultSftpServer> m_pServer;
  CTempDir m_local;
};

struct CPhaseCase {
  const char* pszName;
  const char* pszScript;
  const char* pszHeld;  // the transcript line that shows the server holds the call
  ESftpPhase ePhase;    // the phase the session was in
};
using corvisk::test::PrintTo;

class CSftpAbortInPhaseTest : public CSftpAbortTest, public ::testing::WithParamInterface<CPhaseCase> {};

TEST_P(CSftpAbortInPhaseTest, ReturnsCancelled) {
  const CPhaseCase& c = GetParam();
  Start(c.pszScript);
  CRecordingNotify notify;
  CSftpSession session(&notify);
  const CSftpResult result = RunAbortedWhen(
      session, [&] { return ConnectAndUpload(session); }, [&] { return m_pServer->Saw(c.pszHeld); });
  EXPECT_TRUE(m_pServer->Saw(c.pszHeld)) << "the server never held the call";
  EXPECT_EQ(result.eError, ESftpError::Cancelled) << Describe(result);
  ASSERT_FALSE(notify.Phases().empty());
  EXPECT_EQ(notify.Phases().back(), c.ePhase);
  EXPECT_TRUE(session.IsAborting());
  EXPECT_EQ(session.Remove("/pic.jpg").eError, ESftpError::Cancelled);
  EXPECT_EQ(session.Upload(m_local / "pic.jpg", "/pic.jpg", false).eError, ESftpError::Cancelled);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CSftpAbortInPhaseTest,
    ::testing::Values(CPhaseCase{"Connecting", R"({"banner": "hang"})", "FAULT banner", ESftpPhase::Connecting},
                      CPhaseCase{"Authenticating", R"({"auth": "hang"})", "FAULT auth", ESftpPhase::Authenticating},
                      CPhaseCase{"Sending", R"({"write": {"after": 100000, "fault": "hang"}})", "FAULT write",
                                 ESftpPhase::Sending},
                      CPhaseCase{"Renaming", R"({"rename": {"fault": "hang"}})", "FAULT rename", ESftpPhase::Renaming},
                      CPhaseCase{"PosixRenaming", R"({"posix_rename": true, "rename": {"fault": "hang"}})",
                                 "FAULT rename", ESftpPhase::Renaming}),
    [](const auto& info) { return std::string(info.param.pszName); });

// Aborted before it starts, a session does not even connect.
TEST_F(CSftpAbortTest, BeforeConnectNothingIsSent) {
  Start("{}");
  CSftpSession session;
  session.Abort();
  EXPECT_EQ(session.Connect(Server()).eError, ESftpError::Cancelled);
  m_pServer->Stop();
  EXPECT_FALSE(m_pServer->Saw("CONNECTED"));
}

// Abort from the progress notification, on the session's own thread: no chunk goes after it.
TEST_F(CSftpAbortTest, FromTheProgressNotification) {
  Start("{}");
  CRecordingNotify notify;
  CSftpSession session(&notify);
  notify.m_fnOnProgress = [&](uint64_t, uint64_t) { session.Abort(); };
  EXPECT_EQ(ConnectAndUpload(session).eError, ESftpError::Cancelled);
  EXPECT_EQ(notify.Progress().size(), 1u);
  m_pServer->Stop();
  EXPECT_EQ(m_pServer->Lines("WRITE").size(), 1u);
  EXPECT_FALSE(m_pServer->Saw("RENAME"));
}

// At moments spread over a whole session: every run ends, cancelled or done, a finished one is whole,
// and nothing stays open.
TEST_F(CSftpAbortTest, AtRandomMoments) {
  Start("{}");
  const size_t nFdsBefore = ListDirectory("/proc/self/fd").size();
  std::mt19937 generator(20240607);
  for (int nRun = 0; nRun < 24; ++nRun) {
    const auto delay = std::chrono::microseconds(generator() % 400000);
    SCOPED_TRACE(delay.count());
    CSftpSession session;
    const auto start = std::chrono::steady_clock::now();
    const CSftpResult result = RunAbortedWhen(
        session, [&] { return ConnectAndUpload(session); },
        [&] { return std::chrono::steady_clock::now() - start >= delay; });
    EXPECT_TRUE(result.IsOk() || result.eError == ESftpError::Cancelled) << Describe(result);
    if (result.IsOk()) {
      EXPECT_EQ(ReadFileBytes(m_pServer->PathOf("pic.jpg")), ReadFileBytes(m_local / "pic.jpg"));
    }
  }
  // Every descriptor a session opened, libssh's copy of the socket too, is closed once.
  EXPECT_EQ(ListDirectory("/proc/self/fd").size(), nFdsBefore);
}

}  // namespace
}  // namespace corvisk::test
