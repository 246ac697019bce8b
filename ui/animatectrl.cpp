/*
 * Plays a clip by asking the clock which frame is due and repainting when that frame changes. Open
 * must succeed before Play, which shows the first frame and starts a single-shot timer. OnTick
 * then maps the elapsed time to a frame and rearms the timer until the repeats run out.
 */
#include "ui/animatectrl.h"

#include <QPainter>

namespace corvisk {

CAnimateCtrl::CAnimateCtrl(QWidget* pParent) : QWidget(pParent) {
  setAutoFillBackground(false);
  m_timer.setSingleShot(true);
  m_timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&m_timer, &QTimer::timeout, this, [this] { OnTick(); });
}

bool CAnimateCtrl::Open(uint32_t nClipId) {
  Close();
  m_clip = LoadAnimationClip(nClipId);
  if (!m_clip || m_clip->frames.empty()) {
    m_clip.reset();
    return false;
  }
  resize(m_clip->nWidth, m_clip->nHeight);
  m_nFrame = 0;
  // ShowFrame would skip the repaint when the frame number is already 0, although the clip is new.
  update();
  return true;
}

void CAnimateCtrl::Close() {
  Stop();
  m_clip.reset();
  m_nFrame = 0;
  update();
}

bool CAnimateCtrl::Play(uint32_t nFrom, uint32_t nTo, int nRepeat) {
  if (!m_clip) return false;
  const int nLast = static_cast<int>(m_clip->frames.size()) - 1;
  const int nEnd = nTo == kLastFrame ? nLast : static_cast<int>(nTo);
  if (static_cast<int>(nFrom) > nEnd || nEnd > nLast) return false;
  Stop();
  m_nFrom = static_cast<int>(nFrom);
  m_nTo = nEnd;
  m_nRepeat = nRepeat;
  ShowFrame(m_nFrom);
  if (nRepeat == 0 || m_nFrom == m_nTo) return true;
  m_bPlaying = true;
  m_clock.start();
  m_timer.start(static_cast<int>((m_clip->dwMicroSecPerFrame + 999) / 1000));
  return true;
}

void CAnimateCtrl::Stop() {
  m_timer.stop();
  m_bPlaying = false;
}

void CAnimateCtrl::OnTick() {
  if (!m_bPlaying || !m_clip) return;
  const int64_t nElapsedUs = m_clock.nsecsElapsed() / 1000;
  const std::optional<int> nFrame = PlaybackFrame(m_nFrom, m_nTo, m_nRepeat, nElapsedUs, m_clip->dwMicroSecPerFrame);
  // Late ticks can jump past the end of the range, so its last frame is shown explicitly.
  if (!nFrame) {
    Stop();
    ShowFrame(m_nTo);
    return;
  }
  ShowFrame(*nFrame);
  // The frame is chosen from the time since the start, so late ticks never slow the clip down.
  const int64_t nPeriod = m_clip->dwMicroSecPerFrame;
  // With a period of 100000 and 250000 elapsed the next boundary is 300000, a wait of 50 ms. The
  // period is not 0 here, as PlaybackFrame gives no frame for 0.
  const int64_t nNextUs = (nElapsedUs / nPeriod + 1) * nPeriod;
  m_timer.start(static_cast<int>((nNextUs - nElapsedUs + 999) / 1000));
}

void CAnimateCtrl::ShowFrame(int nFrame) {
  if (nFrame == m_nFrame) return;
  m_nFrame = nFrame;
  update();
}

void CAnimateCtrl::paintEvent(QPaintEvent*) {
  if (!m_clip) return;
  QPainter painter(this);
  painter.drawImage(QPoint(0, 0), m_clip->frames[static_cast<size_t>(m_nFrame)]);
}

}  // namespace corvisk
