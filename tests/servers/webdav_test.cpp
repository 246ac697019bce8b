// The WebDAV server the upload tests use (nginx's dav module on 127.0.0.1), proven with curl: an
// atomic upload's PUT to a temporary name and MOVE with Overwrite onto the final one, what its
// access log tells, Basic authentication, HTTPS with the test authority, and that nginx ends with
// its test.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "loopbackcertificate.h"
#include "support/casename.h"
#include "support/curlclient.h"
#include "support/processes.h"
#include "support/webdavserver.h"

namespace corvisk::test {
namespace {

// A password with the characters that break naive parsers of Basic credentials and password files.
constexpr const char* kUser = "camera";
constexpr const char* kPassword = "pa:ss w\xc3\xb6rd";

CWebDavOptions WithLogin() {
  CWebDavOptions options;
  options.sUser = kUser;
  options.sPassword = kPassword;
  return options;
}

class CWebDavTest : public ::testing::Test {
 protected:
  void StartServer(const CWebDavOptions& options) {
    std::string sError;
    m_pServer = CTestWebDavServer::Start(options, &sError);
    ASSERT_TRUE(m_pServer) << sError;
    std::cout << "WebDAV server: ready after " << m_pServer->StartSeconds() << " s\n";
    RecordProperty("ready_seconds", std::to_string(m_pServer->StartSeconds()));
    WriteFileBytes(m_local / "new.jpg", "the new picture");
  }

  CCurlAnswer Request(const std::vector<std::string>& args, bool bWithLogin = true) const {
    std::vector<std::string> all = args;
    if (bWithLogin) all.insert(all.begin(), {"-u", std::string(kUser) + ":" + kPassword});
    return RunCurl(all);
  }

