/*
 * Checks the transfer animation at three levels: the pictures of the clip, the frame chosen for an
 * elapsed time, and the widget that plays it. The first two work on returned values, while the
 * playback tests run the Qt event loop until a frame or state is reached. Both fixtures create the
 * one shared application before their first test; the frame arithmetic needs none.
 */
#include "ui/animatectrl.h"

#include <gtest/gtest.h>

#include <QPalette>

#include "qtapp.h"

namespace corvisk {
namespace {

using test::ProcessEventsUntil;

class TransferClipTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::TestApplication(); }
};

// The mean x of the fully white pixels: only the flying sheet is pure opaque white.
double SheetCentreX(const QImage& frame) {
  double dSum = 0;
  int nCount = 0;
  for (int y = 0; y < frame.height(); ++y) {
    for (int x = 0; x < frame.width(); ++x) {
      // The value holds alpha and colour together, so white pixels that are partly transparent do
      // not count.
      if (frame.pixel(x, y) == 0xFFFFFFFFu) {
        dSum += x;
        ++nCount;
      }
    }
  }
  // -1 means no such pixel, which the caller's check for a value above 0 then catches.
  return nCount ? dSum / nCount : -1;
}

TEST_F(TransferClipTest, HasTheFormOfTheTransferClip) {
  const std::optional<CAnimationClip> clip = LoadAnimationClip(IDR_TRANSFER_AVI);
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->nWidth, 272);
  EXPECT_EQ(clip->nHeight, 60);
  EXPECT_EQ(clip->dwMicroSecPerFrame, 66667u);  // 15 frames per second
  // An assertion, since the probes below are meant for exactly this clip; 31 frames of 66667 us
  // make a run of about 2.07 s.
  ASSERT_EQ(clip->frames.size(), 31u);
  for (const QImage& frame : clip->frames) {
    EXPECT_EQ(frame.size(), QSize(272, 60));
    EXPECT_TRUE(frame.hasAlphaChannel());
    EXPECT_EQ(qAlpha(frame.pixel(0, 0)), 0) << "the corners show the dialog";
    EXPECT_EQ(qAlpha(frame.pixel(271, 59)), 0);
    EXPECT_EQ(qAlpha(frame.pixel(31, 31)), 255) << "the globe";
    EXPECT_EQ(qAlpha(frame.pixel(237, 45)), 255) << "the folder";
  }
  EXPECT_FALSE(LoadAnimationClip(999));
}

TEST_F(TransferClipTest, SheetFliesFromTheGlobeToTheFolder) {
  const CAnimationClip clip = MakeTransferClip();
  double dLast = -1;
  for (size_t i = 0; i < clip.frames.size(); ++i) {
    const double dX = SheetCentreX(clip.frames[i]);
    ASSERT_GT(dX, 0) << "frame " << i << " shows the sheet";
    EXPECT_GT(dX, dLast) << "frame " << i << " moves on to the right";
    dLast = dX;
    if (i > 0) {
      EXPECT_NE(clip.frames[i], clip.frames[i - 1]) << "frame " << i;
    }
  }
  // Moving right in each frame could still be a tiny shift; these bounds demand more than 140 of
  // the 272 pixels.
  EXPECT_LT(SheetCentreX(clip.frames.front()), 70);
  EXPECT_GT(SheetCentreX(clip.frames.back()), 210);
}

TEST(PlaybackFrameTest, FrameForTheTimeSinceTheStart) {
  // The products in the table are computed in 32-bit unsigned arithmetic before they widen to
  // int64_t. The largest, 31005 * 66667 = 2067028335, still fits; a much longer time would need a
  // 64-bit constant.
  constexpr uint32_t us = 66667;
  // Both ends of a range belong to it, and -1 repeats without end. For 5..7 a run is 3 frames:
  // after 4 frame times, 4 mod 3 = 1 gives frame 6, and after 6 both runs are over. A frame lasts
  // until its full time has passed, so us - 1 still gives frame 0.
  const struct {
    int nFrom, nTo, nRepeat;
    int64_t nElapsedUs;
    std::optional<int> nFrame;
  } kCases[] = {
      {0, 30, -1, 0, 0},
      {0, 30, -1, us - 1, 0},
      {0, 30, -1, us, 1},
      {0, 30, -1, 30 * us, 30},
      {0, 30, -1, 31 * us, 0},  // starts again
      {0, 30, -1, 1000 * 31 * us + 5 * us, 5},
      {0, 30, 1, 30 * us, 30},
      {0, 30, 1, 31 * us, std::nullopt},  // one run, over
      {5, 7, 2, 4 * us, 6},
      {5, 7, 2, 6 * us, std::nullopt},
      {7, 5, -1, 0, std::nullopt},  // no such range
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(PlaybackFrame(c.nFrom, c.nTo, c.nRepeat, c.nElapsedUs, us), c.nFrame)
        << c.nFrom << ".." << c.nTo << " x" << c.nRepeat << " at " << c.nElapsedUs;
  }
}

class AnimateCtrlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::TestApplication(); }
};

TEST_F(AnimateCtrlTest, OpenTakesTheClipsSizeAndPlayStopWork) {
  CAnimateCtrl ctrl;
  // The size differs from the clip's on purpose: Open must replace it and keep the position.
  ctrl.setGeometry(10, 12, 100, 20);
  EXPECT_FALSE(ctrl.Play(0, CAnimateCtrl::kLastFrame, -1)) << "nothing open";
  EXPECT_FALSE(ctrl.Open(999));
  ASSERT_TRUE(ctrl.Open(IDR_TRANSFER_AVI));
  EXPECT_EQ(ctrl.geometry(), QRect(10, 12, 272, 60));
  EXPECT_EQ(ctrl.CurrentFrame(), 0);

  EXPECT_FALSE(ctrl.Play(5, 3, -1));
  EXPECT_FALSE(ctrl.Play(0, 31, -1)) << "frame 31 does not exist";
  EXPECT_TRUE(ctrl.Play(12, 12, -1)) << "a single frame is a seek";
  EXPECT_FALSE(ctrl.IsPlaying());
  EXPECT_EQ(ctrl.CurrentFrame(), 12);

  ASSERT_TRUE(ctrl.Play(0, CAnimateCtrl::kLastFrame, -1));
  EXPECT_TRUE(ctrl.IsPlaying());
  EXPECT_TRUE(ProcessEventsUntil([&] { return ctrl.CurrentFrame() >= 2; }));
  ctrl.Stop();
  EXPECT_FALSE(ctrl.IsPlaying());
  const int nStopped = ctrl.CurrentFrame();
  // 300 ms is more than four frame times, so playback that had not stopped would show another
  // frame.
  test::ProcessEventsFor(300);
  EXPECT_EQ(ctrl.CurrentFrame(), nStopped) << "the frame stays after Stop";
}

TEST_F(AnimateCtrlTest, PlaysTheGivenNumberOfRunsAndRestsOnTheLastFrame) {
  CAnimateCtrl ctrl;
  ASSERT_TRUE(ctrl.Open(IDR_TRANSFER_AVI));
  // Starting at 26 leaves five frames, about a third of a second of playback.
  ASSERT_TRUE(ctrl.Play(26, CAnimateCtrl::kLastFrame, 1));
  EXPECT_TRUE(ProcessEventsUntil([&] { return !ctrl.IsPlaying(); }));
  EXPECT_EQ(ctrl.CurrentFrame(), 30);
}

TEST_F(AnimateCtrlTest, BackgroundIsTheParentsBackground) {
  QWidget parent;
  QPalette palette = parent.palette();
  palette.setColor(QPalette::Window, QColor(10, 200, 30));
  parent.setPalette(palette);
  parent.setAutoFillBackground(true);
  parent.resize(300, 80);
  CAnimateCtrl ctrl(&parent);
  ctrl.move(7, 7);
  ASSERT_TRUE(ctrl.Open(IDR_TRANSFER_AVI));
  const QImage shot = parent.grab().toImage();
  // The clip's corners are transparent, so the parent's colour must show there; the offsets of 7
  // are the control's position in the parent.
  EXPECT_EQ(shot.pixelColor(7 + 1, 7 + 1), QColor(10, 200, 30));
  EXPECT_EQ(shot.pixelColor(7 + 270, 7 + 58), QColor(10, 200, 30));
  EXPECT_NE(shot.pixelColor(7 + 31, 7 + 31), QColor(10, 200, 30)) << "the globe is drawn";
}

}  // namespace
}  // namespace corvisk
