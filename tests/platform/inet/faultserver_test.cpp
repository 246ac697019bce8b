// The FTP client against a scripted server that misbehaves on purpose: each fault ends with the
// right error code, the reply kept where it explains the failure, and the handles usable or closed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "faultftp.h"
#include "platform/inet/inettest.h"

namespace corvisk::inet::test {
namespace {

using corvisk::test::CFaultFtpServer;
using corvisk::test::ReadFileBytes;
using corvisk::test::WriteFileBytes;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Long enough for any answer on a loaded machine; the time-out tests set their own.
constexpr uint32_t kTimeoutMs = 10000;

// Holds one client session and the scripted server. The session is open as soon as the fixture
// exists, so a test can set options on it before it connects; m_server stays null until the test
// starts a server. The usual order is time-outs, StartServer, ConnectToServer, the calls under
// test, and at the end CommandsAfterClose, which gives the session up.
class FaultTest : public testing::Test {
 protected:
  // sCommands: the body of the script's "commands" object; sExtra: more members of the script.
  void StartServer(const std::string& sCommands, const std::string& sExtra = "", const std::string& sHost = "127.0.0.1") {
    // An empty sCommands still yields a valid script, {"commands": {}}, and the server then
    // answers in its ordinary way. With sExtra the members stand side by side, as in {"commands":
    // {...}, "data_rcvbuf": 16384}.
    std::string sScript = "{\"commands\": {" + sCommands + "}";
    if (!sExtra.empty()) sScript += ", " + sExtra;
    sScript += "}";
    std::string sError;
    // A test may call this again in a loop: the new server is running before the assignment
    // destroys the one of the round before.
    m_server = CFaultFtpServer::Start(sScript, &sError, sHost);
    ASSERT_TRUE(m_server) << sError;
  }
  // The default user and password are the ones the expected command lists spell out as "USER
  // corvisk" and "PASS s3cret". A failed connect gives an empty handle and leaves the reason in
  // GetLastError.
  CHandle ConnectToServer(bool bPassive = true, const char* pszUser = "corvisk", const char* pszPassword = "s3cret") {
    return Connect(m_session.get(), m_server->Host(), m_server->Port(), pszUser, pszPassword, bPassive);
  }
  // Closes the client's handles and waits until the server has seen everything it sent.
  std::vector<std::string> CommandsAfterClose(int nSessions = 1) {
    // Closing the session takes its connections with it, which is what makes the client say QUIT.
    // Reading Commands before the server's sessions have ended could miss lines still on their
    // way. The fixture has no session afterwards, so a test that goes on must open a new one.
    m_session.reset();
    EXPECT_TRUE(m_server->WaitForSessionsToEnd(nSessions));
    EXPECT_THAT(m_server->Faults(), IsEmpty());
    return m_server->Commands();
  }
  // Writes nChunk bytes at a time until a write fails (its error) or nMaxBytes are written (0).
  static uint32_t WriteUntilFailure(HINTERNET hFile, size_t nMaxBytes, size_t nChunk = 1024) {
    // The limit counts whole chunks: with 1024 bytes a chunk and a limit of 256 MB there are at
    // most 262144 writes. A limit that is no multiple of nChunk is overshot by less than one
    // chunk.
    const std::string sChunk(nChunk, 'x');
    for (size_t nTotal = 0; nTotal < nMaxBytes; nTotal += nChunk) {
      uint32_t nWritten = 0;
      // The error is fetched at once, before another call on this thread can replace it.
      if (!InternetWriteFile(hFile, sChunk.data(), static_cast<uint32_t>(nChunk), &nWritten)) return GetLastError();
    }
    return ERROR_SUCCESS;
  }
  // Sets all three time-outs of the session to one value, so a test need not care which of them a
  // given wait falls under. The tests that use it call it before they connect.
  void SetTimeouts(uint32_t nMilliseconds) {
    for (uint32_t dwOption :
         {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT, INTERNET_OPTION_RECEIVE_TIMEOUT}) {
      ASSERT_TRUE(InternetSetOption(m_session.get(), dwOption, nMilliseconds));
    }
  }

  // Declared before the server and so destroyed after it; the connection handles are locals of the
  // tests and are gone before either.
  CHandle m_session = OpenSession(kTimeoutMs);
  std::unique_ptr<CFaultFtpServer> m_server;
};

// --- connecting and logging in

TEST_F(FaultTest, ConnectionRefused) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address makes the kernel pick a free port, which getsockname then reads
  // back. A fixed number could belong to a service that runs on the machine.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t nSize = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &nSize);
  ::close(fd);  // nothing listens on the port now
  const CHandle connection = Connect(m_session.get(), "127.0.0.1", ntohs(address.sin_port), "u", "p", true);
  EXPECT_FALSE(connection);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_CANNOT_CONNECT);
}

TEST_F(FaultTest, NameDoesNotResolve) {
  // A name the resolver refuses without asking the network.
  const CHandle connection = Connect(m_session.get(), "no-such-host..invalid", 21, "u", "p", true);
  EXPECT_FALSE(connection);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_NAME_NOT_RESOLVED);
}

// One row of the login table. The test only puts braces around sScript, so it holds whole members
// of the script and not, as with StartServer, the inside of "commands". An empty pszReplyStart
// accepts any text, because zero characters are then compared.
struct CLoginCase {
  const char* pszName;
  std::string sScript;  // "greeting" and "commands" members
  const char* pszUser;
  uint32_t nError;
  const char* pszReplyStart;  // of the last response after a failure
};

