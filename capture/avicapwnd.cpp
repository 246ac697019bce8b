/*
 * Shows a camera's live picture in a Qt widget and takes still pictures over the same connection.
 * A preview tick or a picture request asks the driver for a frame, which lands in m_scratch, by
 * way of m_taken when it must be rotated or flipped. For display it is swapped into m_frame,
 * converted to an RGB32 image, placed and painted. No frame can be had before DriverConnect
 * succeeds. Failures leave their reason in errno, so it is saved around reporting and clean-up
 * that could overwrite it.
 */
#include "capture/avicapwnd.h"

#include <QPaintEvent>
#include <QPalette>
#include <QResizeEvent>
#include <QPainter>
#include <QRegion>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "capture/bmpfile.h"
#include "capture/mjpegframe.h"
#include "capture/rgbrows.h"

namespace corvisk {
namespace {

// How often the settle frames are taken after a WakeUp: well within the time a camera fills its
// buffers, so that none of its frames is dropped uncounted.
constexpr int kSettlePollMs = 25;

}  // namespace

CAVICapWnd::CAVICapWnd() {
  // The window paints every pixel itself: the frame, and the background around it.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_NoSystemBackground);
  // Around the frame, black: the bars of a picture shown in a window of another shape.
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);
  // A layout may make the window any size; the preview follows it.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  m_timerPreview.callOnTimeout(this, [this] { OnPreviewTick(); });
  m_timerSettle.callOnTimeout(this, [this] {
    if (!m_pDriver || !m_pDriver->SkipSettleFrames()) m_timerSettle.stop();
  });
}

CAVICapWnd::~CAVICapWnd() {
  m_timerPreview.stop();
  m_timerSettle.stop();
  // The driver was given the address of m_bCancelPictures, a member declared after m_pDriver and
  // so destroyed before it; releasing the driver here keeps that address valid for as long as the
  // driver exists.
  m_pDriver.reset();
}

bool CAVICapWnd::Create(uint32_t dwStyle, int nLeft, int nTop, int nRight, int nBottom, QWidget* pParent, int nID) {
  setParent(pParent);
  setGeometry(nLeft, nTop, nRight - nLeft, nBottom - nTop);
  m_ownSize = size();
  setProperty("childId", nID);
  if (dwStyle & WS_VISIBLE) show();
  return true;
}

void CAVICapWnd::SetOwnSize(const QSize& size) {
  m_ownSize = size;
  // A resize event with equal old and new sizes makes the choice between scaled and unscaled again
  // at once, without waiting for a frame.
  QResizeEvent event(this->size(), this->size());
  resizeEvent(&event);
}

bool CAVICapWnd::GetDriverDescription(uint16_t wDriverIndex, std::string& sName) {
  return DescribeCaptureDriver(wDriverIndex, sName);
}

bool CAVICapWnd::DriverConnect(int nIndex) {
  m_pDriver.reset();
  m_timerSettle.stop();
  m_bStandby = false;
  ClearPreview();
  m_sConnectFailure.clear();
  m_pDriver = ConnectCaptureDriver(nIndex, m_request, &m_sConnectFailure);
  if (!m_pDriver) {
    const int nError = errno;  // the reason, for the caller's message
    m_timerPreview.stop();
    errno = nError;
    return false;
  }
  m_pDriver->SetCancelFlag(&m_bCancelPictures);
  ReportWarnings();
  if (m_bPreview) m_timerPreview.start(m_nPreviewRate);
  return true;
}

bool CAVICapWnd::Preview(bool bPreview) {
  // The wish is kept even without a driver; DriverConnect starts the timer from it later.
  m_bPreview = bPreview;
  if (bPreview && m_pDriver) {
    m_timerPreview.start(m_nPreviewRate);
  } else {
    m_timerPreview.stop();
  }
  return m_pDriver != nullptr;
}

bool CAVICapWnd::Standby() {
  if (!m_pDriver) return false;
  // Only the settle timer stops. The preview timer runs on, but its ticks return early while
  // m_bStandby is set, so the last frame stays on show.
  m_timerSettle.stop();
  m_pDriver->StopStreaming();
  m_bStandby = true;
  return true;
}

