// The web page that shows the uploaded picture (examples/webcam.html), watched by headless Chromium:
// served by a local web server from the FTP server's folder while the real program uploads into it,
// and on its own against pictures that are missing, cut off or broken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "ftpserver.h"
#include "testutil.h"

extern char** environ;

namespace corvisk {
namespace {

using test::CTempDir;
using test::kUnset;

constexpr int kPictureWidth = 1920;
constexpr int kPictureHeight = 1080;
constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kPython = "/usr/bin/python3";

// This process's environment with the changes made (a value of kUnset removes the variable).
std::vector<std::string> Environment(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> vars;
  for (char** p = environ; *p; ++p) {
    const char* pszEq = std::strchr(*p, '=');
    if (pszEq) vars[std::string(*p, static_cast<size_t>(pszEq - *p))] = pszEq + 1;
  }
  for (const auto& [key, value] : changes) {
    if (value == kUnset) {
      vars.erase(key);
    } else {
      vars[key] = value;
    }
  }
  std::vector<std::string> env;
  for (const auto& [key, value] : vars) env.push_back(key + "=" + value);
  return env;
}

// A process that runs in the background while the test goes on; ended (SIGTERM, then SIGKILL) and
// waited for when the object goes, so that it never outlives a failed test.
class CChildProcess {
 public:
  // Starts argv[0] with standard error to sErrorFile; standard output goes to a pipe that ReadLine
  // reads when bReadOutput, else nowhere.
  static std::unique_ptr<CChildProcess> Start(std::vector<std::string> argv,
                                              const std::map<std::string, std::string>& env,
                                              const std::string& sErrorFile, bool bReadOutput = false) {
    std::vector<std::string> envStrings = Environment(env);
    const std::vector<char*> envp = test::NullTerminated(envStrings), argp = test::NullTerminated(argv);
    int outPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (bReadOutput) {
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, sErrorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::unique_ptr<CChildProcess> child(new CChildProcess);
    const int rc = ::posix_spawn(&child->m_pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    child->m_outFd = outPipe[0];
    if (rc != 0) {
      child->m_pid = -1;
      return nullptr;
    }
    return child;
  }

  ~CChildProcess() {
    Stop();
    if (m_outFd >= 0) ::close(m_outFd);
  }
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;

  // The first line of standard output, or nothing when none comes within nSeconds.
  std::optional<std::string> ReadLine(int nSeconds) {
    std::string sLine;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    pollfd pfd{m_outFd, POLLIN, 0};
    while (sLine.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char c = 0;
      if (::read(m_outFd, &c, 1) != 1) return std::nullopt;
      sLine += c;
    }
    sLine.pop_back();
    return sLine;
  }

  // Asks the process to end, kills it after nGraceSeconds; the exit status (128 + signal when killed).
  int Stop(int nGraceSeconds = 10) {
    if (m_pid <= 0) return m_nStatus;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nGraceSeconds);
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_pid = -1;
    m_nStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_nStatus;
  }

 private:
  CChildProcess() = default;
  pid_t m_pid = -1;
  int m_outFd = -1;
  int m_nStatus = -1;
};

// Python's own web server on 127.0.0.1 and a free port, serving one folder.
class CWebServer {
 public:
  static std::unique_ptr<CWebServer> Start(const std::string& sRoot, const std::string& sLogFile) {
    std::unique_ptr<CWebServer> server(new CWebServer);
    server->m_process = CChildProcess::Start(
        {kPython, "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", sRoot, "0"}, {}, sLogFile, true);
    if (!server->m_process) return nullptr;
    // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ..."
    const std::optional<std::string> sLine = server->m_process->ReadLine(30);
    const size_t nAt = sLine ? sLine->find(" port ") : std::string::npos;
    if (nAt == std::string::npos) return nullptr;
    server->m_nPort = std::atoi(sLine->c_str() + nAt + 6);
    return server->m_nPort > 0 ? std::move(server) : nullptr;
  }
  std::string Url(const std::string& sPath) const {
    return "http://127.0.0.1:" + std::to_string(m_nPort) + "/" + sPath;
  }

