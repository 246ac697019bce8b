/*
 * Turns and mirrors frames, and averages several into one. TransformFrame walks the output and
 * looks up the source pixel for each position; CFrameAverager gathers sums in Add until TakeMean
 * divides them and starts afresh.
 */
#include "capture/frameops.h"

#include <algorithm>
#include <cstring>

namespace corvisk {

// The two frames must be different objects, because out is resized before in is read. At 90
// degrees a 640 x 480 frame becomes 480 x 640, and output pixel (0, 0) comes from source column 0,
// row 479.
void TransformFrame(const CRgbFrame& in, int nDegrees, int nFlip, CRgbFrame& out) {
  const bool bSideways = nDegrees == 90 || nDegrees == 270;
  const int w = in.nWidth, h = in.nHeight;
  out.Resize(bSideways ? h : w, bSideways ? w : h);
  const int nOutWidth = out.nWidth, nOutHeight = out.nHeight;
  for (int y = 0; y < nOutHeight; ++y) {
    // The flip is of the rotated picture: the row or column it reads from is mirrored first.
    const int yr = nFlip == 2 ? nOutHeight - 1 - y : y;
    unsigned char* pOut = out.vPixels.data() + static_cast<size_t>(y) * out.Stride();
    for (int x = 0; x < nOutWidth; ++x, pOut += 3) {
      const int xr = nFlip == 1 ? nOutWidth - 1 - x : x;
      int xs = xr, ys = yr;
      switch (nDegrees) {
        case 90: xs = yr, ys = h - 1 - xr; break;
        case 180: xs = w - 1 - xr, ys = h - 1 - yr; break;
        case 270: xs = w - 1 - yr, ys = xr; break;
        default: break;
      }
      std::memcpy(pOut, in.vPixels.data() + static_cast<size_t>(ys) * in.Stride() + static_cast<size_t>(xs) * 3, 3);
    }
  }
}

void CFrameAverager::Add(const CRgbFrame& frame) {
  // A change of size drops the sums so far and starts again with this frame.
  if (m_nCount == 0 || frame.nWidth != m_nWidth || frame.nHeight != m_nHeight) {
    m_nWidth = frame.nWidth;
    m_nHeight = frame.nHeight;
    m_nCount = 0;
    m_vSums.assign(frame.vPixels.size(), 0);
  }
  for (size_t n = 0; n < frame.vPixels.size(); ++n) m_vSums[n] += frame.vPixels[n];
  ++m_nCount;
}

void CFrameAverager::TakeMean(CRgbFrame& frame) {
  frame.Resize(m_nWidth, m_nHeight);
  const uint32_t nCount = static_cast<uint32_t>(std::max(1, m_nCount));
  // Adding half the count rounds to nearest: sums of 5 over 2 frames give (5 + 1) / 2 = 3.
  for (size_t n = 0; n < m_vSums.size(); ++n) frame.vPixels[n] = static_cast<unsigned char>((m_vSums[n] + nCount / 2) / nCount);
  m_nCount = 0;
}

}  // namespace corvisk
