// What an FTP failure's message adds after the string-table text, from a table of failures: the
// server and port, the remote path, the reason where the client knows it, the server's own reply,
// and the setting to look at.
#include "ftp/failuredetail.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/inet/inet.h"
#include "platform/stringtable.h"

namespace corvisk {
namespace {

// One row of the table: nID, dwError and facts go into FailureDetail, and sDetail is what must
// come back. Two rows may share nID and dwError and differ only in the facts, which then decide
// the wording.
struct CDetailCase {
  // Becomes the last part of the test's name through the generator at the end of the table, so
  // googletest needs it to be unique there, not empty, and free of spaces and punctuation.
  const char* pszName;
  // The message that the detail is added to. It matters as much as the error:
  // ERROR_INTERNET_TIMEOUT speaks of the connection or login under IDS_CONNECT_FAILED, of the data
  // connection under IDS_OPEN_REMOTE_FAILED, and of a slow or silent upload under
  // IDS_WRITE_FAILED.
  uint32_t nID;
  // An inet error code in the network rows, but an errno value (EIO) in the IDS_READ_FAILED row,
  // so the number has a meaning only together with nID.
  uint32_t dwError;
  CFailureFacts facts;
  // Compared as a whole, so a reworded message needs its row changed to the letter. Empty means
  // that nothing is added, as for a cancelled upload.
  std::string sDetail;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CDetailCase. Without it a failing row would be shown as a dump of the struct's bytes.
void PrintTo(const CDetailCase& c, std::ostream* pOut) { *pOut << c.pszName; }

// The facts of an upload of /web/cam.jpg to 127.0.0.1:21 as user corvisk, changed by fn.
template <typename Fn>
CFailureFacts Facts(Fn fn) {
  // Fields not set below keep the values CFailureFacts starts with. The ActiveDataBlocked row
  // relies on that: it sets no bPassive and expects the advice for active mode.
  CFailureFacts facts;
  facts.sServer = "127.0.0.1";
  facts.nPort = 21;
  facts.sUser = "corvisk";
  facts.sRemoteFile = "/web/cam.jpg";
  facts.sLocalFile = "/tmp/CORab12cd.tmp";
  // The furthest stage is the base, so an unchanged time-out reads as a server that accepted the
  // connection and did not answer. Rows that fail earlier set the stage back themselves.
  facts.eStage = EConnectStage::kConnected;
  facts.nLowSpeedLimit = 1024;
  // In milliseconds, while the messages give seconds: 60000 appears as "60 s" in the TooSlow row.
  facts.dwLowSpeedTime = 60000;
  // Runs last, so that a row's changes win over the values above and each row names only what
  // differs.
  fn(facts);
  return facts;
}
// For rows in which the error alone decides the text and the base facts fit as they are.
CFailureFacts Facts() {
  return Facts([](CFailureFacts&) {});
}

class FailureDetailTest : public testing::TestWithParam<CDetailCase> {};

// Runs once for each row; the row's name in the test name tells which one failed.
TEST_P(FailureDetailTest, SaysWhereWhyAndWhatToCheck) {
  const CDetailCase& c = GetParam();
  EXPECT_EQ(FailureDetail(c.nID, c.dwError, c.facts), c.sDetail);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailureDetailTest,
    testing::Values(
        CDetailCase{"Refused", IDS_CONNECT_FAILED, inet::ERROR_INTERNET_CANNOT_CONNECT,
                    Facts([](CFailureFacts& f) {
                      // Tells this row from Unreachable, which has the same nID and dwError: the
                      // system's error chooses between "refused the connection" and "cannot be
                      // reached".
                      f.nSystemError = ECONNREFUSED;
                      f.nPort = 2121;
                      f.eStage = EConnectStage::kResolved;
                    }),
                    "127.0.0.1:2121 refused the connection: check Server and Port."},
        CDetailCase{"Unreachable", IDS_CONNECT_FAILED, inet::ERROR_INTERNET_CANNOT_CONNECT,
                    Facts([](CFailureFacts& f) {
                      f.sServer = "192.0.2.7";
                      // The words in brackets are the system's own text for this errno, so the
                      // expected string holds where the C library says "No route to host".
                      f.nSystemError = EHOSTUNREACH;
                    }),
                    "192.0.2.7:21 cannot be reached (No route to host): check Server."},
        CDetailCase{"ConnectionTimedOut", IDS_CONNECT_FAILED, inet::ERROR_INTERNET_TIMEOUT,
                    Facts([](CFailureFacts& f) { f.eStage = EConnectStage::kResolved; }),
                    "The connection to 127.0.0.1:21 timed out: check Server and Port, and that no firewall drops it."},
        CDetailCase{"NameTimedOut", IDS_CONNECT_FAILED, inet::ERROR_INTERNET_TIMEOUT,
                    Facts([](CFailureFacts& f) {
                      f.sServer = "cam.example.org";
                      // The time ran out before the name was resolved, so the text blames the name
                      // alone and mentions no port.
                      f.eStage = EConnectStage::kStarted;
                    }),
                    "The server name \"cam.example.org\" was not resolved in time: check Server."},
        CDetailCase{"NoAnswer", IDS_CONNECT_FAILED, inet::ERROR_INTERNET_TIMEOUT, Facts(),
                    "127.0.0.1:21 did not answer in time: check Port (the server's FTP port) and FTPS."},
        CDetailCase{"LoginBeyondUploadTimeout", IDS_CONNECT_FAILED, inet::ERROR_INTERNET_TIMEOUT,
                    Facts([](CFailureFacts& f) {
                      f.dwTotalTimeout = 5000;
                      // With the stage still at kConnected, this flag is what separates the row
                      // from NoAnswer: the text names UploadTimeout and its 5000 ms as "5 s" in
                      // place of advice on Port and FTPS.
                      f.bTotalTimeoutReached = true;
                    }),
                    "The login at 127.0.0.1:21 did not finish within UploadTimeout (5 s)."},
        CDetailCase{"NameNotResolved", IDS_CONNECT_FAILED, inet::ERROR_INTERNET_NAME_NOT_RESOLVED,
                    Facts([](CFailureFacts& f) { f.sServer = "cam.exmaple.org"; }),
                    "The server name \"cam.exmaple.org\" did not resolve: check Server."},
        CDetailCase{"ServerAsUrl", IDS_CONNECT_FAILED, inet::ERROR_INTERNET_NAME_NOT_RESOLVED,
                    Facts([](CFailureFacts& f) { f.sServer = "ftp://user@cam.example.org/web/"; }),
                    "The server name \"ftp://user@cam.example.org/web/\" did not resolve: check Server. Server is "
                    "written as an address (\"ftp://user@cam.example.org/web/\"): give the host name alone, as "
                    "Server=cam.example.org."},
        CDetailCase{"ServerWithPort", IDS_CONNECT_FAILED, inet::ERROR_INTERNET_NAME_NOT_RESOLVED,
                    Facts([](CFailureFacts& f) { f.sServer = "cam.example.org:2121"; }),
                    "The server name \"cam.example.org:2121\" did not resolve: check Server. Server holds a port "
                    "(\"cam.example.org:2121\"): write Server=cam.example.org and Port=2121."},
        CDetailCase{"UserRefused", IDS_CONNECT_FAILED, inet::ERROR_INTERNET_INCORRECT_USER_NAME,
                    Facts([](CFailureFacts& f) { f.sServerReply = "530 No such user.\r\n"; }),
                    "127.0.0.1:21 refused the user name \"corvisk\" with \"530 No such user.\": check User."},
        CDetailCase{"TlsRequired", IDS_CONNECT_FAILED, inet::ERROR_INTERNET_INCORRECT_USER_NAME,
                    Facts([](CFailureFacts& f) { f.sServerReply = "550 SSL/TLS required on the control channel.\r\n"; }),
                    "127.0.0.1:21 refused the user name \"corvisk\" with \"550 SSL/TLS required on the control "
                    "channel.\": the server asks for TLS, set FTPS=1."},
        CDetailCase{"PasswordRefusedMultiLine", IDS_CONNECT_FAILED, inet::ERROR_INTERNET_INCORRECT_PASSWORD,
                    Facts([](CFailureFacts& f) { f.sServerReply = "530-Login incorrect.\r\n530 Bye.\r\n"; }),
                    "127.0.0.1:21 refused the password of user \"corvisk\" with \"530-Login incorrect. 530 Bye.\": "
                    "check User and Password."},
        CDetailCase{"AnonymousRefused", IDS_CONNECT_FAILED, inet::ERROR_INTERNET_INCORRECT_PASSWORD,
                    Facts([](CFailureFacts& f) {
                      // An empty user is written as "the anonymous login", not as a pair of empty
                      // quotes.
                      f.sUser.clear();
                      // The line end that closes the reply is not quoted. Inside a reply of
                      // several lines, as in PasswordRefusedMultiLine, a line break becomes one
                      // space.
                      f.sServerReply = "530 No anonymous logins.\r\n";
                    }),
                    "127.0.0.1:21 refused the password of the anonymous login with \"530 No anonymous logins.\": "
                    "check User and Password."},
        CDetailCase{"TlsNotOffered", IDS_CONNECT_FAILED, inet::ERROR_FTP_TLS_NOT_OFFERED,
                    Facts([](CFailureFacts& f) {
                      f.bFtps = true;
                      f.sServerReply = "500 Unknown command.\r\n";
                    }),
                    "127.0.0.1:21 refused AUTH TLS with \"500 Unknown command.\": FTPS=1 needs a server with TLS; "
                    "check FTPS and Port."},
        CDetailCase{"SelfSigned", IDS_CONNECT_FAILED, inet::ERROR_INTERNET_INVALID_CA, Facts(),
                    "That is the certificate of 127.0.0.1:21: for a self-signed one set FTPSInsecure=1, or name its "
                    "authority in SSL_CERT_FILE."},
        CDetailCase{"NotAnFtpServer", IDS_CONNECT_FAILED, inet::ERROR_HTTP_INVALID_SERVER_RESPONSE,
                    Facts([](CFailureFacts& f) { f.nPort = 22; }),
                    "127.0.0.1:22 sent something that is no FTP reply: check Port (the server's FTP port)."},
        CDetailCase{"Ipv6", IDS_CONNECT_FAILED, inet::ERROR_INTERNET_CANNOT_CONNECT,
                    Facts([](CFailureFacts& f) {
                      // An IPv6 address is put in brackets before the port is added, since
                      // "::1:21" could be read as an address.
                      f.sServer = "::1";
                      f.nSystemError = ECONNREFUSED;
                    }),
                    "[::1]:21 refused the connection: check Server and Port."},
        CDetailCase{"FolderMissing", IDS_OPEN_REMOTE_FAILED, inet::ERROR_INTERNET_EXTENDED_ERROR, Facts(),
                    "127.0.0.1:21 refused to store /web/cam.jpg: check RemoteFile (its folder must exist, and User "
                    "must be allowed to write there)."},
        CDetailCase{"ActiveDataBlocked", IDS_OPEN_REMOTE_FAILED, inet::ERROR_INTERNET_TIMEOUT, Facts(),
                    "The data connection for /web/cam.jpg with 127.0.0.1:21 could not be made: check Passive (1 when "
                    "a firewall or router lets no connection come back to this machine)."},
        CDetailCase{"PassiveDataBlocked", IDS_OPEN_REMOTE_FAILED, inet::ERROR_INTERNET_CANNOT_CONNECT,
                    Facts([](CFailureFacts& f) { f.bPassive = true; }),
                    "The data connection for /web/cam.jpg with 127.0.0.1:21 could not be made: check Passive (0 for "
                    "active mode), and that no firewall stops the server's data port."},
        CDetailCase{"DiskFull", IDS_WRITE_FAILED, inet::ERROR_INTERNET_EXTENDED_ERROR, Facts(),
                    "That was the answer of 127.0.0.1:21 to the upload of /web/cam.jpg."},
        CDetailCase{"TooSlow", IDS_WRITE_FAILED, inet::ERROR_INTERNET_TIMEOUT, Facts(),
                    "The upload of /web/cam.jpg to 127.0.0.1:21 moved less than UploadLowSpeedLimit (1024 bytes a "
                    "second) for UploadLowSpeedTime (60 s), or the server fell silent."},
        CDetailCase{"StoodStill", IDS_WRITE_FAILED, inet::ERROR_INTERNET_TIMEOUT,
                    Facts([](CFailureFacts& f) {
                      // With no speed limit there is no rate to quote, so the text says the upload
                      // stood still and gives only UploadLowSpeedTime.
                      f.nLowSpeedLimit = 0;
                      f.dwLowSpeedTime = 3000;
                    }),
                    "The upload of /web/cam.jpg to 127.0.0.1:21 stood still, or the server fell silent, for "
                    "UploadLowSpeedTime (3 s)."},
        CDetailCase{"UploadTimeout", IDS_WRITE_FAILED, inet::ERROR_INTERNET_TIMEOUT,
                    Facts([](CFailureFacts& f) {
                      f.dwTotalTimeout = 2000;
                      // The low-speed values of the base are still set here; the reached total
                      // time-out takes precedence over them.
                      f.bTotalTimeoutReached = true;
                    }),
                    "The upload of /web/cam.jpg to 127.0.0.1:21 took longer than UploadTimeout (2 s)."},
        CDetailCase{"SizeMismatch", IDS_WRITE_FAILED, inet::ERROR_FTP_SIZE_MISMATCH,
                    Facts([](CFailureFacts& f) {
                      f.nSizeSent = 17831;
                      // The stored size comes first in the message and the sent size second, the
                      // reverse of the order set here.
                      f.nSizeStored = 4096;
                    }),
                    "127.0.0.1:21 holds 4096 bytes of /web/cam.jpg, not the 17831 that were sent."},
        CDetailCase{"Cut", IDS_WRITE_FAILED, inet::ERROR_INTERNET_CONNECTION_RESET, Facts(),
                    "127.0.0.1:21 cut the connection during the upload of /web/cam.jpg."},
        CDetailCase{"LocalFile", IDS_READ_FAILED, EIO, Facts(), "The picture to upload was /tmp/CORab12cd.tmp."},
        CDetailCase{"Cancelled", IDS_WRITE_FAILED, inet::ERROR_INTERNET_OPERATION_CANCELLED, Facts(), ""}),
    [](const testing::TestParamInfo<CDetailCase>& info) { return std::string(info.param.pszName); });

// An empty hint means the value looks like a plain host name or address. FailureDetail's
// ServerAsUrl and ServerWithPort rows expect the same sentences after their own text.
TEST(ServerHintTest, OnlyForServersWrittenAsSomethingElse) {
  EXPECT_EQ(ServerHint("cam.example.org"), "");
  EXPECT_EQ(ServerHint("192.0.2.7"), "");
  EXPECT_EQ(ServerHint("::1"), "");
  // Ends like a host with port 21, but the further colons make it an IPv6 address, so no port is
  // split off.
  EXPECT_EQ(ServerHint("fe80::1:21"), "");
  // The brackets enclose the colons and nothing follows them, so there is no port to report.
  EXPECT_EQ(ServerHint("[::1]"), "");
  // A colon with no digits after it gives no port to suggest, hence no hint.
  EXPECT_EQ(ServerHint("host:"), "");
  // The scheme is recognised in capitals too. The quoted part repeats the value as written, and
  // the suggestion keeps only the host.
  EXPECT_EQ(ServerHint("FTPS://cam.example.org"),
            "Server is written as an address (\"FTPS://cam.example.org\"): give the host name alone, as "
            "Server=cam.example.org.");
  EXPECT_EQ(ServerHint("192.0.2.7:21"), "Server holds a port (\"192.0.2.7:21\"): write Server=192.0.2.7 and Port=21.");
}

}  // namespace
}  // namespace corvisk
