// The webhook receiver the upload tests use, proven with curl: a multipart/form-data POST parsed
// into its fields, raw bodies by PUT and POST (also in chunks), the answers and stalls the test
// chooses, and HTTPS with the test authority.

#include <gtest/gtest.h>

#include <iostream>
#include <random>

#include "loopbackcertificate.h"
#include "support/casename.h"
#include "support/curlclient.h"
#include "support/webhookreceiver.h"

namespace corvisk::test {
namespace {

// Bytes of every value, with the CR LF and dashes that could pass for a part's boundary.
std::string Picture(size_t nSize) {
  std::mt19937 random(5);
  std::string sBytes(nSize, '\0');
  for (char& c : sBytes) c = static_cast<char>(random());
  return "\r\n--" + sBytes + "\r\n--\r\n";
}

class CWebhookTest : public ::testing::Test {
 protected:
  void StartReceiver(const CWebhookOptions& options = {}) {
    std::string sError;
    m_pReceiver = CTestWebhookReceiver::Start(options, &sError);
    ASSERT_TRUE(m_pReceiver) << sError;
    std::cout << "webhook receiver: ready after " << m_pReceiver->StartSeconds() << " s\n";
    RecordProperty("ready_seconds", std::to_string(m_pReceiver->StartSeconds()));
    m_sPicture = Picture(200 * 1024);
    WriteFileBytes(m_local / "cam.jpg", m_sPicture);
  }

