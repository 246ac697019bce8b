// The program's own capture cycle (CMainFrame::DoCapture, headless on the offscreen platform, with
// its temporary files in TMPDIR) on the test pattern at 1920 x 1080, its clock held so that the
// pattern draws its frame once and a capture costs the camera side one read(), against references
// measured in the same run, taking turns capture by capture:
//   - `cjpeg -quality 70` on the same bitmap, as a process (the reference of the per-capture CPU);
//   - tjCompress2 of the same pixels in memory (the encoder's own limit);
//   - the cycle with the camera's own JPEG ("CameraJpeg", the pattern sending MJPG at the same size).
// And the bytes each capture makes the kernel write to storage (write_bytes less
// cancelled_write_bytes of /proc/self/io) against the size of its JPEG: TMPDIR and the output folder
// must be on a disk file system for that (tmpfs writes nothing to storage, and the bench says so).
//
// Run: build/bench/capture/capture_bench [ROUNDS]   (TMPDIR=/some/ext4/folder to choose the disk)
//      build/bench/capture/capture_bench --cycles N   only N capture cycles, for a profiler
//      (valgrind --tool=callgrind --toggle-collect='corvisk::CMainFrame::DoCapture()' ...)
#include <QApplication>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "app/mainframe.h"
#include "app/settings.h"
#include "bench/common/cpucount.h"
#include "bench/common/patternbench.h"
#include "platform/headless.h"
#include "platform/profile.h"
#include "platform/tempfile.h"

