// The camera's JPEG frames made files, rotation and flips, averaging, and the test pattern as a
// camera: its formats, controls and frames.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <map>
#include <cstring>
#include <fcntl.h>

#include "capture/frameops.h"
#include "capture/mjpegframe.h"
#include "capture/patterndevice.h"
#include "capture/v4l2driver.h"
#include "fakecamera.h"
#include "scopedenv.h"

namespace corvisk {
namespace {

// Checks what happens to pictures after capture: turning camera JPEG frames into complete files,
// rotating, flipping and averaging RGB frames, and reading the generated pattern through the
// normal driver path. The JPEG tests encode a drawn pattern with TurboJPEG, strip or damage the
// result, pass it through MakeStandaloneJpeg and compare tables, scan bytes and decoded pixels.
// The pattern tests share a fixture that sets environment variables before connecting and holds
// the clock, so separate captures can be compared byte by byte. Their reference pictures are drawn
// directly for the same time of day.
std::vector<unsigned char> EncodeWithTurboJpeg(const CRgbFrame& frame, int nSubsampling) {
  tjhandle h = tjInitCompress();
  // A null pointer makes TurboJPEG allocate the output itself. The buffer then has to be released
  // with tjFree, after the bytes are copied into the vector.
  unsigned char* p = nullptr;
  unsigned long n = 0;
  EXPECT_EQ(tjCompress2(h, frame.vPixels.data(), frame.nWidth, 0, frame.nHeight, TJPF_RGB, &p, &n, nSubsampling, 85, 0),
            0);
  std::vector<unsigned char> v(p, p + n);
  tjFree(p);
  tjDestroy(h);
  return v;
}

// The pixels TurboJPEG decodes, or nothing when it refuses the data.
std::vector<unsigned char> Decode(const std::vector<unsigned char>& vJpeg, int& nWidth, int& nHeight) {
  tjhandle h = tjInitDecompress();
  int nSubsampling = 0, nColourspace = 0;
  std::vector<unsigned char> vPixels;
  // The header has to be read first because it gives the size of the pixel buffer. If that fails,
  // the result stays empty and the handle is still destroyed below.
  if (tjDecompressHeader3(h, vJpeg.data(), vJpeg.size(), &nWidth, &nHeight, &nSubsampling, &nColourspace) == 0) {
    // Widened before multiplying, so the product is computed in size_t and not in int.
    vPixels.resize(static_cast<size_t>(nWidth) * nHeight * 3);
    if (tjDecompress2(h, vJpeg.data(), vJpeg.size(), vPixels.data(), nWidth, 0, nHeight, TJPF_RGB, 0) != 0) vPixels.clear();
  }
  tjDestroy(h);
  return vPixels;
}

// The Huffman tables a file defines, by class and id: the code counts and symbols of each.
std::map<int, std::vector<unsigned char>> HuffmanTables(const std::vector<unsigned char>& v) {
  std::map<int, std::vector<unsigned char>> tables;
  // Starts after the two-byte start marker and hops from segment to segment. It stops at 0xDA, the
  // start of the scan, because compressed data follows there and no longer has this layout.
  for (size_t n = 2; n + 4 <= v.size() && v[n] == 0xFF && v[n + 1] != 0xDA;) {
    // The length is big-endian and counts its own two bytes but not the marker. Bytes 01 A2 mean
    // 418, so the next segment begins at n + 420.
    const size_t nEnd = n + 2 + (size_t{v[n + 2]} << 8 | v[n + 3]);
    if (v[n + 1] == 0xC4) {
      // One segment may hold several tables: class and id, 16 counts, the symbols.
      for (size_t p = n + 4; p + 17 <= nEnd;) {
        // The 16 counts say how many codes there are of each length from 1 to 16 bits; their sum
        // is the number of symbols that follow.
        size_t nSymbols = 0;
        for (int k = 1; k <= 16; ++k) nSymbols += v[p + k];
        // The key is the class and id byte, and the value leaves that byte out. A table with 12
        // symbols stores 16 + 12 = 28 bytes and moves p on by 29. A later table with the same key
        // replaces the earlier one.
        tables[v[p]].assign(v.begin() + p + 1, v.begin() + p + 17 + nSymbols);
        p += 17 + nSymbols;
      }
    }
    n = nEnd;
  }
  return tables;
}

// Always drawn for noon, so every call with the same size gives the same picture.
CRgbFrame PatternFrame(int nWidth, int nHeight) {
  CRgbFrame frame;
  DrawTestPattern(frame, nWidth, nHeight, 12 * 3600000LL);
  return frame;
}

TEST(CameraJpegTest, TheStandardTablesGoInWhereAFrameHasNone) {
  for (const int nSubsampling : {TJSAMP_422, TJSAMP_420, TJSAMP_444}) {
    SCOPED_TRACE(nSubsampling);
    const CRgbFrame frame = PatternFrame(320, 240);
    const std::vector<unsigned char> vFull = EncodeWithTurboJpeg(frame, nSubsampling);
    // The encoder writes its tables, so they are taken out to imitate a camera that sends frames
    // without them. The full version stays as the reference.
    const std::vector<unsigned char> vSent = WithoutHuffmanTables(vFull);
    ASSERT_TRUE(HasHuffmanTables(vFull));
    ASSERT_FALSE(HasHuffmanTables(vSent));
    int w = 0, h = 0;
    std::vector<unsigned char> vFile;
    ASSERT_TRUE(MakeStandaloneJpeg(vSent.data(), vSent.size(), 320, 240, vFile));
    EXPECT_TRUE(HasHuffmanTables(vFile));
    // The encoder used the standard tables: ours are the same, and the pictures equal.
    EXPECT_EQ(HuffmanTables(vFile), HuffmanTables(vFull));
    // Baseline colour JPEG uses a DC and an AC table for brightness and another pair for colour.
    EXPECT_EQ(HuffmanTables(vFile).size(), 4u);
    EXPECT_EQ(Decode(vFile, w, h), Decode(vFull, w, h));
    // Equal scan bytes show that only headers were added and the picture was not compressed again.
    EXPECT_EQ(ScanData(vFile), ScanData(vSent));
    // A frame with its tables stays as it came.
    std::vector<unsigned char> vKept;
    ASSERT_TRUE(MakeStandaloneJpeg(vFull.data(), vFull.size(), 320, 240, vKept));
    EXPECT_EQ(vKept, vFull);
  }
}

// Builds each kind of damage from one good frame, so every row differs from a valid input in a
// single respect. Frames with a missing part must be refused, while padding after the end is
// accepted.
TEST(CameraJpegTest, DamagedFramesAreRefused) {
  const std::vector<unsigned char> vGood = WithoutHuffmanTables(EncodeWithTurboJpeg(PatternFrame(64, 48), TJSAMP_422));
  // Finds the marker that starts the scan. The search begins at 2, so 0 is free to mean that none
  // was found.
  const size_t nSos = [&] {
    for (size_t n = 2; n + 1 < vGood.size(); ++n) {
      if (vGood[n] == 0xFF && vGood[n + 1] == 0xDA) return n;
    }
    return size_t{0};
  }();
  ASSERT_GT(nSos, 0u);
  // The first byte of compressed data, after the two marker bytes and the scan header with its
  // stated length.
  const size_t nScan = nSos + 2 + (size_t{vGood[nSos + 2]} << 8 | vGood[nSos + 3]);
  struct CCase {
    const char* pszName;
    std::vector<unsigned char> vFrame;
    uint32_t nWidth = 64, nHeight = 48;
    bool bStored;
  };
  std::vector<unsigned char> vPadded = vGood;
  vPadded.insert(vPadded.end(), 300, 0);  // cameras pad their buffers
  std::vector<unsigned char> vNoStart(vGood.begin() + 2, vGood.end());
  // Ends halfway through what follows the scan header: with nScan at 400 and 2000 bytes in all, it
  // keeps 1200 bytes. The headers stay complete, so only the scan can give the damage away.
  std::vector<unsigned char> vCutScan(vGood.begin(), vGood.begin() + (nScan + vGood.size()) / 2);
  // Drops just the two bytes of the end marker; all picture data is still there.
  std::vector<unsigned char> vNoEnd(vGood.begin(), vGood.end() - 2);
  std::vector<unsigned char> vCutHeader(vGood.begin(), vGood.begin() + nSos / 2);
  // Complete headers followed directly by an end marker, so checking the markers alone would not
  // reject it.
  std::vector<unsigned char> vEmptyScan(vGood.begin(), vGood.begin() + nScan);
  vEmptyScan.insert(vEmptyScan.end(), {0xFF, 0xD9});
  const CCase cases[] = {
      {"whole", vGood, 64, 48, true},
      {"padding after the end", vPadded, 64, 48, true},
      {"no start marker", vNoStart, 64, 48, false},
      {"headers cut off", vCutHeader, 64, 48, false},
      {"scan cut off", vCutScan, 64, 48, false},
      {"no end marker", vNoEnd, 64, 48, false},
      {"an empty scan", vEmptyScan, 64, 48, false},
      {"another size than the format's", vGood, 640, 480, false},
      {"nothing", {}, 64, 48, false},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    std::vector<unsigned char> vFile;
    EXPECT_EQ(MakeStandaloneJpeg(c.vFrame.data(), c.vFrame.size(), c.nWidth, c.nHeight, vFile), c.bStored);
    // For a refused frame only the return value is checked, not what vFile holds.
    if (!c.bStored) continue;
    int w = 0, h = 0;
    EXPECT_FALSE(Decode(vFile, w, h).empty());
    // The padded row shows why this matters: its input ends in 300 zero bytes, and the file must
    // end at the marker instead.
    EXPECT_EQ(vFile.back(), 0xD9);
  }
}

TEST(FrameOpsTest, RotationAndFlipsMoveTheCorners) {
  // A 3x2 frame with a colour of its own in each pixel.
  CRgbFrame in;
  in.Resize(3, 2);
  // Numbers the pixels through their red byte: pixel 0 holds 10 and pixel 5 holds 60.
  for (int n = 0; n < 6; ++n) in.vPixels[3 * n] = static_cast<unsigned char>(10 * (n + 1));
  // Turns a red byte back into its source pixel number: 40 / 10 - 1 = 3. A byte of 0 would give
  // -1, which is no pixel of the input.
  auto at = [](const CRgbFrame& f, int x, int y) { return f.vPixels[(static_cast<size_t>(y) * f.nWidth + x) * 3] / 10 - 1; };
  struct CCase {
    int nRotate, nFlip;
    int nWidth, nHeight;
    std::vector<int> pixels;  // source pixel number (row-major in the input) of each output pixel
  };
  // Input:  0 1 2
  //         3 4 5
  const CCase cases[] = {
      {0, 0, 3, 2, {0, 1, 2, 3, 4, 5}},    {0, 1, 3, 2, {2, 1, 0, 5, 4, 3}}, {0, 2, 3, 2, {3, 4, 5, 0, 1, 2}},
      {90, 0, 2, 3, {3, 0, 4, 1, 5, 2}},   {180, 0, 3, 2, {5, 4, 3, 2, 1, 0}}, {270, 0, 2, 3, {2, 5, 1, 4, 0, 3}},
      {90, 1, 2, 3, {0, 3, 1, 4, 2, 5}},   {90, 2, 2, 3, {5, 2, 4, 1, 3, 0}}, {180, 1, 3, 2, {3, 4, 5, 0, 1, 2}},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.nRotate) + " flip " + std::to_string(c.nFlip));
    CRgbFrame out;
    // Rotation is clockwise and the flip comes after it; 1 mirrors left to right, 2 top to bottom.
    // At 90 degrees the output rows are 3 0, 4 1, 5 2, and flip 1 makes them 0 3, 1 4, 2 5.
    // Flipping first would exchange the expected results of the two rows that combine 90 with a
    // flip.
    TransformFrame(in, c.nRotate, c.nFlip, out);
    ASSERT_EQ(out.nWidth, c.nWidth);
    ASSERT_EQ(out.nHeight, c.nHeight);
    std::vector<int> got;
    for (int y = 0; y < out.nHeight; ++y) {
      for (int x = 0; x < out.nWidth; ++x) got.push_back(at(out, x, y));
    }
    EXPECT_EQ(got, c.pixels);
  }
}

