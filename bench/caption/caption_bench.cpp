// CPU time of the capture cycle for one 1920 x 1080 frame of the test pattern (bitmap written, loaded,
// encoded at quality 70, saved) with and without a caption, and with a caption and a logo, measured
// in the same run; the reference is the cycle without a caption.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/common/patternbench.h"
#include "caption/pictureoverlay.h"
#include "capture/avicapwnd.h"
#include "datetime/instant.h"
#include "platform/headless.h"
#include "platform/imaging.h"

namespace {

using corvisk::bench::CpuSeconds;

constexpr const char* kPattern = "Garden, %A %#d %B %Y %H:%M:%S";

// nRounds whole cycles; the overlay, when given, is drawn between loading and saving. The time the
// drawing alone took is added to dDrawing.
double CycleCpu(corvisk::CAVICapWnd& wnd, const std::string& sDir, int nRounds, corvisk::CPictureOverlay* pOverlay,
                double& dDrawing) {
  const double dStart = CpuSeconds();
  for (int i = 0; i < nRounds; ++i) {
    const std::string sBmp = sDir + "/cycle.bmp";
    if (!wnd.FileSaveDIB(sBmp)) std::exit(1);
    auto pImage = corvisk::CImage::FromFile(sBmp);
    if (pImage->GetLastStatus() != corvisk::ImageStatus::Ok) std::exit(1);
    if (pOverlay) {
      const double dDrawStart = CpuSeconds();
      const std::string sText = corvisk::CInstant::CurrentLocal().Format(kPattern, corvisk::LOCALE_USER_DEFAULT);
      const corvisk::CPicturePixels pixels{pImage->Pixels(), pImage->Width(), pImage->Height(), pImage->Pitch(),
                                           pImage->IsBgr(), pImage->IsBottomUp()};
      if (!pOverlay->Draw(pixels, sText)) std::exit(1);
      dDrawing += CpuSeconds() - dDrawStart;
    }
    if (!pImage->Save(sDir + "/cycle.jpg", 1, 70).Ok()) std::exit(1);
  }
  return CpuSeconds() - dStart;
}

// A 256 x 128 logo with soft alpha, written as the PNG file a user would give.
std::string WriteLogo(const std::string& sDir) {
  QImage logo(256, 128, QImage::Format_ARGB32);
  logo.fill(Qt::transparent);
  QPainter painter(&logo);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(200, 30, 60, 200));
  painter.drawEllipse(QRect(4, 4, 248, 120));
  painter.end();
  const std::string sPath = sDir + "/logo.png";
  if (!logo.save(QString::fromStdString(sPath), "PNG")) std::exit(1);
  return sPath;
}

}  // namespace

int main(int argc, char** argv) {
  corvisk::bench::CPatternBench bench(argc, argv);
  if (!bench.Ready()) return 1;
  const int nRounds = argc > 1 ? std::atoi(argv[1]) : 80;
  const std::string& sDir = bench.Dir();
  corvisk::CAVICapWnd& wnd = bench.Window();

  corvisk::CPictureOverlay caption;
  caption.SetCaption(corvisk::CCaptionStyle{});
  corvisk::CPictureOverlay captionAndLogo;
  captionAndLogo.SetCaption(corvisk::CCaptionStyle{});
  std::string sError;
  const int logoFd = ::open(WriteLogo(sDir).c_str(), O_RDONLY | O_CLOEXEC);
  const bool bLogo = logoFd >= 0 && captionAndLogo.SetLogo(logoFd, {}, sError);
  if (logoFd >= 0) ::close(logoFd);
  if (!bLogo) return 1;

  // The first drawing loads the font and lays out its glyphs: a cost of the start, not of each capture.
  double dFirstDraw = 0;
  CycleCpu(wnd, sDir, 1, &caption, dFirstDraw);
  double dIgnored = 0;
  CycleCpu(wnd, sDir, 2, nullptr, dIgnored);
  CycleCpu(wnd, sDir, 2, &captionAndLogo, dIgnored);

  // Alternate the three in blocks so that a change of machine load hits them alike.
  double dPlain = 0, dCaption = 0, dBoth = 0, dCaptionDrawing = 0, dBothDrawing = 0;
  for (int nBlock = 0; nBlock < 4; ++nBlock) {
    dPlain += CycleCpu(wnd, sDir, nRounds / 4, nullptr, dIgnored);
    dCaption += CycleCpu(wnd, sDir, nRounds / 4, &caption, dCaptionDrawing);
    dBoth += CycleCpu(wnd, sDir, nRounds / 4, &captionAndLogo, dBothDrawing);
  }
  const double dPerRound = 1000.0 / (nRounds / 4 * 4);
  std::printf("capture cycle without caption, 1920x1080:   %.2f ms CPU per frame (the reference)\n", dPlain * dPerRound);
  std::printf("capture cycle with caption:                 %.2f ms CPU per frame, drawing %.2f ms\n",
              dCaption * dPerRound, dCaptionDrawing * dPerRound);
  std::printf("capture cycle with caption and 256x128 logo: %.2f ms CPU per frame, drawing %.2f ms\n",
              dBoth * dPerRound, dBothDrawing * dPerRound);
  std::printf("first caption of a run (font loaded):       %.2f ms CPU\n", dFirstDraw * 1000);
  std::printf("caption's share of the cycle: %.3f by the drawing's own time, %.3f by the difference (target 0.1 or less)\n",
              dCaptionDrawing / dCaption, (dCaption - dPlain) / dCaption);
  std::printf("caption and logo's share:     %.3f by the drawing's own time, %.3f by the difference\n",
              dBothDrawing / dBoth, (dBoth - dPlain) / dBoth);
  for (const char* psz : {"/cycle.bmp", "/cycle.jpg", "/logo.png"}) ::unlink((sDir + psz).c_str());
  ::rmdir(sDir.c_str());
  return 0;
}
