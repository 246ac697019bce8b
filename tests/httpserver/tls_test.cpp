// The picture's server over HTTPS, with certificates of a test authority: curl and Python's
// http.client trust that authority alone; a new certificate is taken by new connections after a
// reload, a bad one is refused and the old one stays; plain HTTP and stalled handshakes on the
// port harm no one.
#include <sys/socket.h>
#include <unistd.h>

#include "httptest.h"
#include "testcerts.h"

namespace corvisk::http::test {
namespace {

using corvisk::test::CTestCertificate;
using corvisk::test::CTestCertificates;

class CHttpsTest : public CHttpServerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_authority.Ok());
    m_first = m_authority.Issue("first", {"IP:127.0.0.1", "DNS:localhost"});
    m_second = m_authority.Issue("second", {"IP:127.0.0.1", "DNS:localhost"});
    ASSERT_FALSE(m_first.sCertFile.empty() || m_second.sCertFile.empty());
    CHttpOptions options;
    options.sCertificate = m_first.sCertFile;
    options.sKey = m_first.sKeyFile;
    options.nRequestTimeoutMs = 2000;
    ASSERT_NO_FATAL_FAILURE(StartServer(options));
    m_pPicture = m_pictures.Make(SolidJpeg(64, 48, 10, 20, 30));
    Publish(m_pPicture);
  }

  CReply Https(const std::string& sPath) { return Curl({"--cacert", m_authority.CaFile()}, Url(sPath, true)); }

  // The common name of the certificate the server shows a new connection, read by Python's ssl.
  std::string PeerName() {
    const std::string sScript =
        "import socket, ssl, sys\n"
        "context = ssl.create_default_context(cafile=sys.argv[1])\n"
        "with socket.create_connection(('127.0.0.1', int(sys.argv[2])), timeout=20) as s:\n"
        "    with context.wrap_socket(s, server_hostname='127.0.0.1') as t:\n"
        "        print(dict(x[0] for x in t.getpeercert()['subject'])['commonName'])\n";
    const corvisk::test::CRunResult run = corvisk::test::RunProgram(
        {PythonPath(), "-c", sScript, m_authority.CaFile(), std::to_string(m_pService->Port())});
    EXPECT_EQ(run.nExitStatus, 0) << run.sStderr;
    std::string sName = run.sStdout;
    while (!sName.empty() && sName.back() == '\n') sName.pop_back();
    return sName;
  }

  CTestCertificates m_authority{m_dir.Path()};
  CTestCertificate m_first, m_second;
  CJpegBytes m_pPicture;
};

TEST_F(CHttpsTest, ServesOverTls) {
  const CReply reply = Https("/snapshot.jpg");
  EXPECT_EQ(reply.nStatus, 200);
  EXPECT_EQ(reply.sBody, std::string(m_pPicture->begin(), m_pPicture->end()));
  EXPECT_EQ(Https("/").nStatus, 200);
  EXPECT_EQ(Https("/nothing").nStatus, 404);
  // A client that does not trust the authority refuses the server; plain HTTP gets no reply.
  EXPECT_NE(Curl({}, Url("/snapshot.jpg", true)).nExit, 0);
  EXPECT_EQ(Curl({}, Url("/snapshot.jpg")).nStatus, 0);
  EXPECT_EQ(Https("/snapshot.jpg").nStatus, 200);
  // The stream, too: whole parts of the picture.
  const CReply stream = Curl({"--cacert", m_authority.CaFile(), "-N"}, Url("/stream.mjpg", true), 1);
  EXPECT_EQ(stream.nStatus, 200);
  const std::string sPart = "Content-Length: " + std::to_string(m_pPicture->size()) + "\r\n";
  EXPECT_NE(stream.sBody.find(sPart), std::string::npos);
  EXPECT_NE(stream.sBody.find(std::string(m_pPicture->begin(), m_pPicture->end())), std::string::npos);
}

TEST_F(CHttpsTest, PythonClientSeesEveryEndpoint) {
  const char* pszLine = "Last picture 12:00:05 saved";
  m_pService->SetStatus(pszLine, "{}", "corvisk_up 1\n");
  corvisk::test::WriteFileBytes(m_dir / "picture.jpg", std::string(m_pPicture->begin(), m_pPicture->end()));
  corvisk::test::WriteFileBytes(m_dir / "status.json", "{}");
  corvisk::test::WriteFileBytes(m_dir / "metrics.prom", "corvisk_up 1\n");
  const corvisk::test::CRunResult run = corvisk::test::RunProgram(
      {PythonPath(), corvisk::test::SourceDir() + "/tests/httpserver/client_check.py", "--port",
       std::to_string(m_pService->Port()), "--picture", m_dir / "picture.jpg", "--json", m_dir / "status.json",
       "--metrics", m_dir / "metrics.prom", "--line", pszLine, "--ca", m_authority.CaFile()});
  EXPECT_EQ(run.nExitStatus, 0) << run.sStdout << run.sStderr;
}

TEST_F(CHttpsTest, ReloadedCertificateServesNewConnections) {
  EXPECT_EQ(PeerName(), "first");
  const auto reloaded = m_pService->ReloadCertificate(m_second.sCertFile, m_second.sKeyFile);
  ASSERT_FALSE(reloaded.IsError()) << reloaded.Error();
  EXPECT_EQ(PeerName(), "second");
  EXPECT_EQ(Https("/snapshot.jpg").nStatus, 200);

  // A certificate that cannot be used is refused with the reason, and the one before stays.
  const auto missing = m_pService->ReloadCertificate(m_dir / "none.pem", m_first.sKeyFile);
  ASSERT_TRUE(missing.IsError());
  EXPECT_NE(missing.Error().find("the certificate " + m_dir / "none.pem" + " cannot be used"), std::string::npos)
      << missing.Error();
  const auto mismatched = m_pService->ReloadCertificate(m_first.sCertFile, m_second.sKeyFile);
  ASSERT_TRUE(mismatched.IsError());
  EXPECT_NE(mismatched.Error().find("does not belong to the certificate"), std::string::npos) << mismatched.Error();
  EXPECT_EQ(PeerName(), "second");
}

TEST_F(CHttpsTest, StartRefusesAKeyThatIsNotTheCertificates) {
  CHttpOptions options;
  options.sListen = "127.0.0.1:0";
  options.sCertificate = m_first.sCertFile;
  options.sKey = m_second.sKeyFile;
  EXPECT_NE(StartError(options).find("does not belong to the certificate"), std::string::npos);
  options.sKey.clear();
  EXPECT_NE(StartError(options).find("HttpCertificate is set without HttpKey"), std::string::npos);
}

// Connections that start a handshake and stop in the middle, or never start one, delay no one and
// are cut in time.
TEST_F(CHttpsTest, StalledHandshakesHarmNoOne) {
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    const int fd = ConnectLoopback(m_pService->Port());
    ASSERT_GE(fd, 0);
    if (i % 2 == 0) ::send(fd, "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11, MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  EXPECT_EQ(Https("/snapshot.jpg").nStatus, 200);
  for (const int fd : fds) {
    EXPECT_TRUE(ClosedByPeer(fd, 30));
    ::close(fd);
  }
}

}  // namespace
}  // namespace corvisk::http::test
