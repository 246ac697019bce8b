// The real program, headless, capturing the built-in test pattern: files, names, messages, clean-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "ftpserver.h"
#include "testutil.h"

namespace corvisk {
namespace {

using test::CRunResult;
using test::CTempDir;
using test::kUnset;

const std::string kSettingsMessage =
    "corvisk: Please specify a valid \"Server\"/\"RemoteFile\" combination or \"File\" value(s) in the ini file\n";

// One run of the program in its own folder: the settings file, a private TMPDIR that must be empty
// again afterwards, and an "out" folder for the pictures.
class CaptureRunTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(m_dir / "tmp");
    std::filesystem::create_directories(m_dir / "out");
  }

  CRunResult Run(const std::string& sIni, std::map<std::string, std::string> env = {},
                 const std::vector<std::string>& wrapper = {}) {
    CRunResult r = RunLeavingTmp(sIni, std::move(env), wrapper);
    EXPECT_EQ(test::ListDirectory(m_dir / "tmp"), std::vector<std::string>{}) << "temporary files left behind";
    return r;
  }

  // A run that may leave files in its TMPDIR (one that is killed).
  CRunResult RunLeavingTmp(const std::string& sIni, std::map<std::string, std::string> env = {},
                           const std::vector<std::string>& wrapper = {}) {
    test::WriteFileBytes(m_dir / "cam.ini", sIni);
    std::vector<std::string> argv = wrapper;
    argv.push_back(test::ProgramPath());
    argv.push_back("cam.ini");
    return test::RunProgram(argv, Environment(std::move(env)), m_dir.Path(), 120);
  }

  std::map<std::string, std::string> Environment(std::map<std::string, std::string> env) const {
    std::map<std::string, std::string> fullEnv{{"DISPLAY", kUnset},          {"WAYLAND_DISPLAY", kUnset},
                                               {"QT_QPA_PLATFORM", kUnset},  {"TMPDIR", m_dir / "tmp"},
                                               {"CORVISK_TEST_PATTERN", "1"}, {"XDG_RUNTIME_DIR", kUnset}};
    for (auto& [k, v] : env) fullEnv[k] = v;
    return fullEnv;
  }

  std::vector<std::string> Pictures(const std::string& sSub = "out") const { return test::ListDirectory(m_dir / sSub); }

  CTempDir m_dir;
};

std::string Settings(const std::string& sExtra) {
  return "[General]\nWidth=320\nHeight=240\nTimerInterval=100\n" + sExtra;
}

// Width, height and estimated quality of a JPEG file as ImageMagick reads it, after djpeg decoded it.
struct CJpegFacts {
  bool bDecodes = false;
  int nWidth = 0, nHeight = 0, nQuality = 0;
};

CJpegFacts InspectJpeg(const std::string& sPath) {
  CJpegFacts facts;
  const CRunResult djpeg = test::RunProgram({"/usr/bin/djpeg", "-ppm", "-outfile", "/dev/null", sPath});
  const CRunResult identify = test::RunProgram({"/usr/bin/identify", "-format", "%m %w %h %Q", sPath});
  char szFormat[16] = {};
  facts.bDecodes = djpeg.nExitStatus == 0 && djpeg.sStderr.empty() && identify.nExitStatus == 0 &&
                   std::sscanf(identify.sStdout.c_str(), "%15s %d %d %d", szFormat, &facts.nWidth, &facts.nHeight,
                               &facts.nQuality) == 4 &&
                   std::string(szFormat) == "JPEG";
  return facts;
}

std::string Strftime(const char* pszFormat, bool bLocal, std::time_t t) {
  std::tm tm{};
  if (bLocal) {
    ::localtime_r(&t, &tm);
  } else {
    ::gmtime_r(&t, &tm);
  }
  char sz[64];
  std::strftime(sz, sizeof sz, pszFormat, &tm);
  return sz;
}

TEST_F(CaptureRunTest, OneShotDefaultMakesOnePictureAndEnds) {
  const CRunResult r = Run("[General]\nWidth=320\nHeight=240\nFile=out/snap-%Y%m%d-%H%M%S.jpg\nJpegQuality=70\n");
  EXPECT_EQ(r.nExitStatus, 0);
  EXPECT_EQ(r.sStderr, "");
  const std::vector<std::string> pictures = Pictures();
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_TRUE(std::regex_match(pictures[0], std::regex(R"(snap-\d{8}-\d{6}\.jpg)"))) << pictures[0];
  const CJpegFacts facts = InspectJpeg(m_dir / ("out/" + pictures[0]));
  EXPECT_TRUE(facts.bDecodes);
  EXPECT_EQ(facts.nWidth, 640);  // the test pattern's size, whatever the window's
  EXPECT_EQ(facts.nHeight, 480);
  EXPECT_NEAR(facts.nQuality, 70, 3);
}

