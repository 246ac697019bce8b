// The real program on a desktop (Xvfb), driven as a user would with xdotool: the first start
// without settings, the shortcuts of the menu, and the preview of a resized window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "testutil.h"
#include "xvfb.h"

namespace corvisk {
namespace {

using test::CRunResult;
using test::CTempDir;
using test::kUnset;

constexpr const char* kXdotool = "/usr/bin/xdotool";

// Runs the script with bash on the X server, the program's path in $1; xdotool and the waits live
// in the script. The helpers: window NAME waits for a window of that title and prints its id,
// press KEYS... presses keys in the window that has the focus.
CRunResult RunOnDesktop(const test::CXvfbServer& xvfb, const CTempDir& dir, const std::string& sScript,
                        std::map<std::string, std::string> env = {}) {
  const std::string sHelpers = R"script(set -u
window() { for i in $(seq 200); do id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | tail -n 1);
             [ -n "$id" ] && { xdotool windowfocus --sync "$id" 2>/dev/null; echo "$id"; return 0; }; sleep 0.1; done
           echo "no window $1" >&2; return 1; }
press() { xdotool key --delay 50 "$@"; }
waitfor() { for i in $(seq 200); do [ -e "$1" ] && return 0; sleep 0.1; done; echo "no $1" >&2; return 1; }
)script";
  std::map<std::string, std::string> fullEnv{{"WAYLAND_DISPLAY", kUnset},     {"QT_QPA_PLATFORM", kUnset},
                                             {"XDG_RUNTIME_DIR", kUnset},     {"TMPDIR", dir / "tmp"},
                                             {"CORVISK_TEST_PATTERN", "1"},   {"HOME", dir.Path()},
                                             {"XDG_CONFIG_HOME", dir / "config"}};
  for (auto& [k, v] : env) fullEnv[k] = v;
  xvfb.PutInto(fullEnv);
  return test::RunProgram({"/bin/bash", "-c", sHelpers + sScript, "desktop", test::ProgramPath()}, fullEnv,
                          dir.Path(), 90);
}

class DesktopTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::access(kXdotool, X_OK) != 0) GTEST_SKIP() << kXdotool << " is not installed (Debian package xdotool)";
    std::string sError;
    ASSERT_TRUE(m_xvfb.Start(&sError)) << sError;
    std::filesystem::create_directories(m_dir / "tmp");
    std::filesystem::create_directories(m_dir / "out");
  }
  test::CXvfbServer m_xvfb;
  CTempDir m_dir;
};

