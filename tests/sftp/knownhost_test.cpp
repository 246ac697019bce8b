// The host key against OpenSSH's sshd: verified before any login is offered, against known-hosts
// files (plain, hashed, the system's file) or a pinned fingerprint; unknown, changed and wrongly
// pinned hosts are refused without a login attempt, and no known-hosts file is ever written.

#include "sftptest.h"
#include "sshdserver.h"
#include "support/casename.h"

namespace corvisk::test {
namespace {

class CSftpHostKeyTest : public ::testing::Test {
 protected:
  void StartSshd(const CSshdOptions& options = {}) {
    std::string sError;
    m_pSshd = CTestSshd::Start(options, &sError);
    ASSERT_TRUE(m_pSshd) << sError;
  }
  CSftpServer Server() const {
    CSftpServer server;
    server.sHost = "127.0.0.1";
    server.nPort = static_cast<uint16_t>(m_pSshd->Port());
    server.sUser = CurrentUserName();
    server.sIdentityFile = m_pSshd->UserKey();
    server.bUseAgent = false;
    return server;
  }
  // A known-hosts file of the test with these lines.
  std::string KnownHosts(const std::string& sName, const std::string& sLines) const {
    const std::string sPath = m_pSshd->Scratch(sName);
    WriteFileBytes(sPath, sLines);
    return sPath;
  }
  // The known-hosts line of a key that is not the server's, under the server's name.
  std::string ForeignLine(const std::string& sType) const {
    std::string sError;
    const std::string sKey = m_pSshd->Scratch("foreign_" + sType);
    EXPECT_TRUE(GenerateKey(sKey, sType, &sError)) << sError;
    return "[127.0.0.1]:" + std::to_string(m_pSshd->Port()) + " " + PublicKeyText(sKey + ".pub") + "\n";
  }
  CSftpResult ConnectWith(const CSftpServer& server) {
    CSftpSession session;
    return session.Connect(server);
  }