TEST_F(CaptureRunTest, QualityAndPatternSizeAsConfigured) {
  const CRunResult r = Run(Settings("File=out/q.jpg\nJpegQuality=95\n"), {{"CORVISK_TEST_PATTERN", "1280x720"}});
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  const CJpegFacts facts = InspectJpeg(m_dir / "out/q.jpg");
  EXPECT_TRUE(facts.bDecodes);
  EXPECT_EQ(facts.nWidth, 1280);
  EXPECT_EQ(facts.nHeight, 720);
  EXPECT_NEAR(facts.nQuality, 95, 3);
}

struct CountCase {
  const char* pszName;
  const char* pszMaxCaptures;  // nullptr: key absent
  std::vector<std::string> pictures;
};

class PeriodicCountTest : public CaptureRunTest, public testing::WithParamInterface<CountCase> {};

TEST_P(PeriodicCountTest, MaxCapturesCountsTimedCaptures) {
  std::string sExtra = "PeriodicInterval=100\nIncrementFilename=1\nFile=out/img.jpg\n";
  if (GetParam().pszMaxCaptures) sExtra += std::string("MaxCaptures=") + GetParam().pszMaxCaptures + "\n";
  const CRunResult r = Run(Settings(sExtra));
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(Pictures(), GetParam().pictures);
  for (const std::string& s : Pictures()) EXPECT_TRUE(InspectJpeg(m_dir / ("out/" + s)).bDecodes) << s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeriodicCountTest,
    testing::Values(CountCase{"five", "5", {"img0.jpg", "img1.jpg", "img2.jpg", "img3.jpg", "img4.jpg"}},
                    CountCase{"one_gives_two", "1", {"img0.jpg", "img1.jpg"}},
                    CountCase{"zero_gives_two", "0", {"img0.jpg", "img1.jpg"}},
                    CountCase{"negative_gives_two", "-7", {"img0.jpg", "img1.jpg"}}),
    [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.pszName); });

TEST_F(CaptureRunTest, PeriodicIntervalZeroRunsAtTheTimersMinimum) {
  const CRunResult r = Run(Settings("PeriodicInterval=0\nMaxCaptures=3\nIncrementFilename=1\nFile=out/z.jpg\n"));
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(Pictures(), (std::vector<std::string>{"z0.jpg", "z1.jpg", "z2.jpg"}));
}

TEST_F(CaptureRunTest, IncrementFilenameExpandsOnlyTheName) {
  std::filesystem::create_directories(m_dir / "out/%Y");
  const std::string sBefore = Strftime("%Y", true, std::time(nullptr));
  const CRunResult r = Run(Settings("PeriodicInterval=50\nMaxCaptures=2\nIncrementFilename=1\nFile=out/%Y/cam-%Y\n"));
  const std::string sAfter = Strftime("%Y", true, std::time(nullptr));
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  const std::vector<std::string> pictures = Pictures("out/%Y");
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_TRUE(pictures[0] == "cam-" + sBefore + "0" || pictures[0] == "cam-" + sAfter + "0") << pictures[0];
  EXPECT_EQ(pictures[1].back(), '1');
}

TEST_F(CaptureRunTest, WithoutIncrementFilenameTheDirectoryIsExpandedToo) {
  const std::string sYear = Strftime("%Y", true, std::time(nullptr));
  std::filesystem::create_directories(m_dir / ("out/" + sYear));
  const CRunResult r = Run(Settings("File=out/%Y/cam.jpg\n"));
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(Pictures("out/" + sYear), std::vector<std::string>{"cam.jpg"});
}

TEST_F(CaptureRunTest, LocalTimeSwitchesBetweenLocalAndUtcNames) {
  // A zone fourteen hours from UTC: local and UTC names differ in the day or the hour.
  for (const bool bLocal : {true, false}) {
    std::filesystem::remove_all(m_dir / "out");
    std::filesystem::create_directories(m_dir / "out");
    ::setenv("TZ", "Etc/GMT-14", 1);
    ::tzset();
    const std::string sBefore = Strftime("%Y%m%d%H", bLocal, std::time(nullptr));
    const CRunResult r =
        Run(Settings(std::string("File=out/%Y%m%d%H.jpg\nLocalTime=") + (bLocal ? "1" : "0") + "\n"),
            {{"TZ", "Etc/GMT-14"}});
    const std::string sAfter = Strftime("%Y%m%d%H", bLocal, std::time(nullptr));
    ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
    const std::vector<std::string> pictures = Pictures();
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_TRUE(pictures[0] == sBefore + ".jpg" || pictures[0] == sAfter + ".jpg")
        << pictures[0] << " local=" << bLocal << " expected " << sBefore;
  }
}