  std::unique_ptr<CTestWebhookReceiver> m_pReceiver;
  CTempDir m_local;
  std::string m_sPicture;
};

// A form as Home Assistant's push camera takes it: the picture under its field with a file name and
// content type, a plain field beside it, and the token in the Authorization header.
TEST_F(CWebhookTest, FormPostArrivesInItsParts) {
  StartReceiver();
  const CCurlAnswer answer =
      RunCurl({"-F", "image=@" + (m_local / "cam.jpg") + ";filename=desk cam.jpg;type=image/jpeg", "-F", "camera=desk",
               "-H", "Authorization: Bearer push-token", m_pReceiver->Url("/api/webhook/cam?id=1")});
  EXPECT_EQ(answer.nStatus, 200);
  EXPECT_EQ(answer.sBody, "ok");

  const std::vector<CWebhookRequest> requests = m_pReceiver->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const CWebhookRequest& request = requests[0];
  EXPECT_EQ(request.sMethod, "POST");
  EXPECT_EQ(request.sPath, "/api/webhook/cam?id=1");
  EXPECT_EQ(request.Header("authorization"), "Bearer push-token");
  EXPECT_EQ(request.Header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  ASSERT_EQ(request.parts.size(), 2u);
  EXPECT_EQ(request.parts[0].sName, "image");
  EXPECT_TRUE(request.parts[0].bHasFileName);
  EXPECT_EQ(request.parts[0].sFileName, "desk cam.jpg");
  EXPECT_EQ(request.parts[0].sContentType, "image/jpeg");
  EXPECT_TRUE(request.parts[0].sBytes == m_sPicture) << request.parts[0].sBytes.size() << " bytes";
  EXPECT_EQ(request.parts[1].sName, "camera");
  EXPECT_FALSE(request.parts[1].bHasFileName);
  EXPECT_EQ(request.parts[1].sBytes, "desk");
}

struct CRawCase {
  const char* pszName;
  const char* pszMethod;
  bool bChunked;
};
using corvisk::test::PrintTo;

class CWebhookRawTest : public CWebhookTest, public ::testing::WithParamInterface<CRawCase> {};

// The picture as the body itself, by PUT or POST, with a length or in chunks, and Basic credentials.
TEST_P(CWebhookRawTest, BodyArrivesWhole) {
  const CRawCase& c = GetParam();
  StartReceiver();
  std::vector<std::string> args = {
      "-X", c.pszMethod,    "--data-binary", "@" + (m_local / "cam.jpg"), "-H", "Content-Type: image/jpeg",
      "-u", "camera:secret"};
  if (c.bChunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
  args.push_back(m_pReceiver->Url("/upload/cam.jpg"));
  EXPECT_EQ(RunCurl(args).nStatus, 200);

  const std::vector<CWebhookRequest> requests = m_pReceiver->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].sMethod, c.pszMethod);
  EXPECT_EQ(requests[0].sPath, "/upload/cam.jpg");
  EXPECT_EQ(requests[0].Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(requests[0].Header("Authorization"), "Basic Y2FtZXJhOnNlY3JldA==");
  EXPECT_EQ(requests[0].Header("Transfer-Encoding"), c.bChunked ? "chunked" : "");
  EXPECT_TRUE(requests[0].sBody == m_sPicture) << requests[0].sBody.size() << " bytes";
  EXPECT_TRUE(requests[0].parts.empty());
}

INSTANTIATE_TEST_SUITE_P(Bodies, CWebhookRawTest,
                         ::testing::Values(CRawCase{"Put", "PUT", false}, CRawCase{"Post", "POST", false},
                                           CRawCase{"PostInChunks", "POST", true}),
                         [](const auto& info) { return std::string(info.param.pszName); });

// The answers come in the order the test gave, the last one again after them; a new list starts
// from its first answer.
TEST_F(CWebhookTest, AnswersAsTold) {
  CWebhookOptions options;
  options.answers = {{.nStatus = 500, .sBody = "broken"},
                     {.nStatus = 201, .sBody = "{\"stored\":true}", .sContentType = "application/json"}};
  StartReceiver(options);
  const std::string sUrl = m_pReceiver->Url("/hook");
  const std::vector<std::string> post = {"--data-binary", "@" + (m_local / "cam.jpg"), sUrl};
  const CCurlAnswer first = RunCurl(post), second = RunCurl(post), third = RunCurl(post);
  EXPECT_EQ(first.nStatus, 500);
  EXPECT_EQ(first.sBody, "broken");
  EXPECT_EQ(second.nStatus, 201);
  EXPECT_EQ(second.sBody, "{\"stored\":true}");
  EXPECT_EQ(second.Header("Content-Type"), "application/json");
  EXPECT_EQ(third.nStatus, 201);
  m_pReceiver->SetAnswers({{.nStatus = 404, .sBody = ""}});
  EXPECT_EQ(RunCurl(post).nStatus, 404);
  EXPECT_EQ(m_pReceiver->Requests().size(), 4u);
}

struct CStallCase {
  const char* pszName;
  CWebhookAnswer::EMode eMode;
  int nCurlExit;   // 28: curl's time-out; 52: no answer at all
  bool bBodyRead;  // what the receiver recorded
};

class CWebhookStallTest : public CWebhookTest, public ::testing::WithParamInterface<CStallCase> {};

// A receiver that stalls after or before the body, or drops the connection: the client times out
// or gets no answer, and the receiver has recorded the request (its body too, where it read it).
TEST_P(CWebhookStallTest, ClientGivesUp) {
  const CStallCase& c = GetParam();
  CWebhookOptions options;
  options.answers = {{.sBody = "late", .eMode = c.eMode, .nSeconds = 30}};
  StartReceiver(options);
  const CCurlAnswer answer = RunCurl({"--max-time", "2", "-T", m_local / "cam.jpg", m_pReceiver->Url("/slow")});
  EXPECT_EQ(answer.nExitCode, c.nCurlExit) << answer.sError;
  EXPECT_LT(answer.nStatus, 200) << "no final status, at most 100 Continue";
  ASSERT_TRUE(m_pReceiver->WaitForRequests(1));
  const CWebhookRequest request = m_pReceiver->Requests()[0];
  EXPECT_EQ(request.bBodyRead, c.bBodyRead);
  EXPECT_TRUE(request.sBody == (c.bBodyRead ? m_sPicture : ""));
}

INSTANTIATE_TEST_SUITE_P(Stalls, CWebhookStallTest,
                         ::testing::Values(CStallCase{"AfterBody", CWebhookAnswer::EMode::kAfterBody, 28, true},
                                           CStallCase{"BeforeBody", CWebhookAnswer::EMode::kBeforeBody, 28, false},
                                           CStallCase{"Dropped", CWebhookAnswer::EMode::kDrop, 52, true}),
                         [](const auto& info) { return std::string(info.param.pszName); });

// HTTPS with a certificate of the test authority: a client that trusts it posts; one that does
// not refuses the receiver, which records nothing.
TEST_F(CWebhookTest, HttpsWithTheTestAuthority) {
  const CLoopbackCertificate tls;
  ASSERT_TRUE(tls.authority.Ok());
  CWebhookOptions options;
  options.sTlsCert = tls.certificate.sCertFile;
  options.sTlsKey = tls.certificate.sKeyFile;
  StartReceiver(options);
  ASSERT_EQ(m_pReceiver->Url("/x").rfind("https://127.0.0.1:", 0), 0u);

  const CCurlAnswer untrusted =
      RunCurl({"--cacert", m_local / "none.pem", "-F", "image=@" + (m_local / "cam.jpg"), m_pReceiver->Url("/hook")});
  EXPECT_EQ(untrusted.nStatus, 0);
  EXPECT_NE(untrusted.nExitCode, 0);
  const CCurlAnswer trusted =
      RunCurl({"--cacert", tls.authority.CaFile(), "-F", "image=@" + (m_local / "cam.jpg"), m_pReceiver->Url("/hook")});
  EXPECT_EQ(trusted.nStatus, 200) << trusted.sError;
  const std::vector<CWebhookRequest> requests = m_pReceiver->Requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].parts.size(), 1u);
  EXPECT_TRUE(requests[0].parts[0].sBytes == m_sPicture);
}

}  // namespace
}  // namespace corvisk::test
