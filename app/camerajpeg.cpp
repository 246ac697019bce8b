// The camera settings given to the capture window, and the capture cycle for "CameraJpeg": the
// camera's own JPEG frame stored as it came, without a bitmap file, a decode or an encode.
#include <cerrno>

#include "app/mainframe.h"
#include "platform/file.h"
#include "platform/imaging.h"
#include "platform/tempfile.h"

namespace corvisk {
namespace {

constexpr const char* kTempPrefix = "COR";
constexpr const char* kMsgTempName = "Failed to generate temp filename";
constexpr const char* kMsgSave = "Failed to save image to location, ";
constexpr const char* kMsgNoDestination =
    "Please specify a valid \"Server\"/\"RemoteFile\" combination or \"File\" value(s) in the ini file";

// The camera's frame at sPath, written as an encoded picture is: a temporary name beside it, renamed.
bool StoreCameraJpeg(CAVICapWnd& wndCap, const std::string& sPath) {
  std::vector<unsigned char> vJpeg;
  return wndCap.TakeCameraJpeg(vJpeg) && SaveJpegData(sPath, vJpeg.data(), vJpeg.size()) == ImageStatus::Ok;
}

}  // namespace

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

// The steps of the encoding cycle with the frame's own JPEG in place of the bitmap file, its loading
// and its encoding: locally the frame goes straight to the output path; by FTP into the temporary
// JPEG file, which is made before the server settings are checked, as an encoded picture is.
void CMainFrame::DoCameraJpegCapture(const std::string& sTempDir) {
  if (!m_sFile.empty()) {
    const std::string sOutputPath = BuildOutputPath(m_sFile);
    if (!StoreCameraJpeg(m_wndCap, sOutputPath)) ReportCaptureFailure(kMsgSave + sOutputPath);
    return;
  }
  std::string sJpegPath;
  if (!GetTempFileName(sTempDir, kTempPrefix, sJpegPath)) {
    ReportCaptureFailure(kMsgTempName);
    return;
  }
  if (!StoreCameraJpeg(m_wndCap, sJpegPath)) {
    ReportCaptureFailure(kMsgSave + sJpegPath);
  } else if (m_sFTPServer.empty() || m_sFTPRemoteFile.empty()) {
    ReportCaptureFailure(kMsgNoDestination);
  } else {
    UploadCapture(sJpegPath, BuildOutputPath(m_sFTPRemoteFile));
  }
  DeleteFile(sJpegPath);
}

}  // namespace corvisk