TEST_F(CaptureRunTest, FileTakesPrecedenceOverTheServer) {
  std::string sError;
  auto server = test::CTestFtpServer::Start({}, &sError);
  ASSERT_TRUE(server) << sError;
  const CRunResult r = Run(Settings("File=out/local.jpg\nServer=127.0.0.1\nPort=" + std::to_string(server->Port()) +
                                    "\nRemoteFile=/cam.jpg\nUser=corvisk\nPassword=s3cret\n"));
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(Pictures(), std::vector<std::string>{"local.jpg"});
  EXPECT_EQ(test::ListDirectory(server->Root()), std::vector<std::string>{});
}

TEST_F(CaptureRunTest, NoDestinationGrabsEncodesAndShowsTheSettingsMessage) {
  for (const char* pszExtra : {"", "Server=127.0.0.1\n", "RemoteFile=/cam.jpg\n"}) {
    const CRunResult r = Run(Settings(pszExtra));
    EXPECT_EQ(r.sStderr, kSettingsMessage) << pszExtra;
    EXPECT_EQ(r.nExitStatus, 1);
  }
}

TEST_F(CaptureRunTest, DeviceNameMatchesTheWholeNameInAnyCase) {
  const CRunResult found = Run(Settings("DeviceName=corvisk test PATTERN\nDeviceIndex=7\nFile=out/d.jpg\n"));
  EXPECT_EQ(found.nExitStatus, 0) << found.sStderr;
  EXPECT_EQ(Pictures(), std::vector<std::string>{"d.jpg"});
  const CRunResult partial = Run(Settings("DeviceName=Test Pattern\nFile=out/e.jpg\n"));
  // The cameras there are follow the contract's text.
  EXPECT_EQ(partial.sStderr,
            "corvisk: Could not find the VFW device, Test Pattern; the camera there is: 0 \"Corvisk Test Pattern\" "
            "(DeviceName is one of these names, in any letter case)\n");
  EXPECT_EQ(partial.nExitStatus, 2);
  const CRunResult blanks = Run(Settings("DeviceName=\" Corvisk Test Pattern\"\nFile=out/f.jpg\n"));
  EXPECT_EQ(blanks.nExitStatus, 2);
  EXPECT_EQ(Pictures(), std::vector<std::string>{"d.jpg"});
}

TEST_F(CaptureRunTest, NoDeviceAtTheIndexEndsTheStart) {
  const CRunResult r = Run(Settings("File=out/x.jpg\n"), {{"CORVISK_TEST_PATTERN", kUnset}});
  EXPECT_EQ(r.nExitStatus, 2);
  if (std::filesystem::exists("/dev/video0")) GTEST_SKIP() << "this machine has a /dev/video0";
  EXPECT_EQ(r.sStderr,
            "corvisk: Could not connect to the VFW device with index 0: /dev/video0: No such file or directory; "
            "\"corvisk --list-cameras\" lists the cameras there are\n");
  const CRunResult named = Run(Settings("File=out/x.jpg\nDeviceName=USB Camera\n"), {{"CORVISK_TEST_PATTERN", kUnset}});
  EXPECT_EQ(named.nExitStatus, 2);
  EXPECT_EQ(named.sStderr,
            "corvisk: Could not find the VFW device, USB Camera; there is no camera (\"corvisk --list-cameras\" "
            "lists them)\n");
}

struct SaveFailureCase {
  const char* pszName;
  const char* pszExtra;    // settings added
  const char* pszMessage;  // what follows "corvisk: ", the reason included
};

class SaveFailureTest : public CaptureRunTest, public testing::WithParamInterface<SaveFailureCase> {};

