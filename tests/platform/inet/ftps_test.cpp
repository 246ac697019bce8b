// Explicit FTPS against real servers on loopback: pyftpdlib's TLS handler (TLS required on the
// control and the data connections) with certificates of a test authority, the scripted fault
// server with TLS where a case needs what pyftpdlib does not do (insisting on resumed sessions,
// cutting a TLS stream off), and a recording relay that shows what travels in the clear.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faultftp.h"
#include "platform/inet/ftpstest.h"
#include "recordingproxy.h"

namespace corvisk::inet::test {
namespace {

using corvisk::test::CFaultFtpServer;
using corvisk::test::CFtpServerOptions;
using corvisk::test::CRecordingProxy;
using corvisk::test::CTestCertificate;
using corvisk::test::CTestFtpServer;
using corvisk::test::ReadFileBytes;
using corvisk::test::WriteFileBytes;

// Runs the client's explicit FTPS against live servers and compares what arrives, on disk and in
// memory, with what was sent. The parameterized tests take their rows from the case tables beside
// them, start a server, connect through ConnectFtps and then look at error codes, the last server
// reply or the security flags. What the client must not have said is checked from the other side:
// in the server's log, the script server's list of commands or the relay's recording. Where such a
// record has to cover a whole session, the handles go out of scope before it is read.
bool Contains(const std::string& sHaystack, const std::string& sNeedle) {
  return sHaystack.find(sNeedle) != std::string::npos;
}

// The commands pyftpdlib's log shows it received ("<- USER corvisk").
bool LogShowsCommand(const std::string& sLogFile, const std::string& sVerb) {
  // The arrow is part of the search, so a verb elsewhere in the log does not count. Nothing is
  // anchored behind the verb, so "USER" finds "<- USER corvisk" and "AUTH TLS" can be given with
  // its argument.
  return Contains(ReadFileBytes(sLogFile), "<- " + sVerb);
}

// ---------------------------------------------------------------------------------------------------
// Transfers over TLS, compared byte for byte.

struct CTransferCase {
  const char* pszName;
  const char* pszServerHost;  // where the server listens
  const char* pszConnectTo;   // the name the client connects to (and checks the certificate for)
  bool bPassive;
  bool bBinary;
};

// Gives each test its own TLS server and one logged-in connection in the mode of its row. A skip
// or a failed ASSERT in SetUp keeps the test body from running, so the bodies use m_connection
// without checking it.
class FtpsTransferTest : public testing::TestWithParam<CTransferCase> {
 protected:
  void SetUp() override {
    if (std::string(GetParam().pszServerHost) == "::1" && !Ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback";
    CFtpServerOptions options;
    options.sHost = GetParam().pszServerHost;
    m_server = StartTlsServer(Certificates().good, options);
    ASSERT_TRUE(m_server);
    m_session = OpenSession();
    m_connection = ConnectFtps(m_session.get(), GetParam().pszConnectTo, m_server->Port(), GetParam().bPassive);
    ASSERT_TRUE(m_connection) << GetLastError() << " " << GetInetErrorText(GetLastError()) << " "
                              << GetLastResponseText();
  }

  std::unique_ptr<CTestFtpServer> m_server;
  // Declared after the server, so both handles are destroyed before it, the connection first and
  // then the session it was opened from.
  CHandle m_session, m_connection;
};

TEST_P(FtpsTransferTest, UploadAndDownloadKeepEveryByte) {
  const bool bBinary = GetParam().bBinary;
  // Compared for equality, so the resumed bit must be absent: the control connection sets up the
  // TLS session that the data connections resume later.
  EXPECT_EQ(SecurityFlagsOf(m_connection.get()), SECURITY_FLAG_SECURE);
  // Several TLS records and several of the client's 64 KiB blocks.
  const std::string sPayload = MakePayload(300000);
  ASSERT_EQ(Upload(m_connection.get(), "up.bin", sPayload, bBinary), ERROR_SUCCESS) << GetLastResponseText();
  EXPECT_EQ(ReadFileBytes(m_server->PathOf("up.bin")), sPayload);

  WriteFileBytes(m_server->PathOf("down.bin"), sPayload);
  const CDownload download = Download(m_connection.get(), "down.bin", bBinary);
  ASSERT_EQ(download.nError, ERROR_SUCCESS) << GetLastResponseText();
  // In ASCII type a CR LF that was in the file comes back as a bare LF: a, CR, LF, b is expected
  // as a, LF, b, and the result can be shorter than the file.
  EXPECT_EQ(download.sData, bBinary ? sPayload : ReplaceAll(sPayload, "\r\n", "\n"));
}

// Writes f0, reads f1 and writes f2 over one control connection. The flags are asked of each file
// handle between its open and its close, because they describe that transfer's data connection.
TEST_P(FtpsTransferTest, EveryDataConnectionResumesTheControlSession) {
  for (int i = 0; i < 3; ++i) {
    const bool bWrite = i != 1;
    if (!bWrite) WriteFileBytes(m_server->PathOf("f1"), "download " + std::to_string(i));
    // A raw handle and not a CHandle, because the result of FtpCloseFile is itself checked at the
    // end of the pass.
    HINTERNET hFile = FtpOpenFile(m_connection.get(), "f" + std::to_string(i), bWrite ? GENERIC_WRITE : GENERIC_READ,
                                  TypeFlag(GetParam().bBinary), 1);
    ASSERT_TRUE(hFile) << GetLastError() << " " << GetLastResponseText();
    EXPECT_EQ(SecurityFlagsOf(hFile), SECURITY_FLAG_SECURE | SECURITY_FLAG_TLS_RESUMED) << "transfer " << i;
    if (bWrite) {
      uint32_t nWritten = 0;
      EXPECT_TRUE(InternetWriteFile(hFile, "abc", 3, &nWritten));
    } else {
      char buffer[64];
      uint32_t nRead = 0;
      while (InternetReadFile(hFile, buffer, sizeof buffer, &nRead) && nRead > 0) {
      }
    }
    EXPECT_TRUE(FtpCloseFile(hFile)) << GetLastError() << " " << GetLastResponseText();
  }
  EXPECT_EQ(ReadFileBytes(m_server->PathOf("f2")), "abc");
}

// Without a byte of payload the data connection still has to start and end its TLS stream. The
// download reads the file that the upload left, so an upload that created nothing would show there
// as an error.
TEST_P(FtpsTransferTest, EmptyFile) {
  ASSERT_EQ(Upload(m_connection.get(), "empty.bin", "", GetParam().bBinary), ERROR_SUCCESS);
  EXPECT_EQ(ReadFileBytes(m_server->PathOf("empty.bin")), "");
  const CDownload download = Download(m_connection.get(), "empty.bin", GetParam().bBinary);
  EXPECT_EQ(download.nError, ERROR_SUCCESS) << GetLastResponseText();
  EXPECT_EQ(download.sData, "");
}

const CTransferCase kTransferCases[] = {
    {"PassiveIpv4", "127.0.0.1", "127.0.0.1", true, true},
    {"ActiveIpv4", "127.0.0.1", "127.0.0.1", false, true},
    {"PassiveByName", "127.0.0.1", "localhost", true, true},
    {"ActiveByName", "127.0.0.1", "localhost", false, true},
    {"PassiveIpv6", "::1", "::1", true, true},
    {"ActiveIpv6", "::1", "[::1]", false, true},
    {"PassiveAscii", "127.0.0.1", "127.0.0.1", true, false},
};

// Names each test after its row, as in Modes/FtpsTransferTest.EmptyFile/PassiveIpv4. googletest
// takes only letters, digits and underscores there and rejects duplicates, so the pszName of a new
// row has to keep to that.
INSTANTIATE_TEST_SUITE_P(Modes, FtpsTransferTest, testing::ValuesIn(kTransferCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

// Over plain FTP the security option can be queried on the connection and the file, and gives 0.
// The last checks tell two failures apart: a known option on the wrong kind of handle, and an
// option number that does not exist.
TEST(FtpsQueryTest, PlainFtpHasNoSecurityFlags) {
  std::string sError;
  const auto server = CTestFtpServer::Start({}, &sError);
  ASSERT_TRUE(server) << sError;
  const CHandle session = OpenSession(12345);
  const CHandle connection = Connect(session.get(), "127.0.0.1", server->Port(), "corvisk", "s3cret", true);
  ASSERT_TRUE(connection) << GetLastError();
  EXPECT_EQ(SecurityFlagsOf(connection.get()), 0u);
  const CHandle file(FtpOpenFile(connection.get(), "a.bin", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1));
  ASSERT_TRUE(file) << GetLastError();
  EXPECT_EQ(SecurityFlagsOf(file.get()), 0u);
  uint32_t dwValue = 0;
  EXPECT_TRUE(InternetQueryOption(file.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, &dwValue));
  // This value was given to OpenSession, so the file handle has to report the timeout of the
  // session it descends from.
  EXPECT_EQ(dwValue, 12345u);
  EXPECT_FALSE(InternetQueryOption(session.get(), INTERNET_OPTION_SECURITY_FLAGS, &dwValue));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  EXPECT_FALSE(InternetQueryOption(connection.get(), 9999, &dwValue));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_OPTION);
}

// ---------------------------------------------------------------------------------------------------
// The server's certificate.

enum class ECert { kGood, kAddressOnly, kNameOnly, kSelfSigned, kExpired };

const CTestCertificate& CertificateOf(ECert eCert) {
  const corvisk::test::CFtpsCertificates& c = Certificates();
  switch (eCert) {
    case ECert::kGood:
      return c.good;
    case ECert::kAddressOnly:
      return c.addressOnly;
    case ECert::kNameOnly:
      return c.nameOnly;
    case ECert::kSelfSigned:
      return c.selfSigned;
    case ECert::kExpired:
    default:
      return c.expired;
  }
}

// nExpected decides which half of the test applies: ERROR_SUCCESS asks for a connection and an
// upload, another code for that very error and no login in the server's log.
struct CCertificateCase {
  const char* pszName;
  ECert eCert;
  const char* pszConnectTo;
  bool bInsecure;
  uint32_t nExpected;
};

class FtpsCertificateTest : public testing::TestWithParam<CCertificateCase> {};

TEST_P(FtpsCertificateTest, IsCheckedBeforeTheLogin) {
  const auto& c = GetParam();
  const corvisk::test::CTempDir logDir;
  CFtpServerOptions options;
  options.sLogFile = logDir / "server.log";
  const auto server = StartTlsServer(CertificateOf(c.eCert), options);
  ASSERT_TRUE(server);
  const CHandle session = OpenSession();
  const CHandle connection = ConnectFtps(session.get(), c.pszConnectTo, server->Port(), true, c.bInsecure);
  if (c.nExpected != ERROR_SUCCESS) {
    EXPECT_FALSE(connection);
    EXPECT_EQ(GetLastError(), c.nExpected) << GetInetErrorText(GetLastError());
    // Refused before a word of the login was said.
    EXPECT_FALSE(LogShowsCommand(options.sLogFile, "USER"));
    EXPECT_FALSE(LogShowsCommand(options.sLogFile, "PASS"));
    return;
  }
  ASSERT_TRUE(connection) << GetLastError() << " " << GetInetErrorText(GetLastError());
  // The upload opens a data connection, on which this server demands TLS too, so a certificate
  // accepted for the login, or let pass by bInsecure, has to be accepted there as well.
  ASSERT_EQ(Upload(connection.get(), "a.bin", "certified"), ERROR_SUCCESS) << GetLastResponseText();
  EXPECT_EQ(ReadFileBytes(server->PathOf("a.bin")), "certified");
}

// The name checked is the one passed to the connect, not the address it resolves to: a certificate
// for the address alone fails for localhost, though both lead to the same server. A wrong name, an
// unknown issuer and a past date each have their own error code. The Insecure rows use the same
// certificates with bInsecure set and must connect.
const CCertificateCase kCertificateCases[] = {
    {"TrustedForTheAddress", ECert::kGood, "127.0.0.1", false, ERROR_SUCCESS},
    {"TrustedForTheName", ECert::kGood, "localhost", false, ERROR_SUCCESS},
    {"NameNotInTheCertificate", ECert::kAddressOnly, "localhost", false, ERROR_INTERNET_SEC_CERT_CN_INVALID},
    {"AddressNotInTheCertificate", ECert::kNameOnly, "127.0.0.1", false, ERROR_INTERNET_SEC_CERT_CN_INVALID},
    {"SelfSigned", ECert::kSelfSigned, "127.0.0.1", false, ERROR_INTERNET_INVALID_CA},
    {"Expired", ECert::kExpired, "127.0.0.1", false, ERROR_INTERNET_SEC_CERT_DATE_INVALID},
    {"SelfSignedInsecure", ECert::kSelfSigned, "127.0.0.1", true, ERROR_SUCCESS},
    {"WrongNameInsecure", ECert::kAddressOnly, "localhost", true, ERROR_SUCCESS},
    {"ExpiredInsecure", ECert::kExpired, "localhost", true, ERROR_SUCCESS},
};

INSTANTIATE_TEST_SUITE_P(Cases, FtpsCertificateTest, testing::ValuesIn(kCertificateCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

// Points SSL_CERT_FILE at a file that does not exist, expects a refusal, and puts the old value
// back. That value is copied into a string first, because setenv may invalidate the pointer that
// getenv returned.
TEST(FtpsTrustStoreTest, NothingIsTrustedWithoutTheAuthority) {
  const auto server = StartTlsServer(Certificates().good);
  ASSERT_TRUE(server);
  // The test authority stands for the system's trust store: without it the same certificate fails.
  const std::string sTrusted = std::getenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_FILE", (Certificates().dir / "no-such-file.pem").c_str(), 1);
  const CHandle session = OpenSession();
  // An EXPECT and not an ASSERT: a failure must not leave the function before the variable is
  // restored, or later tests in this process would run without their authority.
  EXPECT_FALSE(ConnectFtps(session.get(), "127.0.0.1", server->Port(), true));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_CA);
  ::setenv("SSL_CERT_FILE", sTrusted.c_str(), 1);
  EXPECT_TRUE(ConnectFtps(session.get(), "127.0.0.1", server->Port(), true)) << GetLastError();
}

// ---------------------------------------------------------------------------------------------------
// Servers without TLS: refused before the login.

TEST(FtpsRefusalTest, PlainPyftpdlibIsRefused) {
  const corvisk::test::CTempDir logDir;
  CFtpServerOptions options;
  options.sLogFile = logDir / "server.log";
  std::string sError;
  const auto server = CTestFtpServer::Start(options, &sError);
  ASSERT_TRUE(server) << sError;
  const CHandle session = OpenSession();
  EXPECT_FALSE(ConnectFtps(session.get(), "127.0.0.1", server->Port(), true));
  EXPECT_EQ(GetLastError(), ERROR_FTP_TLS_NOT_OFFERED);
  uint32_t nCode = 0;
  uint32_t nLength = 0;
  InternetGetLastResponseInfo(&nCode, nullptr, &nLength);
  EXPECT_EQ(nCode, 500u) << GetLastResponseText();
  // Shows that the log does record what the client sends, without which the two absences below
  // would prove nothing.
  EXPECT_TRUE(LogShowsCommand(options.sLogFile, "AUTH TLS"));
  EXPECT_FALSE(LogShowsCommand(options.sLogFile, "USER"));
  EXPECT_FALSE(LogShowsCommand(options.sLogFile, "PASS"));
}

struct CRefusalCase {
  const char* pszName;
  const char* pszAuthScript;  // the response to AUTH
  uint32_t nExpected;
};

// Shares its name with the plain TEST above without a clash, because the instantiation below adds
// a prefix and googletest lists this suite as Replies/FtpsRefusalTest.
class FtpsRefusalTest : public testing::TestWithParam<CRefusalCase> {};

TEST_P(FtpsRefusalTest, SendsNothingOfTheLogin) {
  std::string sError;
  const auto server =
      CFaultFtpServer::Start(std::string(R"({"commands": {"AUTH": [)") + GetParam().pszAuthScript + "]}}", &sError);
  ASSERT_TRUE(server) << sError;
  {
    // SilentAfter234 gets no further byte and has to run into this timeout. The inner block ends
    // the client's handles before the wait below, since the rows that finish with a hang step do
    // not close the connection themselves.
    const CHandle session = OpenSession(3000);
    EXPECT_FALSE(ConnectFtps(session.get(), "127.0.0.1", server->Port(), true));
    EXPECT_EQ(GetLastError(), GetParam().nExpected) << GetInetErrorText(GetLastError());
  }
  // The list of commands is complete only once the session has ended; read sooner, it could miss a
  // late command that should fail the test.
  ASSERT_TRUE(server->WaitForSessionsToEnd());
  // AUTH TLS, and at most a goodbye (in the clear only where TLS never started).
  const std::vector<std::string> commands = server->Commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands[0], "AUTH TLS");
  for (size_t i = 1; i < commands.size(); ++i) EXPECT_EQ(commands[i], "QUIT");
  EXPECT_TRUE(server->Faults().empty());
}

// Only a 234 lets TLS start. Refusals of AUTH count as TLS not offered, even the temporary 431 and
// the 334 that answers the older AUTH SSL; 421 differs, as it ends the whole service and not just
// this command. The sleep in NoTlsAfter234 parts the 220 from the 234, while ReplyInjectedAfter234
// has both replies in one send, so the two rows reach the client in different ways.
const CRefusalCase kRefusalCases[] = {
    {"NotUnderstood", R"([{"send": "500 AUTH not understood\r\n"}])", ERROR_FTP_TLS_NOT_OFFERED},
    {"NotImplemented", R"([{"send": "502 Command not implemented\r\n"}])", ERROR_FTP_TLS_NOT_OFFERED},
    {"ParameterNotImplemented", R"([{"send": "504 Unknown mechanism\r\n"}])", ERROR_FTP_TLS_NOT_OFFERED},
    {"RequestDenied", R"([{"send": "534 Request denied for policy reasons\r\n"}])", ERROR_FTP_TLS_NOT_OFFERED},
    {"Unavailable", R"([{"send": "431 Unable to accept security mechanism\r\n"}])", ERROR_FTP_TLS_NOT_OFFERED},
    {"OldAuthSslReply", R"([{"send": "334 AUTH SSL OK\r\n"}])", ERROR_FTP_TLS_NOT_OFFERED},
    {"ClosingDown", R"([{"send": "421 Closing\r\n"}, {"close": true}])", ERROR_INTERNET_EXTENDED_ERROR},
    // Bytes in the clear after the 234 would pass for replies that came under TLS.
    {"ReplyInjectedAfter234", R"([{"send": "234 Go ahead\r\n230 Logged in\r\n"}, {"hang": true}])",
     ERROR_INTERNET_SECURITY_CHANNEL_ERROR},
    {"NoTlsAfter234", R"([{"send": "234 Go ahead\r\n"}, {"sleep": 0.2}, {"send": "220 Hello\r\n"}, {"hang": true}])",
     ERROR_INTERNET_SECURITY_CHANNEL_ERROR},
    {"GoneAfter234", R"([{"send": "234 Go ahead\r\n"}, {"close": true}])", ERROR_INTERNET_SECURITY_CHANNEL_ERROR},
    {"SilentAfter234", R"([{"send": "234 Go ahead\r\n"}, {"hang": true}])", ERROR_INTERNET_TIMEOUT},
};

INSTANTIATE_TEST_SUITE_P(Replies, FtpsRefusalTest, testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

// ---------------------------------------------------------------------------------------------------
// What travels on the wire.

TEST(FtpsWireTest, NothingOfTheLoginOrTheCommandsTravelsInTheClear) {
  const auto server = StartTlsServer(Certificates().good);
  ASSERT_TRUE(server);
  const CRecordingProxy proxy(server->Port());
  ASSERT_NE(proxy.Port(), 0);
  {
    const CHandle session = OpenSession();
    const CHandle connection = ConnectFtps(session.get(), "127.0.0.1", proxy.Port(), true);
    ASSERT_TRUE(connection) << GetLastError() << " " << GetInetErrorText(GetLastError());
    ASSERT_EQ(Upload(connection.get(), "secret-name.bin", "payload"), ERROR_SUCCESS) << GetLastResponseText();
  }
  EXPECT_EQ(ReadFileBytes(server->PathOf("secret-name.bin")), "payload");
  const std::string sFromClient = proxy.FromClient();
  // AUTH TLS in the clear, and then at once the TLS handshake (a handshake record, 0x16).
  ASSERT_GT(sFromClient.size(), 11u);
  // AUTH TLS with its CR LF is 10 bytes, so index 10 is the first byte after it; the size check
  // above makes both accesses valid.
  EXPECT_EQ(sFromClient.substr(0, 10), "AUTH TLS\r\n");
  EXPECT_EQ(sFromClient[10], '\x16');
  for (const char* pszClear : {"USER", "PASS", "corvisk", "s3cret", "STOR", "PROT", "secret-name"}) {
    EXPECT_FALSE(Contains(sFromClient, pszClear)) << pszClear;
  }
  const std::string sFromServer = proxy.FromServer();
  EXPECT_EQ(sFromServer.rfind("220 ", 0), 0u);
  EXPECT_TRUE(Contains(sFromServer, "234 "));
  EXPECT_FALSE(Contains(sFromServer, "230 ")) << "the login's reply in the clear";
}

TEST(FtpsWireTest, TheRelaySeesAPlainLogin) {
  // The same relay in front of plain FTP: it would have caught a password in the clear.
  std::string sError;
  const auto server = CTestFtpServer::Start({}, &sError);
  ASSERT_TRUE(server) << sError;
  const CRecordingProxy proxy(server->Port());
  {
    const CHandle session = OpenSession();
    const CHandle connection = Connect(session.get(), "127.0.0.1", proxy.Port(), "corvisk", "s3cret", true);
    ASSERT_TRUE(connection) << GetLastError();
  }
  // The whole line is expected here. It proves that the relay records bytes as they were sent, and
  // so that finding no PASS in the FTPS test means something.
  EXPECT_TRUE(Contains(proxy.FromClient(), "PASS s3cret\r\n"));
}

// ---------------------------------------------------------------------------------------------------
// The scripted server with TLS: what pyftpdlib lets pass.

class FtpsScriptTest : public testing::Test {
 protected:
  // The script's commands, with TLS on AUTH and the server's certificate; sTlsVersion "1.2" or
  // "1.3" holds the server to that version.
  void StartServer(const std::string& sCommands, const std::string& sTlsVersion = {}) {
    const CTestCertificate& cert = Certificates().good;
    // PBSZ and PROT are answered with 200 so that the client can go on to protected data
    // connections. sCommands holds further entries without outer braces; the comma before them is
    // added only when there are some, because JSON allows no trailing comma.
    const std::string sScript = R"({"tls_cert": ")" + cert.sCertFile + R"(", "tls_key": ")" + cert.sKeyFile +
                                R"(", "tls_version": ")" + sTlsVersion +
                                R"(", "commands": {"AUTH": [[{"send": "234 Go ahead\r\n"}, {"start_tls": true}]],
                                    "PBSZ": [[{"send": "200 PBSZ=0\r\n"}]], "PROT": [[{"send": "200 Private\r\n"}]])" +
                                (sCommands.empty() ? "" : ", " + sCommands) + "}}";
    std::string sError;
    m_server = CFaultFtpServer::Start(sScript, &sError);
    ASSERT_TRUE(m_server) << sError;
  }
  std::vector<std::string> TranscriptLinesStartingWith(const std::string& sPrefix) const {
    std::vector<std::string> lines;
    for (const std::string& sLine : m_server->Transcript()) {
      if (sLine.rfind(sPrefix, 0) == 0) lines.push_back(sLine);
    }
    return lines;
  }
  // Null until the test calls StartServer, because each test brings its own script.
  std::unique_ptr<CFaultFtpServer> m_server;
};

// As vsftpd does by default: a data connection that does not resume the control connection's
// session is refused.
constexpr const char* kReuseRequired =
    R"("RETR": [[{"data_open": true}, {"send": "150 Go\r\n"}, {"data_tls": true, "require_reuse": true},
                 {"data_send_file": true}, {"data_close": true}, {"send": "226 Done\r\n"}]],
       "STOR": [[{"data_open": true}, {"send": "150 Go\r\n"}, {"data_tls": true, "require_reuse": true},
                 {"data_recv": true}, {"data_close": true}, {"send": "226 Done\r\n"}]])";

// With TLS 1.2 the session to resume comes with the handshake; with TLS 1.3 as tickets after it.
class FtpsResumptionTest : public FtpsScriptTest, public testing::WithParamInterface<const char*> {};

TEST_P(FtpsResumptionTest, ServerThatRequiresResumedSessions) {
  StartServer(kReuseRequired, GetParam());
  const std::string sPayload = MakePayload(100000);
  WriteFileBytes(m_server->PathOf("down.bin"), sPayload);
  {
    const CHandle session = OpenSession();
    for (const bool bPassive : {true, false}) {
      const CHandle connection = ConnectFtps(session.get(), "127.0.0.1", m_server->Port(), bPassive);
      ASSERT_TRUE(connection) << GetLastError() << " " << GetInetErrorText(GetLastError());
      // The second round has to resume again after the session has already served two data
      // connections.
      for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(Upload(connection.get(), "up.bin", sPayload), ERROR_SUCCESS) << GetLastResponseText();
        EXPECT_EQ(ReadFileBytes(m_server->PathOf("up.bin")), sPayload);
        const CDownload download = Download(connection.get(), "down.bin");
        ASSERT_EQ(download.nError, ERROR_SUCCESS) << GetLastResponseText();
        EXPECT_EQ(download.sData, sPayload);
      }
    }
  }
  ASSERT_TRUE(m_server->WaitForSessionsToEnd(2));
  // The server's own view: every data connection resumed, every upload ended with close_notify.
  EXPECT_EQ(TranscriptLinesStartingWith("TLS data"), std::vector<std::string>(8, "TLS data reused=True"));
  EXPECT_EQ(TranscriptLinesStartingWith("DATA"), std::vector<std::string>(4, "DATA close_notify"));
  EXPECT_EQ(TranscriptLinesStartingWith("TLS control"),
            std::vector<std::string>(2, std::string("TLS control TLSv") + GetParam()));
}

