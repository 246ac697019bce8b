// CFTPTransferer against a scripted server that fails on purpose: refusals, final replies that
// reject a transfer after its data (552, 451, 426), data or control connections cut in the middle,
// silence. Each ends with its string id and error code, reported once, and the clean-up rules.

#include <filesystem>

#include "ftptest.h"
#include "platform/stringtable.h"
#include "support/faultftp.h"

namespace corvisk::test {
namespace {

using Kind = CNotification::Kind;
using namespace std::chrono_literals;

constexpr size_t kPayloadSize = 20000;
constexpr uint32_t kAnyCode = 0;

std::string MessagePrefix(uint32_t nId) {
  const std::string s = LoadString(nId);
  return s.substr(0, s.find("%1"));
}

std::unique_ptr<CFaultFtpServer> StartFaultServer(const std::string& sScript) {
  std::string sError;
  auto pServer = CFaultFtpServer::Start(sScript, &sError);
  EXPECT_TRUE(pServer) << sError;
  return pServer;
}

struct CServerFault {
  const char* pszName;
  bool bDownload;
  std::string sScript;
  uint32_t nId;
  uint32_t dwCode;               // kAnyCode: any error code but 0
  const char* pszReplyInMessage;  // the server's words the message must carry, or nullptr
  uint64_t nResumeOffset = 0;
  uint32_t dwTimeout = 20000;  // the client's time-out; short where the server falls silent
  uint32_t dwTransferTimeout = 0;  // the bound of the whole transfer; 0: none
};

void PrintTo(const CServerFault& c, std::ostream* pOut) { *pOut << c.pszName; }

class CServerFaultTest : public ::testing::TestWithParam<std::tuple<CServerFault, bool>> {
 protected:
  CTempDir m_local;
};

TEST_P(CServerFaultTest, ReportsOnceAndCleansUp) {
  const auto& [c, bPassive] = GetParam();
  const auto pServer = StartFaultServer(c.sScript);
  ASSERT_TRUE(pServer);
  const std::string sPayload = MakePayload(kPayloadSize);
  WriteFileBytes(pServer->PathOf("file.bin"), sPayload);
  const std::string sLocal = m_local / "file.bin";
  if (!c.bDownload) WriteFileBytes(sLocal, sPayload);

  CRecordingTransferer t;
  t.m_sServer = pServer->Host();
  t.m_nPort = static_cast<uint16_t>(pServer->Port());
  t.m_sUserName = "corvisk";
  t.m_sPassword = "s3cret-word";
  t.m_bDownload = c.bDownload;
  t.m_bPassive = bPassive;
  t.m_sRemoteFile = "/file.bin";
  t.m_sLocalFile = sLocal;
  t.m_nResumeOffset = c.nResumeOffset;
  t.m_dwTimeout = c.dwTimeout;
  t.m_dwTransferTimeout = c.dwTransferTimeout;

  EXPECT_FALSE(WithinSeconds(60, [&] { return t.Transfer(); }));

  const auto errors = t.Of(Kind::kError);
  ASSERT_EQ(errors.size(), 1u) << (errors.empty() ? "no error reported" : errors[1].sText);
  EXPECT_EQ(errors[0].nId, c.nId) << errors[0].sText;
  if (c.dwCode == kAnyCode) {
    EXPECT_NE(errors[0].dwCode, 0u);
  } else {
    EXPECT_EQ(errors[0].dwCode, c.dwCode) << errors[0].sText;
  }
  EXPECT_EQ(errors[0].sText.rfind(MessagePrefix(c.nId), 0), 0u) << errors[0].sText;
  if (c.pszReplyInMessage) {
    EXPECT_NE(errors[0].sText.find(c.pszReplyInMessage), std::string::npos) << errors[0].sText;
  }
  for (const CNotification& n : t.All()) EXPECT_EQ(n.sText.find("s3cret-word"), std::string::npos) << n.sText;

  EXPECT_EQ(t.m_hRemoteFile.load(), nullptr);
  EXPECT_EQ(t.m_hConnection.load(), nullptr);
  EXPECT_EQ(t.m_hSession.load(), nullptr);
  if (c.bDownload) {
    EXPECT_FALSE(std::filesystem::exists(sLocal)) << "a new, failed download must go";
  } else {
    EXPECT_TRUE(ReadFileBytes(sLocal) == sPayload) << "an upload never changes its local file";
  }
  EXPECT_TRUE(pServer->Faults().empty()) << pServer->Faults().front();
}

// The replies of a data command that moves the data and then gives its verdict.
std::string Stor(const std::string& sFinal) {
  return R"({"commands": {"STOR": [[{"data_open": true}, {"send": "150 Ok\r\n"}, {"data_recv": true},
             {"data_close": true}, {"send": ")" + sFinal + R"(\r\n"}]]}})";
}
std::string Retr(const std::string& sFinal) {
  return R"({"commands": {"RETR": [[{"data_open": true}, {"send": "150 Ok\r\n"}, {"data_send_file": true},
             {"data_close": true}, {"send": ")" + sFinal + R"(\r\n"}]]}})";
}