bool CAVICapWnd::WakeUp() {
  if (!m_pDriver) {
    errno = ENODEV;
    return false;
  }
  if (!m_bStandby) return true;
  // Cleared before the start is tried, so even after a failed start the preview ticks and pictures
  // ask the driver for frames again.
  m_bStandby = false;
  const bool bStarted = m_pDriver->StartStreaming();
  const int nError = errno;
  ReportWarnings();
  // The first skip happens here; the timer is needed only while more frames remain, and its
  // handler stops it after the last.
  if (bStarted && m_pDriver->SkipSettleFrames()) m_timerSettle.start(kSettlePollMs);
  errno = nError;
  return bStarted;
}

bool CAVICapWnd::PreviewRate(uint16_t wMilliseconds) {
  // A QTimer with interval 0 fires whenever the event loop is idle, so 0 becomes 1 ms.
  m_nPreviewRate = std::max<int>(1, wMilliseconds);
  if (m_timerPreview.isActive()) m_timerPreview.setInterval(m_nPreviewRate);
  return m_pDriver != nullptr;
}

bool CAVICapWnd::FileSaveDIB(const std::string& sPath) {
  const CRgbFrame* pFrame = TakeSavedFrame();
  return pFrame && WriteBmpFile(sPath, *pFrame);
}

bool CAVICapWnd::FileSaveDIB(int fd) {
  const CRgbFrame* pFrame = TakeSavedFrame();
  return pFrame && WriteBmpFile(fd, *pFrame);
}

const CRgbFrame* CAVICapWnd::TakeSavedFrame() {
  if (!m_pDriver) {
    errno = ENODEV;
    return nullptr;
  }
  WakeUp();
  if (!TakePicture()) {
    const int nError = errno;
    ReportWarnings();
    ClearPreview();
    errno = nError;
    return nullptr;
  }
  ReportWarnings();
  // With the preview off the frame stays in m_scratch; otherwise ShowNewFrame swaps it into
  // m_frame. Either way the caller gets a pointer to the window's own buffer, to be used before
  // another frame is taken.
  if (!m_bPreview) return &m_scratch;
  ShowNewFrame();
  return &m_frame;
}

void CAVICapWnd::SetPictureOptions(const CPictureOptions& options) {
  m_options = options;
  ClearPreview();
}

bool CAVICapWnd::TakePicture() {
  const bool bTransform = m_options.Transforms();
  CRgbFrame& target = bTransform ? m_taken : m_scratch;
  if (m_pDriver->TakeFrame(EFrameWait::kFresh, target) != EFrameResult::kFrame) return false;
  // With nFrames at 3, the fresh frame above and two kNext frames are added, and the mean replaces
  // the last one in target. Rotation and flip come afterwards, so they run once per picture and
  // not once per frame.
  if (m_options.nFrames > 1) {
    m_averager.Add(target);
    for (int n = 1; n < m_options.nFrames; ++n) {
      if (m_pDriver->TakeFrame(EFrameWait::kNext, target) != EFrameResult::kFrame) return false;
      m_averager.Add(target);
    }
    m_averager.TakeMean(target);
  }
  if (bTransform) TransformFrame(m_taken, m_options.nRotate, m_options.nFlip, m_scratch);
  return true;
}

bool CAVICapWnd::CanTakeCameraJpeg() const {
  return m_pDriver && IsJpegFormat(m_pDriver->PixelFormat()) && m_options.KeepsPixels();
}

bool CAVICapWnd::TakeCameraJpeg(std::vector<unsigned char>& vJpeg) {
  if (!m_pDriver) {
    errno = ENODEV;
    return false;
  }
  WakeUp();
  const bool bTaken = m_pDriver->TakeCameraJpeg(vJpeg) == EFrameResult::kFrame;
  const int nError = errno;
  ReportWarnings();
  errno = nError;
  return bTaken;
}

std::string CAVICapWnd::FailureText() const { return m_pDriver ? m_pDriver->FailureText() : m_sConnectFailure; }

void CAVICapWnd::ReportWarnings() {
  if (!m_pDriver) return;
  for (const std::string& sWarning : m_pDriver->TakeWarnings()) {
    // The set lives as long as the window, so a text already reported stays silent after a
    // reconnect too.
    if (!m_setWarned.insert(sWarning).second) continue;
    if (m_warningSink) {
      m_warningSink(sWarning);
    } else {
      std::fprintf(stderr, "warning: %s\n", sWarning.c_str());
    }
  }
}