// The three channels cover three cases: (0 + 1 + 1) / 3 rounds up to 1, three times 255 needs a
// sum wider than a byte, and (100 + 103 + 103) / 3 is exactly 102.
TEST(FrameOpsTest, AveragingGivesTheRoundedMean) {
  CFrameAverager averager;
  CRgbFrame a, b, mean;
  a.Resize(1, 1);
  b.Resize(1, 1);
  a.vPixels = {0, 255, 100};
  b.vPixels = {1, 255, 103};
  averager.Add(a);
  averager.Add(b);
  averager.Add(b);
  averager.TakeMean(mean);
  EXPECT_EQ(mean.vPixels, (std::vector<unsigned char>{1, 255, 102}));
  // Taking the mean also empties the averager, so it can start on the next group.
  EXPECT_EQ(averager.Count(), 0);
}

// The test pattern through the drivers' own table, as the program reaches it.
class CPatternCameraTest : public ::testing::Test {
 protected:
  // Goes through the same function as the program instead of constructing a driver, and does not
  // start streaming itself. The pointer is checked before use because EXPECT lets a null one
  // through.
  std::unique_ptr<CCaptureDriver> Connect(const CCaptureRequest& request) {
    auto pDriver = ConnectCaptureDriver(0, request);
    EXPECT_NE(pDriver, nullptr);
    if (pDriver) m_vWarnings = pDriver->TakeWarnings();
    return pDriver;
  }

