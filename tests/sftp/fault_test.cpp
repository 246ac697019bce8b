// Against the scripted paramiko server: password logins, a server without posix-rename, and the
// faults (a reset in the middle of a file, silence, a refused rename, a hostile server that quotes the
// password) with the error each must give and what the server's files look like after.

#include "faultsftp.h"
#include "platform/inet/ftptext.h"
#include "platform/stringtable.h"
#include "sftp/sftptransfer.h"
#include "sftptest.h"
#include "support/casename.h"

namespace corvisk::test {
namespace {

class CSftpFaultTest : public ::testing::Test {
 protected:
  void Start(const std::string& sScript) {
    std::string sError;
    m_pServer = CFaultSftpServer::Start(sScript, &sError);
    ASSERT_TRUE(m_pServer) << sError;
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
  // Connects and uploads a payload of nSize bytes to /pic.jpg, over an old picture there.
  CSftpResult UploadOverOld(CSftpSession& session, size_t nSize, bool bAtomic) {
    WriteFileBytes(m_pServer->PathOf("pic.jpg"), "old picture");
    WriteFileBytes(m_local / "pic.jpg", RandomPayload(nSize));
    if (CSftpResult connected = session.Connect(Server()); !connected.IsOk()) return connected;
    return session.Upload(m_local / "pic.jpg", "/pic.jpg", bAtomic);
  }
  std::vector<std::string> TemporaryFiles() const {
    std::vector<std::string> names;
    for (const std::string& sName : m_pServer->Files()) {
      if (sName.rfind(".corvisk-", 0) == 0) names.push_back(sName);
    }
    return names;
  }

  std::unique_ptr<CFaultSftpServer> m_pServer;
  CTempDir m_local;
};

// A password login; without posix-rename the atomic upload renames, and where the server refuses to
// replace the old file, removes it and renames again.
TEST_F(CSftpFaultTest, PasswordLoginAndRenameWithoutPosixRename) {
  Start("{}");
  for (bool bAtomic : {false, true}) {
    SCOPED_TRACE(bAtomic);
    CSftpSession session;
    const CSftpResult result = UploadOverOld(session, 100 * 1000, bAtomic);
    ASSERT_TRUE(result.IsOk()) << Describe(result);
    EXPECT_FALSE(session.HasPosixRename());
    EXPECT_EQ(session.ChunkSize(), 32u * 1024);
    EXPECT_EQ(ReadFileBytes(m_pServer->PathOf("pic.jpg")), RandomPayload(100 * 1000));
    EXPECT_EQ(m_pServer->Files(), std::vector<std::string>{"pic.jpg"});
  }
  const auto renames = m_pServer->Lines("RENAME");
  ASSERT_EQ(renames.size(), 2u);
  EXPECT_EQ(renames[0], renames[1]);
  EXPECT_EQ(m_pServer->Lines("REMOVE"), std::vector<std::string>{"REMOVE /pic.jpg"});
  EXPECT_EQ(m_pServer->Lines("AUTH"), (std::vector<std::string>{"AUTH corvisk ok", "AUTH corvisk ok"}));
}

// With posix-rename offered, one request replaces the old file.
TEST_F(CSftpFaultTest, PosixRenameWhereOffered) {
  Start(R"({"posix_rename": true})");
  CSftpSession session;
  const CSftpResult result = UploadOverOld(session, 5000, true);
  ASSERT_TRUE(result.IsOk()) << Describe(result);
  EXPECT_TRUE(session.HasPosixRename());
  EXPECT_EQ(m_pServer->Lines("POSIX_RENAME").size(), 1u);
  EXPECT_TRUE(m_pServer->Lines("RENAME").empty());
  EXPECT_TRUE(m_pServer->Lines("REMOVE").empty());
  EXPECT_EQ(ReadFileBytes(m_pServer->PathOf("pic.jpg")), RandomPayload(5000));
}

// A wrong password is refused, and no message holds it, not even when the server quotes it back.
TEST_F(CSftpFaultTest, PasswordNeverReachesAMessage) {
  Start(R"({"echo_password": true, "open": {"status": 3, "message": "no writing here"}})");
  CSftpServer wrong = Server();
  wrong.sPassword = "wrong-password";
  CSftpSession refused;
  const CSftpResult denied = refused.Connect(wrong);
  EXPECT_EQ(denied.eError, ESftpError::AuthenticationFailed) << Describe(denied);
  EXPECT_NE(denied.sMessage.find("the password"), std::string::npos) << denied.sMessage;
  EXPECT_EQ(denied.sMessage.find("wrong-password"), std::string::npos) << denied.sMessage;

  CSftpSession session;
  const CSftpResult result = UploadOverOld(session, 1000, false);
  EXPECT_EQ(result.eError, ESftpError::ServerRefused) << Describe(result);
  EXPECT_EQ(result.nStatus, 3u);
  EXPECT_NE(result.sServerText.find("no writing here"), std::string::npos) << result.sServerText;
  for (const std::string& sText : {result.sMessage, result.sServerText}) {
    EXPECT_EQ(sText.find(CFaultSftpServer::kPassword), std::string::npos) << sText;
    EXPECT_NE(sText.find("********"), std::string::npos) << sText;
  }
}

// Servers that take passwords only by keyboard-interactive get it for one hidden prompt; a question
// the password does not answer (a second factor, an echoed prompt) is not guessed at.
TEST_F(CSftpFaultTest, PasswordByKeyboardInteractive) {
  struct CPromptCase {
    const char* pszPrompts;
    bool bLogsIn;
  };
  for (const CPromptCase& c : {CPromptCase{R"([["Password: ", false]])", true},
                               CPromptCase{R"([["Password: ", false], ["Code: ", true]])", false},
                               CPromptCase{R"([["Password: ", true]])", false}}) {
    SCOPED_TRACE(c.pszPrompts);
    Start(std::string(R"({"keyboard": )") + c.pszPrompts + "}");
    CSftpSession session;
    const CSftpResult result = session.Connect(Server());
    EXPECT_EQ(result.IsOk(), c.bLogsIn) << Describe(result);
    m_pServer->Stop();
    EXPECT_EQ(m_pServer->Saw("AUTH corvisk ok"), c.bLogsIn);
    if (!c.bLogsIn) {
      EXPECT_EQ(result.eError, ESftpError::AuthenticationFailed);
    }
  }
}

// A server slower than libssh's own 10-second default is still waited for: the session's limits
// decide, not the library's.
TEST_F(CSftpFaultTest, SlowBannerWithinTheSilenceTimeOut) {
  Start(R"({"banner_delay": 11})");
  CSftpSession session;
  session.m_dwSilenceTimeout = 40000;
  EXPECT_TRUE(Succeeded(session.Connect(Server())));
}

struct CFaultCase {
  const char* pszName;
  const char* pszScript;
  bool bAtomic;
  ESftpError eExpected;
  const char* pszInMessage;
  uint32_t dwSilence;   // ms
  uint32_t dwDeadline;  // ms
};
using corvisk::test::PrintTo;

class CSftpScriptedFaultTest : public CSftpFaultTest, public ::testing::WithParamInterface<CFaultCase> {};

// Each fault ends the upload with its own error, and the old picture stays where it was whenever the
// upload was atomic.
TEST_P(CSftpScriptedFaultTest, EndsWithItsError) {
  const CFaultCase& c = GetParam();
  Start(c.pszScript);
  CSftpSession session;
  session.m_dwSilenceTimeout = c.dwSilence;
  session.m_dwDeadline = c.dwDeadline;
  const CSftpResult result = UploadOverOld(session, 300 * 1000, c.bAtomic);
  EXPECT_EQ(result.eError, c.eExpected) << Describe(result);
  EXPECT_NE(result.sMessage.find(c.pszInMessage), std::string::npos) << result.sMessage;
  if (c.bAtomic) {
    EXPECT_EQ(ReadFileBytes(m_pServer->PathOf("pic.jpg")), "old picture");
  }
  // Later calls do not try again on a connection that has failed.
  EXPECT_NE(session.Remove("/pic.jpg").eError, ESftpError::None);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CSftpScriptedFaultTest,
    ::testing::Values(
        CFaultCase{"ResetMidFile", R"({"write": {"after": 100000, "fault": "reset"}})", false,
                   ESftpError::ConnectionLost, "lost", 60000, 0},
        CFaultCase{"ResetMidFileAtomic", R"({"write": {"after": 100000, "fault": "reset"}})", true,
                   ESftpError::ConnectionLost, "lost", 60000, 0},
        CFaultCase{"SilentMidFile", R"({"write": {"after": 100000, "fault": "hang"}})", true, ESftpError::TimedOut,
                   "sent nothing for 2 seconds while writing", 2000, 0},
        CFaultCase{"SilentBeforeTheBanner", R"({"banner": "hang"})", true, ESftpError::TimedOut,
                   "sent nothing for 2 seconds while making the SSH handshake", 2000, 0},
        CFaultCase{"SilentAtTheLogin", R"({"auth": "hang"})", true, ESftpError::TimedOut, "while logging in", 2000, 0},
        // Never silent, never answering: only the deadline ends it.
        CFaultCase{"TalkingWithoutAnswering", R"({"write": {"after": 100000, "fault": "hang_talking"}})", true,
                   ESftpError::TimedOut, "did not finish within the 5 seconds allowed", 2000, 5000},
        CFaultCase{"DeadlineAtTheRename", R"({"posix_rename": true, "rename": {"fault": "hang"}})", true,
                   ESftpError::TimedOut,
                   "did not finish within the 3 seconds allowed (it was renaming /.corvisk-pic.jpg.", 0, 3000}),
    [](const auto& info) { return std::string(info.param.pszName); });

struct CRenameCase {
  const char* pszName;
  const char* pszScript;
  const char* pszRequest;  // the transcript's name of the rename request
  size_t nRequests;        // how many renames were asked for
  bool bOldKept;           // whether the old picture is still there
};

class CSftpRefusedRenameTest : public CSftpFaultTest, public ::testing::WithParamInterface<CRenameCase> {};

// The server's refusal comes back with its status and words, and the temporary file is removed. The
// old picture stays, unless the refusal is the general failure a rename onto an existing file gives
// without posix-rename: then it is removed for a second try, as the FTP engine does.
TEST_P(CSftpRefusedRenameTest, ReportsTheServersWords) {
  const CRenameCase& c = GetParam();
  Start(c.pszScript);
  CSftpSession session;
  const CSftpResult result = UploadOverOld(session, 70 * 1000, true);
  EXPECT_EQ(result.eError, ESftpError::ServerRefused) << Describe(result);
  EXPECT_EQ(result.sServerText, "renaming is not allowed here");
  EXPECT_NE(result.sMessage.find("renaming is not allowed here"), std::string::npos) << result.sMessage;
  EXPECT_EQ(m_pServer->Lines(c.pszRequest).size(), c.nRequests);
  EXPECT_TRUE(TemporaryFiles().empty());
  if (c.bOldKept) {
    EXPECT_EQ(m_pServer->Files(), std::vector<std::string>{"pic.jpg"});
    EXPECT_EQ(ReadFileBytes(m_pServer->PathOf("pic.jpg")), "old picture");
  } else {
    EXPECT_EQ(m_pServer->Files(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CSftpRefusedRenameTest,
    ::testing::Values(
        CRenameCase{"PermissionDenied",
                    R"({"rename": {"fault": "refuse", "status": 3, "message": "renaming is not allowed here"}})",
                    "RENAME", 1, true},
        CRenameCase{"GeneralFailure",
                    R"({"rename": {"fault": "refuse", "status": 4, "message": "renaming is not allowed here"}})",
                    "RENAME", 2, false},
        CRenameCase{"PosixRename",
                    R"({"posix_rename": true, )"
                    R"("rename": {"fault": "refuse", "status": 4, "message": "renaming is not allowed here"}})",
                    "POSIX_RENAME", 1, true}),
    [](const auto& info) { return std::string(info.param.pszName); });

// A server that answers OK to every write and stores nothing: the size it then holds gives it away,
// and the upload fails instead of being told as done; an atomic one leaves the old picture and no
// temporary file.
TEST_F(CSftpFaultTest, WritesTheServerDidNotStoreFailTheUpload) {
  Start(R"({"drop_writes": true})");
  for (bool bAtomic : {false, true}) {
    SCOPED_TRACE(bAtomic);
    CSftpSession session;
    const CSftpResult result = UploadOverOld(session, 100 * 1000, bAtomic);
    EXPECT_EQ(result.eError, ESftpError::SizeMismatch) << Describe(result);
    EXPECT_NE(result.sMessage.find("holds 0 bytes in /" + std::string(bAtomic ? ".corvisk-pic.jpg." : "pic.jpg") ),
              std::string::npos)
        << result.sMessage;
    EXPECT_NE(result.sMessage.find("after it confirmed the writing of 100000."), std::string::npos) << result.sMessage;
    EXPECT_TRUE(TemporaryFiles().empty());
    if (bAtomic) {
      EXPECT_EQ(ReadFileBytes(m_pServer->PathOf("pic.jpg")), "old picture");
    }
  }
}

// Records the failures a transfer tells.
class CErrorRecorder : public CTransferEvents {
 public:
  void OnTransferError(const CTransferError& error) override { m_errors.push_back(error); }
  std::vector<CTransferError> m_errors;
};

// Passwords that are words, or parts of words, of the program's own texts: only what the server said
// is masked; the string-table text and the session's own words stay as they are.
TEST_F(CSftpFaultTest, OnlyTheServersWordsAreMasked) {
  for (const char* pszPassword : {"pass", "word", "the", "a"}) {
    SCOPED_TRACE(pszPassword);
    const std::string sPassword = pszPassword;
    WriteFileBytes(m_local / "pic.jpg", "picture");
    const auto Upload = [&] {
      CTransferJob job;
      job.sServer = "127.0.0.1";
      job.nPort = static_cast<uint16_t>(m_pServer->Port());
      job.sUserName = CFaultSftpServer::kUser;
      job.sPassword = sPassword;
      job.sLocalFile = m_local / "pic.jpg";
      job.sRemoteFile = "/pic.jpg";
      CSftpTransfer transfer(job, CSftpOptions{{}, {}, m_pServer->Fingerprint()});
      CErrorRecorder events;
      transfer.SetEvents(&events);
      EXPECT_FALSE(transfer.Run());
      EXPECT_EQ(events.m_errors.size(), 1u);
      return events.m_errors.empty() ? CTransferError{} : events.m_errors.front();
    };

    // The server has another password: the login is refused.
    Start(R"({"password": "the server's own"})");
    const CTransferError denied = Upload();
    EXPECT_EQ(denied.sMessage,
              FormatString1(IDS_CONNECT_FAILED, "The server 127.0.0.1 port " + std::to_string(m_pServer->Port()) +
                                                    " refused the login of user corvisk (tried the password)."));

    // The password is right, and the server refuses the open, quoting it.
    Start(std::string(R"({"password": ")") + pszPassword +
          R"(", "echo_password": true, "open": {"status": 3, "message": "denied"}})");
    const CTransferError refused = Upload();
    const std::string sServerText = inet::MaskSecret("denied (you sent the password " + sPassword + ")", sPassword);
    EXPECT_EQ(refused.sServerText, sServerText);
    EXPECT_EQ(refused.sMessage,
              FormatString1(IDS_OPEN_REMOTE_FAILED,
                            "The server refused to open /pic.jpg: " + sServerText + " (SFTP status 3)."));
  }
}

}  // namespace
}  // namespace corvisk::test
