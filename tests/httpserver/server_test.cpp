// The picture's server with real clients on 127.0.0.1: curl and Python's http.client for every
// endpoint, its status and headers; the snapshot's freshness and validators; the login; the MJPEG
// stream, its limits and its end; the start's refusals and a socket handed over.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "httpserver/listen.h"
#include "httptest.h"
#include "support/casename.h"

namespace corvisk::http::test {
namespace {

using corvisk::test::PrintTo;
using corvisk::test::ReadFileBytes;
using corvisk::test::WriteFileBytes;

// The \xE2\x80\x94 bytes are a UTF-8 dash. The page must carry the line byte for byte, so it holds
// nothing that HTML escaping would change; a text with angle brackets is tried separately in
// ServesWhatItWasHanded.
constexpr const char* kStatusLine = "Last picture 12:00:05 saved, 23 KB \xE2\x80\x94 next at 12:01:05";
constexpr const char* kStatusJson = "{\"captures\": 3, \"failures\": 0}\n";
constexpr const char* kMetrics = "# TYPE corvisk_captures_total counter\ncorvisk_captures_total 3\n";
// A whole second, because Last-Modified has no finer unit. Tests add to it: 5000 more must show as
// 08:54:20.
constexpr int64_t kCaptureMs = 1799052855000;  // Mon, 04 Jan 2027 08:54:15 GMT

// Copies the bytes by range, not as a C string, so zero bytes within a JPEG survive and a whole
// body can be compared with ==. The pointer must not be null.
std::string AsText(const CJpegBytes& p) { return std::string(p->begin(), p->end()); }

// The whole parts of a multipart/x-mixed-replace body, each part's bytes; a part cut off at the
// end is left out.
std::vector<std::string> StreamParts(const std::string& sBody) {
  std::vector<std::string> parts;
  size_t nAt = 0;
  const std::string sBoundary = "--corviskframe\r\n";
  // Each search starts behind the data of the part before, so bytes inside a picture that happen
  // to look like the boundary are never taken for one.
  while ((nAt = sBody.find(sBoundary, nAt)) != std::string::npos) {
    const size_t nHeadEnd = sBody.find("\r\n\r\n", nAt);
    if (nHeadEnd == std::string::npos) break;
    const std::string sHead = sBody.substr(nAt, nHeadEnd - nAt);
    const size_t nLength = sHead.find("Content-Length: ");
    if (nLength == std::string::npos) break;
    // 16 is the length of "Content-Length: ". stoul stops at the first character that is no digit,
    // so header lines after the number do no harm.
    const size_t nSize = std::stoul(sHead.substr(nLength + 16));
    const size_t nData = nHeadEnd + 4;
    // The 2 is for the line end after the data. A part of 50 bytes starting at 100 needs a body of
    // at least 152 bytes; with 151 it counts as cut off and is left out.
    if (nData + nSize + 2 > sBody.size()) break;
    parts.push_back(sBody.substr(nData, nSize));
    nAt = nData + nSize;
  }
  return parts;
}

// Hands in pictures on its own thread, taking turns through the list, every nPeriodMs, until it goes.
class CPublisher {
 public:
  // The service is held by reference and must outlive the publisher, so the publisher has to go
  // first wherever a test resets the service. The list must not be empty, since its size is the
  // divisor that picks the next picture.
  CPublisher(CHttpService& service, std::vector<CJpegBytes> pictures, int nPeriodMs)
      : m_thread([this, &service, pictures = std::move(pictures), nPeriodMs] {
          uint64_t n = 0;
          while (!m_bStop) {
            // With two pictures the turns go 0, 1, 0, 1. Time and number both grow by one with
            // each picture, so the same bytes handed in again still count as a later picture.
            service.PublishPicture(pictures[n % pictures.size()], kCaptureMs + static_cast<int64_t>(n), n);
            ++n;
            // Set after the call, so Published() counts only pictures the service has already been
            // given.
            m_nPublished = n;
            // The pause comes on top of the time the call takes, so nPeriodMs sets the highest
            // rate, not an exact one: 10 gives at most about 100 pictures a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(nPeriodMs));
          }
        }) {}
  // Waits for the thread to leave its loop, which can take one more period. Once this returns, no
  // call into the service is under way and the thread's own hold on the pictures is gone.
  ~CPublisher() {
    m_bStop = true;
    m_thread.join();
  }
  uint64_t Published() const { return m_nPublished; }