  std::unique_ptr<CTestWebDavServer> m_pServer;
  CTempDir m_local;
};

// The atomic upload's two steps: the picture under a temporary name, then MOVE onto the picture
// the server had, which Overwrite: T replaces and Overwrite: F keeps; the access log names every
// step with its user, destination and Overwrite header.
TEST_F(CWebDavTest, PutThenMoveReplacesTheOldFile) {
  StartServer(WithLogin());
  WriteFileBytes(m_pServer->PathOf("live.jpg"), "the old picture");

  EXPECT_EQ(Request({"-T", m_local / "new.jpg", m_pServer->Url("/live.jpg.part")}).nStatus, 201);
  const CCurlAnswer keep = Request({"-X", "MOVE", "-H", "Destination: " + m_pServer->Url("/live.jpg"), "-H",
                                    "Overwrite: F", m_pServer->Url("/live.jpg.part")});
  EXPECT_EQ(keep.nStatus, 412);
  EXPECT_EQ(ReadFileBytes(m_pServer->PathOf("live.jpg")), "the old picture");
  const CCurlAnswer replace = Request({"-X", "MOVE", "-H", "Destination: " + m_pServer->Url("/live.jpg"), "-H",
                                       "Overwrite: T", m_pServer->Url("/live.jpg.part")});
  EXPECT_EQ(replace.nStatus, 204);
  EXPECT_EQ(ReadFileBytes(m_pServer->PathOf("live.jpg")), "the new picture");
  EXPECT_EQ(ListDirectory(m_pServer->Root()), std::vector<std::string>{"live.jpg"});

  const std::vector<CWebDavRequest> requests = m_pServer->Requests();
  ASSERT_EQ(requests.size(), 3u) << m_pServer->AccessLog();
  EXPECT_EQ(requests[0].sMethod, "PUT");
  EXPECT_EQ(requests[0].nStatus, 201);
  EXPECT_EQ(requests[0].sUri, "/live.jpg.part");
  EXPECT_EQ(requests[0].sDestination, "");
  EXPECT_EQ(requests[2].sMethod, "MOVE");
  EXPECT_EQ(requests[2].nStatus, 204);
  EXPECT_EQ(requests[2].sDestination, m_pServer->Url("/live.jpg"));
  EXPECT_EQ(requests[2].sOverwrite, "T");
  for (const CWebDavRequest& request : requests) EXPECT_EQ(request.sUser, kUser);
}

struct CPutCase {
  const char* pszName;
  enum { kNoLogin, kWrongPassword, kLogin } eLogin;
  const char* pszPath;
  bool bCreateFolders;
  int nStatus;
};
using corvisk::test::PrintTo;

class CWebDavPutTest : public CWebDavTest, public ::testing::WithParamInterface<CPutCase> {};

// What a PUT meets: a login refused without or with a wrong password (and nothing stored), a
// missing folder refused unless the server makes folders.
TEST_P(CWebDavPutTest, Answers) {
  const CPutCase& c = GetParam();
  CWebDavOptions options = WithLogin();
  options.bCreateFolders = c.bCreateFolders;
  StartServer(options);
  std::vector<std::string> args = {"-T", m_local / "new.jpg", m_pServer->Url(c.pszPath)};
  if (c.eLogin == CPutCase::kWrongPassword) args.insert(args.begin(), {"-u", std::string(kUser) + ":pa:ss"});
  const CCurlAnswer answer = Request(args, c.eLogin == CPutCase::kLogin);
  EXPECT_EQ(answer.nStatus, c.nStatus) << answer.sBody;
  if (c.nStatus == 401) {
    EXPECT_EQ(answer.Header("WWW-Authenticate"), "Basic realm=\"corvisk\"");
  }
  EXPECT_EQ(ReadFileBytes(m_pServer->PathOf(c.pszPath)), c.nStatus == 201 ? "the new picture" : "");
}

INSTANTIATE_TEST_SUITE_P(Puts, CWebDavPutTest,
                         ::testing::Values(CPutCase{"NoLogin", CPutCase::kNoLogin, "/pic.jpg", false, 401},
                                           CPutCase{"WrongPassword", CPutCase::kWrongPassword, "/pic.jpg", false, 401},
                                           CPutCase{"Login", CPutCase::kLogin, "/pic.jpg", false, 201},
                                           CPutCase{"MissingFolder", CPutCase::kLogin, "/cam/2024/pic.jpg", false, 500},
                                           CPutCase{"FolderMade", CPutCase::kLogin, "/cam/2024/pic.jpg", true, 201}),
                         [](const auto& info) { return std::string(info.param.pszName); });

// Over HTTPS with a certificate of the test authority: a client that trusts the authority
// uploads; one that does not refuses the server before sending anything.
TEST_F(CWebDavTest, HttpsWithTheTestAuthority) {
  const CLoopbackCertificate tls;
  ASSERT_TRUE(tls.authority.Ok());
  CWebDavOptions options = WithLogin();
  options.sTlsCert = tls.certificate.sCertFile;
  options.sTlsKey = tls.certificate.sKeyFile;
  StartServer(options);
  ASSERT_EQ(m_pServer->Url("/x").rfind("https://127.0.0.1:", 0), 0u);

  const CCurlAnswer untrusted =
      Request({"--cacert", m_local / "none.pem", "-T", m_local / "new.jpg", m_pServer->Url("/pic.jpg")});
  EXPECT_EQ(untrusted.nStatus, 0);
  EXPECT_NE(untrusted.nExitCode, 0);
  const CCurlAnswer trusted =
      Request({"--cacert", tls.authority.CaFile(), "-T", m_local / "new.jpg", m_pServer->Url("/pic.jpg")});
  EXPECT_EQ(trusted.nStatus, 201) << trusted.sBody;
  EXPECT_EQ(ReadFileBytes(m_pServer->PathOf("pic.jpg")), "the new picture");
  ASSERT_EQ(m_pServer->Requests().size(), 1u);
}

bool GroupEnds(int pgid, int nSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
  while (!ProcessGroupMembers(pgid).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// nginx (master and worker) ends when the server is stopped, and when its launcher is killed.
TEST(WebDavLifetimeTest, NginxEndsWithItsServer) {
  for (const bool bKillLauncher : {false, true}) {
    SCOPED_TRACE(bKillLauncher ? "launcher killed" : "stopped");
    std::string sError;
    auto server = CTestWebDavServer::Start({}, &sError);
    ASSERT_TRUE(server) << sError;
    const int pgid = server->MasterPid();
    ASSERT_EQ(ProcessName(pgid), "nginx");
    ASSERT_EQ(ProcessGroupMembers(pgid).size(), 2u);
    if (bKillLauncher) {
      ASSERT_EQ(::kill(server->LauncherPid(), SIGKILL), 0);
    } else {
      server->Stop();
    }
    EXPECT_TRUE(GroupEnds(pgid, 20));
  }
}

}  // namespace
}  // namespace corvisk::test
