#include "capture/avicapwnd.h"

#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <algorithm>
#include <cerrno>
#include <utility>

#include "capture/bmpfile.h"
#include "capture/rgbrows.h"

namespace corvisk {

CAVICapWnd::CAVICapWnd() {
  // The window paints every pixel itself: the frame, and the background around it.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_NoSystemBackground);
  m_timerPreview.callOnTimeout(this, [this] { OnPreviewTick(); });
}

CAVICapWnd::~CAVICapWnd() {
  m_timerPreview.stop();
  m_pDriver.reset();
}

bool CAVICapWnd::Create(uint32_t dwStyle, int nLeft, int nTop, int nRight, int nBottom, QWidget* pParent, int nID) {
  setParent(pParent);
  setGeometry(nLeft, nTop, nRight - nLeft, nBottom - nTop);
  setProperty("childId", nID);
  if (dwStyle & WS_VISIBLE) show();
  return true;
}

bool CAVICapWnd::GetDriverDescription(uint16_t wDriverIndex, std::string& sName) {
  return DescribeCaptureDriver(wDriverIndex, sName);
}

bool CAVICapWnd::DriverConnect(int nIndex) {
  m_pDriver.reset();
  ClearPreview();
  m_pDriver = ConnectCaptureDriver(nIndex);
  if (!m_pDriver) {
    const int nError = errno;  // the reason, for the caller's message
    m_timerPreview.stop();
    errno = nError;
    return false;
  }
  if (m_bPreview) m_timerPreview.start(m_nPreviewRate);
  return true;
}

bool CAVICapWnd::Preview(bool bPreview) {
  m_bPreview = bPreview;
  if (bPreview && m_pDriver) {
    m_timerPreview.start(m_nPreviewRate);
  } else {
    m_timerPreview.stop();
  }
  return m_pDriver != nullptr;
}

bool CAVICapWnd::PreviewRate(uint16_t wMilliseconds) {
  m_nPreviewRate = std::max<int>(1, wMilliseconds);
  if (m_timerPreview.isActive()) m_timerPreview.setInterval(m_nPreviewRate);
  return m_pDriver != nullptr;
}

bool CAVICapWnd::FileSaveDIB(const std::string& sPath) {
  if (!m_pDriver) {
    errno = ENODEV;
    return false;
  }
  if (m_pDriver->TakeFrame(EFrameWait::kFresh, m_scratch) != EFrameResult::kFrame) {
    const int nError = errno;
    ClearPreview();
    errno = nError;
    return false;
  }
  ShowNewFrame();
  return WriteBmpFile(sPath, m_frame);
}

void CAVICapWnd::OnPreviewTick() {
  // Nobody sees a hidden or minimised window; a capture still gets a fresh frame of its own.
  if (!m_pDriver || !isVisible() || window()->isMinimized()) return;
  switch (m_pDriver->TakeFrame(EFrameWait::kNewestIfAny, m_scratch)) {
    case EFrameResult::kFrame:
      ShowNewFrame();
      break;
    case EFrameResult::kNoFrame:
      break;
    case EFrameResult::kFailed:
      ClearPreview();
      break;
  }
}

void CAVICapWnd::ShowNewFrame() {
  std::swap(m_frame, m_scratch);
  const QSize size(m_frame.nWidth, m_frame.nHeight);
  const bool bResized = m_imgPreview.size() != size;
  if (bResized) m_imgPreview = QImage(size, QImage::Format_RGB32);
  // The painter takes RGB32 as it is; any other format it would convert on every paint, spread over
  // its thread pool, which costs more in wake-ups than the conversion itself.
  for (int y = 0; y < m_frame.nHeight; ++y) {
    ConvertRgb24ToRgb32(m_frame.vPixels.data() + static_cast<size_t>(y) * m_frame.Stride(),
                        reinterpret_cast<uint32_t*>(m_imgPreview.scanLine(y)), m_frame.nWidth);
  }
  // The background around the frame only needs painting again when the frame's size changed.
  if (bResized) {
    update();
  } else {
    update(QRect(QPoint(0, 0), size));
  }
}

void CAVICapWnd::ClearPreview() {
  if (m_imgPreview.isNull()) return;
  m_imgPreview = QImage();
  update();
}

void CAVICapWnd::paintEvent(QPaintEvent* pEvent) {
  QPainter painter(this);
  const QRect rcFrame(QPoint(0, 0), m_imgPreview.size());
  if (!m_imgPreview.isNull()) painter.drawImage(QPoint(0, 0), m_imgPreview);
  const QRegion background = pEvent->region() - QRegion(rcFrame);
  for (const QRect& rc : background) painter.fillRect(rc, palette().color(backgroundRole()));
}

}  // namespace corvisk