// A dot is not allowed in a test name, hence Tls12 and Tls13. Any value but 1.2 is named Tls13, so
// a further version would need its own branch to avoid a duplicate.
INSTANTIATE_TEST_SUITE_P(Versions, FtpsResumptionTest, testing::Values("1.2", "1.3"), [](const auto& info) {
  return std::string(info.param) == "1.2" ? std::string("Tls12") : std::string("Tls13");
});

TEST_F(FtpsScriptTest, RefusedDataHandshakeFailsTheOpen) {
  // A 522 on the control connection while the client waits in the data handshake.
  StartServer(R"("STOR": [[{"data_open": true}, {"send": "150 Go\r\n"}, {"send": "522 TLS required\r\n"},
                           {"sleep": 0.5}, {"data_close": true}]])");
  const CHandle session = OpenSession();
  const CHandle connection = ConnectFtps(session.get(), "127.0.0.1", m_server->Port(), true);
  ASSERT_TRUE(connection) << GetLastError();
  // The script never starts TLS on the data connection, and its sleep keeps that connection open
  // for half a second. The 522 is therefore there before the data connection closes, and the error
  // has to come from the reply.
  EXPECT_EQ(Upload(connection.get(), "up.bin", "x"), ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_EQ(GetLastResponseText(), "522 TLS required\r\n");
}

TEST_F(FtpsScriptTest, DownloadCutOffWithoutCloseNotifyFails) {
  // The server says 226, but the TLS stream ended without close_notify: the tail may be missing.
  StartServer(R"("RETR": [[{"data_open": true}, {"send": "150 Go\r\n"}, {"data_tls": true},
                           {"data_send_file": true, "bytes": 5000}, {"data_close": true, "ragged": true},
                           {"send": "226 Done\r\n"}]])");
  WriteFileBytes(m_server->PathOf("down.bin"), std::string(10000, 'd'));
  const CHandle session = OpenSession();
  const CHandle connection = ConnectFtps(session.get(), "127.0.0.1", m_server->Port(), true);
  ASSERT_TRUE(connection) << GetLastError();
  // The error has to win over the 226. The script sends 5000 of the 10000 bytes, and the missing
  // close_notify is what tells the client that the stream was cut.
  EXPECT_EQ(Download(connection.get(), "down.bin").nError, ERROR_INTERNET_CONNECTION_ABORTED);
}

}  // namespace
}  // namespace corvisk::inet::test