// Started as from the menu, without any settings file: the box offers a starting file, Enter takes
// it, and the window opens on it, makes its picture in the pictures folder and closes.
TEST_F(DesktopTest, AFirstStartWritesTheSnapshotSettingsAndOpensTheWindow) {
  const CRunResult r = RunOnDesktop(m_xvfb, m_dir, R"script(
"$1" & pid=$!
window Corvisk >/dev/null && press Return
wait $pid; echo "status $?"
)script");
  EXPECT_EQ(r.sStdout, "status 0\n") << r.sStderr;
  const std::string sIni = m_dir / "config/corvisk/corvisk.ini";
  ASSERT_TRUE(std::filesystem::exists(sIni)) << r.sStderr;
  struct stat st {};
  ASSERT_EQ(::stat(sIni.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string sText = test::ReadFileBytes(sIni);
  EXPECT_EQ(sText.rfind("; Corvisk's settings, written at its first start from the snapshot example", 0), 0u) << sText;
  EXPECT_NE(sText.find("\nFile=~/Pictures/snapshot-%Y-%m-%d_%H%M%S.jpg\n"), std::string::npos) << sText;
  const std::vector<std::string> pictures = test::ListDirectory(m_dir / "Pictures");
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_TRUE(std::regex_match(pictures[0], std::regex("snapshot-\\d{4}-\\d\\d-\\d\\d_\\d{6}\\.jpg"))) << pictures[0];
}

// Declined, the program says where the examples are in a second box, writes nothing and ends.
TEST_F(DesktopTest, DecliningTheStartingFileSaysWhereTheExamplesAre) {
  const CRunResult r = RunOnDesktop(m_xvfb, m_dir, R"script(
"$1" & pid=$!
id=$(window Corvisk) && echo "box $(xdotool getwindowname "$id")" && press Escape
sleep 0.5; id=$(window Corvisk) && echo "box $(xdotool getwindowname "$id")" && press Return
wait $pid; echo "status $?"
)script");
  // Both boxes are titled as the program is, "Corvisk".
  EXPECT_EQ(r.sStdout, "box Corvisk\nbox Corvisk\nstatus 2\n") << r.sStderr;
  EXPECT_FALSE(std::filesystem::exists(m_dir / "config/corvisk/corvisk.ini"));
}

// Space and Ctrl+S capture, as File > Capture does; Ctrl+Q ends the program as File > Exit does.
TEST_F(DesktopTest, TheMenusShortcutsCaptureAndExit) {
  test::WriteFileBytes(m_dir / "cam.ini",
                       "[General]\nWidth=320\nHeight=240\nTimerInterval=100\nPeriodicInterval=600000\n"
                       "File=out/cam.jpg\nIncrementFilename=1\n");
  const CRunResult r = RunOnDesktop(m_xvfb, m_dir, R"script(
"$1" cam.ini & pid=$!
window Corvisk >/dev/null && waitfor out/cam0.jpg
press space && waitfor out/cam1.jpg && rm out/cam1.jpg
press ctrl+s && waitfor out/cam1.jpg
press ctrl+q
wait $pid; echo "status $?"
)script");
  EXPECT_EQ(r.sStdout, "status 0\n") << r.sStderr;
  EXPECT_EQ(test::ListDirectory(m_dir / "out"), (std::vector<std::string>{"cam0.jpg", "cam1.jpg"}));
}

// The preview follows a resized window: the whole frame scaled into it, with black bars beside it.
TEST_F(DesktopTest, AResizedWindowShowsTheWholeFrameBetweenBlackBars) {
  test::WriteFileBytes(m_dir / "cam.ini",
                       "[General]\nWidth=320\nHeight=240\nTimerInterval=100\nPeriodicInterval=600000\n"
                       "File=out/cam.jpg\n");
  // The colour of a pixel at x from the left and y up from the bottom of the window. Scaled, the
  // 640 x 480 pattern takes x 160 to 480 of the 640 x 240 picture area; x 200 is one of its bars,
  // above the clock at its bottom.
  const CRunResult r = RunOnDesktop(m_xvfb, m_dir, R"script(
pixel() { import -window "$id" png:- 2>/dev/null | convert png:- -gravity SouthWest -crop "1x1+$1+$2" -format '%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]' info:-; }
"$1" cam.ini & pid=$!
id=$(window Corvisk) && waitfor out/cam.jpg && sleep 0.5
echo "before $(pixel 20 150)"
xdotool windowsize --sync "$id" 640 "$(( $(xdotool getwindowgeometry "$id" | sed -n 's/.*Geometry: [0-9]*x//p') ))"
# Up to five seconds for the preview to be placed again (a loaded machine, a sanitizer build).
for i in $(seq 50); do [ "$(pixel 20 150)" = 0,0,0 ] && [ "$(pixel 200 150)" != 0,0,0 ] && break; sleep 0.1; done
echo "after $(pixel 20 150) $(pixel 200 150)"
import -window "$id" resized.png
press ctrl+q
wait $pid; echo "status $?"
)script",
                                    {{"CORVISK_TEST_PATTERN_CLOCK", "12:00:00"}});  // the bars stand still
  EXPECT_NE(r.sStdout.find("status 0\n"), std::string::npos) << r.sStdout << r.sStderr;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.sStdout, m, std::regex("before (\\d+),(\\d+),(\\d+)\nafter (\\d+),(\\d+),(\\d+) (\\d+),(\\d+),(\\d+)")))
      << r.sStdout << r.sStderr;
  const auto sum = [&m](int i) { return std::stoi(m[i]) + std::stoi(m[i + 1]) + std::stoi(m[i + 2]); };
  EXPECT_GT(sum(1), 200) << "unscaled at its own size, the frame's first bar is at the left";
  EXPECT_LT(sum(4), 30) << "after the resize, a black bar is at the left";
  EXPECT_GT(sum(7), 100) << "and the frame in the middle";
}

}  // namespace
}  // namespace corvisk