namespace {

using corvisk::bench::CpuSeconds;

// A main frame made from the settings text, as the program makes it.
std::unique_ptr<corvisk::CMainFrame> MakeFrame(const std::string& sDir, const std::string& sName,
                                               const std::string& sKeys) {
  const std::string sIni = sDir + "/" + sName + ".ini";
  std::ofstream(sIni) << "[General]\nWidth=640\nHeight=360\nTimerInterval=100000000\n" << sKeys;
  auto pFrame = std::make_unique<corvisk::CMainFrame>(corvisk::ReadSettings(corvisk::CProfileFile::Load(sIni)));
  if (!pFrame->LoadFrame()) std::exit(1);
  return pFrame;
}

long long FileSize(const std::string& sPath) {
  struct stat st {};
  return ::stat(sPath.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The CPU of nRounds captures; their storage writes are added to nStorage.
double CycleCpu(corvisk::CMainFrame& frame, int nRounds, long long& nStorage) {
  const long long nWrittenBefore = corvisk::bench::StorageWriteBytes();
  const double dStart = CpuSeconds();
  for (int i = 0; i < nRounds; ++i) frame.DoCapture();
  const double dCpu = CpuSeconds() - dStart;
  nStorage += corvisk::bench::StorageWriteBytes() - nWrittenBefore;
  if (frame.FailedCaptures() > 0) std::exit(1);
  return dCpu;
}

double CjpegCpu(const std::string& sBmp, const std::string& sDir, int nRounds) {
  double dCpu = 0;
  for (int i = 0; i < nRounds; ++i) {
    const double d =
        corvisk::bench::ProgramCpu({"/usr/bin/cjpeg", "-quality", "70", "-outfile", sDir + "/ref.jpg", sBmp});
    if (d < 0) std::exit(1);
    dCpu += d;
  }
  return dCpu;
}

// The encoder alone: the bitmap's pixels as they lie in the file (blue-green-red, bottom-up),
// compressed in memory as the cycle compresses them.
class CInMemoryEncoder {
 public:
  explicit CInMemoryEncoder(const std::string& sBmp) {
    std::ifstream in(sBmp, std::ios::binary);
    m_vFile.assign(std::istreambuf_iterator<char>(in), {});
    if (m_vFile.size() < 54) std::exit(1);
    m_nWidth = ReadInt(18);
    m_nHeight = ReadInt(22);
    m_nOffset = ReadInt(10);
  }
  ~CInMemoryEncoder() { tjDestroy(m_handle); }

  double Cpu(int nRounds) {
    const double dStart = CpuSeconds();
    const int nPitch = (3 * m_nWidth + 3) & ~3;
    for (int i = 0; i < nRounds; ++i) {
      unsigned char* pJpeg = nullptr;
      unsigned long nSize = 0;
      if (tjCompress2(m_handle, m_vFile.data() + m_nOffset, m_nWidth, nPitch, m_nHeight, TJPF_BGR, &pJpeg, &nSize,
                      TJSAMP_420, 70, TJFLAG_BOTTOMUP) != 0) {
        std::exit(1);
      }
      tjFree(pJpeg);
    }
    return CpuSeconds() - dStart;
  }

 private:
  int ReadInt(size_t n) const {
    return int(m_vFile[n]) | int(m_vFile[n + 1]) << 8 | int(m_vFile[n + 2]) << 16 | int(m_vFile[n + 3]) << 24;
  }
  std::vector<unsigned char> m_vFile;
  int m_nWidth = 0, m_nHeight = 0, m_nOffset = 0;
  tjhandle m_handle = tjInitCompress();
};

}  // namespace

int main(int argc, char** argv) {
  ::setenv("CORVISK_TEST_PATTERN_CLOCK", "12:00:00", 1);
  const bool bCyclesOnly = argc > 2 && std::string(argv[1]) == "--cycles";
  corvisk::bench::CPatternBench bench(argc, argv);
  if (!bench.Ready()) return 1;
  const int nRounds = argc > 1 ? std::atoi(argv[argc - 1]) : 40;
  const std::string& sDir = bench.Dir();
  const std::string sBmp = sDir + "/frame.bmp";
  if (!bench.Window().FileSaveDIB(sBmp)) return 1;

  const auto pCycle = MakeFrame(sDir, "cycle", "File=" + sDir + "/cycle.jpg\n");
  if (bCyclesOnly) {
    long long nStorage = 0;
    CycleCpu(*pCycle, nRounds, nStorage);
    std::error_code ec;
    std::filesystem::remove_all(sDir, ec);
    return 0;
  }
  const auto pCamera = MakeFrame(sDir, "camera", "File=" + sDir + "/camera.jpg\nCameraJpeg=1\nPixelFormat=MJPG\n"
                                                 "CaptureWidth=1920\nCaptureHeight=1080\n");
  CInMemoryEncoder encoder(sBmp);
  long long nCycleStorage = 0, nCameraStorage = 0;

  // Two rounds of each to warm up, then one of each in turn, so that a change of the machine's load
  // meets all alike.
  CycleCpu(*pCycle, 2, nCycleStorage);
  CycleCpu(*pCamera, 2, nCameraStorage);
  CjpegCpu(sBmp, sDir, 2);
  encoder.Cpu(2);
  nCycleStorage = nCameraStorage = 0;
  double dCycle = 0, dCamera = 0, dCjpeg = 0, dEncoder = 0;
  const int nDone = std::max(1, nRounds);
  for (int nTurn = 0; nTurn < nDone; ++nTurn) {
    dCycle += CycleCpu(*pCycle, 1, nCycleStorage);
    dCjpeg += CjpegCpu(sBmp, sDir, 1);
    dEncoder += encoder.Cpu(1);
    dCamera += CycleCpu(*pCamera, 1, nCameraStorage);
  }
  const auto ms = [nDone](double d) { return 1000 * d / nDone; };
  const double dJpegBytes = static_cast<double>(FileSize(sDir + "/cycle.jpg"));
  std::printf("1920x1080, quality 70, %d captures each, CPU per capture:\n", nDone);
  std::printf("  capture cycle:                 %6.2f ms\n", ms(dCycle));
  std::printf("  cjpeg -quality 70, same bitmap: %6.2f ms   (reference)\n", ms(dCjpeg));
  std::printf("  tjCompress2 in memory:         %6.2f ms\n", ms(dEncoder));
  std::printf("  capture cycle with CameraJpeg: %6.2f ms\n", ms(dCamera));
  std::printf("ratio capture cycle / cjpeg:            %.3f (limit 0.6)\n", dCycle / dCjpeg);
  std::printf("ratio tjCompress2 in memory / cjpeg:    %.3f\n", dEncoder / dCjpeg);
  std::printf("ratio capture cycle with CameraJpeg / cjpeg: %.3f\n", dCamera / dCjpeg);
  if (corvisk::bench::IsMemoryFileSystem(sDir)) {
    std::printf("storage writes: not measured, %s is in memory (set TMPDIR to a disk folder)\n", sDir.c_str());
  } else {
    const double dPerCapture = static_cast<double>(nCycleStorage) / nDone;
    std::printf("storage writes per capture: %.0f bytes; JPEG %.0f bytes; ratio %.2f (limit 2)\n", dPerCapture,
                dJpegBytes, dPerCapture / dJpegBytes);
    std::printf("storage writes per capture with CameraJpeg: %.0f bytes; its JPEG %lld bytes\n",
                static_cast<double>(nCameraStorage) / nDone, FileSize(sDir + "/camera.jpg"));
  }
  std::error_code ec;
  std::filesystem::remove_all(sDir, ec);
  return 0;
}