const CServerFault kServerFaults[] = {
    // The end of the data is not the end of the transfer: the final reply decides.
    {"UploadRejectedAfterTheData552", false, Stor("552 Quota exceeded"), IDS_WRITE_FAILED,
     inet::ERROR_INTERNET_EXTENDED_ERROR, "552 Quota exceeded"},
    {"UploadRejectedAfterTheData451", false, Stor("451 Local error in processing"), IDS_WRITE_FAILED,
     inet::ERROR_INTERNET_EXTENDED_ERROR, "451 Local error in processing"},
    {"UploadRejectedAfterTheData426", false, Stor("426 Connection closed; transfer aborted"), IDS_WRITE_FAILED,
     inet::ERROR_INTERNET_EXTENDED_ERROR, "426 Connection closed"},
    {"DownloadRejectedAfterTheData426", true, Retr("426 Connection closed; transfer aborted"), IDS_READ_FAILED,
     inet::ERROR_INTERNET_EXTENDED_ERROR, "426 Connection closed"},
    {"DownloadRejectedAfterTheData451", true, Retr("451 Read error"), IDS_READ_FAILED,
     inet::ERROR_INTERNET_EXTENDED_ERROR, "451 Read error"},
    // Refusals of the data command.
    {"UploadRefused", false, R"({"commands": {"STOR": [[{"send": "553 Not allowed\r\n"}]]}})", IDS_OPEN_REMOTE_FAILED,
     inet::ERROR_INTERNET_EXTENDED_ERROR, "553 Not allowed"},
    {"DownloadRefused", true, R"({"commands": {"RETR": [[{"send": "550 No such file\r\n"}]]}})", IDS_OPEN_REMOTE_FAILED,
     inet::ERROR_INTERNET_EXTENDED_ERROR, "550 No such file"},
    // A rejection in the middle of an upload.
    {"UploadRejectedMidway", false,
     R"({"commands": {"STOR": [[{"data_open": true}, {"send": "150 Ok\r\n"}, {"data_recv": true, "bytes": 2000},
         {"send": "552 Quota exceeded\r\n"}, {"data_hang": true}]]}})",
     IDS_WRITE_FAILED, inet::ERROR_INTERNET_EXTENDED_ERROR, "552 Quota exceeded"},
    // Connections cut in the middle.
    {"UploadDataConnectionReset", false,
     R"({"commands": {"STOR": [[{"data_open": true}, {"send": "150 Ok\r\n"}, {"data_recv": true, "bytes": 2000},
         {"data_reset": true}, {"send": "426 Connection reset\r\n"}]]}})",
     IDS_WRITE_FAILED, kAnyCode, nullptr},
    {"UploadControlConnectionClosed", false,
     R"({"commands": {"STOR": [[{"data_open": true}, {"send": "150 Ok\r\n"}, {"data_recv": true, "bytes": 2000},
         {"close": true}]]}})",
     IDS_WRITE_FAILED, kAnyCode, nullptr},
    {"DownloadDataConnectionReset", true,
     R"({"commands": {"RETR": [[{"data_open": true}, {"send": "150 Ok\r\n"}, {"data_send_file": true, "bytes": 5000},
         {"data_reset": true}, {"send": "426 Connection reset\r\n"}]]}})",
     IDS_READ_FAILED, kAnyCode, nullptr},
    {"DownloadControlConnectionClosed", true,
     R"({"commands": {"RETR": [[{"data_open": true}, {"send": "150 Ok\r\n"}, {"data_send_file": true, "bytes": 5000},
         {"close": true}]]}})",
     IDS_READ_FAILED, kAnyCode, nullptr},
    // Silence after the data: the client's time-out ends it.
    {"UploadWithoutAFinalReply", false,
     R"({"commands": {"STOR": [[{"data_open": true}, {"send": "150 Ok\r\n"}, {"data_recv": true},
         {"data_close": true}, {"hang": true}]]}})",
     IDS_WRITE_FAILED, inet::ERROR_INTERNET_TIMEOUT, nullptr, 0, 1000},
    {"DownloadThatStalls", true,
     R"({"commands": {"RETR": [[{"data_open": true}, {"send": "150 Ok\r\n"}, {"data_send_file": true, "bytes": 5000},
         {"data_hang": true}]]}})",
     IDS_READ_FAILED, inet::ERROR_INTERNET_TIMEOUT, nullptr, 0, 1000},
    // Answers that come, but too slowly: each within its time-out, the whole not.
    {"LoginPacedJustUnderEachTimeOut", false,
     R"({"greeting": [{"sleep": 1.0}, {"send": "220 Slow server\r\n"}],
         "commands": {"USER": [[{"sleep": 1.0}, {"send": "331 Password required\r\n"}]],
                      "PASS": [[{"sleep": 1.0}, {"send": "230 Logged in\r\n"}]]}})",
     IDS_CONNECT_FAILED, inet::ERROR_INTERNET_TIMEOUT, nullptr, 0, 2000},
    {"PreliminaryRepliesInsteadOfAVerdict", false,
     R"({"commands": {"STOR": [[{"data_open": true}, {"send": "150 Ok\r\n"}, {"data_recv": true},
         {"data_close": true}, {"send_forever": "150 Still working\r\n", "every": 0.5}]]}})",
     IDS_WRITE_FAILED, inet::ERROR_INTERNET_TIMEOUT, nullptr, 0, 2000},
    {"DownloadAtOneByteASecond", true,
     R"({"commands": {"RETR": [[{"data_open": true}, {"send": "150 Ok\r\n"}, {"data_send_file": true, "drip": 1.0},
         {"data_close": true}, {"send": "226 Done\r\n"}]]}})",
     IDS_READ_FAILED, inet::ERROR_INTERNET_TIMEOUT, nullptr, 0, 20000, 3000},
    // Session and resume.
    {"LoginRefused", false, R"({"commands": {"PASS": [[{"send": "530 Login incorrect\r\n"}]]}})",
     IDS_CONNECT_FAILED, kAnyCode, nullptr},
    {"GreetingRefused", true, R"({"greeting": [{"send": "421 Too many users\r\n"}, {"close": true}]})",
     IDS_CONNECT_FAILED, kAnyCode, nullptr},
    {"ResumeRefused", true, R"({"commands": {"REST": [[{"send": "502 Command not implemented\r\n"}]]}})",
     IDS_RESUME_REFUSED, inet::ERROR_INTERNET_EXTENDED_ERROR, "502 Command not implemented", 100},
};

