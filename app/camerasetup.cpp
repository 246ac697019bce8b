// The camera settings given to the capture window once, before it connects, and whether a picture
// is the camera's own JPEG frame.
#include "app/mainframe.h"

namespace corvisk {

void CMainFrame::ConfigureCamera() {
  CCaptureRequest request;
  if ((m_nCaptureWidth == 0) != (m_nCaptureHeight == 0)) {
    PrintWarning(kMsgCaptureSizeHalf);
  } else {
    request.nWidth = m_nCaptureWidth;
    request.nHeight = m_nCaptureHeight;
  }
  request.dwPixelFormat = m_dwPixelFormat;
  request.nFrameRate = m_nFrameRate;
  request.vControls = m_vControls;
  // At the default each device skips its own number: the test pattern has no exposure to settle.
  request.nSkipFrames = m_nSkipFrames == kDefaultSkipFrames ? -1 : m_nSkipFrames;
  m_wndCap.SetCaptureRequest(request);
  CPictureOptions options;
  options.nRotate = m_nRotate;
  options.nFlip = m_nFlip;
  options.nFrames = m_nFrames;
  options.bScalePreview = m_bPreviewScale;
  m_wndCap.SetPictureOptions(options);
  m_wndCap.SetWarningSink(PrintWarning);
}

bool CMainFrame::StoresCameraJpeg() const {
  return m_bCameraJpeg && !m_pOverlay && m_wndCap.CanTakeCameraJpeg();
}

}  // namespace corvisk
