// SIGHUP with the real program, headless: the settings file is read again and applies from the
// next capture on; settings that cannot be taken leave the ones in use, and say why. The service
// manager's socket tells the test when the reload is done (RELOADING=1, then READY=1).
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>

#include "casename.h"
#include "notifysocket.h"
#include "testutil.h"

namespace corvisk {
namespace {

using test::Clock;
using test::CTempDir;
using test::kUnset;
using test::PrintTo;

const std::string kBase = "[General]\nWidth=320\nHeight=240\nTimerInterval=50\nPeriodicInterval=150\nIncrementFilename=1\n";

// The settings file cam.ini, replaced as a whole.
void WriteSettings(const CTempDir& dir, const std::string& sText) {
  test::WriteFileBytes(dir / "cam.ini.new", sText);
  ::chmod((dir / "cam.ini.new").c_str(), 0600);
  std::filesystem::rename(dir / "cam.ini.new", dir / "cam.ini");
}

class ReloadTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* pszSub : {"tmp", "out"}) std::filesystem::create_directories(m_dir / pszSub);
    WriteSettings(m_dir, kBase + "File=out/a.jpg\n");
  }
  void Start() {
    m_pProgram = std::make_unique<test::CBackgroundProgram>(
        std::vector<std::string>{test::ProgramPath(), "cam.ini"},
        std::map<std::string, std::string>{{"DISPLAY", kUnset},
                                           {"WAYLAND_DISPLAY", kUnset},
                                           {"QT_QPA_PLATFORM", kUnset},
                                           {"XDG_RUNTIME_DIR", kUnset},
                                           {"TMPDIR", m_dir / "tmp"},
                                           {"CORVISK_TEST_PATTERN", "1"},
                                           {"NOTIFY_SOCKET", m_notify.Path()}},
        m_dir.Path(), m_dir / "output");
    ASSERT_TRUE(m_notify.ReceiveThrough("READY=1", Clock::now() + std::chrono::seconds(30))) << Output();
  }
  // Waits for the next n captures (their STATUS lines).
  void WaitForCaptures(int n) {
    for (int i = 0; i < n; ++i) {
      std::optional<test::CNotification> note;
      do {
        note = m_notify.Receive(Clock::now() + std::chrono::seconds(30));
        ASSERT_TRUE(note) << "no capture came; " << Output();
      } while (!note->sText.starts_with("STATUS="));
    }
  }
  // SIGHUP, and the reload's end.
  void Reload() {
    ASSERT_EQ(::kill(m_pProgram->Pid(), SIGHUP), 0);
    const auto notes = m_notify.ReceiveThrough("READY=1", Clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(notes) << "the reload did not end; " << Output();
    EXPECT_TRUE(std::any_of(notes->begin(), notes->end(), [](const test::CNotification& n) {
      return n.sText.starts_with("RELOADING=1\nMONOTONIC_USEC=");
    }));
  }
  int Stop() {
    ::kill(m_pProgram->Pid(), SIGTERM);
    return m_pProgram->Wait();
  }
  std::string Output() const { return test::ReadFileBytes(m_dir / "output"); }
  // The counters of the pictures out/<sPrefix>N.jpg, in order.
  std::vector<int> Numbers(const std::string& sPrefix) const {
    std::vector<int> numbers;
    const std::regex kName(sPrefix + R"((\d+)\.jpg)");
    for (const std::string& sName : test::ListDirectory(m_dir / "out")) {
      std::smatch m;
      if (std::regex_match(sName, m, kName)) numbers.push_back(std::stoi(m[1]));
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  }

  CTempDir m_dir;
  test::CNotifySocket m_notify{m_dir / "notify"};
  std::unique_ptr<test::CBackgroundProgram> m_pProgram;
};

TEST_F(ReloadTest, SighupChangesTheNextPicturesName) {
  Start();
  WaitForCaptures(2);
  WriteSettings(m_dir, kBase + "File=out/b.jpg\n");
  Reload();
  WaitForCaptures(2);
  EXPECT_EQ(Stop(), 0) << Output();
  const std::vector<int> a = Numbers("a");
  const std::vector<int> b = Numbers("b");
  ASSERT_GE(a.size(), 2u);
  ASSERT_GE(b.size(), 2u);
  // The counter goes on; every picture after the reload has the new name.
  EXPECT_EQ(b.front(), a.back() + 1) << "a: " << a.size() << ", b: " << b.size();
  EXPECT_EQ(Output(), "");
}

// A reload whose new logo is a FIFO that nobody writes to: the logo is refused at once with its
// warning, and the captures go on with the new name.
TEST_F(ReloadTest, ALogoThatIsAFifoHoldsUpNoReload) {
  ASSERT_EQ(::mkfifo((m_dir / "pipe.png").c_str(), 0600), 0);
  Start();
  WaitForCaptures(1);
  WriteSettings(m_dir, kBase + "File=out/b.jpg\nLogo=pipe.png\n");
  Reload();
  WaitForCaptures(2);
  EXPECT_EQ(Stop(), 0) << Output();
  EXPECT_GE(Numbers("b").size(), 2u);
  EXPECT_EQ(Output(), "corvisk: warning: Logo=pipe.png cannot be read (Not a regular file); pictures are made without it\n");
}

// A new capture size is a new format: the camera is opened again with it.
TEST_F(ReloadTest, ANewFormatReopensTheCamera) {
  Start();
  WaitForCaptures(1);
  WriteSettings(m_dir, kBase + "File=out/b.jpg\nCaptureWidth=1280\nCaptureHeight=720\n");
  Reload();
  WaitForCaptures(1);
  EXPECT_EQ(Stop(), 0) << Output();
  const std::vector<int> b = Numbers("b");
  ASSERT_FALSE(b.empty());
  const test::CRunResult r = test::RunProgram(
      {"/usr/bin/identify", "-format", "%w %h", m_dir / ("out/b" + std::to_string(b.front()) + ".jpg")});
  EXPECT_EQ(r.sStdout, "1280 720");
}

// The home folder the program is started with, as it names it in its advice.
std::string HomeOfTheRun() {
  const char* pszHome = std::getenv("HOME");
  if (pszHome && *pszHome) return pszHome;
  const passwd* pEntry = ::getpwuid(::getuid());
  return pEntry && pEntry->pw_dir ? pEntry->pw_dir : "~";
}

struct CKeptCase {
  const char* pszName;
  std::function<void(const CTempDir&)> spoil;  // makes the settings file unusable
  std::string sReason;  // after "corvisk: cam.ini: "
};

class SettingsKeptTest : public ReloadTest, public testing::WithParamInterface<CKeptCase> {};

TEST_P(SettingsKeptTest, SettingsThatCannotBeTakenKeepTheOnesInUse) {
  Start();
  WaitForCaptures(1);
  GetParam().spoil(m_dir);
  Reload();
  WaitForCaptures(2);
  EXPECT_EQ(Stop(), 0) << Output();
  EXPECT_EQ(Output(), "corvisk: cam.ini: " + GetParam().sReason + "; the settings in use are kept\n");
  EXPECT_GE(Numbers("a").size(), 3u);
  EXPECT_EQ(Numbers("b"), std::vector<int>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsKeptTest,
    testing::Values(
        CKeptCase{"file_removed", [](const CTempDir& dir) { std::filesystem::remove(dir / "cam.ini"); },
                  "No such file or directory"},
        CKeptCase{"a_folder_in_its_place",
                  [](const CTempDir& dir) {
                    std::filesystem::remove(dir / "cam.ini");
                    std::filesystem::create_directory(dir / "cam.ini");
                  },
                  "Is a directory"},
        CKeptCase{"no_width",
                  [](const CTempDir& dir) { WriteSettings(dir, "[General]\nHeight=240\nFile=out/b.jpg\n"); },
                  "Please specify a \"m_nWidth\" value in the ini file"},
        CKeptCase{"camera_that_is_not_there",
                  [](const CTempDir& dir) { WriteSettings(dir, kBase + "File=out/b.jpg\nDeviceIndex=7\n"); },
                  "Could not connect to the VFW device with index 7: /dev/video7: No such file or directory; "
                  "\"corvisk --list-cameras\" lists the cameras there are"},
        CKeptCase{"retention_in_the_working_folder",
                  [](const CTempDir& dir) {
                    WriteSettings(dir, kBase + "File=out/b.jpg\nArchive=%A.jpg\nArchiveKeepDays=7\n");
                  },
                  "Archive=%A.jpg cannot be trimmed by ArchiveKeepDays=7: the pattern has no folder of its own, so "
                  "old pictures would be looked for in the working folder (/ under systemd) and everywhere below "
                  "it; give the archive a folder of its own, e.g. Archive=" +
                      HomeOfTheRun() + "/Pictures/corvisk/%Y%m%d-%H%M%S.jpg"}),
    [](const testing::TestParamInfo<CKeptCase>& info) { return std::string(info.param.pszName); });

// The terminal hanging up still ends the program, as it always did: only a SIGHUP that a process
// sends asks for the settings to be read again. script(1) gives the program a terminal of its
// own; killing script hangs that terminal up.
TEST_F(ReloadTest, ATerminalThatHangsUpEndsTheProgram) {
  test::CBackgroundProgram script(
      {"/usr/bin/script", "-qefc", "echo $$ >pid; exec \"$CORVISK_EXE\" cam.ini", "/dev/null"},
      {{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", kUnset}, {"QT_QPA_PLATFORM", kUnset}, {"XDG_RUNTIME_DIR", kUnset},
       {"TMPDIR", m_dir / "tmp"}, {"CORVISK_TEST_PATTERN", "1"}, {"NOTIFY_SOCKET", m_notify.Path()},
       {"CORVISK_EXE", test::ProgramPath()}},
      m_dir.Path());
  ASSERT_TRUE(m_notify.ReceiveThrough("READY=1", Clock::now() + std::chrono::seconds(30)));
  const pid_t pid = std::atoi(test::ReadFileBytes(m_dir / "pid").c_str());
  ASSERT_GT(pid, 0);
  script.Kill();
  EXPECT_TRUE(m_notify.ReceiveThrough("STOPPING=1", Clock::now() + std::chrono::seconds(30)))
      << "the program goes on without its terminal";
  for (int i = 0; i < 1000 && ::kill(pid, 0) == 0; ++i) ::usleep(10000);
  EXPECT_NE(::kill(pid, 0), 0) << "the program is still running";
}

}  // namespace
}  // namespace corvisk