INSTANTIATE_TEST_SUITE_P(Faults, CServerFaultTest, ::testing::Combine(::testing::ValuesIn(kServerFaults), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).pszName) +
                                  (std::get<1>(info.param) ? "_Passive" : "_Active");
                         });

// ---------------------------------------------------------------------------------------------------
// What goes over the wire, read from the server's transcript.

class CWireTest : public ::testing::Test {
 protected:
  void Prepare(CRecordingTransferer& t, const CFaultFtpServer& server, bool bDownload) {
    t.m_sServer = server.Host();
    t.m_nPort = static_cast<uint16_t>(server.Port());
    t.m_bDownload = bDownload;
    t.m_sRemoteFile = "/file.bin";
    t.m_sLocalFile = m_local / "file.bin";
  }
  static size_t IndexOf(const std::vector<std::string>& commands, const std::string& sPrefix, size_t nFrom = 0) {
    for (size_t i = nFrom; i < commands.size(); ++i) {
      if (commands[i].rfind(sPrefix, 0) == 0) return i;
    }
    return commands.size();
  }
  CTempDir m_local;
};

// Without a user name the login is anonymous and the password set on the object is not sent.
TEST_F(CWireTest, AnonymousLoginSendsNoPasswordOfOurs) {
  const auto pServer = StartFaultServer("{}");
  ASSERT_TRUE(pServer);
  WriteFileBytes(m_local / "file.bin", "x");
  CRecordingTransferer t;
  Prepare(t, *pServer, false);
  t.m_sPassword = "not-for-anonymous";
  ASSERT_TRUE(t.Transfer());
  const auto commands = pServer->Commands();
  EXPECT_LT(IndexOf(commands, "USER anonymous"), commands.size());
  for (const std::string& s : commands) EXPECT_EQ(s.find("not-for-anonymous"), std::string::npos) << s;
}