TEST_P(SaveFailureTest, ShowsTheSaveMessageAndGoesOn) {
  test::WriteFileBytes(m_dir / "plainfile", "x");
  // Two timed captures: the program goes on after the first failure.
  const CRunResult r = Run(Settings(std::string("PeriodicInterval=50\nMaxCaptures=2\n") + GetParam().pszExtra));
  const std::string sLine = std::string("corvisk: ") + GetParam().pszMessage + "\n";
  EXPECT_EQ(r.sStderr, sLine + sLine);
  EXPECT_EQ(r.nExitStatus, 1);
  EXPECT_EQ(Pictures(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveFailureTest,
    testing::Values(
        SaveFailureCase{"missing_folder", "File=out/missing/a.jpg\n",
                        "Failed to save image to location, out/missing/a.jpg: No such file or directory"},
        SaveFailureCase{"folder_is_a_file", "File=plainfile/a.jpg\n",
                        "Failed to save image to location, plainfile/a.jpg: Not a directory"},
        SaveFailureCase{"name_expands_to_nothing", "File=%\n",
                        "Failed to save image to location, : No such file or directory"},
        SaveFailureCase{"name_is_a_folder", "File=out/\n", "Failed to save image to location, out/: Is a directory"},
        SaveFailureCase{"name_of_an_existing_folder", "File=out\n",
                        "Failed to save image to location, out: Is a directory"}),
    [](const testing::TestParamInfo<SaveFailureCase>& info) { return std::string(info.param.pszName); });

// A quality the encoder cannot take is said once at start, and the pictures are made with the default.
TEST_F(CaptureRunTest, AQualityOutOfRangeWarnsAtStartAndThePicturesAreMade) {
  for (const char* pszQuality : {"-5", "250"}) {
    std::filesystem::remove_all(m_dir / "out");
    std::filesystem::create_directories(m_dir / "out");
    const CRunResult r =
        Run(Settings(std::string("PeriodicInterval=50\nMaxCaptures=2\nIncrementFilename=1\nFile=out/a.jpg\nJpegQuality=") +
                     pszQuality + "\n"));
    EXPECT_EQ(r.sStderr, std::string("corvisk: warning: JpegQuality=") + pszQuality + " is not 0 to 100; 70 is used\n");
    EXPECT_EQ(r.nExitStatus, 0);
    EXPECT_EQ(Pictures(), (std::vector<std::string>{"a0.jpg", "a1.jpg"}));
  }
}

TEST_F(CaptureRunTest, UnusualSizesAndIntervalsStillCapture) {
  for (const char* pszExtra : {"Width=-1\n", "Width=100000\n", "Height=100000\nWidth=100000\n", "TimerInterval=0\n"}) {
    std::filesystem::remove_all(m_dir / "out");
    std::filesystem::create_directories(m_dir / "out");
    const CRunResult r = Run(Settings(std::string("File=out/s.jpg\n") + pszExtra));
    EXPECT_EQ(r.nExitStatus, 0) << pszExtra << r.sStderr;
    EXPECT_EQ(Pictures(), std::vector<std::string>{"s.jpg"}) << pszExtra;
  }
}

// Faults the running system can have, brought about with a preloaded library or a file size limit.
class CaptureFaultTest : public CaptureRunTest {
 protected:
  CRunResult RunWithFault(const std::string& sIni, std::map<std::string, std::string> env,
                          const std::vector<std::string>& wrapper = {}) {
    return Run(sIni, FaultEnvironment(std::move(env)), wrapper);
  }
  static std::map<std::string, std::string> FaultEnvironment(std::map<std::string, std::string> env) {
    env["LD_PRELOAD"] = test::BinaryDir() + "/tests/libcorvisk_faultinject.so";
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=1";
    return env;
  }
  // The line of a message that names a temporary file of the cycle, with the name made generic.
  std::string Generic(const std::string& s) const {
    return std::regex_replace(s, std::regex(m_dir.Path() + "/tmp/COR[A-Za-z0-9]{6}\\.tmp"), "TMP");
  }
  std::string TempDir() const { return m_dir.Path() + "/tmp/"; }
};

TEST_F(CaptureFaultTest, NoTemporaryBitmapFile) {
  const CRunResult r = RunWithFault(Settings("PeriodicInterval=50\nMaxCaptures=2\nFile=out/a.jpg\n"),
                                    {{"CORVISK_FAULT_TEMPFILE", "1"}});
  EXPECT_EQ(r.sStderr, "corvisk: Failed to generate temp filename in " + TempDir() + ": No space left on device\n");
  EXPECT_EQ(r.nExitStatus, 1);
  EXPECT_EQ(Pictures(), std::vector<std::string>{"a.jpg"});  // the second capture worked
}

TEST_F(CaptureFaultTest, FrameCannotBeWritten) {
  // A file size limit makes the bitmap write fail; SIGXFSZ is ignored so that the write reports it.
  const CRunResult r = RunWithFault(Settings("File=out/a.jpg\n"), {},
                                    {"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$@\"", "bash"});
  EXPECT_EQ(Generic(r.sStderr), "corvisk: Failed to save image to temp file, TMP: File too large\n");
  EXPECT_EQ(r.nExitStatus, 1);
  EXPECT_EQ(Pictures(), std::vector<std::string>{});
}

TEST_F(CaptureFaultTest, BitmapCannotBeLoaded) {
  const CRunResult r = RunWithFault(Settings("File=out/a.jpg\n"), {{"CORVISK_FAULT_LOAD", "1"}});
  EXPECT_EQ(Generic(r.sStderr), "corvisk: Failed to load image from location, TMP: Input/output error\n");
  EXPECT_EQ(r.nExitStatus, 1);
  EXPECT_EQ(Pictures(), std::vector<std::string>{});
}

TEST_F(CaptureFaultTest, NoTemporaryJpegFileForAnUpload) {
  const CRunResult r = RunWithFault(Settings("Server=127.0.0.1\nRemoteFile=/a.jpg\n"), {{"CORVISK_FAULT_TEMPFILE", "2"}});
  EXPECT_EQ(r.sStderr, "corvisk: Failed to generate temp filename in " + TempDir() + ": No space left on device\n");
  EXPECT_EQ(r.nExitStatus, 1);
}

TEST_F(CaptureFaultTest, TemporaryJpegCannotBeWritten) {
  const CRunResult r = RunWithFault(Settings("Server=127.0.0.1\nRemoteFile=/a.jpg\n"), {{"CORVISK_FAULT_SAVE", "1"}});
  EXPECT_EQ(Generic(r.sStderr), "corvisk: Failed to save image to location, TMP: No space left on device\n");
  EXPECT_EQ(r.nExitStatus, 1);
}

// A local picture that cannot be written for a reason of the system: the reason is named, an
// existing picture stays whole, and nothing of the attempt is left beside it.
struct LocalSaveFaultCase {
  const char* pszName;
  std::map<std::string, std::string> env;
  const char* pszReason;
};

class LocalSaveFaultTest : public CaptureFaultTest, public testing::WithParamInterface<LocalSaveFaultCase> {};

TEST_P(LocalSaveFaultTest, NamesTheReasonAndKeepsTheOldPicture) {
  test::WriteFileBytes(m_dir / "out/a.jpg", "the old picture");
  const CRunResult r = RunWithFault(Settings("File=out/a.jpg\n"), GetParam().env);
  EXPECT_EQ(r.sStderr, std::string("corvisk: Failed to save image to location, out/a.jpg: ") + GetParam().pszReason + "\n");
  EXPECT_EQ(r.nExitStatus, 1);
  EXPECT_EQ(Pictures(), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(test::ReadFileBytes(m_dir / "out/a.jpg"), "the old picture");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalSaveFaultTest,
    testing::Values(
        LocalSaveFaultCase{"disk_full", {{"CORVISK_FAULT_SAVE", "1"}}, "No space left on device"},
        LocalSaveFaultCase{"quota", {{"CORVISK_FAULT_SAVE", "1"}, {"CORVISK_FAULT_ERRNO", "EDQUOT"}},
                           "Disk quota exceeded"},
        LocalSaveFaultCase{"write_denied", {{"CORVISK_FAULT_CREATE", "1"}, {"CORVISK_FAULT_ERRNO", "EACCES"}},
                           "Permission denied"},
        // The picture reaches the disk before it takes the place of the old one: a failed flush
        // leaves the old picture as it was.
        LocalSaveFaultCase{"flush_fails", {{"CORVISK_FAULT_FLUSH", "1"}}, "Input/output error"}),
    [](const testing::TestParamInfo<LocalSaveFaultCase>& info) { return std::string(info.param.pszName); });

// The mode of the picture: an existing file keeps its own, a new one gets what the umask leaves of 0666.
struct PictureModeCase {
  const char* pszName;
  int nExistingMode;  // -1: no file yet
  const char* pszUmask;
  unsigned nExpectedMode;
};

class PictureModeTest : public CaptureRunTest, public testing::WithParamInterface<PictureModeCase> {};

TEST_P(PictureModeTest, ModeAsBeforeOrAsTheUmaskSays) {
  const std::string sPicture = m_dir / "out/m.jpg";
  if (GetParam().nExistingMode >= 0) {
    test::WriteFileBytes(sPicture, "old");
    ASSERT_EQ(::chmod(sPicture.c_str(), static_cast<mode_t>(GetParam().nExistingMode)), 0);
  }
  const CRunResult r = Run(Settings("File=out/m.jpg\n"), {},
                           {"/bin/bash", "-c", std::string("umask ") + GetParam().pszUmask + "; exec \"$@\"", "bash"});
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_TRUE(InspectJpeg(sPicture).bDecodes);
  struct stat st {};
  ASSERT_EQ(::stat(sPicture.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, GetParam().nExpectedMode) << std::oct << (st.st_mode & 07777);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PictureModeTest,
    testing::Values(PictureModeCase{"existing_private", 0600, "022", 0600},
                    PictureModeCase{"existing_group_readable", 0640, "077", 0640},
                    PictureModeCase{"existing_world_writable", 0666, "022", 0666},
                    PictureModeCase{"new_umask_022", -1, "022", 0644},
                    PictureModeCase{"new_umask_027", -1, "027", 0640},
                    PictureModeCase{"new_umask_002", -1, "002", 0664}),
    [](const testing::TestParamInfo<PictureModeCase>& info) { return std::string(info.param.pszName); });

TEST_F(CaptureFaultTest, TheUmaskIsNeverChanged) {
  // The umask belongs to the whole process: setting it, even for a moment, changes the mode of
  // files that other threads create meanwhile. Neither a local save nor an upload's temporary
  // files touch it.
  const std::string sLog = m_dir / "umask.log";
  for (const char* pszDestination : {"File=out/u.jpg\n", "Server=127.0.0.1\nPort=1\nRemoteFile=/u.jpg\n"}) {
    RunWithFault(Settings(pszDestination), {{"CORVISK_UMASK_LOG", sLog}});
  }
  EXPECT_EQ(Pictures(), std::vector<std::string>{"u.jpg"});
  EXPECT_EQ(test::ReadFileBytes(sLog), "");
}

// Runs that end without cleaning up (SIGKILL, a crash, a power cut) leave their temporary files;
// the next run removes them.
struct KilledRunCase {
  const char* pszName;
  const char* pszKillAt;  // a point of the fault library
  const char* pszSettings;
};

class KilledRunTest : public CaptureFaultTest, public testing::WithParamInterface<KilledRunCase> {};

TEST_P(KilledRunTest, TheNextRunRemovesWhatItLeft) {
  const CRunResult killed = RunLeavingTmp(Settings(GetParam().pszSettings),
                                          FaultEnvironment({{"CORVISK_FAULT_KILL", GetParam().pszKillAt},
                                                            {"CORVISK_TEST_PATTERN", "1920x1080"}}));
  EXPECT_EQ(killed.nExitStatus, 128 + SIGKILL) << killed.sStderr;
  EXPECT_NE(test::ListDirectory(m_dir / "tmp"), std::vector<std::string>{}) << "the kill left nothing to remove";
  const CRunResult next = Run(Settings("File=out/next.jpg\n"));
  EXPECT_EQ(next.nExitStatus, 0) << next.sStderr;
  EXPECT_EQ(next.sStderr, "");
  // Nor is anything of a picture that was being written left beside the pictures.
  for (const std::string& s : Pictures()) EXPECT_TRUE(std::regex_match(s, std::regex(R"((p\d+|next)\.jpg)"))) << s;
}

constexpr const char* kUpload = "Server=127.0.0.1\nPort=1\nRemoteFile=/k.jpg\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, KilledRunTest,
    testing::Values(KilledRunCase{"bitmap_file_made", "tempfile", "File=out/k.jpg\n"},
                    KilledRunCase{"bitmap_being_written", "bitmap", "File=out/k.jpg\n"},
                    KilledRunCase{"picture_being_flushed", "flush", "File=out/k.jpg\n"},
                    KilledRunCase{"upload_jpeg_file_made", "tempfile:2", kUpload},
                    KilledRunCase{"upload_jpeg_being_written", "jpeg", kUpload},
                    KilledRunCase{"upload_connecting", "connect", kUpload},
                    KilledRunCase{"third_periodic_capture", "bitmap:3",
                                  "PeriodicInterval=20\nMaxCaptures=9\nIncrementFilename=1\nFile=out/p.jpg\n"}),
    [](const testing::TestParamInfo<KilledRunCase>& info) { return std::string(info.param.pszName); });

TEST_F(CaptureFaultTest, ManyKilledRunsAreAllRemovedAtOnce) {
  // Killed from outside at whatever moment, by the fault library and by kill -9 alike.
  const std::string sPeriodic = Settings("PeriodicInterval=0\nIncrementFilename=1\nFile=out/p.jpg\n");
  for (const char* pszPoint : {"bitmap", "connect", "bitmap:2", "jpeg"}) {
    const CRunResult r = RunLeavingTmp(std::string(pszPoint) == "bitmap:2" ? sPeriodic : Settings(kUpload),
                                       FaultEnvironment({{"CORVISK_FAULT_KILL", pszPoint}}));
    EXPECT_EQ(r.nExitStatus, 128 + SIGKILL) << pszPoint;
  }
  test::WriteFileBytes(m_dir / "cam.ini", sPeriodic);
  for (const char* pszDelay : {"0.2", "0.5", "1"}) {
    const CRunResult r = test::RunProgram(
        {"/bin/bash", "-c", "\"$0\" cam.ini & pid=$!; sleep $1; kill -KILL $pid; wait $pid", test::ProgramPath(), pszDelay},
        Environment({{"CORVISK_TEST_PATTERN", "1920x1080"}}), m_dir.Path());
    EXPECT_EQ(r.nExitStatus, 128 + SIGKILL) << pszDelay;
  }
  const CRunResult next = Run(Settings("File=out/next.jpg\n"));
  EXPECT_EQ(next.nExitStatus, 0) << next.sStderr;
}

// What is not a dead run's own stays where it is: a live run's files, another program's files
// with the same kind of name, and symbolic links (never followed).
TEST_F(CaptureFaultTest, OnlyWhatDeadRunsMadeIsRemoved) {
  const std::string sTmp = m_dir / "tmp";
  const std::string sOutside = m_dir / "outside";
  std::filesystem::create_directories(sOutside);
  test::WriteFileBytes(sOutside + "/victim", "not to be touched");
  test::WriteFileBytes(sOutside + "/CORvictim.tmp", "not to be touched");

  // A dead run whose folder of its own is then tampered with: its entries are links to elsewhere.
  const CRunResult killed = RunLeavingTmp(Settings(kUpload), FaultEnvironment({{"CORVISK_FAULT_KILL", "connect"}}));
  ASSERT_EQ(killed.nExitStatus, 128 + SIGKILL);
  std::vector<std::string> runFolders, deadFiles;
  for (const std::string& s : test::ListDirectory(sTmp)) {
    (std::filesystem::is_directory(sTmp + "/" + s) ? runFolders : deadFiles).push_back(s);
  }
  ASSERT_EQ(runFolders.size(), 1u) << "the dead run's own folder";
  ASSERT_EQ(deadFiles.size(), 2u) << "the bitmap and the JPEG of the dead run";
  const std::string sDeadFolder = sTmp + "/" + runFolders[0];
  // One file of the dead run loses its second name to a link to another file: it is kept, as its
  // owner can no longer be told.
  std::filesystem::remove(sDeadFolder + "/" + deadFiles[0]);
  std::filesystem::create_symlink(sOutside + "/victim", sDeadFolder + "/" + deadFiles[0]);
  // The other file of the dead run is replaced by a link: the link is not the run's file.
  std::filesystem::remove(sTmp + "/" + deadFiles[1]);
  std::filesystem::create_symlink(sOutside + "/victim", sTmp + "/" + deadFiles[1]);
  // A link named like a run's folder, to a folder that holds a file named like a temporary one.
  const std::string sFakeFolder = runFolders[0].substr(0, runFolders[0].size() - 6) + "zzzzzz";
  std::filesystem::create_directory_symlink(sOutside, sTmp + "/" + sFakeFolder);
  std::filesystem::create_symlink(sOutside + "/CORvictim.tmp", sTmp + "/CORvictim.tmp");
  // Another program's file with a name of the same kind.
  test::WriteFileBytes(sTmp + "/CORqwerty.tmp", "another program's");
  std::vector<std::string> kept = {deadFiles[0], deadFiles[1], sFakeFolder, "CORvictim.tmp", "CORqwerty.tmp"};
  if (::geteuid() == 0) {
    // A file of another user, named as a temporary file of the dead run, with its second name there.
    test::WriteFileBytes(sTmp + "/CORnobody.tmp", "another user's");
    ASSERT_EQ(::chown((sTmp + "/CORnobody.tmp").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::link((sTmp + "/CORnobody.tmp").c_str(), (sDeadFolder + "/CORnobody.tmp").c_str()), 0);
    kept.push_back("CORnobody.tmp");
  }

  // A live run, stopped while it uploads: its files are in use.
  test::WriteFileBytes(m_dir / "live.ini", Settings(kUpload));
  test::CBackgroundProgram live({test::ProgramPath(), "live.ini"},
                                Environment(FaultEnvironment({{"CORVISK_FAULT_STOP", "connect"}})), m_dir.Path());
  ASSERT_TRUE(live.WaitUntilStopped());
  std::vector<std::string> liveFiles;
  for (const std::string& s : test::ListDirectory(sTmp)) {
    if (s != runFolders[0] && std::find(kept.begin(), kept.end(), s) == kept.end()) liveFiles.push_back(s);
  }
  EXPECT_EQ(liveFiles.size(), 3u) << "the live run's folder, bitmap and JPEG";
  kept.insert(kept.end(), liveFiles.begin(), liveFiles.end());
  std::sort(kept.begin(), kept.end());

  const CRunResult next = RunLeavingTmp(Settings("File=out/next.jpg\n"));
  EXPECT_EQ(next.nExitStatus, 0) << next.sStderr;
  EXPECT_EQ(test::ListDirectory(sTmp), kept);
  EXPECT_EQ(test::ListDirectory(sOutside), (std::vector<std::string>{"CORvictim.tmp", "victim"}));
  EXPECT_EQ(test::ReadFileBytes(sOutside + "/victim"), "not to be touched");
  EXPECT_EQ(test::ReadFileBytes(sOutside + "/CORvictim.tmp"), "not to be touched");
  EXPECT_EQ(test::ReadFileBytes(sTmp + "/CORqwerty.tmp"), "another program's");

  // Once the live run is dead, the run after it removes its files too.
  live.Kill();
  RunLeavingTmp(Settings("File=out/next.jpg\n"));
  for (const std::string& s : liveFiles) EXPECT_FALSE(std::filesystem::exists(sTmp + "/" + s)) << s;
}

TEST_F(CaptureRunTest, TerminationSignalEndsAPeriodicRunCleanly) {
  // The first capture is ten minutes away: the program waits with its preview until it is told to end.
  test::WriteFileBytes(m_dir / "cam.ini", "[General]\nWidth=320\nHeight=240\nFile=out/t.jpg\nTimerInterval=600000\n");
  const CRunResult r = test::RunProgram(
      {"/bin/bash", "-c", "\"$0\" cam.ini & pid=$!; sleep 2; kill -TERM $pid; wait $pid", test::ProgramPath()},
      {{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", kUnset}, {"TMPDIR", m_dir / "tmp"}, {"CORVISK_TEST_PATTERN", "1"}},
      m_dir.Path());
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(r.sStderr, "");
  EXPECT_EQ(Pictures(), std::vector<std::string>{});
  EXPECT_EQ(test::ListDirectory(m_dir / "tmp"), std::vector<std::string>{});
}

TEST_F(CaptureRunTest, TerminationSignalDuringPeriodicCapturesLeavesWholePicturesOnly) {
  test::WriteFileBytes(m_dir / "cam.ini",
                       Settings("File=out/p.jpg\nIncrementFilename=1\nPeriodicInterval=10\nTimerInterval=10\n"));
  const CRunResult r = test::RunProgram(
      {"/bin/bash", "-c", "\"$0\" cam.ini & pid=$!; sleep 2; kill -INT $pid; wait $pid", test::ProgramPath()},
      {{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", kUnset}, {"TMPDIR", m_dir / "tmp"},
       {"CORVISK_TEST_PATTERN", "320x240"}},
      m_dir.Path());
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  const std::vector<std::string> pictures = Pictures();
  EXPECT_FALSE(pictures.empty());
  for (const std::string& s : pictures) {
    EXPECT_TRUE(std::regex_match(s, std::regex(R"(p\d+\.jpg)"))) << "stray file " << s;
    EXPECT_TRUE(InspectJpeg(m_dir / ("out/" + s)).bDecodes) << s;
  }
  EXPECT_EQ(test::ListDirectory(m_dir / "tmp"), std::vector<std::string>{});
}

// The bytes this process and the children it has waited for made the kernel write to storage: the
// page cache they dirtied less what they deleted before it was written out.
long long StorageWriteBytes() {
  long long nWritten = 0, nCancelled = 0;
  std::istringstream io(test::ReadFileBytes("/proc/self/io"));
  for (std::string sLine; std::getline(io, sLine);) {
    std::sscanf(sLine.c_str(), "write_bytes: %lld", &nWritten);
    std::sscanf(sLine.c_str(), "cancelled_write_bytes: %lld", &nCancelled);
  }
  return nWritten - nCancelled;
}

long long TotalSize(const std::string& sFolder) {
  long long nTotal = 0;
  for (const auto& entry : std::filesystem::directory_iterator(sFolder)) nTotal += entry.file_size();
  return nTotal;
}

// Storage writes: what a capture sends to the disk is its picture, never its temporary bitmap file
// (six megabytes at 1920 x 1080) nor an upload's temporary JPEG, which are deleted before the kernel
// writes them out. A card in a camera board wears out by what is written to it.
class StorageWritesTest : public CaptureRunTest, public testing::WithParamInterface<bool> {};

TEST_P(StorageWritesTest, AtMostTwiceThePicturesReachTheDisk) {
  // A file system in memory (tmpfs) sends nothing to storage, so it cannot show the difference.
  const long long nBefore = StorageWriteBytes();
  test::WriteFileBytes(m_dir / "probe", std::string(1 << 20, 'x'));
  if (StorageWriteBytes() - nBefore < (1 << 20)) GTEST_SKIP() << m_dir.Path() << " is not on a disk";
  std::filesystem::remove(m_dir / "probe");

  const bool bUpload = GetParam();
  std::string sError;
  const auto server = bUpload ? test::CTestFtpServer::Start({}, &sError) : nullptr;
  if (bUpload) {
    ASSERT_TRUE(server) << sError;
  }
  const std::string sDestination =
      bUpload ? "Server=127.0.0.1\nPort=" + std::to_string(server->Port()) +
                    "\nUser=corvisk\nPassword=s3cret\nPassive=1\nRemoteFile=/p.jpg\n"
              : "File=out/p.jpg\n";
  const long long nStart = StorageWriteBytes();
  const CRunResult r = Run(Settings(sDestination + "IncrementFilename=1\nPeriodicInterval=50\nMaxCaptures=4\n"),
                           {{"CORVISK_TEST_PATTERN", "1920x1080"}});
  const long long nWritten = StorageWriteBytes() - nStart;
  ASSERT_EQ(r.nExitStatus, 0) << r.sStderr;
  const std::string sPictures = bUpload ? server->Root() : m_dir / "out";
  ASSERT_EQ(test::ListDirectory(sPictures).size(), 4u);
  const long long nPictures = TotalSize(sPictures);
  EXPECT_LE(nWritten, 2 * nPictures) << "pictures of " << nPictures << " bytes in all";
}

INSTANTIATE_TEST_SUITE_P(Destinations, StorageWritesTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "upload" : "local"; });

}  // namespace
}  // namespace corvisk
