// The capture cycle: one frame from the capture window to a JPEG file, saved locally or uploaded.
#include <QApplication>
#include <QCursor>

#include "app/mainframe.h"
#include "datetime/instant.h"
#include "platform/file.h"
#include "platform/imaging.h"
#include "platform/tempfile.h"

namespace corvisk {
namespace {

constexpr const char* kTempPrefix = "COR";
constexpr const char* kMsgTempName = "Failed to generate temp filename";
constexpr const char* kMsgSaveTemp = "Failed to save image to temp file, ";
constexpr const char* kMsgNoEncoder = "Failed to obtain the JPEG GDI+ encoder";
constexpr const char* kMsgLoad = "Failed to load image from location, ";
constexpr const char* kMsgSave = "Failed to save image to location, ";
constexpr const char* kMsgNoDestination =
    "Please specify a valid \"Server\"/\"RemoteFile\" combination or \"File\" value(s) in the ini file";

// The wait cursor for as long as the object lives.
class CWaitCursor {
 public:
  CWaitCursor() { QApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }
  ~CWaitCursor() { QApplication::restoreOverrideCursor(); }
  CWaitCursor(const CWaitCursor&) = delete;
  CWaitCursor& operator=(const CWaitCursor&) = delete;
};

// A temporary file of the cycle. The cycle deletes it explicitly where the order matters; the
// destructor makes sure it is gone on every other way out.
class CCycleTempFile {
 public:
  bool Create(const std::string& sDirectory) { return GetTempFileName(sDirectory, kTempPrefix, m_sPath); }
  const std::string& Path() const { return m_sPath; }
  void Delete() {
    if (!m_sPath.empty()) DeleteFile(m_sPath);
    m_sPath.clear();
  }
  ~CCycleTempFile() { Delete(); }

 private:
  std::string m_sPath;
};

// Splits a path as the Windows run-time's path splitter does, with no drive part on Linux: the
// directory up to and including the last slash, the name up to its last dot, the extension from it.
struct CPathParts {
  std::string sDirectory;
  std::string sName;
  std::string sExtension;
};

CPathParts SplitPath(const std::string& sPath) {
  CPathParts parts;
  const size_t nSlash = sPath.rfind('/');
  const size_t nNameStart = nSlash == std::string::npos ? 0 : nSlash + 1;
  parts.sDirectory = sPath.substr(0, nNameStart);
  const std::string sRest = sPath.substr(nNameStart);
  const size_t nDot = sRest.rfind('.');
  parts.sName = sRest.substr(0, nDot);
  if (nDot != std::string::npos) parts.sExtension = sRest.substr(nDot);
  return parts;
}

}  // namespace

int FindEncoderClsid(const std::string& sMimeType, int& nClsid) {
  const std::vector<CImageCodecInfo> encoders = GetImageEncoders();
  for (size_t i = 0; i < encoders.size(); ++i) {
    if (encoders[i].sMimeType == sMimeType) {
      nClsid = encoders[i].nClsid;
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string CMainFrame::BuildOutputPath(const std::string& sPattern) const {
  if (!m_bIncrementFilename) return FormatFilename(sPattern);
  const CPathParts parts = SplitPath(sPattern);
  return parts.sDirectory + FormatFilename(parts.sName) + std::to_string(m_nCaptures) + parts.sExtension;
}

void CMainFrame::DoCapture() {
  const CWaitCursor waitCursor;
  const std::string sTempDir = GetTempPath();
  if (m_bCameraJpeg && m_wndCap.CanTakeCameraJpeg()) {
    DoCameraJpegCapture(sTempDir);
    return;
  }

  CCycleTempFile bitmapFile;
  if (!bitmapFile.Create(sTempDir)) {
    ReportCaptureFailure(kMsgTempName);
    return;
  }
  if (!m_wndCap.FileSaveDIB(bitmapFile.Path())) {
    ReportCaptureFailure(kMsgSaveTemp + bitmapFile.Path());
    bitmapFile.Delete();
    return;
  }
  int nEncoderClsid = 0;
  if (FindEncoderClsid("image/jpeg", nEncoderClsid) == -1) {
    bitmapFile.Delete();
    ReportCaptureFailure(kMsgNoEncoder);
    return;
  }
  std::unique_ptr<CImage> pImage = CImage::FromFile(bitmapFile.Path());
  if (pImage->GetLastStatus() != ImageStatus::Ok) {
    pImage.reset();
    const std::string sBitmapPath = bitmapFile.Path();
    bitmapFile.Delete();
    ReportCaptureFailure(kMsgLoad + sBitmapPath);
    return;
  }
  // The encoder's quality parameter is an unsigned 32-bit value; negative settings wrap and fail.
  const uint32_t nQuality = static_cast<uint32_t>(m_nJpegQuality);

  if (!m_sFile.empty()) {
    const std::string sOutputPath = BuildOutputPath(m_sFile);
    if (pImage->Save(sOutputPath, nEncoderClsid, nQuality) != ImageStatus::Ok) {
      ReportCaptureFailure(kMsgSave + sOutputPath);
    }
    pImage.reset();
    bitmapFile.Delete();
    return;
  }

  CCycleTempFile jpegFile;
  if (!jpegFile.Create(sTempDir)) {
    pImage.reset();
    bitmapFile.Delete();
    ReportCaptureFailure(kMsgTempName);
    return;
  }
  if (pImage->Save(jpegFile.Path(), nEncoderClsid, nQuality) != ImageStatus::Ok) {
    ReportCaptureFailure(kMsgSave + jpegFile.Path());
    jpegFile.Delete();
    pImage.reset();
    bitmapFile.Delete();
    return;
  }
  if (m_sFTPServer.empty() || m_sFTPRemoteFile.empty()) {
    ReportCaptureFailure(kMsgNoDestination);
    jpegFile.Delete();
    pImage.reset();
    bitmapFile.Delete();
    return;
  }
  const std::string sRemotePath = BuildOutputPath(m_sFTPRemoteFile);
  UploadCapture(jpegFile.Path(), sRemotePath);
  jpegFile.Delete();
  pImage.reset();
  bitmapFile.Delete();
}

std::string CMainFrame::FormatFilename(const std::string& sPattern) const {
  const CInstant now = m_bLocalTime ? CInstant::CurrentLocal() : CInstant::CurrentUTC();
  return now.Format(sPattern, LOCALE_USER_DEFAULT);
}


}  // namespace corvisk