// A resume sends REST with the offset immediately before the data command, binary type throughout,
// and the upload sends the local file from the offset on.
TEST_F(CWireTest, ResumeSendsRestJustBeforeTheDataCommand) {
  const auto pServer = StartFaultServer("{}");
  ASSERT_TRUE(pServer);
  const std::string sPayload = MakePayload(5000);
  WriteFileBytes(m_local / "file.bin", sPayload);
  CRecordingTransferer t;
  Prepare(t, *pServer, false);
  t.m_sUserName = "corvisk";
  t.m_sPassword = "s3cret";
  t.m_nResumeOffset = 1234;
  ASSERT_TRUE(t.Transfer()) << (t.Of(Kind::kError).empty() ? "" : t.Of(Kind::kError)[0].sText);
  const auto commands = pServer->Commands();
  const size_t nStor = IndexOf(commands, "STOR ");
  ASSERT_LT(nStor, commands.size());
  EXPECT_EQ(commands[nStor - 1], "REST 1234");
  EXPECT_EQ(commands[nStor], "STOR /file.bin");
  EXPECT_LT(IndexOf(commands, "TYPE I"), nStor);
  EXPECT_EQ(IndexOf(commands, "TYPE A"), commands.size());
  EXPECT_TRUE(ReadFileBytes(pServer->PathOf("file.bin")) == sPayload.substr(1234));
  EXPECT_TRUE(pServer->Faults().empty());
}

// A server that tells no size: the download goes on, progress without a total.
TEST_F(CWireTest, DownloadWithoutASize) {
  const auto pServer = StartFaultServer(R"({"commands": {"SIZE": [[{"send": "502 Not implemented\r\n"}]],
                                                         "MLST": [[{"send": "502 Not implemented\r\n"}]]}})");
  ASSERT_TRUE(pServer);
  const std::string sPayload = MakePayload(5000);
  WriteFileBytes(pServer->PathOf("file.bin"), sPayload);
  CRecordingTransferer t;
  Prepare(t, *pServer, true);
  ASSERT_TRUE(t.Transfer());
  EXPECT_TRUE(ReadFileBytes(m_local / "file.bin") == sPayload);
  const auto progress = t.Of(Kind::kProgress);
  ASSERT_FALSE(progress.empty());
  for (const CNotification& p : progress) {
    EXPECT_FALSE(p.bKnown);
    EXPECT_EQ(p.nTotal, 0u);
  }
}