void CAVICapWnd::OnPreviewTick() {
  // Nobody sees a hidden or minimised window; a capture still gets a fresh frame of its own.
  if (!m_pDriver || m_bStandby || !isVisible() || window()->isMinimized()) return;
  const bool bTransform = m_options.Transforms();
  switch (m_pDriver->TakeFrame(EFrameWait::kNewestIfAny, bTransform ? m_taken : m_scratch)) {
    case EFrameResult::kFrame:
      if (bTransform) TransformFrame(m_taken, m_options.nRotate, m_options.nFlip, m_scratch);
      ShowNewFrame();
      break;
    case EFrameResult::kNoFrame:
      break;
    // The timer is left running: later ticks ask the driver again, which brings the preview back
    // once frames arrive.
    case EFrameResult::kFailed:
      ReportWarnings();
      ClearPreview();
      break;
  }
}

bool CAVICapWnd::ScalesPreview() const { return m_options.bScalePreview || size() != m_ownSize; }

void CAVICapWnd::ShowNewFrame() {
  // Swapping hands the old frame's allocation to the next capture and copies no pixels.
  std::swap(m_frame, m_scratch);
  const QSize size(m_frame.nWidth, m_frame.nHeight);
  // The painter takes RGB32 as it is; any other format it would convert on every paint, spread over
  // its thread pool, which costs more in wake-ups than the conversion itself.
  const bool bScale = ScalesPreview();
  QImage& full = bScale ? m_imgFull : m_imgPreview;
  // Taken before m_imgPreview can be replaced below, since PlacePreview compares the old rectangle
  // with the new one.
  const QRect rcOld(m_ptPreview, m_imgPreview.size());
  if (full.size() != size) full = QImage(size, QImage::Format_RGB32);
  for (int y = 0; y < m_frame.nHeight; ++y) {
    ConvertRgb24ToRgb32(m_frame.vPixels.data() + static_cast<size_t>(y) * m_frame.Stride(),
                        reinterpret_cast<uint32_t*>(full.scanLine(y)), m_frame.nWidth);
  }
  PlacePreview(bScale, rcOld);
}

void CAVICapWnd::PlacePreview(bool bScale, const QRect& rcOld) {
  m_ptPreview = QPoint(0, 0);
  m_bPreviewScaled = false;
  if (bScale && !m_imgFull.isNull() && !size().isEmpty()) {
    m_imgPreview = m_imgFull.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // A 640 x 480 frame in a 1000 x 600 window is scaled by 1.25 to 800 x 600 and placed at (100,
    // 0), leaving bars 100 pixels wide at the left and right.
    m_ptPreview = QPoint((width() - m_imgPreview.width()) / 2, (height() - m_imgPreview.height()) / 2);
    m_bPreviewScaled = true;
  }
  // The background around the frame only needs painting again when the frame's place changed.
  const QRect rcNew(m_ptPreview, m_imgPreview.size());
  if (rcNew != rcOld) {
    update();
  } else {
    update(rcNew);
  }
}

void CAVICapWnd::resizeEvent(QResizeEvent* pEvent) {
  QWidget::resizeEvent(pEvent);
  if (m_imgPreview.isNull()) return;
  // The frame shown is placed again at once, from its unscaled form.
  const bool bScale = ScalesPreview();
  // On the change to scaling, the image shown so far becomes the unscaled source; on the change
  // back, that source is shown again and m_imgFull let go. Scaling therefore starts from m_imgFull
  // and not from an already scaled picture.
  if (bScale && !m_bPreviewScaled) {
    m_imgFull = m_imgPreview;
  } else if (!bScale && m_bPreviewScaled) {
    m_imgPreview = m_imgFull;
    m_imgFull = QImage();
  }
  // The empty rectangle differs from that of a real image, which forces the whole window to be
  // repainted.
  PlacePreview(bScale, QRect());
}

void CAVICapWnd::ClearPreview() {
  // Repeated failed ticks end here, without a repaint each time.
  if (m_imgPreview.isNull()) return;
  m_imgPreview = QImage();
  m_bPreviewScaled = false;
  update();
}

void CAVICapWnd::paintEvent(QPaintEvent* pEvent) {
  QPainter painter(this);
  const QRect rcFrame(m_ptPreview, m_imgPreview.size());
  if (!m_imgPreview.isNull()) painter.drawImage(m_ptPreview, m_imgPreview);
  // Qt fills no background for this widget, so what the frame leaves uncovered must be painted
  // here. With no image rcFrame is empty and the entire region is filled.
  const QRegion background = pEvent->region() - QRegion(rcFrame);
  for (const QRect& rc : background) painter.fillRect(rc, palette().color(backgroundRole()));
}

}  // namespace corvisk