  std::unique_ptr<CTestSshd> m_pSshd;
};

// Nothing known: refused after the handshake with the server's fingerprint (as ssh-keygen prints it)
// and the HostKey line that would pin it; the server saw no login, and the file stays as it was.
TEST_F(CSftpHostKeyTest, UnknownHostIsRefusedBeforeAnyLogin) {
  StartSshd();
  CSftpServer server = Server();
  server.sPassword = "never-sent";
  server.vsKnownHostsFiles = {KnownHosts("known_hosts", "")};
  const CSftpResult result = ConnectWith(server);
  EXPECT_EQ(result.eError, ESftpError::HostKeyUnknown) << Describe(result);
  const std::string sFingerprint = m_pSshd->Fingerprint("ed25519");
  ASSERT_EQ(sFingerprint.rfind("SHA256:", 0), 0u);
  EXPECT_NE(result.sMessage.find("HostKey=" + sFingerprint), std::string::npos) << result.sMessage;
  EXPECT_NE(result.sMessage.find("ED25519"), std::string::npos) << result.sMessage;
  EXPECT_EQ(ReadFileBytes(server.vsKnownHostsFiles[0]), "");
  m_pSshd->Stop();
  const std::string sLog = m_pSshd->Log();
  EXPECT_NE(sLog.find("kex: client->server"), std::string::npos) << "the handshake did happen:\n" << sLog;
  EXPECT_FALSE(m_pSshd->SawLoginAttempt()) << sLog;
}

struct CKnownCase {
  const char* pszName;
  // The known-hosts files for a server with these host keys.
  std::function<std::vector<std::string>(const CTestSshd&)> fnFiles;
};
using corvisk::test::PrintTo;

// A file of the test's own with these lines.
std::string Scratch(const CTestSshd& d, const std::string& sName, const std::string& sLines) {
  WriteFileBytes(d.Scratch(sName), sLines);
  return d.Scratch(sName);
}

class CSftpKnownHostTest : public CSftpHostKeyTest, public ::testing::WithParamInterface<CKnownCase> {};

TEST_P(CSftpKnownHostTest, IsAccepted) {
  StartSshd({{"ed25519", "rsa"}});
  CSftpServer server = Server();
  server.vsKnownHostsFiles = GetParam().fnFiles(*m_pSshd);
  CSftpSession session;
  const CSftpResult result = session.Connect(server);
  EXPECT_TRUE(result.IsOk()) << Describe(result);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CSftpKnownHostTest,
    ::testing::Values(CKnownCase{"PlainLine",
                                 [](const CTestSshd& d) {
                                   return std::vector<std::string>{Scratch(d, "kh", d.KnownHostsLine("ed25519"))};
                                 }},
                      // Only the RSA key is known: the session asks the server for that type, not its first choice.
                      CKnownCase{"OnlyTheRsaKeyKnown",
                                 [](const CTestSshd& d) {
                                   return std::vector<std::string>{Scratch(d, "kh", d.KnownHostsLine("rsa"))};
                                 }},
                      CKnownCase{
                          "HashedLine",
                          [](const CTestSshd& d) {
                            const std::string sFile = Scratch(d, "kh", d.KnownHostsLine("ed25519"));
                            EXPECT_EQ(RunProgram({"/usr/bin/ssh-keygen", "-q", "-H", "-f", sFile}).nExitStatus, 0);
                            EXPECT_EQ(ReadFileBytes(sFile).rfind("|1|", 0), 0u) << "ssh-keygen -H hashed the name";
                            return std::vector<std::string>{sFile};
                          }},
                      CKnownCase{"OnlyInTheSecondFile",
                                 [](const CTestSshd& d) {
                                   return std::vector<std::string>{
                                       Scratch(d, "user", "otherhost " + PublicKeyText(d.UserKey() + ".pub") + "\n"),
                                       Scratch(d, "system", d.KnownHostsLine("ed25519"))};
                                 }},
                      CKnownCase{"AmongOtherHostsAndComments",
                                 [](const CTestSshd& d) {
                                   return std::vector<std::string>{Scratch(
                                       d, "kh",
                                       "# a comment\n\nnot a known-hosts line\n@cert-authority *.example.org " +
                                           PublicKeyText(d.UserKey() + ".pub") + "\n@revoked 127.0.0.3 " +
                                           PublicKeyText(d.UserKey() + ".pub") + "\n127.0.0.2 " +
                                           PublicKeyText(d.UserKey() + ".pub") + "\n" + "[127.0.0.1]:1 " +
                                           PublicKeyText(d.UserKey() + ".pub") + "\n" + d.KnownHostsLine("ed25519"))};
                                 }}),
    [](const auto& info) { return std::string(info.param.pszName); });

// Another key recorded for this host, of the same type or only of another type: refused loudly,
// as a possible attack, with no login attempt.
TEST_F(CSftpHostKeyTest, ChangedHostKeyIsRefusedLoudly) {
  StartSshd();
  for (const char* pszType : {"ed25519", "ecdsa"}) {
    SCOPED_TRACE(pszType);
    CSftpServer server = Server();
    server.vsKnownHostsFiles = {KnownHosts("known_hosts", ForeignLine(pszType))};
    const std::string sBefore = ReadFileBytes(server.vsKnownHostsFiles[0]);
    const CSftpResult result = ConnectWith(server);
    EXPECT_EQ(result.eError, ESftpError::HostKeyChanged) << Describe(result);
    EXPECT_NE(result.sMessage.find("HAS CHANGED"), std::string::npos) << result.sMessage;
    EXPECT_NE(result.sMessage.find("man-in-the-middle"), std::string::npos) << result.sMessage;
    EXPECT_NE(result.sMessage.find(m_pSshd->Fingerprint("ed25519")), std::string::npos) << result.sMessage;
    EXPECT_EQ(ReadFileBytes(server.vsKnownHostsFiles[0]), sBefore);
  }
  m_pSshd->Stop();
  EXPECT_FALSE(m_pSshd->SawLoginAttempt()) << m_pSshd->Log();
}

// A key marked "@revoked" is refused even where another line lists it for this host (libssh itself
// skips such lines).
TEST_F(CSftpHostKeyTest, RevokedHostKeyIsRefused) {
  StartSshd();
  CSftpServer server = Server();
  server.vsKnownHostsFiles = {KnownHosts("known_hosts", "@revoked * " +
                                                            PublicKeyText(m_pSshd->HostKeyFile("ed25519") + ".pub") +
                                                            "\n" + m_pSshd->KnownHostsLine("ed25519"))};
  const CSftpResult result = ConnectWith(server);
  EXPECT_EQ(result.eError, ESftpError::HostKeyRevoked) << Describe(result);
  EXPECT_NE(result.sMessage.find("REVOKED"), std::string::npos) << result.sMessage;
  m_pSshd->Stop();
  EXPECT_FALSE(m_pSshd->SawLoginAttempt()) << m_pSshd->Log();
}

struct CPinCase {
  const char* pszName;
  // The HostKey text for a server with ED25519 and RSA host keys.
  std::function<std::string(const CTestSshd&)> fnPin;
  ESftpError eExpected;
};

class CSftpPinnedHostKeyTest : public CSftpHostKeyTest, public ::testing::WithParamInterface<CPinCase> {};

// A pin decides alone (no known-hosts file is read); a key of the server of any type matches it,
// anything else is refused before a login.
TEST_P(CSftpPinnedHostKeyTest, DecidesAlone) {
  const CPinCase& c = GetParam();
  StartSshd({{"ed25519", "rsa"}});
  CSftpServer server = Server();
  server.sHostKey = c.fnPin(*m_pSshd);
  server.vsKnownHostsFiles = {"/nonexistent/known_hosts"};
  const CSftpResult result = ConnectWith(server);
  EXPECT_EQ(result.eError, c.eExpected) << Describe(result);
  if (c.eExpected == ESftpError::HostKeyNotPinned) {
    EXPECT_NE(result.sMessage.find("NOT THE PINNED ONE"), std::string::npos) << result.sMessage;
    EXPECT_NE(result.sMessage.find(m_pSshd->Fingerprint("ed25519")), std::string::npos) << result.sMessage;
    EXPECT_NE(result.sMessage.find(m_pSshd->Fingerprint("rsa")), std::string::npos) << result.sMessage;
  }
  m_pSshd->Stop();
  EXPECT_EQ(m_pSshd->SawLoginAttempt(), c.eExpected == ESftpError::None) << m_pSshd->Log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CSftpPinnedHostKeyTest,
    ::testing::Values(
        CPinCase{"Fingerprint", [](const CTestSshd& d) { return d.Fingerprint("ed25519"); }, ESftpError::None},
        CPinCase{"KeygenLine", [](const CTestSshd& d) { return KeygenLine(d.HostKeyFile("ed25519") + ".pub"); },
                 ESftpError::None},
        CPinCase{"WithBase64Padding", [](const CTestSshd& d) { return " " + d.Fingerprint("ed25519") + "= "; },
                 ESftpError::None},
        // The server's first choice is its ED25519 key; the RSA one is asked for in turn.
        CPinCase{"FingerprintOfTheOtherKeyType", [](const CTestSshd& d) { return d.Fingerprint("rsa"); },
                 ESftpError::None},
        CPinCase{"KeygenLineOfTheOtherKeyType",
                 [](const CTestSshd& d) { return KeygenLine(d.HostKeyFile("rsa") + ".pub"); }, ESftpError::None},
        CPinCase{"FingerprintOfAnotherKey", [](const CTestSshd& d) { return FingerprintOf(d.UserKey() + ".pub"); },
                 ESftpError::HostKeyNotPinned},
        CPinCase{"OneCharacterChanged",
                 [](const CTestSshd& d) {
                   std::string s = d.Fingerprint("ed25519");
                   s[10] = s[10] == 'A' ? 'B' : 'A';
                   return s;
                 },
                 ESftpError::HostKeyNotPinned},
        CPinCase{"Md5Fingerprint",
                 [](const CTestSshd&) { return std::string("MD5:12:34:56:78:9a:bc:de:f0:12:34:56:78:9a:bc:de:f0"); },
                 ESftpError::BadHostKeyPin}),
    [](const auto& info) { return std::string(info.param.pszName); });

// A known-hosts file named on purpose that cannot be read is an error of its own, before any
// connection, not an unknown host.
TEST_F(CSftpHostKeyTest, UnreadableKnownHostsFileIsReported) {
  StartSshd();
  CSftpServer server = Server();
  server.vsKnownHostsFiles = {m_pSshd->Scratch("absent_known_hosts")};
  const CSftpResult result = ConnectWith(server);
  EXPECT_EQ(result.eError, ESftpError::KnownHostsUnreadable) << Describe(result);
  EXPECT_NE(result.sMessage.find("absent_known_hosts"), std::string::npos);
  m_pSshd->Stop();
  EXPECT_EQ(m_pSshd->Log().find("kex:"), std::string::npos) << "no connection was made";
}

}  // namespace
}  // namespace corvisk::test