// A final 250 is as good as 226.
TEST_F(CWireTest, Final250IsSuccess) {
  const auto pServer = StartFaultServer(Stor("250 Stored"));
  ASSERT_TRUE(pServer);
  WriteFileBytes(m_local / "file.bin", "payload");
  CRecordingTransferer t;
  Prepare(t, *pServer, false);
  EXPECT_TRUE(t.Transfer());
  EXPECT_TRUE(t.Of(Kind::kError).empty());
  EXPECT_EQ(ReadFileBytes(pServer->PathOf("file.bin")), "payload");
}

// Abort while the engine waits for the final reply of an upload: the wait ends at once.
TEST_F(CWireTest, AbortWhileWaitingForTheFinalReply) {
  const auto pServer = StartFaultServer(R"({"commands": {"STOR": [[{"data_open": true}, {"send": "150 Ok\r\n"},
      {"data_recv": true}, {"data_close": true}, {"hang": true}]]}})");
  ASSERT_TRUE(pServer);
  WriteFileBytes(m_local / "file.bin", MakePayload(5000));
  CRecordingTransferer t;
  Prepare(t, *pServer, false);
  std::future<bool> result = std::async(std::launch::async, [&] { return t.Transfer(); });
  // The data is all sent and stored once the transcript says so; the engine then waits for a verdict.
  for (int i = 0; i < 2000 && IndexOf(pServer->Transcript(), "STORED") == pServer->Transcript().size(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(100ms);
  t.Abort();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  const auto errors = t.Of(Kind::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].nId, IDS_WRITE_FAILED);
  EXPECT_NE(errors[0].dwCode, inet::ERROR_INTERNET_TIMEOUT);
}

// With a connection time-out the login runs on a thread of its own. The message of a login that the
// server refused shows that server's reply, not nothing and not a reply the transfer thread heard
// from an earlier connection; without the time-out it is the same.
class CConnectReplyTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CConnectReplyTest, TheRefusingReplyIsInTheMessage) {
  const auto pEarlier = StartFaultServer(R"({"commands": {"STOR": [[{"send": "553 An earlier refusal\r\n"}]]}})");
  const auto pRefusing = StartFaultServer(R"({"greeting": [{"send": "421 Too many users\r\n"}, {"close": true}]})");
  ASSERT_TRUE(pEarlier && pRefusing);
  CTempDir local;
  WriteFileBytes(local / "file.bin", "payload");
  // Both transfers on one thread, which keeps the first one's reply.
  const std::vector<std::string> messages = WithinSeconds(60, [&] {
    std::vector<std::string> result;
    for (const CFaultFtpServer* pServer : {pEarlier.get(), pRefusing.get()}) {
      CRecordingTransferer t;
      t.m_bDownload = false;
      t.m_sServer = pServer->Host();
      t.m_nPort = static_cast<uint16_t>(pServer->Port());
      t.m_sRemoteFile = "/file.bin";
      t.m_sLocalFile = local / "file.bin";
      t.m_dwConnectTimeout = GetParam();
      EXPECT_FALSE(t.Transfer());
      const auto errors = t.Of(Kind::kError);
      result.push_back(errors.size() == 1 ? errors[0].sText : "errors reported: " + std::to_string(errors.size()));
    }
    return result;
  });
  EXPECT_EQ(messages[0], MessagePrefix(IDS_OPEN_REMOTE_FAILED) + "553 An earlier refusal\r\n");
  EXPECT_EQ(messages[1], MessagePrefix(IDS_CONNECT_FAILED) + "421 Too many users\r\n");
}

INSTANTIATE_TEST_SUITE_P(ConnectTimeouts, CConnectReplyTest, ::testing::Values(0u, 20000u), [](const auto& info) {
  return info.param == 0 ? std::string("OnTheTransferThread") : std::string("OnTheConnectionThread");
});

}  // namespace
}  // namespace corvisk::test