  test::CFakeCameras m_cameras;  // no cameras: the pattern takes index 0
  CScopedDeviceOps m_ops{m_cameras};
  test::CScopedEnv m_pattern{"CORVISK_TEST_PATTERN", "1"};
  // Holds the pattern's time, so pictures taken at different moments can be equal. The noise
  // variable is removed for the same reason.
  test::CScopedEnv m_clock{"CORVISK_TEST_PATTERN_CLOCK", "10:20:30.4"};
  test::CScopedEnv m_noise{"CORVISK_TEST_PATTERN_NOISE", std::nullopt};
  std::vector<std::string> m_vWarnings;
};

TEST_F(CPatternCameraTest, EveryFormatAndSizeGivesItsFrames) {
  // The held time 10:20:30.4 in milliseconds after midnight: 37230 seconds and 400 ms, or
  // 37230400.
  constexpr long long kMs = ((10 * 60LL + 20) * 60 + 30) * 1000 + 400;
  for (const uint32_t dwFormat : {uint32_t{V4L2_PIX_FMT_YUYV}, uint32_t{V4L2_PIX_FMT_MJPEG}}) {
    for (const auto& [w, h] : {std::pair{640, 480}, std::pair{1280, 720}, std::pair{1920, 1080}}) {
      SCOPED_TRACE(FourCCText(dwFormat) + " " + std::to_string(w) + "x" + std::to_string(h));
      CCaptureRequest request;
      request.nWidth = w;
      request.nHeight = h;
      request.dwPixelFormat = dwFormat;
      auto pDriver = Connect(request);
      ASSERT_NE(pDriver, nullptr);
      EXPECT_TRUE(m_vWarnings.empty()) << m_vWarnings.front();
      EXPECT_EQ(pDriver->PixelFormat(), dwFormat);
      CRgbFrame frame, drawn;
      ASSERT_EQ(pDriver->TakeFrame(EFrameWait::kFresh, frame), EFrameResult::kFrame);
      ASSERT_EQ(frame.nWidth, w);
      ASSERT_EQ(frame.nHeight, h);
      // The pattern as drawn, through the camera's format and back: near, not equal.
      DrawTestPattern(drawn, w, h, kMs);
      double dError = 0;
      // The bytes are promoted to int before the subtraction, so a negative difference is kept and
      // abs gives the distance. Divided by the number of bytes below, the sum becomes a mean error
      // per channel value.
      for (size_t n = 0; n < frame.vPixels.size(); ++n) dError += std::abs(frame.vPixels[n] - drawn.vPixels[n]);
      EXPECT_LT(dError / frame.vPixels.size(), 6.0);
      std::vector<unsigned char> vJpeg;
      const EFrameResult jpeg = pDriver->TakeCameraJpeg(vJpeg);
      // Only MJPG has camera JPEG data to give; for YUYV the call has to fail, and that is
      // expected here.
      EXPECT_EQ(jpeg, dwFormat == V4L2_PIX_FMT_MJPEG ? EFrameResult::kFrame : EFrameResult::kFailed);
      if (jpeg == EFrameResult::kFrame) {
        // Sent without tables, stored with them; the scan is the pattern's own.
        const std::vector<unsigned char> vSent = PatternFrameBytes(dwFormat, w, h, kMs);
        EXPECT_FALSE(HasHuffmanTables(vSent));
        EXPECT_TRUE(HasHuffmanTables(vJpeg));
        EXPECT_EQ(ScanData(vJpeg), ScanData(vSent));
      }
    }
  }
}

