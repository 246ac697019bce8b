// CFTPTransferer with FTPS against pyftpdlib's TLS handler on loopback: whole transfers in both
// modes, the refusals (a server without TLS, a certificate that is not trusted) with their message,
// the insecure setting, and Abort in the middle of a TLS transfer.

#include <filesystem>
#include <future>

#include "ftptest.h"
#include "platform/stringtable.h"
#include "support/testcerts.h"

namespace corvisk::test {
namespace {

using Kind = CNotification::Kind;
using namespace std::chrono_literals;


// Runs transfers over TLS on loopback and checks the result, the error reported and, through the
// server's log, which commands went out before a refusal. A test first starts a server, then calls
// Prepare, which needs that server and turns FTPS on, and then changes single settings before
// Transfer(). The log lies in m_local, where ServerSawCommand searches it, so a server started
// without StartTlsFtp must be given the same log path. The parameterized fixtures derive from this
// one and add only their table row.
class CFtpsTransfererTest : public ::testing::Test {
 protected:
  // The options come by value: a caller may preset limits, while certificate, key and log path are
  // overwritten here.
  void StartTlsFtp(const CTestCertificate& certificate, CFtpServerOptions options = {}) {
    options.sTlsCert = certificate.sCertFile;
    options.sTlsKey = certificate.sKeyFile;
    options.sLogFile = m_local / "server.log";
    m_pServer = StartServer(options);
    ASSERT_TRUE(m_pServer);
  }
  void Prepare(CFTPTransferer& t, bool bDownload, const std::string& sName) {
    PointAt(t, *m_pServer);
    t.m_bDownload = bDownload;
    t.m_sRemoteFile = "/" + sName;
    t.m_sLocalFile = m_local / sName;
    t.m_nFTPS = 1;
  }
  std::string Remote(const std::string& sName) const { return m_pServer->PathOf(sName); }
  bool ServerSawCommand(const std::string& sVerb) const {
    // Looks for the verb right after the log's arrow, as in "<- USER", so the same word elsewhere
    // in a line does not count.
    return ReadFileBytes(m_local / "server.log").find("<- " + sVerb) != std::string::npos;
  }

