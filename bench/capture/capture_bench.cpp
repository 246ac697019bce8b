// CPU time of the capture cycle for one 1920 x 1080 frame (bitmap written, loaded, encoded at
// quality 70, saved) next to `cjpeg -quality 70` on the same bitmap, measured in the same run.
#include <QApplication>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/common/patternbench.h"
#include "capture/avicapwnd.h"
#include "platform/headless.h"
#include "platform/imaging.h"

namespace {

using corvisk::bench::CpuSeconds;

double CycleCpu(corvisk::CAVICapWnd& wnd, const std::string& sDir, int nRounds) {
  const double dStart = CpuSeconds(RUSAGE_SELF);
  for (int i = 0; i < nRounds; ++i) {
    const std::string sBmp = sDir + "/cycle.bmp";
    if (!wnd.FileSaveDIB(sBmp)) std::exit(1);
    auto pImage = corvisk::CImage::FromFile(sBmp);
    if (pImage->GetLastStatus() != corvisk::ImageStatus::Ok) std::exit(1);
    if (!pImage->Save(sDir + "/cycle.jpg", 1, 70).Ok()) std::exit(1);
  }
  return CpuSeconds(RUSAGE_SELF) - dStart;
}

double CjpegCpu(const std::string& sBmp, const std::string& sDir, int nRounds) {
  const double dStart = CpuSeconds(RUSAGE_CHILDREN);
  for (int i = 0; i < nRounds; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/bin/cjpeg", "cjpeg", "-quality", "70", "-outfile", (sDir + "/ref.jpg").c_str(), sBmp.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  }
  return CpuSeconds(RUSAGE_CHILDREN) - dStart;
}

}  // namespace

int main(int argc, char** argv) {
  corvisk::bench::CPatternBench bench(argc, argv);
  if (!bench.Ready()) return 1;
  const int nRounds = argc > 1 ? std::atoi(argv[1]) : 40;
  const std::string& sDir = bench.Dir();
  corvisk::CAVICapWnd& wnd = bench.Window();
  const std::string sBmp = sDir + "/frame.bmp";
  if (!wnd.FileSaveDIB(sBmp)) return 1;

  const auto [dCycle, dCjpeg] = corvisk::bench::MeasureAlternately(
      [&](int n) { return CycleCpu(wnd, sDir, n); }, [&](int n) { return CjpegCpu(sBmp, sDir, n); }, nRounds);
  std::printf("capture cycle, 1920x1080, quality 70: %.2f ms CPU per frame\n", 1000 * dCycle / nRounds);
  std::printf("cjpeg -quality 70 on the same bitmap:  %.2f ms CPU per frame\n", 1000 * dCjpeg / nRounds);
  std::printf("ratio (capture cycle / cjpeg): %.3f (target 1.15 or less)\n", dCycle / dCjpeg);
  for (const char* psz : {"/frame.bmp", "/cycle.bmp", "/cycle.jpg", "/ref.jpg"}) ::unlink((sDir + psz).c_str());
  ::rmdir(sDir.c_str());
  return 0;
}