TEST_F(CPatternCameraTest, WithoutARequestItStartsAsTheDrawnPattern) {
  // Replaces the fixture's "1" for this test. It has to be set before connecting, and its
  // destructor puts the "1" back.
  test::CScopedEnv size("CORVISK_TEST_PATTERN", "800x600");
  auto pDriver = Connect({});
  ASSERT_NE(pDriver, nullptr);
  EXPECT_EQ(FourCCText(pDriver->PixelFormat()), "RGB3");
  CRgbFrame frame, drawn;
  ASSERT_EQ(pDriver->TakeFrame(EFrameWait::kFresh, frame), EFrameResult::kFrame);
  DrawTestPattern(drawn, 800, 600, ((10 * 60LL + 20) * 60 + 30) * 1000 + 400);
  // Exact equality is possible because RGB3 carries the drawn pixels without subsampling or
  // compression, unlike the formats in the test above.
  EXPECT_EQ(frame.vPixels, drawn.vPixels);
  // Its own size is among the sizes of the camera formats too.
  CCaptureRequest request;
  request.nWidth = 800;
  request.nHeight = 600;
  request.dwPixelFormat = V4L2_PIX_FMT_MJPEG;
  // The new driver is connected before the assignment destroys the old one, so for a moment both
  // exist.
  pDriver = Connect(request);
  EXPECT_TRUE(m_vWarnings.empty());
  EXPECT_EQ(pDriver->Width(), 800);
}

