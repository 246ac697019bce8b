#pragma once
// What the capture benchmarks share: alternating measurements, a scratch folder, and a capture
// window on the built-in test pattern on Qt's offscreen platform. Header-only.

#include <QApplication>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "bench/common/cpucount.h"
#include "capture/avicapwnd.h"
#include "platform/headless.h"
#include "platform/tempfile.h"

namespace corvisk::bench {

// Runs each measurement (a function of a round count that returns its CPU seconds) twice to warm up,
// then nRounds times in four alternating blocks, so that a change of the machine's load hits both
// alike; the totals of the blocks.
template <typename First, typename Second>
std::pair<double, double> MeasureAlternately(First first, Second second, int nRounds) {
  first(2);
  second(2);
  std::pair<double, double> totals{0, 0};
  for (int nBlock = 0; nBlock < 4; ++nBlock) {
    totals.first += first(nRounds / 4);
    totals.second += second(nRounds / 4);
  }
  return totals;
}

// The offscreen platform and the test pattern at that size ("1920x1080"); before the QApplication.
inline void UseTestPattern(const char* pszSize) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("CORVISK_TEST_PATTERN", pszSize, 1);
}

// A new folder under the temporary directory; empty when none can be made.
inline std::string MakeScratchFolder() {
  std::string sDir = GetTempPath() + "corvisk-bench-XXXXXX";
  return ::mkdtemp(sDir.data()) ? sDir : std::string();
}

// Creates wnd at that size and connects it to the test pattern's driver; false when there is none.
inline bool ConnectTestPattern(CAVICapWnd& wnd, int nWidth, int nHeight) {
  wnd.Create(0, 0, 0, nWidth, nHeight, nullptr, 100);
  for (uint16_t i = 0; i <= 9; ++i) {
    std::string sName;
    if (CAVICapWnd::GetDriverDescription(i, sName) && sName == "Corvisk Test Pattern") return wnd.DriverConnect(i);
  }
  return false;
}

// What a capture benchmark's main makes first, in this order: the test pattern at 1920 x 1080 on the
// offscreen platform, the run's folder, the application, a scratch folder and the capture window
// connected to the pattern.
class CPatternBench {
 public:
  CPatternBench(int& argc, char** argv) : m_bPatternSet((UseTestPattern("1920x1080"), true)), m_app(argc, argv) {
    m_bReady = !m_sDir.empty() && ConnectTestPattern(m_wnd, 1920, 1080);
  }
  // False when the scratch folder or the pattern's window could not be made.
  bool Ready() const { return m_bReady; }
  const std::string& Dir() const { return m_sDir; }
  CAVICapWnd& Window() { return m_wnd; }

 private:
  bool m_bPatternSet;
  CRunFolder m_runFolder;
  CQtPlatformSetup m_qtSetup;
  QApplication m_app;
  std::string m_sDir = MakeScratchFolder();
  CAVICapWnd m_wnd;
  bool m_bReady = false;
};

}  // namespace corvisk::bench