 private:
  CWebServer() = default;
  std::unique_ptr<CChildProcess> m_process;
  int m_nPort = 0;
};

// One reload of the picture as the page recorded it.
struct CAttempt {
  bool bOk = false;
  int nWidth = 0;
  int nHeight = 0;
  int nBytes = 0;
  std::string sError;
};

// What the page did while Chromium watched it.
struct CPageRecord {
  std::vector<CAttempt> attempts;                       // the page's record of its reloads
  int nAttempts = -1, nGood = -1, nBad = -1;            // the page's counts
  int nShownNaturalWidth = 0, nShownNaturalHeight = 0;  // the picture on screen at the end
  int nShownWidth = 0, nShownHeight = 0, nViewportWidth = 0, nViewportHeight = 0;
  int nReplacedAfter = -1;  // reloads made before the file was replaced (--replace)
  std::string sCaption;     // the line under the picture at the end
  std::string sScreenshot;
};

std::string ScreenshotPath(const CTempDir& dir, const std::string& sName) {
  const char* pszDir = std::getenv("CORVISK_SCREENSHOT_DIR");
  if (!pszDir || !*pszDir) return dir / sName;
  std::filesystem::create_directories(pszDir);
  return std::string(pszDir) + "/" + sName;
}

// Opens the page in headless Chromium for about nSeconds and reads what it recorded. The browser's
// profile goes into sScratch.
CPageRecord WatchPage(const std::string& sScratch, const std::string& sUrl, int nSeconds,
                      const std::string& sScreenshot, const std::vector<std::string>& replace = {}) {
  std::vector<std::string> argv = {kPython,        test::SourceDir() + "/tests/web/watch_page.py",
                                   "--chromium",   kChromium,
                                   "--scratch",    sScratch,
                                   "--url",        sUrl,
                                   "--seconds",    std::to_string(nSeconds),
                                   "--screenshot", sScreenshot};
  if (!replace.empty()) argv.insert(argv.end(), {"--replace", replace.at(0), replace.at(1)});
  const test::CRunResult r = test::RunProgram(argv, {}, {}, nSeconds + 90);
  CPageRecord record;
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  std::istringstream lines(r.sStdout);
  for (std::string sLine; std::getline(lines, sLine);) {
    std::istringstream in(sLine);
    std::string sKind;
    in >> sKind;
    if (sKind == "ATTEMPT") {
      CAttempt a;
      int nOk = 0;
      in >> nOk >> a.nWidth >> a.nHeight >> a.nBytes;
      a.bOk = nOk == 1;
      std::getline(in >> std::ws, a.sError);
      record.attempts.push_back(a);
    } else if (sKind == "STATS") {
      in >> record.nAttempts >> record.nGood >> record.nBad;
    } else if (sKind == "VISIBLE") {
      in >> record.nShownNaturalWidth >> record.nShownNaturalHeight >> record.nShownWidth >> record.nShownHeight >>
          record.nViewportWidth >> record.nViewportHeight;
    } else if (sKind == "REPLACED") {
      in >> record.nReplacedAfter;
    } else if (sKind == "CAPTION") {
      std::getline(in >> std::ws, record.sCaption);
    } else if (sKind == "SCREENSHOT") {
      in >> record.sScreenshot;
    }
  }
  // The record keeps its latest thousand entries; these runs are far shorter.
  EXPECT_EQ(static_cast<int>(record.attempts.size()), record.nAttempts) << r.sStdout;
  return record;
}

bool IsWholeJpeg(const std::string& sBytes) {
  return sBytes.size() > 4 && sBytes.compare(0, 2, "\xFF\xD8") == 0 &&
         sBytes.compare(sBytes.size() - 2, 2, "\xFF\xD9") == 0;
}

// The screenshot is a PNG of the whole viewport.
void ExpectScreenshot(const CPageRecord& record) {
  const test::CRunResult r = test::RunProgram({"/usr/bin/identify", "-format", "%m %w %h", record.sScreenshot});
  EXPECT_EQ(r.sStdout, "PNG " + std::to_string(record.nViewportWidth) + " " + std::to_string(record.nViewportHeight))
      << record.sScreenshot << ": " << r.sStderr;
}

// The picture on screen is the whole picture, scaled down to fit the window with its proportions kept.
void ExpectPictureShownToFit(const CPageRecord& record) {
  EXPECT_EQ(record.nShownNaturalWidth, kPictureWidth);
  EXPECT_EQ(record.nShownNaturalHeight, kPictureHeight);
  EXPECT_GT(record.nShownWidth, record.nViewportWidth / 2);
  EXPECT_LE(record.nShownWidth, record.nViewportWidth);
  EXPECT_LE(record.nShownHeight, record.nViewportHeight);
  EXPECT_NEAR(record.nShownWidth * kPictureHeight, record.nShownHeight * kPictureWidth, 2 * kPictureWidth);
}

std::map<std::string, std::string> ProgramEnvironment(const CTempDir& dir) {
  return {{"DISPLAY", kUnset},
          {"WAYLAND_DISPLAY", kUnset},
          {"QT_QPA_PLATFORM", kUnset},
          {"TMPDIR", dir / "tmp"},
          {"CORVISK_TEST_PATTERN", std::to_string(kPictureWidth) + "x" + std::to_string(kPictureHeight)}};
}

void WriteSettings(const std::string& sPath, const std::string& sKeys) {
  test::WriteFileBytes(sPath, "[General]\nWidth=" + std::to_string(kPictureWidth) +
                                  "\nHeight=" + std::to_string(kPictureHeight) + "\nJpegQuality=95\n" + sKeys);
  ::chmod(sPath.c_str(), 0600);
}

class WebcamPageTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed (Debian package chromium)";
    std::filesystem::create_directories(m_dir / "tmp");
    std::filesystem::create_directories(m_dir / "web");
  }
  // Starts the web server on sRoot, with the page copied in.
  void ServePage(const std::string& sRoot) {
    std::filesystem::copy_file(test::SourceDir() + "/examples/webcam.html", sRoot + "/webcam.html");
    m_web = CWebServer::Start(sRoot, m_dir / "http.log");
    ASSERT_TRUE(m_web) << "the web server did not start: " << test::ReadFileBytes(m_dir / "http.log");
  }
  // One picture of the test pattern, made by the program, as the web server's folder would get it.
  std::string MakePicture() {
    WriteSettings(m_dir / "once.ini", "File=" + m_dir / "picture.jpg" + "\nTimerInterval=50\n");
    const test::CRunResult r =
        test::RunProgram({test::ProgramPath(), m_dir / "once.ini"}, ProgramEnvironment(m_dir), m_dir.Path(), 60);
    EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
    return test::ReadFileBytes(m_dir / "picture.jpg");
  }