  CTempDir m_local;
  // Declared after m_local and so destroyed before it: the server goes while the directory with
  // its log still exists.
  std::unique_ptr<CTestFtpServer> m_pServer;
};

struct CFtpsRoundTrip {
  const char* pszName;
  bool bDownload;
  bool bPassive;
};

class CFtpsRoundTripTest : public CFtpsTransfererTest, public ::testing::WithParamInterface<CFtpsRoundTrip> {};

TEST_P(CFtpsRoundTripTest, MovesEveryByte) {
  const CFtpsRoundTrip& c = GetParam();
  StartTlsFtp(FtpsCertificates().good);
  const std::string sPayload = MakePayload(500000, 7);
  CRecordingTransferer t;
  Prepare(t, c.bDownload, "picture.jpg");
  t.m_bPassive = c.bPassive;
  // A small buffer forces many rounds: 500000 bytes are 122 full buffers of 4096 and a rest of
  // 288.
  t.m_dwBufferSize = 4096;
  // The payload is put on the sending side only, so the comparison below reads a file that the
  // transfer itself made.
  WriteFileBytes(c.bDownload ? Remote("picture.jpg") : t.m_sLocalFile, sPayload);

  ASSERT_TRUE(t.Transfer()) << (t.Of(Kind::kError).empty() ? "" : t.Of(Kind::kError)[0].sText);
  EXPECT_TRUE(t.Of(Kind::kError).empty());
  EXPECT_TRUE(ReadFileBytes(c.bDownload ? t.m_sLocalFile : Remote("picture.jpg")) == sPayload) << "content differs";
  // The last progress report must reach the full size, not stop at the last whole buffer.
  EXPECT_EQ(t.Of(Kind::kProgress).back().nDone, sPayload.size());
}

const CFtpsRoundTrip kFtpsRoundTrips[] = {
    {"UploadPassive", false, true},
    {"UploadActive", false, false},
    {"DownloadPassive", true, true},
    {"DownloadActive", true, false},
};

INSTANTIATE_TEST_SUITE_P(Modes, CFtpsRoundTripTest, ::testing::ValuesIn(kFtpsRoundTrips),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(CFtpsTransfererTest, ServerWithoutTlsIsRefusedBeforeTheLogin) {
  CFtpServerOptions options;
  // Started without a certificate, hence not through StartTlsFtp. The log path is still needed for
  // the two command checks below.
  options.sLogFile = m_local / "server.log";
  m_pServer = StartServer(options);
  ASSERT_TRUE(m_pServer);
  WriteFileBytes(m_local / "picture.jpg", "picture");
  CRecordingTransferer t;
  Prepare(t, false, "picture.jpg");
  EXPECT_FALSE(t.Transfer());
  const auto errors = t.Of(Kind::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].nId, IDS_CONNECT_FAILED);
  EXPECT_EQ(errors[0].dwCode, inet::ERROR_FTP_TLS_NOT_OFFERED);
  EXPECT_NE(errors[0].sText.find("does not offer TLS"), std::string::npos) << errors[0].sText;
  EXPECT_NE(errors[0].sText.find("the password was not sent"), std::string::npos) << errors[0].sText;
  // Not even the user name may go out in clear text once TLS was asked for and not offered.
  EXPECT_FALSE(ServerSawCommand("USER"));
  EXPECT_FALSE(ServerSawCommand("PASS"));
  EXPECT_FALSE(std::filesystem::exists(Remote("picture.jpg")));
}

TEST_F(CFtpsTransfererTest, PlainFtpAgainstATlsServerNeverStartsTls) {
  // Without the setting nothing changes: no AUTH, and a server that insists refuses the login.
  StartTlsFtp(FtpsCertificates().good);
  WriteFileBytes(m_local / "picture.jpg", "picture");
  CRecordingTransferer t;
  Prepare(t, false, "picture.jpg");
  // Must follow Prepare, which sets it to 1.
  t.m_nFTPS = 0;
  EXPECT_FALSE(t.Transfer());
  ASSERT_EQ(t.Of(Kind::kError).size(), 1u);
  EXPECT_EQ(t.Of(Kind::kError)[0].nId, IDS_CONNECT_FAILED);
  EXPECT_FALSE(ServerSawCommand("AUTH"));
}

// One row of trust: which certificate the server shows, under which name it is reached and what
// must come of it. Each unacceptable certificate stands in the table twice, refused by default and
// accepted with the insecure setting.
struct CFtpsTrust {
  const char* pszName;
  bool bSelfSigned;
  const char* pszServer;  // the name the transferer connects to
  bool bInsecure;
  uint32_t dwError;  // 0: the upload succeeds
};

class CFtpsTrustTest : public CFtpsTransfererTest, public ::testing::WithParamInterface<CFtpsTrust> {};

TEST_P(CFtpsTrustTest, CertificateDecides) {
  const CFtpsTrust& c = GetParam();
  // The addressOnly certificate does not cover the name "localhost", which gives the wrong-name
  // rows their error.
  StartTlsFtp(c.bSelfSigned ? FtpsCertificates().selfSigned : FtpsCertificates().addressOnly);
  WriteFileBytes(m_local / "picture.jpg", "picture");
  CRecordingTransferer t;
  Prepare(t, false, "picture.jpg");
  // Set after Prepare, which has already pointed the transferer at the server. The name used here
  // is what the certificate is checked against.
  t.m_sServer = c.pszServer;
  t.m_bFTPSInsecure = c.bInsecure;
  const bool bResult = t.Transfer();
  if (c.dwError == 0) {
    ASSERT_TRUE(bResult) << (t.Of(Kind::kError).empty() ? "" : t.Of(Kind::kError)[0].sText);
    EXPECT_EQ(ReadFileBytes(Remote("picture.jpg")), "picture");
    return;
  }
  EXPECT_FALSE(bResult);
  const auto errors = t.Of(Kind::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].nId, IDS_CONNECT_FAILED);
  EXPECT_EQ(errors[0].dwCode, c.dwError) << errors[0].sText;
  // The message must carry the text that belongs to this very error code, so that the user learns
  // which check failed.
  EXPECT_NE(errors[0].sText.find(inet::GetInetErrorText(c.dwError)), std::string::npos) << errors[0].sText;
  // The certificate is judged before the password is sent.
  EXPECT_FALSE(ServerSawCommand("PASS"));
}

const CFtpsTrust kFtpsTrusts[] = {
    {"SelfSignedRefused", true, "127.0.0.1", false, inet::ERROR_INTERNET_INVALID_CA},
    {"SelfSignedInsecure", true, "127.0.0.1", true, 0},
    {"WrongNameRefused", false, "localhost", false, inet::ERROR_INTERNET_SEC_CERT_CN_INVALID},
    {"WrongNameInsecure", false, "localhost", true, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, CFtpsTrustTest, ::testing::ValuesIn(kFtpsTrusts),
                         [](const auto& info) { return std::string(info.param.pszName); });

// Abort from another thread in the middle of a TLS transfer to a slow server: the transfer ends
// promptly (far below the client's minute of time-out), reports at most once and closes everything.
TEST_F(CFtpsTransfererTest, AbortDuringATlsTransfer) {
  CFtpServerOptions options;
  // Both directions are slowed so that the 4 MiB are still under way when Abort comes.
  options.nReadLimit = 100000;
  options.nWriteLimit = 100000;
  StartTlsFtp(FtpsCertificates().good, options);
  const std::string sPayload = MakePayload(4 * 1024 * 1024);
  WriteFileBytes(Remote("down.bin"), sPayload);
  WriteFileBytes(m_local / "up.bin", sPayload);
  for (int i = 0; i < 4; ++i) {
    // The four rounds cover each pairing: 0 passive download, 1 passive upload, 2 active download,
    // 3 active upload.
    const bool bDownload = i % 2 == 0;
    SCOPED_TRACE(i);
    CRecordingTransferer t;
    Prepare(t, bDownload, bDownload ? "down.bin" : "up.bin");
    t.m_bPassive = i < 2;
    std::future<bool> result = std::async(std::launch::async, [&] { return t.Transfer(); });
    // Waits for 20 progress reports, so that the abort hits a running data transfer and not the
    // login. The 2 ms wait on the future paces the loop and also ends it if the transfer returns
    // early.
    while (t.ProgressCount() < 20 && result.wait_for(2ms) != std::future_status::ready) {
    }
    t.Abort();
    if (result.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "Transfer did not return after Abort";
      std::fflush(nullptr);
      // A future from std::async waits for its thread when destroyed, so leaving the test normally
      // would hang on the stuck transfer. _Exit runs no destructors and does not flush the
      // streams, hence the fflush before it.
      std::_Exit(1);
    }
    const bool bResult = result.get();
    EXPECT_LE(t.Of(Kind::kError).size(), 1u);
    EXPECT_EQ(t.m_hRemoteFile.load(), nullptr);
    EXPECT_EQ(t.m_hConnection.load(), nullptr);
    EXPECT_EQ(t.m_hSession.load(), nullptr);
    // A new, partial download is removed unless the abort was seen between chunks.
    if (bDownload) {
      // The file may be there exactly when Transfer returned true.
      EXPECT_EQ(std::filesystem::exists(m_local / "down.bin"), bResult);
    }
    // Lets the next download start without a local file again. Where none exists, as after an
    // upload, this does nothing.
    std::filesystem::remove(m_local / "down.bin");
  }
  // Two aborted uploads have read this file and must have left it as it was.
  EXPECT_TRUE(ReadFileBytes(m_local / "up.bin") == sPayload);
}

}  // namespace
}  // namespace corvisk::test