// The first row cuts a reply at awkward places: CR and LF come in separate sends, and the code 220
// arrives as "22" and then "0-Welcome", so the client must join reads before it parses. The
// endless rows must end by a limit on size or count, not by a time-out, since data keeps coming.
// In the row with the repeated password eight stars replace its six characters. Names become test
// names and must be unique and made of letters, digits or underscores.
const CLoginCase kLoginCases[] = {
    {"GreetingSplitAcrossReadsWithPreliminary",
     R"("greeting": [{"send": "120 Wait"}, {"sleep": 0.05}, {"send": "\r"}, {"sleep": 0.05}, {"send": "\n22"},
                     {"sleep": 0.05}, {"send": "0-Welcome\n inner line\r\n220 Ready\r\n"}])",
     "corvisk", ERROR_SUCCESS, ""},
    {"GreetingRefusal", R"("greeting": [{"send": "421 Too many users\r\n"}])", "corvisk",
     ERROR_INTERNET_EXTENDED_ERROR, "421 Too many users"},
    {"GreetingNegative", R"("greeting": [{"send": "554 Go away\r\n"}])", "corvisk", ERROR_INTERNET_EXTENDED_ERROR,
     "554 Go away"},
    {"UserRefused", R"("commands": {"USER": [[{"send": "530 No such user\r\n"}]]})", "corvisk",
     ERROR_INTERNET_INCORRECT_USER_NAME, "530 No such user"},
    {"PasswordRefused", R"("commands": {"PASS": [[{"send": "530 Login incorrect\r\n"}]]})", "corvisk",
     ERROR_INTERNET_INCORRECT_PASSWORD, "530 Login incorrect"},
    {"PasswordRepeatedByServer", R"("commands": {"PASS": [[{"send": "530 Bad password s3cret for you\r\n"}]]})",
     "corvisk", ERROR_INTERNET_INCORRECT_PASSWORD, "530 Bad password ******** for you"},
    {"AccountNeeded", R"("commands": {"PASS": [[{"send": "332 Need account\r\n"}]]})", "corvisk",
     ERROR_INTERNET_LOGIN_FAILURE, "332 Need account"},
    {"ClosingDuringLogin", R"("commands": {"PASS": [[{"send": "421 Shutting down\r\n"}, {"close": true}]]})",
     "corvisk", ERROR_INTERNET_EXTENDED_ERROR, "421 Shutting down"},
    {"ControlClosedAfterGreeting", R"("commands": {"USER": [[{"close": true}]]})", "corvisk",
     ERROR_INTERNET_CONNECTION_ABORTED, ""},
    {"NulInCode", R"("greeting": [{"send": "2\u00000 Hi\r\n"}])", "corvisk", ERROR_HTTP_INVALID_SERVER_RESPONSE, ""},
    {"EndlessLine", R"("greeting": [{"send_forever": "x"}])", "corvisk", ERROR_HTTP_INVALID_SERVER_RESPONSE, ""},
    {"OversizedLine", R"("greeting": [{"send": "220 "}, {"send": "x", "repeat": 70000}, {"send": "\r\n"}])", "corvisk",
     ERROR_HTTP_INVALID_SERVER_RESPONSE, ""},
    {"EndlessMultiLineReply", R"("greeting": [{"send": "220-Hi\r\n"}, {"send_forever": "more\r\n"}])", "corvisk",
     ERROR_HTTP_INVALID_SERVER_RESPONSE, ""},
    {"EndlessPreliminaryReplies", R"("greeting": [{"send_forever": "120 Soon\r\n"}])", "corvisk",
     ERROR_HTTP_INVALID_SERVER_RESPONSE, ""},
    {"NoLoginNeeded", R"("commands": {"USER": [[{"send": "230 Come in\r\n"}]]})", "corvisk", ERROR_SUCCESS, ""},
};

// GoogleTest finds this overload by the argument's type and prints the name of the row instead of
// the raw bytes of the struct.
void PrintTo(const CLoginCase& c, std::ostream* os) { *os << c.pszName; }

// FaultTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class LoginFaultTest : public FaultTest, public testing::WithParamInterface<CLoginCase> {};

