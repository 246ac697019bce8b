// The page at "/" in headless Chromium: it shows the picture as it changes, its time and the status
// line, loads its pictures with the token of its own address (written as a user types it, with a
// plus in it), and breaks none of its own policy.
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <set>
#include <filesystem>
#include <sstream>
#include <thread>

#include "httptest.h"

namespace corvisk::http::test {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

struct CSample {
  int r = -1, g = -1, b = -1, nWidth = 0;
  std::string sTime, sStatus;
};

// Which of the published colours a pixel is, by the nearest; -1 for none near enough.
int ColourIndex(const CSample& s, const std::vector<std::array<int, 3>>& colours) {
  for (size_t i = 0; i < colours.size(); ++i) {
    if (std::abs(s.r - colours[i][0]) + std::abs(s.g - colours[i][1]) + std::abs(s.b - colours[i][2]) < 40) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string ScreenshotPath(const CTempDir& dir, const std::string& sName) {
  const char* pszDir = std::getenv("CORVISK_SCREENSHOT_DIR");
  if (!pszDir || !*pszDir) return dir / sName;
  std::filesystem::create_directories(pszDir);
  return std::string(pszDir) + "/" + sName;
}

TEST_F(CHttpServerTest, PageShowsThePictureChanging) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  CHttpOptions options;
  options.sToken = "page+token/1=";
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  const std::vector<std::array<int, 3>> colours = {{220, 30, 30}, {30, 200, 40}, {40, 60, 220}};
  std::vector<CJpegBytes> pictures;
  for (const auto& c : colours) {
    pictures.push_back(m_pictures.Make(SolidJpeg(480, 270, static_cast<unsigned char>(c[0]),
                                                 static_cast<unsigned char>(c[1]), static_cast<unsigned char>(c[2]))));
  }
  m_pService->SetStatus("Last picture 08:54:15 saved, 4 KB", "{}", "x 1\n");
  std::atomic<bool> bStop{false};
  std::thread feed([&] {
    // A new colour every 1.5 s, each with a capture time one minute after the one before; the
    // status line changes halfway.
    for (int i = 0; !bStop; ++i) {
      Publish(pictures[static_cast<size_t>(i) % pictures.size()], 1799052855000 + 60000 * i, static_cast<uint64_t>(i));
      if (i == 3) m_pService->SetStatus("Capture at 08:58:15 failed: no camera <video0>", "{}", "x 1\n");
      for (int k = 0; k < 15 && !bStop; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const std::string sShot = ScreenshotPath(m_dir, "httpserver-page.png");
  const corvisk::test::CRunResult run = corvisk::test::RunProgram(
      {PythonPath(), corvisk::test::SourceDir() + "/tests/httpserver/page_watch.py", "--chromium", kChromium, "--url",
       Url("/?token=page+token/1="), "--seconds", "9", "--screenshot", sShot, "--scratch", m_dir.Path()},
      {}, {}, 120);
  bStop = true;
  feed.join();
  ASSERT_EQ(run.nExitStatus, 0) << run.sStderr;

  std::vector<CSample> samples;
  std::istringstream lines(run.sStdout);
  std::string sLine, sViolations;
  while (std::getline(lines, sLine)) {
    if (sLine.rfind("SAMPLE ", 0) == 0) {
      CSample s;
      std::istringstream fields(sLine.substr(7));
      fields >> s.r >> s.g >> s.b >> s.nWidth;
      const size_t nBar = sLine.find('|');
      const size_t nBar2 = sLine.find('|', nBar + 1);
      s.sTime = sLine.substr(nBar + 1, nBar2 - nBar - 1);
      s.sStatus = sLine.substr(nBar2 + 1);
      samples.push_back(s);
    } else if (sLine.rfind("VIOLATIONS ", 0) == 0) {
      sViolations = sLine;
    }
  }
  ASSERT_FALSE(samples.empty()) << run.sStdout;
  // The picture changed from one colour to another, and each time the time shown changed with it.
  std::vector<int> shown;
  std::set<std::string> times;
  for (const CSample& s : samples) {
    const int n = ColourIndex(s, colours);
    if (n < 0) continue;
    EXPECT_EQ(s.nWidth, 480);
    if (shown.empty() || shown.back() != n) shown.push_back(n);
    times.insert(s.sTime);
  }
  EXPECT_GE(shown.size(), 3u) << run.sStdout;
  EXPECT_GE(times.size(), 3u) << run.sStdout;
  EXPECT_EQ(samples.back().sStatus, "Capture at 08:58:15 failed: no camera <video0>") << run.sStdout;
  EXPECT_EQ(sViolations, "VIOLATIONS 0 ") << run.sStdout;
  std::printf("screenshot: %s\n", sShot.c_str());
}

}  // namespace
}  // namespace corvisk::http::test
