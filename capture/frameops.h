#pragma once
// What is done to a frame's pixels between the camera and the picture: averaging consecutive frames
// (against the noise of a dark scene), rotating and flipping (a camera mounted on its side or upside
// down).

#include <cstdint>
#include <vector>

#include "capture/capturedriver.h"

namespace corvisk {

// How the picture is made from the camera's frames. The defaults leave a frame as it came.
struct CPictureOptions {
  int nRotate = 0;   // degrees clockwise: 0, 90, 180 or 270
  int nFlip = 0;     // after the rotation: 0 none, 1 left-right (mirror), 2 top-bottom
  int nFrames = 1;   // consecutive frames averaged into one picture
  bool bScalePreview = false;  // the preview shows the whole frame scaled into the window

  // True when the pixels of the picture are the camera's own.
  bool KeepsPixels() const { return nRotate == 0 && nFlip == 0 && nFrames <= 1; }
  bool Transforms() const { return nRotate != 0 || nFlip != 0; }
};

// Rotates by nDegrees clockwise (0, 90, 180, 270) and then flips as nFlip says, into out.
void TransformFrame(const CRgbFrame& in, int nDegrees, int nFlip, CRgbFrame& out);

// Sums frames of one size and gives their rounded mean.
class CFrameAverager {
 public:
  void Add(const CRgbFrame& frame);
  int Count() const { return m_nCount; }
  // The mean of the frames added, into frame; then the averager is empty again.
  void TakeMean(CRgbFrame& frame);

 private:
  int m_nWidth = 0, m_nHeight = 0, m_nCount = 0;
  std::vector<uint32_t> m_vSums;
};

}  // namespace corvisk
