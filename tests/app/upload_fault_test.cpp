// The real program, headless, uploading to a scripted FTP server that misbehaves: it resets the
// data connection and falls silent, or answers too slowly. The run must end, with its temporary
// files gone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "faultftp.h"
#include "platform/stringtable.h"
#include "testcerts.h"
#include "testutil.h"

namespace corvisk {
namespace {

using test::CFaultFtpServer;
using test::CRunResult;
using test::kUnset;

// The line of a capture whose upload timed out: message nId with the client's time-out text, then
// sDetail.
std::string TimeOutLine(uint32_t nId, const std::string& sDetail) {
  return "corvisk: " +
         FormatString1(nId, "The operation timed out: the server did not answer, or did not finish, within the time "
                            "allowed.") +
         " " + sDetail + "\n";
}

class UploadFaultRunTest : public testing::Test {
 protected:
  // sCommands: the members of the script's "commands"; with bTls the server takes AUTH TLS.
  void StartServer(const std::string& sCommands, bool bTls, const std::string& sExtra = "") {
    std::string sScript = "{";
    if (bTls) {
      const test::CTestCertificate& cert = m_certificates.good;
      sScript += R"("tls_cert": ")" + cert.sCertFile + R"(", "tls_key": ")" + cert.sKeyFile + R"(", )";
    }
    sScript += R"("commands": {)" + sCommands;
    if (bTls) {
      sScript += std::string(sCommands.empty() ? "" : ", ") +
                 R"("AUTH": [[{"send": "234 Go ahead\r\n"}, {"start_tls": true}]],
                    "PBSZ": [[{"send": "200 OK\r\n"}]], "PROT": [[{"send": "200 OK\r\n"}]])";
    }
    sScript += "}" + (sExtra.empty() ? "" : ", " + sExtra) + "}";
    std::string sError;
    m_server = CFaultFtpServer::Start(sScript, &sError);
    ASSERT_TRUE(m_server) << sError;
  }
  void WriteSettings(const std::string& sExtra) {
    std::filesystem::create_directories(m_dir / "tmp");
    test::WriteFileBytes(m_dir / "cam.ini", "[General]\nWidth=320\nHeight=240\nTimerInterval=50\nServer=127.0.0.1\n"
                                            "Port=" + std::to_string(m_server->Port()) +
                                                "\nUser=corvisk\nPassword=s3cret\nRemoteFile=/cam.jpg\n" + sExtra);
    ::chmod((m_dir / "cam.ini").c_str(), 0600);
  }
  // Runs the program (or a shell command line that runs it as "$0"), headless, with its own TMPDIR,
  // which must be empty afterwards.
  CRunResult Run(const std::vector<std::string>& argv) {
    CRunResult r = test::RunProgram(argv,
                                    {{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", kUnset}, {"QT_QPA_PLATFORM", kUnset},
                                     {"TMPDIR", m_dir / "tmp"}, {"CORVISK_TEST_PATTERN", "1"}},
                                    m_dir.Path(), 180);
    EXPECT_EQ(test::ListDirectory(m_dir / "tmp"), std::vector<std::string>{}) << "temporary files left behind";
    EXPECT_EQ(r.sStderr.find("s3cret"), std::string::npos) << "the password was shown";
    return r;
  }

  // The certificates come first: they point SSL_CERT_FILE at the test's own authority.
  const test::CFtpsCertificates& m_certificates = test::FtpsCertificates();
  test::CTempDir m_dir;
  std::unique_ptr<CFaultFtpServer> m_server;
};

struct CResetCase {
  const char* pszName;
  bool bTls;
  bool bPassive;
  bool bDialog;
};

void PrintTo(const CResetCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class ResetThenSilenceRunTest : public UploadFaultRunTest, public testing::WithParamInterface<CResetCase> {};

// The server resets the data connection of the upload and says nothing more; SIGTERM comes while
// the upload waits for the server's verdict. The run ends at once, as after any abandoned upload:
// status 1, nothing to report, no temporary bitmap or JPEG left.
TEST_P(ResetThenSilenceRunTest, TerminationEndsTheRunCleanly) {
  const CResetCase& c = GetParam();
  // The reset comes right after the data connection is set up (under TLS 1.2 the server's
  // handshake ends before the client's), so that the upload's first write meets it.
  StartServer(std::string(R"("STOR": [[{"data_open": true}, {"send": "150 Go\r\n"}, )") +
                  (c.bTls ? R"({"data_tls": true}, )" : "") + R"({"data_reset": true}, {"hang": true}]])",
              c.bTls, c.bTls ? R"("tls_version": "1.2")" : "");
  WriteSettings(std::string(c.bTls ? "FTPS=1\n" : "") + "Passive=" + (c.bPassive ? "1" : "0") +
                "\nFTPUI=" + (c.bDialog ? "1" : "0") + "\n");
  const CRunResult r = Run({"/bin/bash", "-c",
                            "\"$0\" cam.ini & pid=$!; "
                            "for i in $(seq 400); do grep -qx 'DATA reset' \"$1\" && break; sleep 0.05; done; "
                            "sleep 0.3; kill -TERM $pid; wait $pid",
                            test::ProgramPath(), m_server->TranscriptPath()});
  EXPECT_EQ(r.nExitStatus, 1) << r.sStderr;
  EXPECT_EQ(r.sStderr, "") << "an abandoned upload is not an error to report";
  EXPECT_TRUE(m_server->WaitForLine("DATA reset")) << "the server never reset the upload";
}

INSTANTIATE_TEST_SUITE_P(Modes, ResetThenSilenceRunTest,
                         testing::Values(CResetCase{"ftps_passive", true, true, false},
                                         CResetCase{"ftps_active", true, false, false},
                                         CResetCase{"ftps_passive_dialog", true, true, true},
                                         CResetCase{"ftps_active_dialog", true, false, true},
                                         CResetCase{"plain_passive", false, true, false},
                                         CResetCase{"plain_active_dialog", false, false, true}),
                         [](const auto& info) { return std::string(info.param.pszName); });

struct CSlowServerCase {
  const char* pszName;
  std::string sCommands;  // members of the script's "commands"
  std::string sExtra;     // more members of the script
  uint32_t nMessageId;  // the message of each capture, whose %1 is the error text
  std::string sDetail;  // what follows it, with "PORT" for the server's port
};

void PrintTo(const CSlowServerCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class SlowServerRunTest : public UploadFaultRunTest,
                          public testing::WithParamInterface<std::tuple<CSlowServerCase, bool>> {};

// A server that answers, but never within UploadTimeout: each upload of a periodic run ends with a
// time-out after at most that long, and the next capture goes on.
TEST_P(SlowServerRunTest, EachUploadEndsWithATimeOutAndTheNextCaptureRuns) {
  const auto& [c, bDialog] = GetParam();
  StartServer(c.sCommands, false, c.sExtra);
  WriteSettings(std::string("UploadTimeout=2\nPeriodicInterval=100\nMaxCaptures=2\nFTPUI=") + (bDialog ? "1" : "0") +
                "\n");
  const CRunResult r = Run({test::ProgramPath(), "cam.ini"});
  EXPECT_EQ(r.nExitStatus, 1) << r.sStderr;
  std::string sDetail = c.sDetail;
  sDetail.replace(sDetail.find("PORT"), 4, std::to_string(m_server->Port()));
  const std::string sLine = TimeOutLine(c.nMessageId, sDetail);
  EXPECT_EQ(r.sStderr, sLine + sLine) << "one time-out for each of the two captures";
  EXPECT_TRUE(m_server->WaitForSessionsToEnd(2));
}

// STOR whose data the server reads at nRate bytes a second, then its verdict.
std::string kStoreThenRecv(int nRate) {
  return R"("STOR": [[{"data_open": true}, {"send": "150 Go\r\n"}, {"data_recv": true, "rate": )" +
         std::to_string(nRate) + R"(}, {"data_close": true}, {"send": "226 Transfer complete\r\n"}]])";
}

const std::string kStoreThen = R"("STOR": [[{"data_open": true}, {"send": "150 Go\r\n"}, {"data_recv": true},
                                          {"data_close": true}, )";

INSTANTIATE_TEST_SUITE_P(
    Faults, SlowServerRunTest,
    testing::Combine(
        testing::Values(
            CSlowServerCase{"slow_login",
                            R"("USER": [[{"sleep": 1.2}, {"send": "331 Password required\r\n"}]],
                               "PASS": [[{"sleep": 1.2}, {"send": "230 Logged in\r\n"}]])",
                            R"("greeting": [{"sleep": 1.2}, {"send": "220 Slow server\r\n"}])",
                            IDS_CONNECT_FAILED, "The login at 127.0.0.1:PORT did not finish within UploadTimeout (2 s)."},
            CSlowServerCase{"verdict_at_one_byte_a_second",
                            kStoreThen + R"({"send": "226 Transfer complete\r\n", "drip": 1.0}]])", "",
                            IDS_WRITE_FAILED, "The upload of /cam.jpg to 127.0.0.1:PORT took longer than UploadTimeout (2 s)."},
            CSlowServerCase{"preliminary_reply_every_second",
                            kStoreThen + R"({"send_forever": "150 Still working\r\n", "every": 1.0}]])", "",
                            IDS_WRITE_FAILED, "The upload of /cam.jpg to 127.0.0.1:PORT took longer than UploadTimeout (2 s)."}),
        testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).pszName) + (std::get<1>(info.param) ? "_dialog" : "_plain");
    });

