// The real program uploading over explicit FTPS, with a certificate authority made by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "ftpserver.h"
#include "platform/stringtable.h"
#include "testcerts.h"
#include "testutil.h"

namespace corvisk {
namespace {

using test::CRunResult;
using test::kUnset;

// Gives each test its own directory and server. StartServer must come before Run, which reads the
// server's port to write the ini file.
class FtpsUploadTest : public testing::Test {
 protected:
  // The server with the certificate given, or plain FTP without one.
  void StartServer(const test::CTestCertificate* pCertificate) {
    test::CFtpServerOptions options;
    // With a null certificate the TLS options keep their defaults.
    if (pCertificate) {
      options.sTlsCert = pCertificate->sCertFile;
      options.sTlsKey = pCertificate->sKeyFile;
    }
    std::string sError;
    m_server = test::CTestFtpServer::Start(options, &sError);
    ASSERT_TRUE(m_server) << sError;
  }
  // Rewrites cam.ini on every call, so one test can run the program several times with different
  // settings against the same server. The extra lines land at the end of the [General] section and
  // need their own newlines.
  CRunResult Run(const std::string& sExtra) {
    // Succeeds when the directory is already there, which repeated runs rely on.
    std::filesystem::create_directories(m_dir / "tmp");
    test::WriteFileBytes(m_dir / "cam.ini", "[General]\nWidth=320\nHeight=240\nTimerInterval=50\nServer=127.0.0.1\n"
                                            "Port=" + std::to_string(m_server->Port()) +
                                                "\nUser=corvisk\nPassword=s3cret\nRemoteFile=/cam.jpg\n" + sExtra);
    ::chmod((m_dir / "cam.ini").c_str(), 0600);
    // The ini path is relative and resolves against the working directory passed below. With both
    // display variables unset the program has no desktop session to use, and its own TMPDIR makes
    // leftover files detectable.
    CRunResult r = test::RunProgram({test::ProgramPath(), "cam.ini"},
                                    {{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", kUnset}, {"TMPDIR", m_dir / "tmp"},
                                     {"CORVISK_TEST_PATTERN", "1"}},
                                    m_dir.Path(), 60);
    // Holds for failed uploads as well as successful ones. These are EXPECT checks, so the caller
    // still gets the result to examine.
    EXPECT_EQ(test::ListDirectory(m_dir / "tmp"), std::vector<std::string>{});
    EXPECT_EQ(r.sStderr.find("s3cret"), std::string::npos);
    return r;
  }
  // The certificates come first: they point SSL_CERT_FILE at the test's own authority.
  const test::CFtpsCertificates& m_certificates = test::FtpsCertificates();
  test::CTempDir m_dir;
  std::unique_ptr<test::CTestFtpServer> m_server;
};

TEST_F(FtpsUploadTest, UploadsOverTlsToATrustedServer) {
  ASSERT_TRUE(m_certificates.authority.Ok());
  StartServer(&m_certificates.good);
  // Both data connection modes use one server, so the second pass uploads to a name that the first
  // has already stored.
  for (const char* pszMode : {"Passive=1\n", "Passive=0\n"}) {
    const CRunResult r = Run(std::string("FTPS=1\nAtomicUpload=1\n") + pszMode);
    EXPECT_EQ(r.nExitStatus, 0) << pszMode << r.sStderr;
    EXPECT_EQ(r.sStderr, "");
    // Reads the file from the server's own storage, which shows that a decodable JPEG arrived and
    // not just that the program reported success.
    const CRunResult identify = test::RunProgram({"/usr/bin/identify", "-format", "%m %w %h", m_server->PathOf("cam.jpg")});
    EXPECT_EQ(identify.sStdout, "JPEG 640 480");
  }
}

TEST_F(FtpsUploadTest, ASelfSignedCertificateNeedsFtpsInsecureWhichWarns) {
  StartServer(&m_certificates.selfSigned);
  // The refused run has to come first: the check that cam.jpg is absent would fail once the
  // insecure run had stored it.
  const CRunResult refused = Run("FTPS=1\n");
  EXPECT_EQ(refused.nExitStatus, 1);
  EXPECT_NE(refused.sStderr.find("certificate is not trusted"), std::string::npos) << refused.sStderr;
  EXPECT_FALSE(std::filesystem::exists(m_server->PathOf("cam.jpg")));

  const CRunResult insecure = Run("FTPS=1\nFTPSInsecure=1\n");
  EXPECT_EQ(insecure.nExitStatus, 0) << insecure.sStderr;
  // Compares the whole of stderr, so the warning must appear exactly once and with nothing else
  // beside it.
  EXPECT_EQ(insecure.sStderr,
            "corvisk: warning: FTPSInsecure is set: the FTP server's certificate is not verified, so the "
            "connection can be intercepted\n");
  EXPECT_TRUE(std::filesystem::exists(m_server->PathOf("cam.jpg")));
}

TEST_F(FtpsUploadTest, AServerWithoutTlsIsRefusedBeforeThePassword) {
  StartServer(nullptr);
  const CRunResult r = Run("FTPS=1\n");
  EXPECT_EQ(r.nExitStatus, 1);
  // The fixed text, then where and why, with the server's own reply, and the setting to look at.
  EXPECT_EQ(r.sStderr,
            "corvisk: " +
                FormatString1(IDS_CONNECT_FAILED,
                              "The server does not offer TLS (AUTH TLS was refused); the password was not sent.") +
                " 127.0.0.1:" + std::to_string(m_server->Port()) +
                " refused AUTH TLS with \"500 Command \"AUTH\" not understood.\": FTPS=1 needs a server with TLS; "
                "check FTPS and Port.\n");
  EXPECT_EQ(test::ListDirectory(m_server->Root()), std::vector<std::string>{});
}

// A server that wants TLS, with FTPS off: the user reads the server's own reply and the setting
// that helps, not only that the user name was refused.
TEST_F(FtpsUploadTest, AServerThatWantsTlsSaysSoAndFtpsIsNamed) {
  StartServer(&m_certificates.good);
  const CRunResult r = Run("");
  EXPECT_EQ(r.nExitStatus, 1);
  EXPECT_EQ(r.sStderr, "corvisk: " + FormatString1(IDS_CONNECT_FAILED, "The server did not accept the user name.") +
                           " 127.0.0.1:" + std::to_string(m_server->Port()) +
                           " refused the user name \"corvisk\" with \"550 SSL/TLS required on the control channel.\": "
                           "the server asks for TLS, set FTPS=1.\n");
  EXPECT_EQ(test::ListDirectory(m_server->Root()), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvisk
