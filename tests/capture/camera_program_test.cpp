// The real program, headless, on the test pattern as a camera: the picture a user asks for, read
// back by independent decoders (djpeg, ImageMagick, Chromium).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <signal.h>
#include <unistd.h>

#include "capture/mjpegframe.h"
#include "capture/patterndevice.h"
#include "fakecamera.h"
#include "ftpserver.h"
#include "imagecheck.h"
#include "testutil.h"

namespace corvisk {
namespace {

using test::CRunResult;
using test::kUnset;

constexpr const char* kClock = "10:00:00";  // the bars stand with white at the left, black at the right
// The same ten o'clock as kClock, in milliseconds since midnight (36,000,000). PatternFrameBytes
// gets it to draw in this process the frame the program saw, so the two constants must change
// together.
constexpr long long kClockMs = 10 * 3600000LL;

// A decoded picture: rows from the top down, three bytes a pixel in the order red, green, blue,
// with no padding between rows. At and Mean both rely on that layout.
struct CPicture {
  int nWidth = 0, nHeight = 0;
  std::string sRgb;  // as ImageMagick decodes it
  // Nothing checks the range, so callers assert the dimensions first. In a picture 640 wide, (2,
  // 1) starts at byte (640 + 2) * 3 = 1926.
  test::CRgb At(int x, int y) const {
    const size_t n = (static_cast<size_t>(y) * nWidth + x) * 3;
    return {static_cast<unsigned char>(sRgb[n]), static_cast<unsigned char>(sRgb[n + 1]),
            static_cast<unsigned char>(sRgb[n + 2])};
  }
  // The average over all bytes, with the three channels weighing the same, on a scale of 0 to 255.
  // Reading each char as unsigned char keeps values above 127 from counting as negative; an empty
  // picture gives 0 instead of a division by zero.
  double Mean() const {
    double d = 0;
    for (unsigned char c : sRgb) d += c;
    return sRgb.empty() ? 0 : d / sRgb.size();
  }
};

// Each test has its own directory: Run writes cam.ini there, starts the program in it and leaves
// pic.jpg, which Picture then reads. A test that runs the program twice must take the first
// picture before the second Run, which deletes it.
class CameraProgramTest : public testing::Test {
 protected:
  // The folder has to exist before the first Run, which hands it to the program as TMPDIR and
  // lists it afterwards.
  void SetUp() override { std::filesystem::create_directories(m_dir / "tmp"); }

  // Runs the program once and returns its exit status and output. Each line of sKeys must end in a
  // newline, or it would run into the Width that follows. When args are given they replace the
  // whole command line after the program's path, so a listing that needs the settings names
  // cam.ini itself.
  CRunResult Run(const std::string& sKeys, std::map<std::string, std::string> env = {},
                 const std::vector<std::string>& args = {}) {
    // The test's keys stand before the defaults because the first occurrence of a key wins:
    // JpegQuality=100 in sKeys beats the 95 written here.
    test::WriteFileBytes(m_dir / "cam.ini", "[General]\n" + sKeys +
                                                "Width=320\nHeight=240\nTimerInterval=50\nJpegQuality=95\nFile=pic.jpg\n");
    // Display settings of the machine are taken away so that the run is headless everywhere, and
    // the pattern's clock is fixed so that two runs draw the same picture. Noise is off unless a
    // test asks for it.
    std::map<std::string, std::string> full{{"DISPLAY", kUnset},          {"WAYLAND_DISPLAY", kUnset},
                                            {"QT_QPA_PLATFORM", kUnset},  {"TMPDIR", m_dir / "tmp"},
                                            {"CORVISK_TEST_PATTERN", "1"}, {"CORVISK_TEST_PATTERN_CLOCK", kClock},
                                            {"CORVISK_TEST_PATTERN_NOISE", kUnset}};
    // Entries of the test replace the ones above, and kUnset may be among them: the last listing
    // test takes the pattern away like this.
    for (auto& [k, v] : env) full[k] = v;
    std::vector<std::string> argv = {test::ProgramPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (args.empty()) argv.push_back("cam.ini");
    // A picture left by an earlier Run of the same test would otherwise pass for the result of a
    // run that saved nothing.
    std::filesystem::remove(m_dir / "pic.jpg");
    CRunResult r = test::RunProgram(argv, full, m_dir.Path(), 120);
    // Checked after every run, failed ones included. It is an EXPECT, so the caller still gets the
    // result to look at.
    EXPECT_EQ(test::ListDirectory(m_dir / "tmp"), std::vector<std::string>{}) << "temporary files left behind";
    return r;
  }

  // The saved picture, checked by djpeg and decoded by ImageMagick.
  CPicture Picture() {
    // Two decoders share the work: djpeg supplies the dimensions and must have nothing to complain
    // about, while the pixels come from DecodeToRgb. A damaged file that one of them tolerates can
    // still be caught by the other.
    CPicture picture;
    const CRunResult djpeg = test::RunProgram({"/usr/bin/djpeg", "-ppm", m_dir / "pic.jpg"});
    EXPECT_EQ(djpeg.nExitStatus, 0) << djpeg.sStderr;
    EXPECT_EQ(djpeg.sStderr, "");
    // The output of djpeg -ppm starts with text such as "P6 640 480 255", so the stream operators
    // can read the magic and the size before the binary pixels begin.
    std::istringstream header(djpeg.sStdout);
    std::string sMagic;
    header >> sMagic >> picture.nWidth >> picture.nHeight;
    EXPECT_EQ(sMagic, "P6");
    picture.sRgb = test::DecodeToRgb(m_dir / "pic.jpg");
    // Ties the two decoders together: for 640x480 the pixels must come to 921,600 bytes, the size
    // At computes its positions from.
    EXPECT_EQ(picture.sRgb.size(), size_t(picture.nWidth) * picture.nHeight * 3);
    return picture;
  }

  test::CTempDir m_dir;
};

// The saved picture must have the capture size, although Run's defaults also set Width=320 and
// Height=240. Standard error has to be empty, so a size replaced by a near one, which gives a
// warning, would fail as well.
TEST_F(CameraProgramTest, EveryFormatAndSizeOfThePatternGivesThatPicture) {
  for (const char* pszFormat : {"YUYV", "MJPG"}) {
    for (const auto& [w, h] : {std::pair{640, 480}, std::pair{1280, 720}, std::pair{1920, 1080}}) {
      for (const char* pszCameraJpeg : {"0", "1"}) {
        // CameraJpeg=1 needs a camera that sends MJPG; with YUYV it would give a warning and break
        // the check for empty output. That leaves nine runs: three for YUYV and six for MJPG.
        if (std::string(pszFormat) == "YUYV" && *pszCameraJpeg == '1') continue;
        SCOPED_TRACE(std::string(pszFormat) + " " + std::to_string(w) + "x" + std::to_string(h) + " CameraJpeg " +
                     pszCameraJpeg);
        const CRunResult r = Run("PixelFormat=" + std::string(pszFormat) + "\nCaptureWidth=" + std::to_string(w) +
                                 "\nCaptureHeight=" + std::to_string(h) + "\nCameraJpeg=" + pszCameraJpeg + "\n");
        EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
        EXPECT_EQ(r.sStderr, "");
        const CPicture picture = Picture();
        EXPECT_EQ(picture.nWidth, w);
        EXPECT_EQ(picture.nHeight, h);
      }
    }
  }
}

// Of the pattern's sizes, 1280x720 is off by 280 and 20, 640x480 by 360 and 220 and 1920x1080 by
// 920 and 380. The run makes several captures, and comparing the whole of standard error shows
// that the warning isn't repeated for each.
TEST_F(CameraProgramTest, ASizeThePatternLacksGivesTheNearestAndOneWarning) {
  const CRunResult r = Run("CaptureWidth=1000\nCaptureHeight=700\nPeriodicInterval=100\nMaxCaptures=3\n");
  EXPECT_EQ(r.nExitStatus, 0);
  EXPECT_EQ(r.sStderr, "corvisk: warning: the camera offers no 1000x700; the nearest size it offers, 1280x720, is used\n");
  const CPicture picture = Picture();
  EXPECT_EQ(picture.nWidth, 1280);
  EXPECT_EQ(picture.nHeight, 720);
}

// Every probe is a known point of the upright picture moved by the expected transformation. Flip=1
// takes x to 639 - x, so the clock's (140, 370) goes to (499, 370); Flip=2 takes y to 479 - y,
// giving (140, 109). Rotate=90 takes (x, y) to (479 - y, x), giving (109, 140), and Flip=1 on top
// of it gives (370, 140): the flip comes after the rotation.
TEST_F(CameraProgramTest, RotationAndFlipsMoveTheCornersAndTheClock) {
  const test::CRgb kWhite{255, 255, 255}, kBlack{0, 0, 0}, kPaper{16, 16, 16}, kYellow{255, 255, 0};
  struct CProbe {
    int x, y;
    test::CRgb colour;
  };
  // The keys of one run, the size expected of its picture and the points to look at. A quarter
  // turn swaps width and height.
  struct CCase {
    const char* pszKeys;
    int nWidth, nHeight;
    std::vector<CProbe> probes;
  };
  // At 640x480 the left bar is white, the right one black, and the clock's dark box has (140, 370)
  // inside it, below the yellow bar's (140, 109).
  const CCase cases[] = {
      {"", 640, 480, {{2, 2, kWhite}, {637, 2, kBlack}, {2, 477, kWhite}, {140, 370, kPaper}, {140, 109, kYellow}}},
      {"Flip=1\n", 640, 480, {{2, 2, kBlack}, {637, 2, kWhite}, {499, 370, kPaper}}},
      {"Flip=2\n", 640, 480, {{2, 2, kWhite}, {637, 477, kBlack}, {140, 109, kPaper}, {140, 370, kYellow}}},
      {"Rotate=180\n", 640, 480, {{2, 2, kBlack}, {637, 2, kWhite}, {637, 477, kWhite}, {499, 109, kPaper}}},
      {"Rotate=90\n", 480, 640, {{2, 2, kWhite}, {477, 2, kWhite}, {2, 637, kBlack}, {109, 140, kPaper}}},
      {"Rotate=270\n", 480, 640, {{2, 2, kBlack}, {2, 637, kWhite}, {370, 499, kPaper}}},
      {"Rotate=90\nFlip=1\n", 480, 640, {{2, 2, kWhite}, {2, 637, kBlack}, {370, 140, kPaper}}},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.pszKeys);
    const CRunResult r = Run(c.pszKeys);
    EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
    const CPicture picture = Picture();
    // These two stop the test when they fail, because the probes below would index outside a
    // picture of another shape.
    ASSERT_EQ(picture.nWidth, c.nWidth);
    ASSERT_EQ(picture.nHeight, c.nHeight);
    for (const CProbe& probe : c.probes) {
      const test::CRgb seen = picture.At(probe.x, probe.y);
      // JPEG is lossy, so a channel may be off by up to 24. The probes near a border stay two
      // pixels inside it.
      EXPECT_NEAR(seen.r, probe.colour.r, 24) << probe.x << "," << probe.y;
      EXPECT_NEAR(seen.g, probe.colour.g, 24) << probe.x << "," << probe.y;
      EXPECT_NEAR(seen.b, probe.colour.b, 24) << probe.x << "," << probe.y;
    }
  }
}

TEST_F(CameraProgramTest, AveragingLowersTheNoise) {
  // Low contrast keeps the picture away from black and white, where noise would be clipped.
  const std::string sKeys = "Controls=contrast=25\nJpegQuality=100\n";
  // The reference run has no noise. Settings and clock are those of the later runs, so what
  // differs from it afterwards is the noise and the little that encoding adds.
  ASSERT_EQ(Run(sKeys).nExitStatus, 0);
  const CPicture clean = Picture();
  // Root of the mean squared difference from the clean picture, over all bytes. The casts to
  // uint8_t matter where char is signed: 200 would otherwise be read as -56.
  auto rms = [&](const CPicture& p) {
    double d = 0;
    for (size_t n = 0; n < p.sRgb.size(); ++n) d += std::pow(double(uint8_t(p.sRgb[n])) - uint8_t(clean.sRgb[n]), 2);
    return std::sqrt(d / p.sRgb.size());
  };
  std::map<int, double> noise;
  for (const int nFrames : {1, 4, 16}) {
    const CRunResult r = Run(sKeys + "Frames=" + std::to_string(nFrames) + "\n", {{"CORVISK_TEST_PATTERN_NOISE", "40"}});
    ASSERT_EQ(r.nExitStatus, 0) << r.sStderr;
    noise[nFrames] = rms(Picture());
    RecordProperty("rms_noise_frames_" + std::to_string(nFrames), std::to_string(noise[nFrames]));
  }
  // Even noise of -40..40 has an RMS of about 23; the mean of n frames about 23 / sqrt(n).
  EXPECT_GT(noise[1], 15);
  // Four times the frames should halve the noise; 0.6 leaves room for rounding and JPEG loss. From
  // 23 the ideal is 11.5 and the limit 13.8, then from 11.5 to 16 frames the ideal is 5.8 and the
  // limit 6.9.
  EXPECT_LT(noise[4], noise[1] * 0.6);
  EXPECT_LT(noise[16], noise[4] * 0.6);
}

// Both values lie inside the control's range of -64 to 64, so neither is left out with a warning.
// The means must be more than 60 of 255 levels apart, far more than encoding could cause.
TEST_F(CameraProgramTest, BrightnessHighGivesABrighterPictureThanLow) {
  ASSERT_EQ(Run("Controls=brightness=-50\n").nExitStatus, 0);
  const double dLow = Picture().Mean();
  ASSERT_EQ(Run("Controls=brightness=50\n").nExitStatus, 0);
  const double dHigh = Picture().Mean();
  RecordProperty("mean_brightness_low", std::to_string(dLow));
  RecordProperty("mean_brightness_high", std::to_string(dHigh));
  EXPECT_GT(dHigh, dLow + 60);
}

// One list with three fates: gain doesn't exist, brightness=99 is out of range, and contrast=80
// fits 0 to 100 and so goes unmentioned. The bad entries are reported in the order of the list,
// and the run still counts as a success.
TEST_F(CameraProgramTest, AnUnknownOrBadControlWarnsAndThePictureIsStillMade) {
  const CRunResult r = Run("Controls=gain=3,brightness=99,contrast=80\n");
  EXPECT_EQ(r.nExitStatus, 0);
  EXPECT_EQ(r.sStderr,
            "corvisk: warning: the camera has no control \"gain\" (corvisk --list-controls lists its controls); it is "
            "left out\n"
            "corvisk: warning: camera control brightness=99 is outside -64 to 64; it is left out\n");
  EXPECT_EQ(Picture().nWidth, 640);
}

// The picture as Chromium shows it on its own, at its natural size (a screenshot of a window of
// that size, decoded by ImageMagick); empty when Chromium shows nothing.
std::string ChromiumRendering(const test::CTempDir& dir, const std::string& sPicture, int nWidth, int nHeight) {
  // A profile inside the test's directory keeps the browser away from the user's own, and it goes
  // when the directory does.
  std::filesystem::create_directories(dir / "profile");
  std::vector<std::string> argv = {"/usr/bin/chromium", "--headless", "--disable-gpu", "--no-first-run",
                                   "--disable-extensions", "--disable-background-networking", "--disable-sync",
                                   "--hide-scrollbars", "--host-resolver-rules=MAP * ~NOTFOUND",
                                   "--user-data-dir=" + dir / "profile",
                                   "--window-size=" + std::to_string(nWidth) + "," + std::to_string(nHeight),
                                   "--screenshot=" + dir / "chromium.png", "file://" + dir / sPicture};
  if (::geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");  // the sandbox refuses root
  const CRunResult r = test::RunProgram(argv, {}, dir.Path(), 90);
  // An empty result makes the caller's comparison of sizes fail, which reports the missing
  // picture.
  if (r.nExitStatus != 0) return {};
  return test::DecodeToRgb(dir / "chromium.png");
}

// With CameraJpeg=1 the camera's compressed data must reach the file unchanged; only the Huffman
// tables are added. Whole files would therefore differ, so the scan data is compared, and then
// Chromium has to show the picture that ImageMagick decodes.
TEST_F(CameraProgramTest, CameraJpegStoresThePatternsFrameWithTheStandardTables) {
  const CRunResult r = Run("PixelFormat=MJPG\nCaptureWidth=1280\nCaptureHeight=720\nCameraJpeg=1\n");
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  EXPECT_EQ(r.sStderr, "");
  const std::string sFile = test::ReadFileBytes(m_dir / "pic.jpg");
  const std::vector<unsigned char> vStored(sFile.begin(), sFile.end());
  const std::vector<unsigned char> vSent = PatternFrameBytes(V4L2_PIX_FMT_MJPEG, 1280, 720, kClockMs);
  EXPECT_FALSE(HasHuffmanTables(vSent)) << "the pattern sends its frames as cameras do, without tables";
  EXPECT_TRUE(HasHuffmanTables(vStored));
  // Without this, two empty results of ScanData would compare equal and prove nothing.
  ASSERT_FALSE(ScanData(vSent).empty());
  EXPECT_EQ(ScanData(vStored), ScanData(vSent));
  const CPicture picture = Picture();
  EXPECT_EQ(picture.nWidth, 1280);
  // The skip comes after the checks that need no browser, so those still count on a machine
  // without Chromium.
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  const std::string sShown = ChromiumRendering(m_dir, "pic.jpg", 1280, 720);
  ASSERT_EQ(sShown.size(), picture.sRgb.size()) << "Chromium showed no picture";
  // Mean absolute difference for each byte. Two decoders may round and scale up the colour
  // differently, so an average of up to 3 levels is allowed rather than asking for equality.
  double dDifference = 0;
  for (size_t n = 0; n < sShown.size(); ++n) dDifference += std::abs(int(uint8_t(sShown[n])) - uint8_t(picture.sRgb[n]));
  EXPECT_LT(dDifference / sShown.size(), 3.0) << "Chromium shows another picture than ImageMagick decodes";
}

TEST_F(CameraProgramTest, CameraJpegIsUploadedAsItCameAndWithoutADestinationIsReported) {
  std::string sError;
  auto server = test::CTestFtpServer::Start({}, &sError);
  ASSERT_TRUE(server) << sError;
  const std::string sCamera = "PixelFormat=MJPG\nCameraJpeg=1\n";
  // File= (empty) overrides the fixture's File, since the first occurrence of a key wins.
  const CRunResult r = Run("File=\n" + sCamera + "Server=127.0.0.1\nPort=" + std::to_string(server->Port()) +
                           "\nUser=corvisk\nPassword=s3cret\nRemoteFile=/cam.jpg\n");
  EXPECT_EQ(r.nExitStatus, 0) << r.sStderr;
  const std::string sUploaded = test::ReadFileBytes(server->Root() + "/cam.jpg");
  // No CaptureWidth or CaptureHeight is set, so the pattern sends its 640x480. The uploaded scan
  // data must match a frame rendered here at the same clock time.
  const std::vector<unsigned char> vSent = PatternFrameBytes(V4L2_PIX_FMT_MJPEG, 640, 480, kClockMs);
  EXPECT_EQ(ScanData(std::vector<unsigned char>(sUploaded.begin(), sUploaded.end())), ScanData(vSent));
  // The same settings without a server leave the picture nowhere to go, which must end in status 1
  // and one message.
  const CRunResult none = Run("File=\n" + sCamera);
  EXPECT_EQ(none.nExitStatus, 1);
  EXPECT_EQ(none.sStderr, "corvisk: Please specify a valid \"Server\"/\"RemoteFile\" combination or \"File\" "
                          "value(s) in the ini file\n");
}

// A rotation can't be applied to the camera's compressed frame, so the program warns, encodes as
// usual and still succeeds. The width of 480 proves that the 640x480 picture was turned and not
// stored as it came.
TEST_F(CameraProgramTest, CameraJpegWithARotationEncodesAndSaysSo) {
  const CRunResult r = Run("PixelFormat=MJPG\nCameraJpeg=1\nRotate=90\n");
  EXPECT_EQ(r.nExitStatus, 0);
  EXPECT_EQ(r.sStderr, std::string("corvisk: warning: CameraJpeg=1 needs a camera that sends MJPG, and no Rotate, "
                                   "Flip, Frames, Caption or Logo; pictures are encoded\n"));
  EXPECT_EQ(Picture().nWidth, 480);
}

// The listings are compared as whole texts, so a change of a column's width or of the order breaks
// this test.
TEST_F(CameraProgramTest, ListingsShowWhatThePatternOffers) {
  const CRunResult cameras = Run("", {}, {"--list-cameras"});
  EXPECT_EQ(cameras.nExitStatus, 0);
  EXPECT_EQ(cameras.sStdout,
            "Index  Node      Name                  Bus\n"
            "0      built in  Corvisk Test Pattern  platform:corvisk-test-pattern\n");
  // A size in place of the "1" makes it the current one and adds it to the lists: 800x600 appears
  // under YUYV and MJPG between the fixed sizes, and is the one size of RGB3.
  const CRunResult formats = Run("", {{"CORVISK_TEST_PATTERN", "800x600"}}, {"--list-formats", "0"});
  EXPECT_EQ(formats.nExitStatus, 0);
  EXPECT_EQ(formats.sStdout,
            "Camera 0: Corvisk Test Pattern\n"
            "Current format: RGB3 800x600, 30 fps\n"
            "\n"
            "YUYV  YUYV 4:2:2\n"
            "  640x480     30, 15 fps\n"
            "  800x600     30, 15 fps\n"
            "  1280x720    30, 15 fps\n"
            "  1920x1080   30, 15 fps\n"
            "\n"
            "MJPG  Motion-JPEG (compressed)\n"
            "  640x480     30, 15 fps\n"
            "  800x600     30, 15 fps\n"
            "  1280x720    30, 15 fps\n"
            "  1920x1080   30, 15 fps\n"
            "\n"
            "RGB3  24-bit RGB 8-8-8\n"
            "  800x600     30, 15 fps\n");
  // The index comes from the settings when it is not given.
  const CRunResult controls = Run("DeviceName=corvisk test pattern\n", {}, {"--list-controls", "cam.ini"});
  EXPECT_EQ(controls.nExitStatus, 0);
  EXPECT_EQ(controls.sStdout,
            "Camera 0: Corvisk Test Pattern\n"
            "Current format: RGB3 640x480, 30 fps\n"
            "\n"
            "brightness            int      -64 to 64, default 0, value 0\n"
            "contrast              int      0 to 100, default 50, value 50\n"
            "saturation            int      0 to 100, default 50, value 50\n"
            "power_line_frequency  menu     0 to 2, default 1, value 1\n"
            "                        0: Disabled\n"
            "                        1: 50 Hz\n"
            "                        2: 60 Hz\n");
  // Two ways to name a missing camera: an index on the command line, and DeviceIndex in the ini
  // file when the command line has none. Both must give status 2 and leave standard output empty.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--list-formats", "4"}, std::vector<std::string>{"--list-controls", "cam.ini"}}) {
    const CRunResult none = Run("DeviceIndex=7\n", {}, args);
    EXPECT_EQ(none.nExitStatus, 2);
    EXPECT_EQ(none.sStdout, "");
    EXPECT_NE(none.sStderr.find("there is no camera at index"), std::string::npos);
  }
  // Without the pattern the machine's own cameras count; the test relies on there being none at
  // index 9.
  const CRunResult noPattern = Run("", {{"CORVISK_TEST_PATTERN", kUnset}}, {"--list-formats", "9"});
  EXPECT_EQ(noPattern.nExitStatus, 2);
}

}  // namespace
}  // namespace corvisk

namespace corvisk {
namespace {

// True when a temporary file of a capture (COR*.tmp) lies somewhere below sFolder.
bool HasCaptureFile(const std::string& sFolder) {
  // With an error code, a folder that can't be opened gives an empty range instead of an
  // exception, and the answer is false.
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sFolder, ec)) {
    // A search backwards from position 0 can match only at the start of the name, so this asks for
    // the prefix alone.
    if (entry.path().filename().string().rfind("COR", 0) == 0) return true;
  }
  return false;
}

// A termination signal while a picture waits for a thousand frames to be skipped (more than a
// minute at 15 frames a second) ends the run at once, as a signal during any capture does: status
// 1, nothing to report, no picture and no temporary file left.
TEST_F(CameraProgramTest, ASignalEndsTheSkippedFrames) {
  // Both ways of making a picture skip frames, and each must notice the signal: the one that
  // encodes and the one that keeps the camera's JPEG.
  for (const char* pszCameraJpeg : {"0", "1"}) {
    SCOPED_TRACE(std::string("CameraJpeg=") + pszCameraJpeg);
    // Run waits for the program to end, so this test writes its own settings and starts the
    // program in the background.
    test::WriteFileBytes(m_dir / "cam.ini", std::string("[General]\nWidth=320\nHeight=240\nTimerInterval=50\n") +
                                                "File=pic.jpg\nSkipFrames=1000\nFrameRate=15\nPixelFormat=MJPG\n" +
                                                "CameraJpeg=" + pszCameraJpeg + "\n");
    const std::string sOutput = m_dir / "output.txt";
    test::CBackgroundProgram program({test::ProgramPath(), "cam.ini"},
                                     {{"DISPLAY", kUnset}, {"WAYLAND_DISPLAY", kUnset}, {"QT_QPA_PLATFORM", kUnset},
                                      {"TMPDIR", m_dir / "tmp"}, {"CORVISK_TEST_PATTERN", "1"}},
                                     m_dir.Path(), sOutput);
    // The capture has begun once its temporary file is there; a picture of the camera's own JPEG
    // has none when it is saved locally: its skipping has begun once the start is over.
    if (*pszCameraJpeg == '1') {
      ::usleep(1500000);
    } else {
      // Looks every 10 ms, for some ten seconds at most. If the file never appears the signal is
      // sent all the same, and the checks below judge the outcome.
      for (int n = 0; n < 1000 && !HasCaptureFile(m_dir / "tmp"); ++n) ::usleep(10000);
    }
    ::kill(program.Pid(), SIGTERM);
    // Status 1 is the program's own exit after it has handled the signal. Its output serves as the
    // message of a failure.
    EXPECT_EQ(program.Wait(40), 1) << test::ReadFileBytes(sOutput);
    EXPECT_EQ(test::ReadFileBytes(sOutput), "");
    EXPECT_FALSE(std::filesystem::exists(m_dir / "pic.jpg"));
    EXPECT_FALSE(HasCaptureFile(m_dir / "tmp")) << "temporary files left behind";
  }
}

}  // namespace
}  // namespace corvisk