TEST_P(LoginFaultTest, EndsWithItsError) {
  const CLoginCase& c = GetParam();
  std::string sError;
  // Started directly and not through StartServer, because a row may hold a "greeting", which is a
  // sibling of "commands" and not a part of it.
  m_server = CFaultFtpServer::Start("{" + c.sScript + "}", &sError);
  ASSERT_TRUE(m_server) << sError;
  const CHandle connection = ConnectToServer(true, c.pszUser, "s3cret");
  if (c.nError == ERROR_SUCCESS) {
    EXPECT_TRUE(connection) << GetLastError() << " " << GetLastResponseText();
  } else {
    EXPECT_FALSE(connection);
    EXPECT_EQ(GetLastError(), c.nError) << GetLastResponseText();
    // Only the start is compared, because the kept reply goes on with its line end: for "530 No
    // such user" the first 16 characters count.
    EXPECT_EQ(GetLastResponseText().substr(0, std::strlen(c.pszReplyStart)), c.pszReplyStart);
  }
  // Holds for every row, those that log in included: the password must not surface in a text that
  // a caller may show or log.
  EXPECT_EQ(GetLastResponseText().find("s3cret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoginFaultTest, testing::ValuesIn(kLoginCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(FaultTest, NulInReplyTextIsKeptOut) {
  StartServer(R"("NOOP": [[{"send": "200 a\u0000b\r\n"}]])");
  const CHandle connection = ConnectToServer();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(FtpCommand(connection.get(), false, 0, "NOOP", 0, nullptr));
  const std::string sText = GetLastResponseText();
  // The NUL is replaced rather than dropped or kept: a caller that reads the text as a C string
  // would otherwise see it end after "200 a".
  EXPECT_EQ(sText, "200 a?b\r\n");
  // The length the caller is told is the length of the whole text.
  uint32_t nCode = 0, nLength = 0;
  // Without a buffer the call fails but still fills in the code and the length, here 200 and 9,
  // the terminator not counted.
  EXPECT_FALSE(InternetGetLastResponseInfo(&nCode, nullptr, &nLength));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(nLength, sText.size());
  EXPECT_EQ(nCode, 200u);
}

TEST_F(FaultTest, SilentServerTimesOut) {
  // Shorter than the fixture's ten seconds, only to keep the test quick; the server accepts the
  // connection and never sends its greeting.
  SetTimeouts(2000);
  std::string sError;
  m_server = CFaultFtpServer::Start(R"({"greeting": [{"hang": true}]})", &sError);
  ASSERT_TRUE(m_server) << sError;
  EXPECT_FALSE(ConnectToServer());
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
}

TEST_F(FaultTest, AnonymousLoginSendsNoPassword) {
  StartServer("");
  // A null user means an anonymous login. The password handed in must not leave the machine then,
  // so the fixed "corvisk@" goes out in its place. The returned handle is a temporary and closes
  // the connection by the end of the statement.
  ASSERT_TRUE(ConnectToServer(true, nullptr, "secret-not-for-anonymous"));
  EXPECT_THAT(CommandsAfterClose(), ElementsAre("USER anonymous", "PASS corvisk@", "QUIT"));
}

TEST_F(FaultTest, ReplyCodeWithoutPasswordSkipsPass) {
  // A 230 in answer to USER means the login is already complete, so sending PASS would disclose
  // the password for nothing.
  StartServer(R"("USER": [[{"send": "230 Come in\r\n"}]])");
  ASSERT_TRUE(ConnectToServer());
  EXPECT_THAT(CommandsAfterClose(), ElementsAre("USER corvisk", "QUIT"));
}

// --- names that could smuggle in a second command

TEST_F(FaultTest, UnsafeTextIsRefusedBeforeAnythingIsSent) {
  // The server runs although the first calls must never reach it: its command list at the end is
  // the proof that nothing was sent.
  StartServer("");
  // Refused before a connection is even made.
  for (const char* pszUser : {"corvisk\r\nDELE x", "corvisk\nDELE x", "bad\xff"}) {
    EXPECT_FALSE(ConnectToServer(true, pszUser, "s3cret"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_FALSE(ConnectToServer(true, "corvisk", "pw\rDELE x"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(Connect(m_session.get(), "127.0.0.1\r\n", m_server->Port(), "corvisk", "s3cret", true));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  const CHandle connection = ConnectToServer();
  ASSERT_TRUE(connection);
  using namespace std::string_literals;
  // The s suffix keeps the NUL inside its string; as a plain literal the name would end there and
  // be the harmless "a". The name of 1025 characters is one over the limit tested below, and
  // \xc0\xaf is an overlong UTF-8 form of the slash, which is not valid UTF-8.
  const std::string kBadNames[] = {"a.jpg\r\nDELE b.jpg", "a.jpg\nDELE b.jpg", "a.jpg\rDELE b.jpg", "a\0b.jpg"s,
                                   std::string(1025, 'a'), "\xc0\xaf.jpg", ""};
  for (const std::string& sName : kBadNames) {
    SCOPED_TRACE(testing::PrintToString(sName));
    // Both directions are tried, so neither the download nor the upload path can skip the check of
    // the name.
    for (const uint32_t dwAccess : {GENERIC_READ, GENERIC_WRITE}) {
      EXPECT_EQ(FtpOpenFile(connection.get(), sName, dwAccess, FTP_TRANSFER_TYPE_BINARY, 1), nullptr);
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    WIN32_FIND_DATA find;
    EXPECT_EQ(FtpFindFirstFile(connection.get(), sName, &find, 0, 1), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The empty name is left out here, because only the calls that take a file name are expected
    // to refuse it. For the others the raw command must be refused just as the name was, though
    // its text comes ready made.
    if (!sName.empty()) {
      EXPECT_FALSE(FtpCommand(connection.get(), false, 0, "DELE " + sName, 0, nullptr));
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
  }
  // The longest name that is taken.
  const std::string sLongest = std::string(1019, '/') + "n.jpg";
  // 1019 slashes and the five characters of "n.jpg" make 1024, one less than the name refused
  // above. Slashes are used because file systems commonly limit one path component to 255 bytes,
  // while a run of slashes counts as a single separator, so the server can still store the file.
  EXPECT_EQ(Upload(connection.get(), sLongest, "x"), ERROR_SUCCESS);
  // Only the one login and the one upload reached the server, and no line held a bare CR or LF.
  EXPECT_THAT(CommandsAfterClose(),
              ElementsAre("USER corvisk", "PASS s3cret", "TYPE I", "EPSV", "STOR " + sLongest, "QUIT"));
}

// --- data connections

TEST_F(FaultTest, PassiveAddressIsIgnored) {
  // EPSV refused, so PASV it is; its reply names another host, and the data still goes to ours.
  StartServer(R"("EPSV": [[{"send": "500 EPSV not understood\r\n"}]])", R"("pasv_address": "10.9.8.7")");
  const CHandle connection = ConnectToServer(true);
  ASSERT_TRUE(connection);
  ASSERT_EQ(Upload(connection.get(), "a.bin", "first"), ERROR_SUCCESS) << GetLastResponseText();
  ASSERT_EQ(Upload(connection.get(), "b.bin", "second"), ERROR_SUCCESS) << GetLastResponseText();
  EXPECT_EQ(ReadFileBytes(m_server->PathOf("a.bin")), "first");
  EXPECT_EQ(ReadFileBytes(m_server->PathOf("b.bin")), "second");
  // EPSV is not asked again once refused.
  EXPECT_THAT(CommandsAfterClose(), ElementsAre("USER corvisk", "PASS s3cret", "TYPE I", "EPSV", "PASV", "STOR a.bin",
                                                "TYPE I", "PASV", "STOR b.bin", "QUIT"));
}

TEST_F(FaultTest, MalformedPassiveReplies) {
  // The port of a PASV reply is its fifth number times 256 plus the sixth. So 0,0 names port 0,
  // and 300 does not fit a byte. In the third row 4,1 would give the valid port 1025, which leaves
  // the 256 in the address as the only error: the address must be well formed even though it is
  // not used. The EPSV rows have a port over 65535, port 0, and a port without its bars.
  const char* const kReplies[] = {
      R"("PASV": [[{"send": "227 Entering Passive Mode (127,0,0,1,300,1)\r\n"}]])",
      R"("PASV": [[{"send": "227 Entering Passive Mode (127,0,0,1,0,0)\r\n"}]])",
      R"("PASV": [[{"send": "227 Entering Passive Mode (256,0,0,1,4,1)\r\n"}]])",
      R"("PASV": [[{"send": "227 Entering Passive Mode\r\n"}]])",
      R"("PASV": [[{"send": "227 Entering Passive Mode (127,0,0,1,4)\r\n"}]])",
      R"("EPSV": [[{"send": "229 Entering Extended Passive Mode (|||65536|)\r\n"}]])",
      R"("EPSV": [[{"send": "229 Entering Extended Passive Mode (|||0|)\r\n"}]])",
      R"("EPSV": [[{"send": "229 Entering Extended Passive Mode (5000)\r\n"}]])",
  };
  for (const char* pszReply : kReplies) {
    SCOPED_TRACE(pszReply);
    std::string sCommands = pszReply;
    // The client asks for EPSV first. Unless that is refused, it would get a good port there and
    // never send the PASV whose reply is under test.
    if (sCommands.find("PASV") != std::string::npos) sCommands += R"(, "EPSV": [[{"send": "502 No\r\n"}]])";
    StartServer(sCommands);
    const CHandle connection = ConnectToServer(true);
    ASSERT_TRUE(connection);
    EXPECT_EQ(FtpOpenFile(connection.get(), "a.bin", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_HTTP_INVALID_SERVER_RESPONSE);
    // No transfer command follows a data connection that could not be made.
    const auto commands = CommandsAfterClose();
    EXPECT_THAT(commands, testing::Not(testing::Contains("STOR a.bin")));
    // CommandsAfterClose has closed the session, and the next round needs one to connect with.
    m_session = OpenSession(kTimeoutMs);
  }
}

TEST_F(FaultTest, PassiveOverIpv6IsEpsvOnly) {
  // A machine or container without ::1 cannot run the scripted server there, which says nothing
  // about the client.
  if (!Ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback";
  StartServer(R"("EPSV": [[{"send": "502 No EPSV\r\n"}]])", "", "::1");
  const CHandle connection = ConnectToServer(true);
  ASSERT_TRUE(connection);
  EXPECT_EQ(FtpOpenFile(connection.get(), "a.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 1), nullptr);
  // A PASV reply has room for an IPv4 address only, so over IPv6 there is nothing to fall back to.
  // The error says that passive mode is not to be had, and the command list below shows that PASV
  // was not even tried.
  EXPECT_EQ(GetLastError(), ERROR_FTP_NO_PASSIVE_MODE);
  EXPECT_THAT(CommandsAfterClose(), ElementsAre("USER corvisk", "PASS s3cret", "TYPE I", "EPSV", "QUIT"));
}

TEST_F(FaultTest, ActiveFallsBackToPort) {
  StartServer(R"("EPRT": [[{"send": "500 EPRT not understood\r\n"}]])");
  WriteFileBytes(m_server->PathOf("a.bin"), "active data");
  const CHandle connection = ConnectToServer(false);
  ASSERT_TRUE(connection);
  const CDownload download = Download(connection.get(), "a.bin");
  EXPECT_EQ(download.nError, ERROR_SUCCESS) << GetLastResponseText();
  EXPECT_EQ(download.sData, "active data");
  const auto commands = CommandsAfterClose();
  // The seven are USER, PASS, TYPE I, EPRT, PORT, RETR and QUIT. The count is asserted, not merely
  // expected, since the lines below index into the list.
  ASSERT_EQ(commands.size(), 7u);
  // Only the starts are compared, because the port that the client listens on differs from run to
  // run. The 1 between the bars stands for IPv4, and "12" begins 127.0.0.1.
  EXPECT_EQ(commands[3].substr(0, 10), "EPRT |1|12");
  EXPECT_EQ(commands[4].substr(0, 14), "PORT 127,0,0,1");
  EXPECT_EQ(commands[5], "RETR a.bin");
}

TEST_F(FaultTest, ActiveRefusalInsteadOfConnectionEndsTheWait) {
  // The server never connects; the refusal on the control connection ends the wait at once,
  // long before the (one minute) connection time-out.
  SetTimeouts(60000);
  for (const char* pszReply : {"425 Cannot open data connection", "421 Service closing"}) {
    SCOPED_TRACE(pszReply);
    // The pause lets the client get into its wait for the server's data connection first, so the
    // refusal has to be noticed from inside that wait.
    StartServer(std::string(R"("RETR": [[{"sleep": 0.1}, {"send": ")") + pszReply + R"(\r\n"}]])");
    const CHandle connection = ConnectToServer(false);
    ASSERT_TRUE(connection);
    // The open itself must fail. A handle returned here would only move the refusal to the first
    // read.
    EXPECT_EQ(FtpOpenFile(connection.get(), "a.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 1), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
    EXPECT_EQ(GetLastResponseText(), std::string(pszReply) + "\r\n");
  }
}

TEST_F(FaultTest, ActiveConnectionFromAnotherHostIsRefused) {
  // Someone other than the server (here: another loopback address) connects to our data port
  // first; the client does not take that connection and waits for the server's.
  StartServer(R"("RETR": [[{"data_open": true, "from": "127.0.0.2"}, {"data_send": "forged"}, {"data_close": true},
                           {"data_open": true}, {"send": "150 Go\r\n"}, {"data_send_file": true},
                           {"data_close": true}, {"send": "226 Done\r\n"}],
                          [{"data_open": true, "from": "127.0.0.2"}, {"send": "150 Go\r\n"}, {"data_send": "forged"},
                           {"data_close": true}, {"send": "226 Done\r\n"}]])");
  // The first RETR gets the foreign connection and then the real one, the second gets the foreign
  // one alone. Only "genuine" may come out: "forged" would mean that the client took the first
  // connection to arrive without looking at its peer.
  WriteFileBytes(m_server->PathOf("a.bin"), "genuine");
  const CHandle connection = ConnectToServer(false);
  ASSERT_TRUE(connection);
  const CDownload download = Download(connection.get(), "a.bin");
  EXPECT_EQ(download.nError, ERROR_SUCCESS);
  EXPECT_EQ(download.sData, "genuine");
  // A verdict without a data connection from the server is not taken for an empty file.
  EXPECT_EQ(Download(connection.get(), "a.bin").nError, ERROR_HTTP_INVALID_SERVER_RESPONSE);
}

TEST_F(FaultTest, ActiveOverIpv6HasNoPortFallBack) {
  if (!Ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback";
  StartServer(R"("EPRT": [[{"send": "522 Use another family\r\n"}]])", "", "::1");
  const CHandle connection = ConnectToServer(false);
  ASSERT_TRUE(connection);
  EXPECT_EQ(FtpOpenFile(connection.get(), "a.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 1), nullptr);
  // PORT can carry an IPv4 address only, so the refusal of EPRT is final here. Unlike the passive
  // case it has no error of its own: the server's reply is the explanation.
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
  const auto commands = CommandsAfterClose();
  ASSERT_EQ(commands.size(), 5u);
  // The 2 between the bars stands for IPv6. The five commands are USER, PASS, TYPE I, EPRT and
  // QUIT, so no PORT was sent.
  EXPECT_EQ(commands[3].substr(0, 11), "EPRT |2|::1");
}

// --- the end of a transfer

struct CFinalCase {
  // Written without its line end, which the scripts add. The first three characters become the
  // name of the test, so a code can stand in the table only once.
  const char* pszFinal;
  uint32_t nError;
};

// Either 2xx code completes a transfer. The others fail it even though all the data went through,
// since the tests send the verdict only after the data connection is closed.
const CFinalCase kFinalCases[] = {
    {"226 Transfer complete", ERROR_SUCCESS},
    {"250 Requested file action okay", ERROR_SUCCESS},
    {"451 Local error in processing", ERROR_INTERNET_EXTENDED_ERROR},
    {"426 Connection closed; transfer aborted", ERROR_INTERNET_EXTENDED_ERROR},
    {"552 Exceeded storage allocation", ERROR_INTERNET_EXTENDED_ERROR},
    {"550 Permission denied", ERROR_INTERNET_EXTENDED_ERROR},
    {"421 Service closing", ERROR_INTERNET_EXTENDED_ERROR},
};

void PrintTo(const CFinalCase& c, std::ostream* os) { *os << c.pszFinal; }

class FinalReplyTest : public FaultTest, public testing::WithParamInterface<CFinalCase> {};

TEST_P(FinalReplyTest, UploadVerdict) {
  const CFinalCase& c = GetParam();
  // Without "bytes" the server reads until the client ends the data connection. The verdict
  // therefore comes after the last write, and only the finishing of the upload can still report
  // it.
  StartServer(std::string(R"("STOR": [[{"data_open": true}, {"send": "150 Go\r\n"}, {"data_recv": true},
                                       {"data_close": true}, {"send": ")") +
              c.pszFinal + R"(\r\n"}]])");
  const CHandle connection = ConnectToServer();
  ASSERT_TRUE(connection);
  EXPECT_EQ(Upload(connection.get(), "up.bin", MakePayload(100000)), c.nError);
  // A failure must also leave the server's own words behind, because ERROR_INTERNET_EXTENDED_ERROR
  // alone does not say what went wrong.
  if (c.nError) {
    EXPECT_EQ(GetLastResponseText(), std::string(c.pszFinal) + "\r\n");
  }
  // Every byte was on the wire before the verdict.
  EXPECT_EQ(ReadFileBytes(m_server->PathOf("up.bin")), MakePayload(100000));
}

TEST_P(FinalReplyTest, DownloadVerdict) {
  const CFinalCase& c = GetParam();
  StartServer(std::string(R"("RETR": [[{"data_open": true}, {"send": "150 Go\r\n"}, {"data_send_file": true},
                                       {"data_close": true}, {"send": ")") +
              c.pszFinal + R"(\r\n"}]])");
  WriteFileBytes(m_server->PathOf("down.bin"), MakePayload(100000));
  const CHandle connection = ConnectToServer();
  ASSERT_TRUE(connection);
  const CDownload download = Download(connection.get(), "down.bin");
  // The file is sent whole in every row, so the end of the data looks the same for 226 and for
  // 451. A client that took that end for success would fail the rows with an error code.
  EXPECT_EQ(download.nError, c.nError);
  if (c.nError) {
    EXPECT_EQ(GetLastResponseText(), std::string(c.pszFinal) + "\r\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, FinalReplyTest, testing::ValuesIn(kFinalCases),
                         [](const auto& info) { return std::string(info.param.pszFinal).substr(0, 3); });

TEST_F(FaultTest, PreliminaryRepliesOfEveryForm) {
  // 125 instead of 150, a 1xx and the final reply in one read, and no 1xx at all.
  StartServer(R"("RETR": [[{"data_open": true}, {"send": "125 Already open\r\n"}, {"data_send_file": true},
                           {"data_close": true}, {"send": "226 Done\r\n"}],
                          [{"data_open": true}, {"data_send_file": true}, {"data_close": true},
                           {"send": "150 Go\r\n226 Done\r\n"}],
                          [{"data_open": true}, {"data_send_file": true}, {"data_close": true},
                           {"send": "226 Done without 150\r\n"}]])");
  WriteFileBytes(m_server->PathOf("a.bin"), "abc");
  const CHandle connection = ConnectToServer();
  ASSERT_TRUE(connection);
  // The three rounds meet the three lists in order on one connection. In the second, "150" and
  // "226" arrive together, and the 226 must be kept for the end of the transfer; a reply lost or
  // left over in one round would upset the next.
  for (int i = 0; i < 3; ++i) {
    const CDownload download = Download(connection.get(), "a.bin");
    EXPECT_EQ(download.nError, ERROR_SUCCESS) << i << " " << GetLastResponseText();
    EXPECT_EQ(download.sData, "abc");
  }
}

TEST_F(FaultTest, RefusalInTheMiddleOfAnUploadStopsIt) {
  // The server takes 50 KB, then refuses on the control connection and stops reading.
  for (const char* pszReply : {"552 Disk full", "421 Timeout, closing"}) {
    SCOPED_TRACE(pszReply);
    StartServer(std::string(R"("STOR": [[{"data_open": true}, {"send": "150 Go\r\n"}, {"data_recv": true, "bytes": 50000},
                                         {"send": ")") +
                pszReply + R"(\r\n"}, {"data_hang": true}]])");
    const CHandle connection = ConnectToServer();
    ASSERT_TRUE(connection);
    // A bare handle, not a CHandle, because FtpCloseFile below has to take it and tell how the
    // upload ended.
    HINTERNET hFile = FtpOpenFile(connection.get(), "up.bin", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1);
    ASSERT_TRUE(hFile);
    // Without the refusal the socket buffers would take megabytes before a write blocks.
    EXPECT_EQ(WriteUntilFailure(hFile, 256u * 1024 * 1024), ERROR_INTERNET_EXTENDED_ERROR);
    EXPECT_EQ(GetLastResponseText(), std::string(pszReply) + "\r\n");
    // Finishing reports the same verdict.
    EXPECT_FALSE(FtpCloseFile(hFile));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
    EXPECT_EQ(GetLastResponseText(), std::string(pszReply) + "\r\n");
  }
}

TEST_F(FaultTest, ServerDropsTheDataConnection) {
  // Download: the data stops after 1000 bytes and the server tells why.
  StartServer(R"("RETR": [[{"data_open": true}, {"send": "150 Go\r\n"}, {"data_send_file": true, "bytes": 1000},
                           {"data_reset": true}, {"send": "426 Connection reset\r\n"}]],
                 "STOR": [[{"data_open": true}, {"send": "150 Go\r\n"}, {"data_recv": true, "bytes": 1000},
                           {"data_reset": true}, {"sleep": 0.2}, {"send": "426 Connection reset\r\n"}]])");
  WriteFileBytes(m_server->PathOf("a.bin"), std::string(100000, 'a'));
  const CHandle connection = ConnectToServer();
  ASSERT_TRUE(connection);
  const CDownload download = Download(connection.get(), "a.bin");
  EXPECT_EQ(download.nError, ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_EQ(GetLastResponseText(), "426 Connection reset\r\n");
  // Fewer than 1000 bytes are allowed, because a reset may discard data that has arrived but has
  // not been read yet.
  EXPECT_LE(download.sData.size(), 1000u);
  // Upload: the writes fail once the reset arrives, with the server's reason.
  HINTERNET hFile = FtpOpenFile(connection.get(), "b.bin", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1);
  ASSERT_TRUE(hFile);
  // The server sends its 426 only 0.2 s after the reset. A write that meets the reset must
  // therefore wait for the reply on the control connection instead of reporting the broken data
  // connection by itself.
  EXPECT_EQ(WriteUntilFailure(hFile, 1024u * 1024 * 1024), ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_TRUE(InternetCloseHandle(hFile));
  // Closing the handle succeeds and leaves the last response as it was, so the reason can still be
  // read after cleaning up.
  EXPECT_EQ(GetLastResponseText(), "426 Connection reset\r\n");
}

TEST_F(FaultTest, ServerDropsTheControlConnectionMidTransfer) {
  StartServer(R"("RETR": [[{"data_open": true}, {"send": "150 Go\r\n"}, {"data_send_file": true, "bytes": 1000},
                           {"close": true}]])");
  WriteFileBytes(m_server->PathOf("a.bin"), std::string(100000, 'a'));
  const CHandle connection = ConnectToServer();
  ASSERT_TRUE(connection);
  // The data ends after 1000 of 100000 bytes and no final reply can follow. The end of the data
  // alone must not pass for the end of the file, so the loss of the control connection is what
  // gets reported.
  EXPECT_EQ(Download(connection.get(), "a.bin").nError, ERROR_INTERNET_CONNECTION_ABORTED);
  // The connection is gone for good.
  EXPECT_FALSE(FtpCommand(connection.get(), false, 0, "NOOP", 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_CONNECTION_ABORTED);
}

TEST_F(FaultTest, ServerGoesSilentMidTransfer) {
  // Both halves of the test wait this time-out out, so it is kept short.
  SetTimeouts(2000);
  StartServer(R"("RETR": [[{"data_open": true}, {"send": "150 Go\r\n"}, {"data_send_file": true, "bytes": 1000},
                           {"data_hang": true}]],
                 "STOR": [[{"data_open": true}, {"send": "150 Go\r\n"}, {"data_hang": true}]])");
  WriteFileBytes(m_server->PathOf("a.bin"), std::string(100000, 'a'));
  {
    const CHandle connection = ConnectToServer();
    ASSERT_TRUE(connection);
    // A download whose data stops.
    const CDownload download = Download(connection.get(), "a.bin");
    EXPECT_EQ(download.nError, ERROR_INTERNET_TIMEOUT);
    // Exactly 1000 here, unlike after a reset: the connection stays open, so everything sent
    // before the silence is delivered although the download fails.
    EXPECT_EQ(download.sData.size(), 1000u);
  }
  {
    const CHandle connection = ConnectToServer();
    ASSERT_TRUE(connection);
    // An upload nobody reads: the writes fail once the socket buffers are full.
    HINTERNET hFile = FtpOpenFile(connection.get(), "b.bin", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1);
    ASSERT_TRUE(hFile);
    // Chunks of 1 MB fill the socket buffers of both ends within few calls. The limit of 1 GB only
    // keeps the loop from running on for ever should no write fail.
    EXPECT_EQ(WriteUntilFailure(hFile, 1024u * 1024 * 1024, 1024 * 1024), ERROR_INTERNET_TIMEOUT);
    EXPECT_TRUE(InternetCloseHandle(hFile));
  }
}

TEST_F(FaultTest, FinalReplyThatNeverComes) {
  SetTimeouts(2000);
  StartServer(R"("STOR": [[{"data_open": true}, {"send": "150 Go\r\n"}, {"data_recv": true},
                           {"data_close": true}, {"hang": true}]])");
  const CHandle connection = ConnectToServer();
  ASSERT_TRUE(connection);
  // All writes succeed and the server has the data, but without its verdict the client cannot know
  // that the file was stored, so the upload counts as failed.
  EXPECT_EQ(Upload(connection.get(), "a.bin", "data"), ERROR_INTERNET_TIMEOUT);
  EXPECT_EQ(ReadFileBytes(m_server->PathOf("a.bin")), "data");
}

// --- servers that answer, but too slowly: each reply, the login and a whole transfer are bounded

TEST_F(FaultTest, PreliminaryRepliesDoNotExtendTheWaitForTheFinalOne) {
  SetTimeouts(1500);
  // A preliminary reply comes every 0.3 s, about five within the 1.5 s allowed. If each one
  // started the wait afresh, the command would never end, because no gap comes near the time-out.
  StartServer(R"("NOOP": [[{"send_forever": "100 Still working\r\n", "every": 0.3}]])");
  const CHandle connection = ConnectToServer();
  ASSERT_TRUE(connection);
  EXPECT_FALSE(FtpCommand(connection.get(), false, 0, "NOOP", 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
}

TEST_F(FaultTest, TheLoginAsAWholeIsBounded) {
  // Every reply comes within its time-out, the login as a whole does not.
  SetTimeouts(2000);
  // The greeting, the answer to USER and the answer to PASS take a second each. None of them
  // reaches the 2 s for a single wait, but together they make 3 s and pass the 2 s for the login.
  ASSERT_TRUE(InternetSetOption(m_session.get(), INTERNET_OPTION_LOGIN_TIMEOUT, 2000));
  StartServer(R"("USER": [[{"sleep": 1.0}, {"send": "331 Password required\r\n"}]],
                 "PASS": [[{"sleep": 1.0}, {"send": "230 Logged in\r\n"}]])",
              R"("greeting": [{"sleep": 1.0}, {"send": "220 Slow server\r\n"}])");
  EXPECT_FALSE(ConnectToServer());
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
}

TEST_F(FaultTest, TheTotalTimeOutBoundsATransferThatNeverStalls) {
  // A byte every 50 ms: the data never falls silent, and would take four minutes.
  StartServer(R"("RETR": [[{"data_open": true}, {"send": "150 Go\r\n"}, {"data_send_file": true, "drip": 0.05},
                           {"data_close": true}, {"send": "226 Done\r\n"}]])");
  WriteFileBytes(m_server->PathOf("a.bin"), std::string(5000, 'a'));
  // At 20 bytes a second, 2.5 s let about 50 of the 5000 bytes through. The silence time-out stays
  // at ten seconds and never comes near, so only this bound can end the transfer.
  ASSERT_TRUE(InternetSetOption(m_session.get(), INTERNET_OPTION_TOTAL_TIMEOUT, 2500));
  uint32_t dwValue = 0;
  EXPECT_TRUE(InternetQueryOption(m_session.get(), INTERNET_OPTION_TOTAL_TIMEOUT, &dwValue));
  EXPECT_EQ(dwValue, 2500u);
  const CHandle connection = ConnectToServer();
  ASSERT_TRUE(connection);
  const CDownload download = Download(connection.get(), "a.bin");
  EXPECT_EQ(download.nError, ERROR_INTERNET_TIMEOUT);
  // The bytes that came before the cut are kept, but they must not be the whole file; otherwise
  // the bound would have had no effect.
  EXPECT_LT(download.sData.size(), 5000u);
  // The bound holds for every later call too.
  EXPECT_FALSE(FtpCommand(connection.get(), false, 0, "NOOP", 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
}

// The low-speed rule of the data, 1 KB a second over 2 s: a server that takes an upload or gives a
// download at a trickle is cut long before the silence time-out; one that moves 20 KB a second is
// not, though the transfer takes several times the rule's time. The server's small receive buffer
// keeps an upload's bytes in the client's send queue, where only the server's reading empties it.
struct CLowSpeedCase {
  // Used as the name of the test, so it may hold only letters, digits and underscores.
  const char* pszName;
  bool bDownload;
  std::string sAction;  // the data action of RETR or STOR
  // For an upload the size decides where the slowness shows: a large payload blocks the writes, a
  // small one fits the send queue and leaves all the waiting to the end of the transfer.
  size_t nSize;
  uint32_t nError;
};

void PrintTo(const CLowSpeedCase& c, std::ostream* os) { *os << c.pszName; }

class LowSpeedTest : public FaultTest, public testing::WithParamInterface<CLowSpeedCase> {};

TEST_P(LowSpeedTest, TricklesAreCutSlowLinesAreNot) {
  const CLowSpeedCase& c = GetParam();
  // Far above the 15 s allowed at the end of the test, so that a cut by the low-speed rule cannot
  // be mistaken for one by this time-out.
  SetTimeouts(30000);
  ASSERT_TRUE(InternetSetOption(m_session.get(), INTERNET_OPTION_LOW_SPEED_LIMIT, 1024));
  ASSERT_TRUE(InternetSetOption(m_session.get(), INTERNET_OPTION_LOW_SPEED_TIME, 2000));
  // The action of the row is put between the opening of the data connection and its close, under
  // the one command that the row's direction uses.
  StartServer(std::string(c.bDownload ? R"("RETR")" : R"("STOR")") + R"(: [[{"data_open": true}, {"send": "150 Go\r\n"}, )" +
                  c.sAction + R"(, {"data_close": true}, {"send": "226 Done\r\n"}]])",
              R"("data_rcvbuf": 16384)");
  const std::string sPayload = MakePayload(c.nSize);
  WriteFileBytes(m_server->PathOf("a.bin"), sPayload);
  const CHandle connection = ConnectToServer();
  ASSERT_TRUE(connection);
  const auto start = std::chrono::steady_clock::now();
  if (c.bDownload) {
    const CDownload download = Download(connection.get(), "a.bin");
    EXPECT_EQ(download.nError, c.nError);
    if (c.nError == ERROR_SUCCESS) {
      EXPECT_TRUE(download.sData == sPayload);
    }
  } else {
    EXPECT_EQ(Upload(connection.get(), "b.bin", sPayload), c.nError);
    if (c.nError == ERROR_SUCCESS) {
      // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of 60000 bytes.
      EXPECT_TRUE(ReadFileBytes(m_server->PathOf("b.bin")) == sPayload);
    }
  }
  // The low-speed rule and the silence time-out report the same ERROR_INTERNET_TIMEOUT, so only
  // the time taken tells them apart: the rule needs a little over 2 s, the silence at least 30.
  if (c.nError != ERROR_SUCCESS) {
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15))
        << "ended by the 30 s silence time-out, not by the low-speed rule";
  }
}

// The upload of 30000 bytes is the subtle one: its writes may all succeed at once because the
// queue takes them, and only the rate at which the queue empties, one byte a second, gives the
// trickle away. The 60000 bytes at 20000 a second take about 3 s, longer than the rule's 2 s, and
// must still succeed. The drip of 0.05 s gives 20 bytes a second, well below 1024.
INSTANTIATE_TEST_SUITE_P(
    Rates, LowSpeedTest,
    testing::Values(CLowSpeedCase{"UploadAtAByteASecond", false, R"({"data_recv": true, "rate": 1})", 2000000,
                                  ERROR_INTERNET_TIMEOUT},
                    CLowSpeedCase{"UploadThatFitsTheSendQueue", false, R"({"data_recv": true, "rate": 1})", 30000,
                                  ERROR_INTERNET_TIMEOUT},
                    CLowSpeedCase{"UploadAt20KBASecond", false, R"({"data_recv": true, "rate": 20000})", 60000,
                                  ERROR_SUCCESS},
                    CLowSpeedCase{"DownloadAt20BytesASecond", true, R"({"data_send_file": true, "drip": 0.05})", 5000,
                                  ERROR_INTERNET_TIMEOUT}),
    [](const testing::TestParamInfo<CLowSpeedCase>& info) { return std::string(info.param.pszName); });

TEST_F(FaultTest, TransferRefusedAtOnce) {
  StartServer(R"("RETR": [[{"send": "550 No such file\r\n"}]], "STOR": [[{"send": "553 Not allowed\r\n"}]])");
  const CHandle connection = ConnectToServer();
  ASSERT_TRUE(connection);
  // The refusal comes instead of a 150, so no handle is made. The connection survives it: the
  // upload below is tried on the same one and gets an answer of its own.
  EXPECT_EQ(FtpOpenFile(connection.get(), "a.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 1), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_EQ(GetLastResponseText(), "550 No such file\r\n");
  EXPECT_EQ(FtpOpenFile(connection.get(), "a.bin", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_EQ(GetLastResponseText(), "553 Not allowed\r\n");
}

TEST_F(FaultTest, UnaskedReplyWhileIdle) {
  // A 421 the server sends between commands: the next command is not sent at all.
  StartServer(R"("NOOP": [[{"send": "200 OK\r\n"}, {"sleep": 0.1}, {"send": "421 Idle too long\r\n"}]])");
  const CHandle connection = ConnectToServer();
  ASSERT_TRUE(connection);
  // This call ends with the 200. The 421 follows 0.1 s later, when no command is waiting for a
  // reply, and the half second of sleep below makes sure that it has arrived.
  ASSERT_TRUE(FtpCommand(connection.get(), false, 0, "NOOP", 0, nullptr));
  ::usleep(500000);
  EXPECT_FALSE(FtpCommand(connection.get(), false, 0, "STAT", 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_EQ(GetLastResponseText(), "421 Idle too long\r\n");
  // And so it stays, with the reason, for every later call.
  SetLastError(0);
  // The error was cleared just before, so the code checked next was set by this call and is not
  // left over from the STAT.
  EXPECT_EQ(FtpOpenFile(connection.get(), "a.bin", GENERIC_READ, 0, 1), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_EQ(GetLastResponseText(), "421 Idle too long\r\n");
  // Neither STAT nor QUIT is in the list: after a 421 the client counts the connection as finished
  // and sends nothing more on it.
  EXPECT_THAT(CommandsAfterClose(), ElementsAre("USER corvisk", "PASS s3cret", "NOOP"));
}

// --- size, raw commands, resume

TEST_F(FaultTest, SizeFallsBackToMlst) {
  StartServer(R"("SIZE": [[{"send": "502 SIZE not implemented\r\n"}]])");
  WriteFileBytes(m_server->PathOf("a.bin"), std::string(12345, 'a'));
  const CHandle connection = ConnectToServer();
  ASSERT_TRUE(connection);
  WIN32_FIND_DATA find;
  // Finding a single file means asking for its size: SIZE first and, once that is refused, MLST,
  // whose reply holds the size among its facts.
  const CHandle hFind(FtpFindFirstFile(connection.get(), "a.bin", &find, 0, 1));
  ASSERT_TRUE(hFind) << GetLastError();
  EXPECT_EQ(find.nFileSizeLow, 12345u);
  // The first find handle is still open here. It does not occupy the connection as an open remote
  // file does, or this call would end with ERROR_FTP_TRANSFER_IN_PROGRESS.
  EXPECT_EQ(FtpFindFirstFile(connection.get(), "missing.bin", &find, 0, 1), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_THAT(CommandsAfterClose(), ElementsAre("USER corvisk", "PASS s3cret", "TYPE I", "SIZE a.bin", "MLST a.bin",
                                                "TYPE I", "SIZE missing.bin", "MLST missing.bin", "QUIT"));
}

TEST_F(FaultTest, NoSizeAtAll) {
  StartServer(R"("SIZE": [[{"send": "500 Unknown\r\n"}]], "MLST": [[{"send": "500 Unknown\r\n"}]])");
  const CHandle connection = ConnectToServer();
  ASSERT_TRUE(connection);
  WIN32_FIND_DATA find;
  EXPECT_EQ(FtpFindFirstFile(connection.get(), "a.bin", &find, 0, 1), nullptr);
  // With both commands unknown to the server the answer is the same as for a missing file, so a
  // caller cannot tell the two apart by the error code.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
}

TEST_F(FaultTest, RestIsRepeatedJustBeforeTheTransfer) {
  StartServer("");
  WriteFileBytes(m_server->PathOf("a.bin"), "0123456789");
  const CHandle connection = ConnectToServer();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(FtpCommand(connection.get(), false, FTP_TRANSFER_TYPE_BINARY, "REST 4", 0, nullptr));
  EXPECT_EQ(GetLastResponseText(), "350 Restarting at 4\r\n");
  HINTERNET hFile = FtpOpenFile(connection.get(), "a.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 1);
  ASSERT_TRUE(hFile);
  EXPECT_TRUE(InternetCloseHandle(hFile));
  EXPECT_THAT(CommandsAfterClose(), ElementsAre("USER corvisk", "PASS s3cret", "TYPE I", "REST 4", "TYPE I", "EPSV",
                                                "REST 4", "RETR a.bin", "QUIT"));
}

TEST_F(FaultTest, RawCommandReplyWhole) {
  StartServer(R"("STAT": [[{"send": "211-Status\r\n line one\r\n211 End\r\n"}]])");
  const CHandle connection = ConnectToServer();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(FtpCommand(connection.get(), false, 0, "STAT", 0, nullptr));
  // 32 bytes: 12, 11 and 9 for the three lines with their line ends. The reply is expected as it
  // was sent, inner line included, and fits the buffer below with room to spare.
  const std::string sExpected = "211-Status\r\n line one\r\n211 End\r\n";
  char szText[64];
  uint32_t nCode = 0;
  // Too small by the terminator: the length needed comes back.
  auto nLength = static_cast<uint32_t>(sExpected.size());
  EXPECT_FALSE(InternetGetLastResponseInfo(&nCode, szText, &nLength));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_EQ(nLength, sExpected.size());
  // The length means two things: going in it is the size of the buffer with room for the
  // terminator, coming out the length of the text without it. So 32 is refused, 33 is enough, and
  // 32 comes back both times. A caller that allocates by the returned length must add one.
  nLength = static_cast<uint32_t>(sExpected.size() + 1);
  ASSERT_TRUE(InternetGetLastResponseInfo(&nCode, szText, &nLength));
  EXPECT_EQ(nCode, 211u);
  EXPECT_EQ(nLength, sExpected.size());
  EXPECT_EQ(szText, sExpected);
  // The last response belongs to the thread that read it.
  std::string sOther = "unset";
  std::thread([&] { sOther = GetLastResponseText(); }).join();
  // The new thread has read no reply, so it sees an empty text and not the one of the thread that
  // ran STAT.
  EXPECT_EQ(sOther, "");
}

// --- status notifications and handles

struct CNotification {
  HINTERNET hInternet;
  uintptr_t dwContext;
  uint32_t dwStatus;
  // A copy, so the record stays good however long the text passed to the callback lives.
  std::string sInfo;
  // Counts the terminator, so it is one more than the size of sInfo.
  uint32_t dwLength;
};
// Points to the vector of the running test, and only on that test's thread. On another thread it
// is null and RecordNotification does nothing, so the vector needs no lock.
thread_local std::vector<CNotification>* t_pNotifications = nullptr;

// Builds a string straight from pInfo, so while recording is on, each notification must carry a
// text that ends with a NUL.
void RecordNotification(HINTERNET hInternet, uintptr_t dwContext, uint32_t dwStatus, const void* pInfo,
                        uint32_t dwLength) {
  if (t_pNotifications) {
    t_pNotifications->push_back({hInternet, dwContext, dwStatus, static_cast<const char*>(pInfo), dwLength});
  }
}

TEST_F(FaultTest, StatusNotifications) {
  StartServer("");
  std::vector<CNotification> notifications;
  t_pNotifications = &notifications;
  // Setting a callback returns the one it replaces: null here, and RecordNotification when it is
  // taken out again below.
  EXPECT_EQ(InternetSetStatusCallback(m_session.get(), RecordNotification), nullptr);
  // Called directly instead of through ConnectToServer, to choose both the host name, which must
  // be resolved, and the context 77, which has to come back in every notification.
  const CHandle connection(InternetConnect(m_session.get(), "localhost", static_cast<uint16_t>(m_server->Port()),
                                           "corvisk", "s3cret", INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 77));
  ASSERT_TRUE(connection) << GetLastError();
  // localhost may name ::1 first, where nothing listens: each address tried gets its 20.
  ASSERT_GE(notifications.size(), 4u);
  EXPECT_EQ(notifications.front().dwStatus, INTERNET_STATUS_RESOLVING_NAME);
  EXPECT_EQ(notifications.front().sInfo, "localhost");
  EXPECT_EQ(notifications[1].dwStatus, INTERNET_STATUS_NAME_RESOLVED);
  EXPECT_EQ(notifications[2].dwStatus, INTERNET_STATUS_CONNECTING_TO_SERVER);
  EXPECT_EQ(notifications.back().dwStatus, INTERNET_STATUS_CONNECTED_TO_SERVER);
  EXPECT_EQ(notifications.back().sInfo, "127.0.0.1");
  for (const auto& n : notifications) {
    // The notifications come before the connect returns, yet they already carry the handle it will
    // return. That is what lets a callback close a connection that is still being made.
    EXPECT_EQ(n.hInternet, connection.get());
    EXPECT_EQ(n.dwContext, 77u);
    EXPECT_EQ(n.dwLength, n.sInfo.size() + 1);
  }
  // No notifications for a handle made with context 0; none on other threads.
  notifications.clear();
  const CHandle silent(InternetConnect(m_session.get(), "127.0.0.1", static_cast<uint16_t>(m_server->Port()),
                                       "corvisk", "s3cret", INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0));
  ASSERT_TRUE(silent);
  EXPECT_TRUE(notifications.empty());
  EXPECT_EQ(InternetSetStatusCallback(m_session.get(), nullptr), RecordNotification);
  // The vector is a local of this test, so the pointer must not outlive it.
  t_pNotifications = nullptr;
}

// Keeps the handle for the test, which never gets it from the failed connect.
HINTERNET g_hCloseFromCallback = nullptr;
// Waits for the connected status, so the handle is closed in the middle of InternetConnect: the
// address has been reached, but the connect has not returned.
void CloseOnConnecting(HINTERNET hInternet, uintptr_t, uint32_t dwStatus, const void*, uint32_t) {
  if (dwStatus == INTERNET_STATUS_CONNECTED_TO_SERVER) {
    g_hCloseFromCallback = hInternet;
    InternetCloseHandle(hInternet);
  }
}

TEST_F(FaultTest, CloseFromTheCallback) {
  StartServer("");
  // Notifications come only for a handle made with a non-zero context, so this test relies on the
  // Connect helper passing one.
  InternetSetStatusCallback(m_session.get(), CloseOnConnecting);
  // After the callback returns, the connect must notice that its own handle is gone and give up,
  // instead of going on to log in on a closed connection.
  EXPECT_FALSE(ConnectToServer());
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_OPERATION_CANCELLED);
  // The close inside the callback was complete: the handle is already invalid, and closing it
  // again fails without doing harm.
  EXPECT_FALSE(InternetCloseHandle(g_hCloseFromCallback));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FaultTest, HandleRules) {
  StartServer("");
  WriteFileBytes(m_server->PathOf("a.bin"), "abc");
  // Not const like the connections of the other tests, because its handle is released further
  // down.
  CHandle connection = ConnectToServer();
  ASSERT_TRUE(connection);
  HINTERNET hFile = FtpOpenFile(connection.get(), "a.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 1);
  ASSERT_TRUE(hFile);
  // One remote file at a time, and no other use of the connection meanwhile.
  EXPECT_EQ(FtpOpenFile(connection.get(), "b.bin", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FTP_TRANSFER_IN_PROGRESS);
  EXPECT_FALSE(FtpCommand(connection.get(), false, 0, "NOOP", 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FTP_TRANSFER_IN_PROGRESS);
  // Wrong direction, wrong handle type.
  uint32_t nCount = 0;
  // The file was opened with GENERIC_READ. The call must fail on the direction alone, without
  // disturbing the download that is open.
  EXPECT_FALSE(InternetWriteFile(hFile, "x", 1, &nCount));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_OPERATION);
  char buffer[16];
  // A live handle of the wrong kind gets an error of its own, apart from ERROR_INVALID_HANDLE for
  // one that is gone: here a connection stands where a file is wanted, and below where a session
  // is wanted.
  EXPECT_FALSE(InternetReadFile(connection.get(), buffer, sizeof buffer, &nCount));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  EXPECT_EQ(InternetConnect(connection.get(), "127.0.0.1", 21, "u", "p", INTERNET_SERVICE_FTP, 0, 1), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  EXPECT_FALSE(InternetSetOption(connection.get(), 999, 1));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_OPTION);
  // Closing the connection closes its file: both handles are stale afterwards, and never come back.
  HINTERNET hConnection = connection.release();
  EXPECT_TRUE(InternetCloseHandle(hConnection));
  EXPECT_FALSE(InternetReadFile(hFile, buffer, sizeof buffer, &nCount));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(InternetCloseHandle(hFile));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(InternetCloseHandle(hConnection));
  const CHandle again = ConnectToServer();
  ASSERT_TRUE(again);
  // Handle values are not used again for new objects. If they were, a stale copy held elsewhere
  // could read from or close a connection it has nothing to do with.
  EXPECT_NE(again.get(), hConnection);
  EXPECT_NE(again.get(), hFile);
  // Bad arguments of the session.
  EXPECT_EQ(InternetOpen("x", INTERNET_OPEN_TYPE_DIRECT, "", "", 1), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Opening a session with a proxy succeeds; the refusal comes only at the connect, where the
  // session would need the proxy. So a caller has to check the second call as well.
  const CHandle proxied(InternetOpen("x", INTERNET_OPEN_TYPE_PROXY, "proxy:8080", "", 0));
  ASSERT_TRUE(proxied);
  EXPECT_EQ(InternetConnect(proxied.get(), "127.0.0.1", static_cast<uint16_t>(m_server->Port()), "u", "p",
                            INTERNET_SERVICE_FTP, 0, 1),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_OPTION);
}

}  // namespace
}  // namespace corvisk::inet::test
