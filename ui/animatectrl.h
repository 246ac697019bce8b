#pragma once
// CAnimateCtrl: a widget that plays a silent clip of frames, like the animation control of the
// original dialog. It draws no background of its own, so the transparent parts of the clip show
// the dialog's background.

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <optional>

#include "ui/transferclip.h"

namespace corvisk {

class CAnimateCtrl : public QWidget {
  Q_OBJECT

 public:
  // The frame number that stands for the clip's last frame in Play.
  static constexpr uint32_t kLastFrame = 0xFFFF;

  explicit CAnimateCtrl(QWidget* pParent = nullptr);

  // Loads the clip, resizes the widget to the clip's frames (top-left kept) and shows frame 0;
  // false, with nothing open, for an unknown clip.
  bool Open(uint32_t nClipId);
  // Stops and forgets the clip.
  void Close();
  // Plays frames nFrom..nTo (kLastFrame: the last one) nRepeat times, or without end when -1; with
  // nRepeat 0 or nFrom == nTo it only shows nFrom. False when nothing is open or the range is wrong.
  bool Play(uint32_t nFrom, uint32_t nTo, int nRepeat);
  // Stops where it is; the frame shown stays.
  void Stop();

  bool IsOpen() const { return m_clip.has_value(); }
  bool IsPlaying() const { return m_bPlaying; }
  int CurrentFrame() const { return m_nFrame; }
  const CAnimationClip* Clip() const { return m_clip ? &*m_clip : nullptr; }

 protected:
  void paintEvent(QPaintEvent* pEvent) override;

 private:
  void ShowFrame(int nFrame);
  void OnTick();

  std::optional<CAnimationClip> m_clip;
  int m_nFrame = 0;
  bool m_bPlaying = false;
  int m_nFrom = 0;
  int m_nTo = 0;
  int m_nRepeat = 0;
  QElapsedTimer m_clock;  // since the playback began
  QTimer m_timer;         // fires at the next frame boundary
};

}  // namespace corvisk