struct CStallCase {
  const char* pszName;
  int nRate;              // bytes a second the server reads of the upload
  std::string sSettings;  // the limits
  const char* pszPattern;
};

void PrintTo(const CStallCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class StallRunTest : public UploadFaultRunTest, public testing::WithParamInterface<std::tuple<CStallCase, bool>> {};

// A server that takes the picture at a trickle: the low-speed rule gives the upload up with a
// time-out long before the server would have the picture, and the final name never shows a part of
// it.
TEST_P(StallRunTest, EndsWithATimeOutLongBeforeTheServerWouldHaveThePicture) {
  const auto& [c, bDialog] = GetParam();
  StartServer(kStoreThenRecv(c.nRate), false, R"("data_rcvbuf": 4096)");
  WriteSettings(c.sSettings + "AtomicUpload=1\nFTPUI=" + (bDialog ? "1" : "0") + "\n");
  const auto start = std::chrono::steady_clock::now();
  CRunResult r = test::RunProgram({test::ProgramPath(), "cam.ini"},
                                  {{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", kUnset}, {"QT_QPA_PLATFORM", kUnset},
                                   {"TMPDIR", m_dir / "tmp"}, {"CORVISK_TEST_PATTERN", c.pszPattern}},
                                  m_dir.Path(), 180);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << "the upload was not given up";
  EXPECT_EQ(r.nExitStatus, 1) << r.sStderr;
  EXPECT_EQ(r.sStderr, TimeOutLine(IDS_WRITE_FAILED,
                                   "The upload of /cam.jpg to 127.0.0.1:" + std::to_string(m_server->Port()) +
                                       " moved less than UploadLowSpeedLimit (1024 bytes a second) for "
                                       "UploadLowSpeedTime (3 s), or the server fell silent."));
  EXPECT_FALSE(std::filesystem::exists(m_server->PathOf("cam.jpg"))) << "a part of the picture stands under its name";
  EXPECT_EQ(test::ListDirectory(m_dir / "tmp"), std::vector<std::string>{}) << "temporary files left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Limits, StallRunTest,
    testing::Combine(testing::Values(CStallCase{"one_byte_a_second", 1, "UploadLowSpeedTime=3\n", "1"}),
                     testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).pszName) + (std::get<1>(info.param) ? "_dialog" : "_plain");
    });

}  // namespace
}  // namespace corvisk