// Averages all channel bytes together, so it follows overall brightness. The frame must not be
// empty, since the sum is divided by its size.
double MeanOf(const CRgbFrame& frame) {
  double d = 0;
  for (unsigned char c : frame.vPixels) d += c;
  return d / frame.vPixels.size();
}

double SaturationOf(const CRgbFrame& frame) {
  double d = 0;
  for (size_t n = 0; n + 2 < frame.vPixels.size(); n += 3) {
    // The largest minus the smallest channel: grey gives 0, and 200, 50, 50 gives 150. With a
    // braced list, minmax returns values and not references, so lo and hi stay valid after the
    // statement.
    const auto [lo, hi] = std::minmax({frame.vPixels[n], frame.vPixels[n + 1], frame.vPixels[n + 2]});
    d += hi - lo;
  }
  return d / (frame.vPixels.size() / 3);
}

TEST_F(CPatternCameraTest, ControlsChangeThePicture) {
  // Connects a new driver for every picture and drops it on return. Each picture therefore depends
  // only on the controls passed in, and the held clock keeps the rest equal.
  auto picture = [&](std::vector<CControlSetting> vControls) {
    CCaptureRequest request;
    request.vControls = std::move(vControls);
    auto pDriver = Connect(request);
    EXPECT_TRUE(m_vWarnings.empty()) << m_vWarnings.front();
    CRgbFrame frame;
    EXPECT_EQ(pDriver->TakeFrame(EFrameWait::kFresh, frame), EFrameResult::kFrame);
    return frame;
  };
  const CRgbFrame plain = picture({});
  // Naming the default values must change nothing, which also pins down what the defaults are.
  EXPECT_EQ(plain.vPixels, picture({{"brightness", 0}, {"contrast", 50}, {"saturation", 50}}).vPixels);
  // Black and white parts of the pattern clip, so the mean moves by less than twice the value.
  EXPECT_GT(MeanOf(picture({{"brightness", 40}})), MeanOf(plain) + 30);
  EXPECT_LT(MeanOf(picture({{"brightness", -40}})), MeanOf(plain) - 30);
  EXPECT_LT(SaturationOf(picture({{"saturation", 0}})), 1.0);
  EXPECT_GT(SaturationOf(picture({{"saturation", 100}})), SaturationOf(picture({{"saturation", 25}})) + 50);
  const CRgbFrame flat = picture({{"contrast", 0}});
  // With no contrast, even the darkest byte is lifted to the middle value 128.
  EXPECT_EQ(*std::min_element(flat.vPixels.begin(), flat.vPixels.end()), 128);
  // This control is accepted without a warning but has no effect on the picture.
  EXPECT_EQ(plain.vPixels, picture({{"power_line_frequency", 2}}).vPixels);
}