 private:
  // Written by one thread and read by another, as m_nPublished is, hence atomic.
  std::atomic<bool> m_bStop{false};
  std::atomic<uint64_t> m_nPublished{0};
  // Must stay the last member. Members are built in the order they are declared, and the thread
  // reads m_bStop as soon as it starts.
  std::thread m_thread;
};

// Gives each test a running server that already has one picture and its three status texts, so
// requests can be made straight away.
class CHttpEndpointTest : public CHttpServerTest {
 protected:
  void SetUp() override {
    // A fatal failure inside StartServer returns from that function alone. The macro makes SetUp
    // return too, before Publish is reached without a server.
    ASSERT_NO_FATAL_FAILURE(StartServer());
    m_pPicture = m_pictures.Make(SolidJpeg(64, 48, 200, 30, 30));
    Publish(m_pPicture, kCaptureMs, 7);
    m_pService->SetStatus(kStatusLine, kStatusJson, kMetrics);
  }
  CJpegBytes m_pPicture;
};

// One request and what must come back. The args go to curl ahead of the address, so they choose
// the method or add headers.
struct CEndpointCase {
  const char* pszName;
  std::vector<std::string> args;
  const char* pszPath;
  int nStatus;
  const char* pszType;  // the Content-Type
};

class CHttpEndpointTableTest : public CHttpEndpointTest, public ::testing::WithParamInterface<CEndpointCase> {};

TEST_P(CHttpEndpointTableTest, AnswersWithStatusAndType) {
  const CEndpointCase& c = GetParam();
  const CReply reply = Curl(c.args, Url(c.pszPath));
  EXPECT_EQ(reply.nStatus, c.nStatus);
  // Header names are looked up in lower case. The count check turns a missing header into a plain
  // mismatch with a readable message, where at() would throw.
  EXPECT_EQ(reply.headers.count("content-type") ? reply.headers.at("content-type") : "", c.pszType);
  EXPECT_EQ(reply.headers.count("x-content-type-options") ? reply.headers.at("x-content-type-options") : "", "nosniff");
  // A refused method must name the ones that are allowed, the same two for every path, known or
  // not.
  if (c.nStatus == 405) {
    EXPECT_EQ(reply.headers.at("allow"), "GET, HEAD");
  }
}

const char* const kText = "text/plain; charset=utf-8";

// The table fixes how a request is matched. The query is cut off before the path is compared, but
// the path is not decoded, so %2E is no dot and gives 404. The method is judged before the path,
// so a POST to an unknown path gives 405, not 404. Case names become test names and must be
// unique, made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CHttpEndpointTableTest,
    ::testing::Values(
        CEndpointCase{"Page", {}, "/", 200, "text/html; charset=utf-8"},
        CEndpointCase{"PageHead", {"-I"}, "/", 200, "text/html; charset=utf-8"},
        CEndpointCase{"Snapshot", {}, "/snapshot.jpg", 200, "image/jpeg"},
        CEndpointCase{"SnapshotWithQuery", {}, "/snapshot.jpg?n=3", 200, "image/jpeg"},
        CEndpointCase{"SnapshotHead", {"-I"}, "/snapshot.jpg", 200, "image/jpeg"},
        CEndpointCase{"StreamHead", {"-I"}, "/stream.mjpg", 200, "multipart/x-mixed-replace;boundary=corviskframe"},
        CEndpointCase{"StatusJson", {}, "/status.json", 200, "application/json"},
        CEndpointCase{"Metrics", {}, "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
        CEndpointCase{"Unknown", {}, "/index.html", 404, kText},
        CEndpointCase{"UnknownHead", {"-I"}, "/nothing", 404, kText},
        CEndpointCase{"TrailingSlash", {}, "/snapshot.jpg/", 404, kText},
        CEndpointCase{"Escaped", {}, "/snapshot%2Ejpg", 404, kText},
        CEndpointCase{"Post", {"-X", "POST", "-d", "x"}, "/snapshot.jpg", 405, kText},
        CEndpointCase{"Put", {"-X", "PUT", "-d", "x"}, "/", 405, kText},
        CEndpointCase{"Delete", {"-X", "DELETE"}, "/stream.mjpg", 405, kText},
        CEndpointCase{"Options", {"-X", "OPTIONS"}, "/", 405, kText},
        CEndpointCase{"PostUnknownPath", {"-X", "POST"}, "/nothing", 405, kText}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(CHttpEndpointTest, ServesWhatItWasHanded) {
  const CReply snapshot = Get("/snapshot.jpg");
  EXPECT_EQ(snapshot.sBody, AsText(m_pPicture));
  EXPECT_EQ(snapshot.headers.at("last-modified"), "Mon, 04 Jan 2027 08:54:15 GMT");
  EXPECT_EQ(snapshot.headers.at("cache-control"), "no-cache");
  EXPECT_EQ(snapshot.headers.at("content-length"), std::to_string(m_pPicture->size()));
  const CReply head = Curl({"-I"}, Url("/snapshot.jpg"));
  // HEAD must announce the size and tag that GET would, though it sends no body; the page is held
  // to the same further down.
  EXPECT_EQ(head.headers.at("content-length"), std::to_string(m_pPicture->size()));
  EXPECT_EQ(head.headers.at("etag"), snapshot.headers.at("etag"));

  EXPECT_EQ(Get("/status.json").sBody, kStatusJson);
  EXPECT_EQ(Get("/metrics").sBody, kMetrics);
  const CReply page = Get("/");
  EXPECT_NE(page.sBody.find(kStatusLine), std::string::npos);
  // The page shows the time handed in with the picture, here in UTC, not the time of the request.
  EXPECT_NE(page.sBody.find("datetime=\"2027-01-04T08:54:15Z\""), std::string::npos);
  const std::string& sPolicy = page.headers.at("content-security-policy");
  // rfind from position 0 tests only the beginning. The hash itself is left open, so the page's
  // script can change without a change here.
  EXPECT_EQ(sPolicy.rfind("default-src 'none'; script-src 'sha256-", 0), 0u) << sPolicy;
  EXPECT_EQ(page.headers.at("content-length"), std::to_string(page.sBody.size()));
  EXPECT_EQ(Curl({"-I"}, Url("/")).headers.at("content-length"), std::to_string(page.sBody.size()));

  // New texts replace the old ones.
  m_pService->SetStatus("Capture at 12:02:05 failed: <no camera>", "{}", "corvisk_up 1\n");
  // The status line is escaped for HTML, so the brackets arrive as &lt; and &gt;. The JSON text is
  // sent just as it was handed in.
  EXPECT_NE(Get("/").sBody.find("Capture at 12:02:05 failed: &lt;no camera&gt;"), std::string::npos);
  EXPECT_EQ(Get("/status.json").sBody, "{}");
}

TEST_F(CHttpEndpointTest, ConditionalSnapshot) {
  const CReply first = Get("/snapshot.jpg");
  const std::string sEtag = first.headers.at("etag");
  // The tag goes back exactly as it came, quotes included. The 304 must have no body but repeat
  // the tag.
  const CReply same = Curl({"-H", "If-None-Match: " + sEtag}, Url("/snapshot.jpg"));
  EXPECT_EQ(same.nStatus, 304);
  EXPECT_EQ(same.sBody, "");
  EXPECT_EQ(same.headers.at("etag"), sEtag);
  // A star matches whatever picture is there, so the client needs no tag to get a 304.
  EXPECT_EQ(Curl({"-H", "If-None-Match: *"}, Url("/snapshot.jpg")).nStatus, 304);

  // Another colour gives other bytes, and time and number move on too. The old tag must then fail
  // to match, and the whole new picture comes with 200: 08:54:15 plus 5000 ms is 08:54:20.
  const CJpegBytes pNext = m_pictures.Make(SolidJpeg(64, 48, 30, 200, 30));
  Publish(pNext, kCaptureMs + 5000, 8);
  const CReply changed = Curl({"-H", "If-None-Match: " + sEtag}, Url("/snapshot.jpg"));
  EXPECT_EQ(changed.nStatus, 200);
  EXPECT_EQ(changed.sBody, AsText(pNext));
  EXPECT_NE(changed.headers.at("etag"), sEtag);
  EXPECT_EQ(changed.headers.at("last-modified"), "Mon, 04 Jan 2027 08:54:20 GMT");
}

TEST_F(CHttpEndpointTest, PythonClientSeesEveryEndpoint) {
  // The expected bodies go to the script as files, because a JPEG can hold zero bytes, which no
  // program argument can carry.
  WriteFileBytes(m_dir / "picture.jpg", AsText(m_pPicture));
  WriteFileBytes(m_dir / "status.json", kStatusJson);
  WriteFileBytes(m_dir / "metrics.prom", kMetrics);
  const corvisk::test::CRunResult run = corvisk::test::RunProgram(
      {PythonPath(), corvisk::test::SourceDir() + "/tests/httpserver/client_check.py", "--port",
       std::to_string(m_pService->Port()), "--picture", m_dir / "picture.jpg", "--json", m_dir / "status.json",
       "--metrics", m_dir / "metrics.prom", "--line", kStatusLine});
  EXPECT_EQ(run.nExitStatus, 0) << run.sStdout << run.sStderr;
}

// The snapshot is never older than fresh_ms; an older one makes the server ask for a picture and
// wait for it, a bounded time.
TEST_F(CHttpServerTest, SnapshotAsksForAFreshPicture) {
  CHttpOptions options;
  // The pause of 300 ms below is three times this, so the first picture is surely too old when it
  // is requested. The 20 s wait is only an upper limit, long enough for a slow machine.
  options.nFreshMs = 100;
  options.nSnapshotWaitMs = 20000;
  const CJpegBytes pOld = m_pictures.Make(SolidJpeg(32, 32, 1, 2, 3));
  const CJpegBytes pFresh = m_pictures.Make(SolidJpeg(32, 32, 200, 200, 3));
  std::atomic<int> nAsked{0};
  // As the camera would: the picture comes in after it was asked for, from another thread.
  std::thread answer;
  // This can end the test early, so the thread is started only afterwards: destroying a
  // std::thread that is still running and not joined ends the whole program.
  ASSERT_NO_FATAL_FAILURE(StartServer(options, [&] { ++nAsked; }));
  Publish(pOld);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Get blocks the test's own thread, so the answer has to come from another one. It publishes
  // only after the server has asked, which proves that the request itself led to the fresh
  // picture. If the server never asks, nothing is published and the body check fails.
  answer = std::thread([&] {
    if (WaitUntil([&] { return nAsked > 0; })) Publish(pFresh, kCaptureMs + 1000, 2);
  });
  const CReply reply = Get("/snapshot.jpg");
  // Joined before the checks, since the thread uses this function's local variables.
  answer.join();
  EXPECT_EQ(reply.nStatus, 200);
  EXPECT_EQ(reply.sBody, AsText(pFresh));
  EXPECT_GE(m_pService->Stats().want_frames, 1u);
}

TEST_F(CHttpServerTest, SnapshotWaitIsBounded) {
  CHttpOptions options;
  options.nFreshMs = 100;
  // The server may hold a request this long, then has to answer with what it has: an error if
  // there is no picture, otherwise the old picture.
  options.nSnapshotWaitMs = 300;
  std::atomic<int> nAsked{0};
  ASSERT_NO_FATAL_FAILURE(StartServer(options, [&] { ++nAsked; }));
  // No picture at all, and none comes: 503, to be tried again.
  const CReply none = Get("/snapshot.jpg");
  EXPECT_EQ(none.nStatus, 503);
  EXPECT_EQ(none.headers.at("retry-after"), "1");
  // Even the request that ended in 503 must have asked for a picture first.
  EXPECT_GE(nAsked, 1);
  // An old picture, and no newer one comes: the old one, with its own time.
  const CJpegBytes pOld = m_pictures.Make(SolidJpeg(32, 32, 1, 2, 3));
  Publish(pOld, kCaptureMs);
  // Twice nFreshMs, so the picture is out of date when the request arrives and the server waits in
  // vain for a newer one.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const CReply stale = Get("/snapshot.jpg");
  EXPECT_EQ(stale.nStatus, 200);
  EXPECT_EQ(stale.sBody, AsText(pOld));
  EXPECT_EQ(stale.headers.at("last-modified"), "Mon, 04 Jan 2027 08:54:15 GMT");
}

TEST_F(CHttpServerTest, FreshSnapshotAsksForNothing) {
  CHttpOptions options;
  // Ten minutes, far longer than the test runs, so the picture stays fresh and no request may call
  // for another.
  options.nFreshMs = 600000;
  std::atomic<int> nAsked{0};
  ASSERT_NO_FATAL_FAILURE(StartServer(options, [&] { ++nAsked; }));
  Publish(m_pictures.Make(SolidJpeg(32, 32, 1, 2, 3)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get("/snapshot.jpg").nStatus, 200);
  EXPECT_EQ(nAsked, 0);
  // A camera frame passed through is served as a picture is.
  const CJpegBytes pCamera = m_pictures.Make(SolidJpeg(32, 32, 9, 9, 9));
  // The other way in for pictures. It replaces the published one at once, again without a request
  // to the camera.
  m_pService->PublishCameraFrame(pCamera, kCaptureMs + 40, 3);
  EXPECT_EQ(Get("/snapshot.jpg").sBody, AsText(pCamera));
}

// One set of credentials and the status it must get. pszQuery is added to the path as it stands,
// so it brings its own question mark and escapes.
struct CLoginCase {
  const char* pszName;
  std::vector<std::string> args;
  const char* pszQuery;
  int nStatus;
};

class CHttpLoginTest : public CHttpServerTest, public ::testing::WithParamInterface<CLoginCase> {};

// Holds a plus, a slash and an equals sign on purpose: all three have to be escaped in a query,
// and a plus left bare there is commonly read as a space.
constexpr const char* kToken = "Qm9vdHM+And/Cats=";
constexpr const char* kUser = "garden";
// Holds a letter outside ASCII and a colon. Basic joins user and password with a colon, so only
// the first one may separate them; splitting at the last would break this login.
constexpr const char* kPassword = "p\xC3\xA4ss:word";

// Both kinds of login are set at once, and either one alone must be enough. Every path is tried,
// so that none is left open by mistake.
TEST_P(CHttpLoginTest, Decides) {
  const CLoginCase& c = GetParam();
  CHttpOptions options;
  options.sToken = kToken;
  options.sUser = kUser;
  options.sPassword = kPassword;
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  Publish(m_pictures.Make(SolidJpeg(16, 16, 5, 5, 5)));
  m_pService->SetStatus(kStatusLine, kStatusJson, kMetrics);
  for (const char* pszPath : {"/", "/snapshot.jpg", "/status.json"}) {
    const CReply reply = Curl(c.args, Url(std::string(pszPath) + c.pszQuery));
    EXPECT_EQ(reply.nStatus, c.nStatus) << pszPath;
    if (c.nStatus != 401) continue;
    // A refusal offers both ways to log in, as two separate challenges, and their order is checked
    // too.
    EXPECT_EQ(reply.authenticate, (std::vector<std::string>{"Basic realm=\"corvisk\", charset=\"UTF-8\"",
                                                            "Bearer realm=\"corvisk\""}));
    // Neither secret is ever in a reply.
    for (const auto& [sName, sValue] : reply.headers) EXPECT_EQ(sValue.find("Cats"), std::string::npos) << sName;
    // Looks for a piece of the token and a piece of the password, so that even a secret quoted in
    // part would be noticed.
    EXPECT_EQ(reply.sBody.find("Cats"), std::string::npos);
    EXPECT_EQ(reply.sBody.find("word"), std::string::npos);
  }
}

// The refused cases are near misses: a token without its last character, a token cut short, a user
// name that differs only in its first capital, and the valid token used as the Basic password.
// QueryToken is the same token with %2B, %2F and %3D, which must be decoded before it is compared.
INSTANTIATE_TEST_SUITE_P(
    Cases, CHttpLoginTest,
    ::testing::Values(CLoginCase{"Nothing", {}, "", 401},
                      CLoginCase{"Bearer", {"-H", std::string("Authorization: Bearer ") + kToken}, "", 200},
                      CLoginCase{"BearerWrong", {"-H", "Authorization: Bearer Qm9vdHM+And/Cats"}, "", 401},
                      CLoginCase{"QueryToken", {}, "?token=Qm9vdHM%2BAnd%2FCats%3D", 200},
                      CLoginCase{"QueryTokenWrong", {}, "?token=Qm9vdHM", 401},
                      CLoginCase{"Basic", {"-u", std::string(kUser) + ":" + kPassword}, "", 200},
                      CLoginCase{"BasicWrongPassword", {"-u", std::string(kUser) + ":password"}, "", 401},
                      CLoginCase{"BasicWrongUser", {"-u", std::string("Garden:") + kPassword}, "", 401},
                      CLoginCase{"TokenAsPassword", {"-u", std::string(kUser) + ":" + kToken}, "", 401}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(CHttpServerTest, PythonClientWithLogins) {
  // Each login is set alone here, one server per round, whereas CHttpLoginTest sets both together.
  for (const bool bToken : {true, false}) {
    CHttpOptions options;
    if (bToken) {
      options.sToken = kToken;
    } else {
      options.sUser = kUser;
      options.sPassword = "secret";
    }
    ASSERT_NO_FATAL_FAILURE(StartServer(options));
    const CJpegBytes pPicture = m_pictures.Make(SolidJpeg(16, 16, 5, 5, 5));
    Publish(pPicture);
    m_pService->SetStatus(kStatusLine, kStatusJson, kMetrics);
    WriteFileBytes(m_dir / "picture.jpg", AsText(pPicture));
    WriteFileBytes(m_dir / "status.json", kStatusJson);
    WriteFileBytes(m_dir / "metrics.prom", kMetrics);
    std::vector<std::string> argv = {PythonPath(), corvisk::test::SourceDir() + "/tests/httpserver/client_check.py",
                                     "--port", std::to_string(m_pService->Port()), "--picture", m_dir / "picture.jpg",
                                     "--json", m_dir / "status.json", "--metrics", m_dir / "metrics.prom",
                                     "--line", kStatusLine};
    if (bToken) {
      argv.insert(argv.end(), {"--token", kToken});
    } else {
      argv.insert(argv.end(), {"--user", kUser, "--password", "secret"});
    }
    const corvisk::test::CRunResult run = corvisk::test::RunProgram(argv);
    EXPECT_EQ(run.nExitStatus, 0) << (bToken ? "token: " : "basic: ") << run.sStdout << run.sStderr;
    // Ends this round's server before the next round starts one with other options.
    m_pService.reset();
  }
}

TEST_F(CHttpServerTest, StreamSendsWholePicturesAtMostAtItsRate) {
  CHttpOptions options;
  // The publisher below offers a picture about every 10 ms, so the server has to skip most of them
  // to keep to 4 a second.
  options.nStreamFps = 4;
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  const std::vector<CJpegBytes> pictures = {m_pictures.Make(SolidJpeg(320, 240, 250, 0, 0)),
                                            m_pictures.Make(SolidJpeg(320, 240, 0, 0, 250))};
  CPublisher publisher(*m_pService, pictures, 10);
  const auto start = std::chrono::steady_clock::now();
  const CReply reply = Curl({"-N"}, Url("/stream.mjpg"), 3);
  // Measured, not taken as 3 s, so that a slow start of curl widens the limit below and does not
  // fail the test.
  const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(reply.nStatus, 200);
  EXPECT_EQ(reply.headers.at("content-type"), "multipart/x-mixed-replace;boundary=corviskframe");
  EXPECT_EQ(reply.headers.at("cache-control"), "no-cache, no-store, must-revalidate");
  const std::vector<std::string> parts = StreamParts(reply.sBody);
  ASSERT_GE(parts.size(), 2u);
  std::set<std::string> seen;
  for (const std::string& sPart : parts) {
    // Each part must equal one of the two pictures in full. A part that mixed both, or had the
    // wrong length, would match neither.
    EXPECT_TRUE(sPart == AsText(pictures[0]) || sPart == AsText(pictures[1])) << "a part of " << sPart.size() << " bytes";
    seen.insert(sPart);
  }
  EXPECT_EQ(seen.size(), 2u);
  // Far more pictures came than the stream's rate lets through.
  EXPECT_LE(static_cast<double>(parts.size()), 4 * dSeconds + 2) << parts.size() << " parts in " << dSeconds << " s";
  // Shows that the limit was really put to use: 12 parts need more than 36 published pictures.
  EXPECT_GT(publisher.Published(), parts.size() * 3);
}

// A background curl that reads the stream into a file until it is killed or the server ends it.
std::unique_ptr<corvisk::test::CBackgroundProgram> StreamClient(const std::string& sUrl, const std::string& sFile) {
  // -N makes curl write bytes as they arrive, so the file holds the parts received even if curl is
  // killed. --noproxy keeps a proxy set in the environment out of the way.
  return std::make_unique<corvisk::test::CBackgroundProgram>(
      std::vector<std::string>{"/usr/bin/curl", "-s", "-N", "--noproxy", "*", "-o", sFile, sUrl});
}

TEST_F(CHttpServerTest, AtMostMaxClientsStreams) {
  CHttpOptions options;
  options.nMaxClients = 2;
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  CPublisher publisher(*m_pService, {m_pictures.Make(SolidJpeg(32, 32, 1, 1, 1))}, 50);
  auto pFirst = StreamClient(Url("/stream.mjpg"), m_dir / "first");
  auto pSecond = StreamClient(Url("/stream.mjpg"), m_dir / "second");
  // The clients start on their own time. Without this wait the request below could take one of the
  // two places and leave a background client to be refused.
  ASSERT_TRUE(WaitUntil([&] { return m_pService->Stats().streams == 2; }));
  const CReply refused = Curl({}, Url("/stream.mjpg"));
  EXPECT_EQ(refused.nStatus, 503);
  EXPECT_EQ(refused.headers.at("retry-after"), "5");
  // Snapshots are no streams: they go on.
  EXPECT_EQ(Get("/snapshot.jpg").nStatus, 200);
  pFirst->Kill();
  // The server learns of the killed client only after a moment; a request made before that would
  // still get 503.
  ASSERT_TRUE(WaitUntil([&] { return m_pService->Stats().streams == 1; }));
  const CReply taken = Curl({"-N"}, Url("/stream.mjpg"), 1);
  EXPECT_EQ(taken.nStatus, 200);
  EXPECT_FALSE(StreamParts(taken.sBody).empty());
}

// A client that leaves frees its place at once, even when no picture comes that would find out.
TEST_F(CHttpServerTest, StreamClientThatLeavesFreesItsPlace) {
  CHttpOptions options;
  options.nMaxClients = 1;
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  Publish(m_pictures.Make(SolidJpeg(32, 32, 1, 1, 1)));
  auto pClient = StreamClient(Url("/stream.mjpg"), m_dir / "stream");
  // Waiting for the sent part matters: the stream is then idle, with nothing left to write, so the
  // server cannot notice the client's end through a failed write.
  ASSERT_TRUE(WaitUntil([&] { return m_pService->Stats().streams == 1 && m_pService->Stats().parts_sent == 1; }));
  pClient->Kill();
  EXPECT_TRUE(WaitUntil([&] { return m_pService->Stats().streams == 0; }));
  EXPECT_EQ(Curl({"-N"}, Url("/stream.mjpg"), 1).nStatus, 200);
}

TEST_F(CHttpServerTest, StopEndsEveryStream) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::vector<std::unique_ptr<corvisk::test::CBackgroundProgram>> clients;
  {
    // The inner block ends the publisher before the service is reset, because its thread calls the
    // service through a reference. The clients are declared outside it and keep running.
    CPublisher publisher(*m_pService, {m_pictures.Make(SolidJpeg(32, 32, 1, 1, 1))}, 20);
    for (int i = 0; i < 3; ++i) clients.push_back(StreamClient(Url("/stream.mjpg"), m_dir / std::to_string(i)));
    // Waits until all three streams are open and parts have gone out, so the stop meets streams in
    // full use.
    ASSERT_TRUE(WaitUntil([&] { return m_pService->Stats().streams == 3 && m_pService->Stats().parts_sent >= 6; }));
  }
  // Read now, since the service that knows it is gone when the port is tried again.
  const int nPort = m_pService->Port();
  const auto start = std::chrono::steady_clock::now();
  // Destroying the service is the stop. It has to finish each chunked reply with its closing
  // chunk; a connection merely dropped would make curl report a partial transfer.
  m_pService.reset();
  // Each client has its stream ended properly (curl then exits with 0), and nothing listens any more.
  for (auto& pClient : clients) EXPECT_EQ(pClient->Wait(20), 0);
  std::printf("the streams ended %.2f s after the stop\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_EQ(ConnectLoopback(nPort), -1);
  // Read only after every curl has exited, so the files are complete.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(StreamParts(ReadFileBytes(m_dir / std::to_string(i))).empty());
}

// A stream begins with the newest picture there is, even when no newer one comes.
TEST_F(CHttpServerTest, StreamStartsWithTheNewestPicture) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const CJpegBytes pPicture = m_pictures.Make(SolidJpeg(32, 32, 1, 1, 1));
  Publish(pPicture);
  // HTTP/1.1 clients get it in chunks, HTTP/1.0 clients as it is, to the connection's end.
  for (const char* pszVersion : {"--http1.1", "--http1.0", "--http1.1"}) {
    const CReply reply = Curl({"-N", pszVersion}, Url("/stream.mjpg"), 1);
    EXPECT_EQ(reply.nStatus, 200) << pszVersion;
    // Exactly one part: the picture is sent at once and not repeated while nothing newer comes.
    // curl has already removed the chunking, so both versions compare alike. The last round goes
    // back to HTTP/1.1 after a 1.0 connection.
    EXPECT_EQ(StreamParts(reply.sBody), std::vector<std::string>{AsText(pPicture)}) << pszVersion;
  }
}

TEST_F(CHttpServerTest, StreamClientMakesTheServerAskForPictures) {
  std::atomic<int> nAsked{0};
  ASSERT_NO_FATAL_FAILURE(StartServer({}, [&] { ++nAsked; }));
  // Connects while there is no picture at all, so the first request for one can only come from the
  // waiting stream.
  auto pClient = StreamClient(Url("/stream.mjpg"), m_dir / "stream");
  ASSERT_TRUE(WaitUntil([&] { return nAsked > 0; }));
  const CJpegBytes pPicture = m_pictures.Make(SolidJpeg(32, 32, 1, 1, 1));
  Publish(pPicture);
  // Having had it, the client waits for the next one, which is asked for again.
  ASSERT_TRUE(WaitUntil([&] { return nAsked > 1 && m_pService->Stats().parts_sent == 1; }));
  // Killed before its file is read, so nothing more is written to it. One picture was published,
  // so one part is expected.
  pClient->Kill();
  EXPECT_EQ(StreamParts(ReadFileBytes(m_dir / "stream")), std::vector<std::string>{AsText(pPicture)});
}

struct CStartCase {
  const char* pszName;
  CHttpOptions options;
  const char* pszError;  // a piece of the reason
};

class CHttpStartTest : public CHttpServerTest, public ::testing::WithParamInterface<CStartCase> {};

// StartError gives the reason as text, empty if the start worked. A start that wrongly succeeds
// therefore fails here as well, since the piece is not found in an empty text.
TEST_P(CHttpStartTest, Refuses) {
  const std::string sError = StartError(GetParam().options);
  EXPECT_NE(sError.find(GetParam().pszError), std::string::npos) << sError;
}

// Sets no password, which is just what the UserWithoutPassword case needs.
CHttpOptions Listening(const char* pszListen, const char* pszToken = "", const char* pszUser = "") {
  CHttpOptions options;
  options.sListen = pszListen;
  options.sToken = pszToken;
  options.sUser = pszUser;
  return options;
}

// Port 0 lets the system choose a free port, so no case depends on a fixed one. HostName brings a
// token, so that its refusal can only be about the name and not about a missing login.
INSTANTIATE_TEST_SUITE_P(
    Cases, CHttpStartTest,
    ::testing::Values(CStartCase{"EveryAddressWithoutLogin", Listening(":0"), "without a login"},
                      CStartCase{"NoAddress", Listening("somewhere"), "has no port"},
                      CStartCase{"HostName", Listening("camera.example:0", "t"), "not looked up"},
                      CStartCase{"UserWithoutPassword", Listening(":0", "", "u"), "HttpUser is set without HttpPassword"}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(CHttpServerTest, PortTaken) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // The port the running server really got, so the second start is certain to collide with it.
  const std::string sListen = "127.0.0.1:" + std::to_string(m_pService->Port());
  const std::string sError = StartError(Listening(sListen.c_str()));
  EXPECT_EQ(sError, "cannot listen on " + sListen + ": Address already in use");
}

TEST_F(CHttpServerTest, ServesOnIpv6Loopback) {
  // A trial start: a machine without IPv6 skips the test and does not fail it.
  const std::string sError = StartError(Listening("[::1]:0"));
  if (!sError.empty()) GTEST_SKIP() << "no IPv6 loopback here: " << sError;
  ASSERT_NO_FATAL_FAILURE(StartServer(Listening("[::1]:0")));
  Publish(m_pictures.Make(SolidJpeg(16, 16, 1, 1, 1)));
  EXPECT_EQ(Curl({}, "http://[::1]:" + std::to_string(m_pService->Port()) + "/snapshot.jpg").nStatus, 200);
}

TEST_F(CHttpServerTest, EveryAddressWithALogin) {
  ASSERT_NO_FATAL_FAILURE(StartServer(Listening(":0", "secret")));
  Publish(m_pictures.Make(SolidJpeg(16, 16, 1, 1, 1)));
  EXPECT_EQ(Curl({"-H", "Authorization: Bearer secret"}, Url("/snapshot.jpg")).nStatus, 200);
  // The same port must answer over IPv6 too, since an address without a host means every address
  // of both kinds.
  EXPECT_EQ(Curl({"-H", "Authorization: Bearer secret"}, "http://[::1]:" + std::to_string(m_pService->Port()) + "/")
                .nStatus,
            200);
}

// A socket made by the test stands in for the one a service manager hands over.
TEST_F(CHttpServerTest, ServesOnASocketHandedOver) {
  // The address below leaves its port at 0, so bind picks a free one and the server has to find
  // out which.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  CHttpOptions options;
  options.nListenFd = fd;
  // Bound but not yet listening, so the start must refuse it. It must also leave the descriptor
  // open, or the listen below would fail.
  EXPECT_NE(StartError(options).find("is no listening TCP socket"), std::string::npos);
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  const std::optional<CListenAddress> bound = BoundAddress(fd);
  ASSERT_TRUE(bound);
  // The port comes from the socket handed over, not from the listen option.
  EXPECT_EQ(m_pService->Port(), bound->nPort);
  Publish(m_pictures.Make(SolidJpeg(16, 16, 1, 1, 1)));
  EXPECT_EQ(Get("/snapshot.jpg").nStatus, 200);
}

// As systemd hands a socket over: descriptor 3, with LISTEN_PID the process's own and LISTEN_FDS 1.
TEST_F(CHttpServerTest, ServesOnTheSocketOfLISTEN_FDS) {
  // Inherited by the shell, which moves it to 3; above 9, so that it is not 3 already.
  const int nSocket = ::socket(AF_INET, SOCK_STREAM, 0);
  // F_DUPFD takes the lowest free descriptor from 10 up and leaves close-on-exec unset, which the
  // shell needs to inherit it.
  const int fd = ::fcntl(nSocket, F_DUPFD, 10);
  ::close(nSocket);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  const int nPort = BoundAddress(fd)->nPort;
  const CJpegBytes pPicture = m_pictures.Make(SolidJpeg(16, 16, 9, 8, 7));
  WriteFileBytes(m_dir / "picture.jpg", AsText(pPicture));
  // With descriptor 10 this reads "exec 3<&10 10<&-": copy it to 3, then close the original. The
  // second exec replaces the shell without a new process, so $$ is still the right LISTEN_PID for
  // the helper. $0 and $1 are the helper and the picture, the arguments after the script.
  const std::string sShell = "exec 3<&" + std::to_string(fd) + " " + std::to_string(fd) +
                             "<&-; LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\" \"$1\"";
  corvisk::test::CServerProcess helper;
  std::string sError;
  ASSERT_TRUE(helper.Start({"/bin/bash", "-c", sShell, CORVISK_INHERIT_HELPER, m_dir / "picture.jpg"}, &sError)) << sError;
  ::close(fd);
  // The helper must report the port bound here, which shows that it serves on this socket and
  // opened none of its own.
  EXPECT_EQ(helper.Port(), nPort);
  const CReply reply = Curl({}, "http://127.0.0.1:" + std::to_string(nPort) + "/snapshot.jpg");
  EXPECT_EQ(reply.nStatus, 200);
  EXPECT_EQ(reply.sBody, AsText(pPicture));
  helper.Stop();
  // Another process's variables are not taken.
  const corvisk::test::CRunResult other =
      corvisk::test::RunProgram({CORVISK_INHERIT_HELPER, m_dir / "picture.jpg"}, {{"LISTEN_PID", "1"}, {"LISTEN_FDS", "1"}});
  // LISTEN_PID names process 1, not the helper, so it must ignore LISTEN_FDS and report that it
  // got no socket.
  EXPECT_EQ(other.nExitStatus, 1);
  EXPECT_EQ(other.sStdout, "NONE \n");
}

TEST_F(CHttpServerTest, PicturesAreSharedNotKept) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  {
    // Once the block ends, the publisher's list is gone as well, so the pictures still alive are
    // those the server holds.
    CPublisher publisher(*m_pService, {m_pictures.Make(SolidJpeg(32, 32, 1, 1, 1)),
                                       m_pictures.Make(SolidJpeg(32, 32, 2, 2, 2))},
                         5);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Get("/snapshot.jpg").nStatus, 200);
  }
  // The server holds the newest alone; once it stops, nothing.
  EXPECT_TRUE(WaitUntil([&] { return m_pictures.Alive() <= 1; }));
  m_pService.reset();
  // Checked without waiting: by the time the service is destroyed, it must have let go of its last
  // picture.
  EXPECT_EQ(m_pictures.Alive(), 0);
}

}  // namespace
}  // namespace corvisk::http::test