  CTempDir m_dir;
  std::unique_ptr<CWebServer> m_web;
};

// What the page makes of one kind of file in place of the picture: a whole picture is shown, anything
// else is counted and never shown, although Chromium itself calls a cut-off JPEG loaded.
struct CPictureCase {
  const char* pszName;
  enum EContent { kWhole, kFirstHalf, kEmpty, kMarkersOnly, kHtml, kMissing } content;
  const char* pszError;  // the page's reason for every reload; nullptr: every reload shows the picture
};

class PictureFileTest : public WebcamPageTest, public testing::WithParamInterface<CPictureCase> {};

TEST_P(PictureFileTest, OnlyAWholePictureIsShown) {
  const CPictureCase& c = GetParam();
  const std::string sPicture = MakePicture();
  ASSERT_TRUE(IsWholeJpeg(sPicture));
  const std::map<CPictureCase::EContent, std::string> contents = {
      {CPictureCase::kWhole, sPicture},
      {CPictureCase::kFirstHalf, sPicture.substr(0, sPicture.size() / 2)},
      {CPictureCase::kEmpty, ""},
      {CPictureCase::kMarkersOnly, "\xFF\xD8 no picture here \xFF\xD9"},
      {CPictureCase::kHtml, "<!DOCTYPE html><title>404 Not Found</title><h1>Not Found</h1>\n"}};
  if (c.content != CPictureCase::kMissing) test::WriteFileBytes(m_dir / "web/cam.jpg", contents.at(c.content));
  ServePage(m_dir / "web");

  const CPageRecord record = WatchPage(m_dir.Path(), m_web->Url("webcam.html?src=cam.jpg&every=0.2"), 3,
                                       ScreenshotPath(m_dir, "webcam-" + std::string(c.pszName) + ".png"));
  ASSERT_GE(record.nAttempts, 3) << "the page hardly reloaded";
  for (const CAttempt& a : record.attempts) {
    if (!c.pszError) {
      EXPECT_TRUE(a.bOk) << a.sError;
      EXPECT_EQ(a.nWidth, kPictureWidth);
      EXPECT_EQ(a.nHeight, kPictureHeight);
    } else {
      EXPECT_FALSE(a.bOk);
      EXPECT_EQ(a.sError, c.pszError);
    }
  }
  if (!c.pszError) {
    EXPECT_EQ(record.nGood, record.nAttempts);
    ExpectPictureShownToFit(record);
  } else {
    EXPECT_EQ(record.nBad, record.nAttempts);
    EXPECT_EQ(record.nShownNaturalWidth, 0) << "a picture is on screen";
    // The page names the file it looked for, and why it could not show it.
    EXPECT_EQ(record.sCaption, "No picture yet: cam.jpg could not be loaded (" + std::string(c.pszError) + ", " +
                                   std::to_string(record.nBad) + " tries)");
  }
  ExpectScreenshot(record);
}

INSTANTIATE_TEST_SUITE_P(Files, PictureFileTest,
                         testing::Values(CPictureCase{"whole", CPictureCase::kWhole, nullptr},
                                         CPictureCase{"cut", CPictureCase::kFirstHalf, "incomplete JPEG"},
                                         CPictureCase{"empty", CPictureCase::kEmpty, "empty file"},
                                         CPictureCase{"markers", CPictureCase::kMarkersOnly, "not a picture"},
                                         CPictureCase{"html", CPictureCase::kHtml, "not a JPEG file"},
                                         CPictureCase{"missing", CPictureCase::kMissing, "HTTP 404"}),
                         [](const testing::TestParamInfo<CPictureCase>& info) { return info.param.pszName; });

// A picture that goes bad after a good one: the good one stays on screen.
TEST_F(WebcamPageTest, TheLastGoodPictureStaysWhenTheNextIsCutOff) {
  const std::string sPicture = MakePicture();
  test::WriteFileBytes(m_dir / "web/cam.jpg", sPicture);
  test::WriteFileBytes(m_dir / "cut.jpg", sPicture.substr(0, sPicture.size() * 3 / 4));
  ServePage(m_dir / "web");

  const CPageRecord record =
      WatchPage(m_dir.Path(), m_web->Url("webcam.html?every=0.2"), 3, ScreenshotPath(m_dir, "webcam-kept.png"),
                {m_dir / "cut.jpg", m_dir / "web/cam.jpg"});
  ASSERT_GE(record.nReplacedAfter, 1);
  ASSERT_GE(record.nAttempts, record.nReplacedAfter + 4) << "the page hardly reloaded after the file changed";
  EXPECT_TRUE(record.attempts.at(0).bOk) << record.attempts.at(0).sError;
  // The reload under way when the file was replaced may have read either file.
  for (size_t i = static_cast<size_t>(record.nReplacedAfter) + 1; i < record.attempts.size(); ++i) {
    EXPECT_FALSE(record.attempts[i].bOk) << "reload " << i;
    EXPECT_EQ(record.attempts[i].sError, "incomplete JPEG") << "reload " << i;
  }
  ExpectPictureShownToFit(record);
  ExpectScreenshot(record);
}

// Counts of what the reloads of one watch got.
struct CReloadCounts {
  int nWhole = 0;    // the picture, complete
  int nPartial = 0;  // a file cut off in the middle of an upload
  int nEmpty = 0;    // a file just created or truncated, no bytes yet
  int nOther = 0;    // anything else (missing file, broken connection, undecodable)
};

CReloadCounts CountReloads(const CPageRecord& record) {
  CReloadCounts counts;
  for (const CAttempt& a : record.attempts) {
    if (a.bOk && a.nWidth == kPictureWidth && a.nHeight == kPictureHeight) {
      ++counts.nWhole;
    } else if (a.sError == "incomplete JPEG") {
      ++counts.nPartial;
    } else if (a.sError == "empty file") {
      ++counts.nEmpty;
    } else {
      ++counts.nOther;
    }
  }
  return counts;
}

// Uploads that the FTP server's log shows as completed.
int CompletedUploads(const std::string& sLogFile) {
  std::istringstream lines(test::ReadFileBytes(sLogFile));
  int n = 0;
  for (std::string sLine; std::getline(lines, sLine);) {
    if (sLine.find("] STOR ") != std::string::npos && sLine.find(" completed=1 ") != std::string::npos) ++n;
  }
  return n;
}

// The page reloads fast while the program uploads the picture again and again into the folder that the
// web server serves. With "AtomicUpload" 1 the page never finds anything but a whole picture; without
// it, the share of reloads that found a cut-off or broken file is measured and printed.
class PeriodicUploadTest : public WebcamPageTest, public testing::WithParamInterface<bool> {};

TEST_P(PeriodicUploadTest, PageWatchesTheUploads) {
  const bool bAtomic = GetParam();
  test::CFtpServerOptions options;
  // The server takes this much at full speed, then pauses for about two seconds before each further such
  // amount, so that most uploads of the 55 to 85 KB picture take two seconds or more and the page's
  // reloads meet them in the middle.
  options.nWriteLimit = 32 * 1024;
  options.sLogFile = m_dir / "ftp.log";
  std::string sError;
  auto ftp = test::CTestFtpServer::Start(options, &sError);
  ASSERT_TRUE(ftp) << sError;
  ServePage(ftp->Root());

  WriteSettings(m_dir / "cam.ini", "Server=127.0.0.1\nPort=" + std::to_string(ftp->Port()) +
                                       "\nUser=corvisk\nPassword=s3cret\nRemoteFile=/cam.jpg\nTimerInterval=100\n"
                                       "PeriodicInterval=200\nAtomicUpload=" +
                                       (bAtomic ? "1" : "0") + "\n");
  auto program =
      CChildProcess::Start({test::ProgramPath(), m_dir / "cam.ini"}, ProgramEnvironment(m_dir), m_dir / "corvisk.err");
  ASSERT_TRUE(program);
  // The page starts once the first upload is complete and under its final name, so that there is a
  // picture to show.
  const auto bArrived = [&] {
    return CompletedUploads(m_dir / "ftp.log") > 0 && std::filesystem::exists(ftp->PathOf("cam.jpg"));
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!bArrived() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(bArrived()) << "no upload: " << test::ReadFileBytes(m_dir / "corvisk.err");

  const int nUploadsBefore = CompletedUploads(m_dir / "ftp.log");
  const CPageRecord record = WatchPage(m_dir.Path(), m_web->Url("webcam.html?src=cam.jpg&every=0.15"), 20,
                                       ScreenshotPath(m_dir, bAtomic ? "webcam-page.png" : "webcam-page-plain.png"));
  const int nUploads = CompletedUploads(m_dir / "ftp.log") - nUploadsBefore;
  program->Stop();
  const std::string sProgramErrors = test::ReadFileBytes(m_dir / "corvisk.err");
  EXPECT_EQ(sProgramErrors.find("s3cret"), std::string::npos) << "the password was shown";

  const CReloadCounts counts = CountReloads(record);
  const int nBroken = record.nAttempts - counts.nWhole;
  const double dShare = record.nAttempts > 0 ? 100.0 * nBroken / record.nAttempts : 0.0;
  std::printf(
      "webcam page, AtomicUpload=%d: %d reloads during %d uploads: %d whole, %d broken or partial "
      "(%.1f %%: %d cut off, %d empty, %d other)\n",
      bAtomic ? 1 : 0, record.nAttempts, nUploads, counts.nWhole, nBroken, dShare, counts.nPartial, counts.nEmpty,
      counts.nOther);
  RecordProperty("reloads", record.nAttempts);
  RecordProperty("broken_or_partial", nBroken);
  RecordProperty("uploads", nUploads);

  ASSERT_GE(record.nAttempts, 10) << "the page hardly reloaded";
  EXPECT_GE(nUploads, 2) << "the program hardly uploaded while the page watched: " << sProgramErrors;
  if (bAtomic) {
    EXPECT_EQ(counts.nWhole, record.nAttempts) << "a reload found a partial or broken picture";
    EXPECT_EQ(record.nBad, 0);
    EXPECT_EQ(sProgramErrors, "");
  }
  if (bAtomic || counts.nWhole > 0) ExpectPictureShownToFit(record);
  ExpectScreenshot(record);
}

INSTANTIATE_TEST_SUITE_P(Uploads, PeriodicUploadTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "atomic" : "plain"; });

}  // namespace
}  // namespace corvisk
