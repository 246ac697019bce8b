// CPU time per capture of a 1920 x 1080 MJPG camera (the test pattern, its clock held so that its
// own encoding is done once): the camera's own JPEG stored as it came ("CameraJpeg") next to the
// usual path (frame decoded to a bitmap file, loaded, encoded at quality 70, saved), in one run.
#include <linux/videodev2.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/common/patternbench.h"
#include "platform/imaging.h"

namespace {

using corvisk::bench::CpuSeconds;

double EncodePathCpu(corvisk::CAVICapWnd& wnd, const std::string& sDir, int nRounds) {
  const double dStart = CpuSeconds();
  for (int i = 0; i < nRounds; ++i) {
    const std::string sBmp = sDir + "/cycle.bmp";
    if (!wnd.FileSaveDIB(sBmp)) std::exit(1);
    auto pImage = corvisk::CImage::FromFile(sBmp);
    if (pImage->GetLastStatus() != corvisk::ImageStatus::Ok) std::exit(1);
    if (!pImage->Save(sDir + "/encoded.jpg", 1, 70).Ok()) std::exit(1);
  }
  return CpuSeconds() - dStart;
}

double CameraJpegCpu(corvisk::CAVICapWnd& wnd, const std::string& sDir, int nRounds) {
  const double dStart = CpuSeconds();
  std::vector<unsigned char> vJpeg;
  for (int i = 0; i < nRounds; ++i) {
    if (!wnd.TakeCameraJpeg(vJpeg)) std::exit(1);
    if (!corvisk::SaveJpegData(sDir + "/camera.jpg", vJpeg).Ok()) std::exit(1);
  }
  return CpuSeconds() - dStart;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("CORVISK_TEST_PATTERN_CLOCK", "12:00:00", 1);
  corvisk::bench::CPatternBench bench(argc, argv);
  if (!bench.Ready()) return 1;
  const int nRounds = argc > 1 ? std::atoi(argv[1]) : 40;
  const std::string& sDir = bench.Dir();
  corvisk::CAVICapWnd& wnd = bench.Window();
  // Connected again, asking for MJPG frames.
  corvisk::CCaptureRequest request;
  request.nWidth = 1920;
  request.nHeight = 1080;
  request.dwPixelFormat = V4L2_PIX_FMT_MJPEG;
  wnd.SetCaptureRequest(request);
  if (!corvisk::bench::ConnectTestPattern(wnd, 640, 360) || !wnd.CanTakeCameraJpeg()) return 1;

  const auto [dEncode, dCamera] = corvisk::bench::MeasureAlternately(
      [&](int n) { return EncodePathCpu(wnd, sDir, n); }, [&](int n) { return CameraJpegCpu(wnd, sDir, n); }, nRounds);
  std::printf("encode path, 1920x1080 MJPG, quality 70: %.2f ms CPU per capture\n", 1000 * dEncode / nRounds);
  std::printf("CameraJpeg, the same frames:            %.2f ms CPU per capture\n", 1000 * dCamera / nRounds);
  std::printf("ratio (CameraJpeg / encode path): %.3f\n", dCamera / dEncode);
  for (const char* psz : {"/cycle.bmp", "/encoded.jpg", "/camera.jpg"}) ::unlink((sDir + psz).c_str());
  ::rmdir(sDir.c_str());
  return 0;
}