TEST_F(CPatternCameraTest, FrameRatesAndRefusalsWhileStreaming) {
  CCaptureRequest request;
  request.nFrameRate = 15;
  auto pDriver = Connect(request);
  EXPECT_TRUE(m_vWarnings.empty());
  // A second program cannot change the format while frames are read.
  auto pOps = MakeCatalogueOps();
  const int fd = pOps->Open("/dev/video0", O_RDWR);
  ASSERT_GE(fd, 0);
  char c;
  // Reading puts this descriptor into use, even for a single byte; the result does not matter. The
  // format change below is refused because of it.
  pOps->Read(fd, &c, 1);
  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Fetches the current format first, so the request below differs from it in the pixel format
  // alone.
  ASSERT_EQ(pOps->Ioctl(fd, VIDIOC_G_FMT, &fmt), 0);
  fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
  errno = 0;
  EXPECT_EQ(pOps->Ioctl(fd, VIDIOC_S_FMT, &fmt), -1);
  EXPECT_EQ(errno, EBUSY);
  v4l2_control ctrl{V4L2_CID_BRIGHTNESS, 100};
  EXPECT_EQ(pOps->Ioctl(fd, VIDIOC_S_CTRL, &ctrl), -1);
  // errno still held EBUSY from the previous refusal, so ERANGE can only come from this call: 100
  // is outside the brightness range.
  EXPECT_EQ(errno, ERANGE);
  pOps->Close(fd);
}

TEST_F(CPatternCameraTest, NoiseDiffersFromFrameToFrameAndAveragingLowersIt) {
  // Low contrast keeps the picture away from black and white, where the noise would be clipped.
  CCaptureRequest request;
  request.vControls = {{"contrast", 25}};
  CRgbFrame clean, noisy, next;
  // The temporary driver lives until the end of this statement. The clean picture has to be taken
  // before the noise variable is set below.
  ASSERT_EQ(Connect(request)->TakeFrame(EFrameWait::kFresh, clean), EFrameResult::kFrame);
  test::CScopedEnv noise("CORVISK_TEST_PATTERN_NOISE", "40");
  auto pDriver = Connect(request);
  ASSERT_EQ(pDriver->TakeFrame(EFrameWait::kFresh, noisy), EFrameResult::kFrame);
  ASSERT_EQ(pDriver->TakeFrame(EFrameWait::kNext, next), EFrameResult::kFrame);
  EXPECT_NE(noisy.vPixels, next.vPixels);
  // Root mean square distance from the clean picture. The clock is held and the controls are the
  // same, so what remains is the noise.
  auto rms = [&](const CRgbFrame& f) {
    double d = 0;
    for (size_t n = 0; n < f.vPixels.size(); ++n) d += std::pow(f.vPixels[n] - clean.vPixels[n], 2);
    return std::sqrt(d / f.vPixels.size());
  };
  CFrameAverager averager;
  averager.Add(noisy);
  averager.Add(next);
  // Six more frames join the two already added, which makes the eight that the limit below counts
  // on.
  for (int n = 0; n < 6; ++n) {
    ASSERT_EQ(pDriver->TakeFrame(EFrameWait::kNext, next), EFrameResult::kFrame);
    averager.Add(next);
  }
  CRgbFrame mean;
  averager.TakeMean(mean);
  // Noise that is even over -40..40 has an RMS of about 23; eight frames bring it down by about sqrt(8).
  EXPECT_GT(rms(noisy), 15);
  // The expected value is about 23 / 2.83 = 8, while the limit is about 11.5, which leaves room
  // for chance.
  EXPECT_LT(rms(mean), rms(noisy) / 2);
}

}  // namespace
}  // namespace corvisk
