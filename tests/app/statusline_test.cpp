// The line under the preview, with the real program under a private X server: the window grows by
// the line and keeps the capture window whole, and the line, read back by OCR from a screenshot,
// tells of the last capture; a failure shows in red.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>

#include "casename.h"
#include "notifysocket.h"
#include "testutil.h"
#include "xvfb.h"

namespace corvisk {
namespace {

using test::Clock;
using test::CRunResult;
using test::CTempDir;
using test::kUnset;
using test::PrintTo;

struct CShot {
  int nWidth = 0;
  int nHeight = 0;
  std::string sPng;  // the window's picture
};

// Runs the program with sKeys under the X server until its first capture has been published, and
// takes the main window's picture.
CShot ShootAfterFirstCapture(const test::CXvfbServer& xvfb, const CTempDir& dir, const std::string& sKeys) {
  std::filesystem::create_directories(dir / "tmp");
  std::filesystem::create_directories(dir / "out");
  std::filesystem::remove(dir / "notify");
  test::WriteFileBytes(dir / "cam.ini", "[General]\nWidth=640\nHeight=480\nTimerInterval=100\n"
                                        "PeriodicInterval=60000\n" + sKeys);
  ::chmod((dir / "cam.ini").c_str(), 0600);
  test::CNotifySocket notify(dir / "notify");
  std::map<std::string, std::string> env{{"WAYLAND_DISPLAY", kUnset},  {"QT_QPA_PLATFORM", kUnset},
                                         {"XDG_RUNTIME_DIR", kUnset},  {"TMPDIR", dir / "tmp"},
                                         {"CORVISK_TEST_PATTERN", "1"}, {"CORVISK_TEST_PATTERN_CLOCK", "12:00:00"},
                                         {"NOTIFY_SOCKET", notify.Path()}};
  xvfb.PutInto(env);
  test::CBackgroundProgram program({test::ProgramPath(), "cam.ini"}, env, dir.Path());
  CShot shot;
  std::optional<test::CNotification> note;
  do {
    note = notify.Receive(Clock::now() + std::chrono::seconds(30));
  } while (note && !note->sText.starts_with("STATUS="));
  EXPECT_TRUE(note) << "no capture";
  if (!note) return shot;
  ::usleep(500000);  // the window repaints the line
  const CRunResult info = test::RunProgram({"/usr/bin/xwininfo", "-display", xvfb.Display(), "-name", "Corvisk"});
  std::smatch m;
  if (!std::regex_search(info.sStdout, m, std::regex(R"(Window id: (0x[0-9a-f]+))"))) {
    ADD_FAILURE() << info.sStdout << info.sStderr;
    return shot;
  }
  const std::string sId = m[1];
  std::regex_search(info.sStdout, m, std::regex(R"(Width: (\d+))"));
  shot.nWidth = std::stoi(m[1]);
  std::regex_search(info.sStdout, m, std::regex(R"(Height: (\d+))"));
  shot.nHeight = std::stoi(m[1]);
  const std::string sPng = dir / ("shot-" + std::to_string(shot.nHeight) + ".png");
  const CRunResult import =
      test::RunProgram({"/usr/bin/import", "-display", xvfb.Display(), "-window", sId, sPng});
  EXPECT_EQ(import.nExitStatus, 0) << import.sStderr;
  shot.sPng = sPng;
  ::kill(program.Pid(), SIGTERM);
  program.Wait();
  return shot;
}

// The bottom nHeight rows of the picture, enlarged, as tesseract reads them.
std::string ReadBand(const std::string& sPng, int nHeight) {
  const std::string sBand = sPng + ".band.png";
  test::RunProgram({"/usr/bin/convert", sPng, "-gravity", "South", "-crop", "x" + std::to_string(nHeight) + "+0+0",
                    "+repage", "-scale", "300%", sBand});
  return test::RunProgram({"/usr/bin/tesseract", sBand, "-", "--psm", "7"}, {{"OMP_THREAD_LIMIT", "1"}}).sStdout;
}

// How many pixels of the bottom nHeight rows are clearly red.
int RedPixels(const std::string& sPng, int nHeight) {
  const CRunResult r = test::RunProgram(
      {"/usr/bin/convert", sPng, "-gravity", "South", "-crop", "x" + std::to_string(nHeight) + "+0+0", "+repage",
       "-fx", "(r>0.55 && g<0.35 && b<0.35) ? 1 : 0", "-format", "%[fx:mean*w*h]", "info:"});
  return static_cast<int>(std::stod(r.sStdout.empty() ? "0" : r.sStdout) + 0.5);
}

struct CLineCase {
  const char* pszName;
  std::string sKeys;
  std::vector<std::string> words;  // in the line, as OCR reads it
  bool bRed;
};

class StatusLineTest : public testing::TestWithParam<CLineCase> {
 protected:
  void SetUp() override {
    std::string sError;
    ASSERT_TRUE(m_xvfb.Start(&sError)) << sError;
  }
  test::CXvfbServer m_xvfb;
};

TEST_P(StatusLineTest, TheLineUnderThePreviewTellsOfTheLastCapture) {
  CTempDir plainDir, lineDir;
  const CShot plain = ShootAfterFirstCapture(m_xvfb, plainDir, GetParam().sKeys);
  const CShot line = ShootAfterFirstCapture(m_xvfb, lineDir, GetParam().sKeys + "StatusBar=1\n");
  ASSERT_FALSE(plain.sPng.empty());
  ASSERT_FALSE(line.sPng.empty());
  // The frame fits itself around the capture window and the line.
  EXPECT_EQ(line.nWidth, plain.nWidth);
  const int nLine = line.nHeight - plain.nHeight;
  EXPECT_GE(nLine, 12) << "the window did not grow by a line";
  EXPECT_LE(nLine, 60);
  const std::string sText = ReadBand(line.sPng, nLine);
  for (const std::string& sWord : GetParam().words) {
    EXPECT_NE(sText.find(sWord), std::string::npos) << "\"" << sWord << "\" not in \"" << sText << "\"";
  }
  EXPECT_EQ(ReadBand(plain.sPng, nLine).find("picture"), std::string::npos) << "a line without StatusBar";
  if (GetParam().bRed) {
    EXPECT_GT(RedPixels(line.sPng, nLine), 100);
  } else {
    EXPECT_EQ(RedPixels(line.sPng, nLine), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusLineTest,
    testing::Values(CLineCase{"saved", "File=out/cam.jpg\n", {"Last picture", "saved", "KB", "next at"}, false},
                    CLineCase{"failed_upload",
                              "Server=127.0.0.1\nRemoteFile=/cam.jpg\nFTPUI=0\nPort=" +
                                  std::to_string(test::ClosedLoopbackPort()) + "\n",
                              {"Capture at", "failed", "connecting to the server", "next at"}, true}),
    [](const testing::TestParamInfo<CLineCase>& info) { return std::string(info.param.pszName); });

}  // namespace
}  // namespace corvisk
