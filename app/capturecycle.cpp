// The capture cycle: one frame from the capture window to a JPEG file, saved locally or uploaded.
#include <QApplication>
#include <QCursor>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/mainframe.h"
#include "app/termination.h"
#include "archive/retention.h"
#include "caption/pictureoverlay.h"
#include "datetime/instant.h"
#include "datetime/patternshape.h"
#include "platform/appinfo.h"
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

// The wait cursor for as long as the object lives.
class CWaitCursor {
 public:
  CWaitCursor() { QApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }
  ~CWaitCursor() { QApplication::restoreOverrideCursor(); }
  CWaitCursor(const CWaitCursor&) = delete;
  CWaitCursor& operator=(const CWaitCursor&) = delete;
};

// A temporary file of the cycle, kept open from its creation so that it is filled without being
// opened again (and never truncated): deleted before the kernel writes it out, it never reaches the
// disk. The cycle deletes it explicitly where the order matters; the destructor makes sure it is
// gone on every other way out.
class CCycleTempFile {
 public:
  bool Create(const std::string& sDirectory) {
    m_file = OpenNewTempFile(sDirectory, kTempPrefix, m_sPath);
    return m_file.IsValid();
  }
  const std::string& Path() const { return m_sPath; }
  // The file as it was made, open for reading and writing.
  int Fd() const { return m_file.Get(); }
  void Delete() {
    m_file.Close();
    if (!m_sPath.empty()) DeleteTempFile(m_sPath);
    m_sPath.clear();
  }
  ~CCycleTempFile() { Delete(); }

 private:
  CUniqueFd m_file;
  std::string m_sPath;
};

// A failure message with its reason after it: "TEXT: REASON", or TEXT alone when the reason is unknown.
std::string WithReason(const std::string& sMessage, const std::string& sReason) {
  return sReason.empty() ? sMessage : sMessage + ": " + sReason;
}

// The camera's state after a failed picture, in brackets after the message's reason.
std::string WithCameraState(const std::string& sMessage, const std::string& sState) {
  return sState.empty() ? sMessage : sMessage + " (" + sState + ")";
}

// For as long as it lives, a termination signal ends the frames being skipped for the picture being
// taken (SkipFrames=1000 at 5 frames a second is more than three minutes) at once, and the run ends
// as after any capture a signal cut short; a picture past them is taken, as before.
class CCancelPictureOnTermination {
 public:
  explicit CCancelPictureOnTermination(CAVICapWnd& wnd) : m_wnd(wnd) {
    m_wnd.AllowPictures();
    CTerminationWatcher* pWatcher = GetTerminationWatcher();
    if (!pWatcher) return;
    pWatcher->SetAbortHandler([&wnd] { wnd.CancelPictures(); });
    if (pWatcher->Signalled()) m_wnd.CancelPictures();
  }
  ~CCancelPictureOnTermination() {
    if (CTerminationWatcher* pWatcher = GetTerminationWatcher()) pWatcher->SetAbortHandler({});
  }
  CCancelPictureOnTermination(const CCancelPictureOnTermination&) = delete;
  CCancelPictureOnTermination& operator=(const CCancelPictureOnTermination&) = delete;

 private:
  CAVICapWnd& m_wnd;
};

std::string OsErrorText(int nError) { return nError != 0 ? std::strerror(nError) : std::string(); }

// The temporary file could not be made: in which folder, and why.
std::string TempNameFailure(const std::string& sTempDir, int nError) {
  return WithReason(std::string(kMsgTempName) + " in " + sTempDir, OsErrorText(nError));
}

// Why the picture could not be saved, in the words of the settings where a setting is the cause.
std::string SaveFailureReason(const CImageResult& result) {
  if (result.cause == ImageCause::QualityOutOfRange) return "JpegQuality must be 0 to 100";
  return result.Reason();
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

std::string CMainFrame::BuildOutputPath(const std::string& sPattern, CInstant moment) const {
  if (!m_bIncrementFilename) return moment.Format(sPattern, LOCALE_USER_DEFAULT);
  const CPatternPathParts parts = SplitPatternPath(sPattern);
  return std::string(parts.sDirectory) + moment.Format(parts.sName, LOCALE_USER_DEFAULT) +
         std::to_string(m_nCaptures) + std::string(parts.sExtension);
}

void CMainFrame::DrawOverlay(CImage& image, CInstant moment) {
  if (!m_pOverlay) return;
  const std::string sText = m_pOverlay->HasCaption() ? moment.Format(m_sCaption, LOCALE_USER_DEFAULT) : std::string();
  const CPicturePixels pixels{image.Pixels(), image.Width(), image.Height(), image.Pitch(), image.IsBgr(),
                              image.IsBottomUp()};
  if (m_pOverlay->Draw(pixels, sText) || m_bOverlayFailed) return;
  // The picture is stored as it is; saying so once is enough.
  m_bOverlayFailed = true;
  std::fprintf(stderr,
               "%s: warning: the caption and logo cannot be drawn on a picture of %d x %d; it is stored without them\n",
               GetApplicationName().c_str(), image.Width(), image.Height());
}

void CMainFrame::DoCapture() {
  const CWaitCursor waitCursor;
  const std::string sTempDir = GetTempPath();
  if (StoresCameraJpeg()) {
    DoCameraJpegCapture(sTempDir);
    return;
  }

  CCycleTempFile bitmapFile;
  if (!bitmapFile.Create(sTempDir)) {
    ReportCaptureFailure(TempNameFailure(sTempDir, errno));
    return;
  }
  errno = 0;
  bool bSaved = false;
  {
    const CCancelPictureOnTermination cancelOnTermination(m_wndCap);
    bSaved = m_wndCap.FileSaveDIB(bitmapFile.Fd());
  }
  if (!bSaved) {
    const int nError = errno;
    const std::string sMessage = WithCameraState(WithReason(kMsgSaveTemp + bitmapFile.Path(), OsErrorText(nError)),
                                                 m_wndCap.FailureText());
    bitmapFile.Delete();
    // A picture a termination signal ended is no failure to show: the run is ending.
    if (nError == ECANCELED) {
      RecordCaptureFailure(sMessage);
    } else {
      ReportCaptureFailure(sMessage);
    }
    return;
  }
  int nEncoderClsid = 0;
  if (FindEncoderClsid("image/jpeg", nEncoderClsid) == -1) {
    bitmapFile.Delete();
    ReportCaptureFailure(kMsgNoEncoder);
    return;
  }
  std::unique_ptr<CImage> pImage = CImage::FromOpenFile(bitmapFile.Fd());
  if (pImage->GetLastStatus() != ImageStatus::Ok) {
    const std::string sReason = pImage->GetLoadResult().Reason();
    pImage.reset();
    const std::string sBitmapPath = bitmapFile.Path();
    bitmapFile.Delete();
    ReportCaptureFailure(WithReason(kMsgLoad + sBitmapPath, sReason));
    return;
  }
  // One moment names the file and fills the caption.
  const CInstant moment = CaptureMoment();
  DrawOverlay(*pImage, moment);
  // The encoder's quality parameter is an unsigned 32-bit value; negative settings wrap and fail.
  const uint32_t nQuality = static_cast<uint32_t>(m_nJpegQuality);

  // Encoded once: the same bytes go to the delivery and to the archive.
  std::vector<unsigned char> vJpeg;
  const CImageResult encoded = pImage->Encode(nEncoderClsid, nQuality, vJpeg);

  if (!m_sFile.empty()) {
    const std::string sOutputPath = BuildOutputPath(m_sFile, moment);
    const CImageResult saved = encoded.Ok() ? SaveJpegData(sOutputPath, vJpeg) : encoded;
    if (!saved.Ok()) {
      ReportCaptureFailure(WithReason(kMsgSave + sOutputPath, SaveFailureReason(saved)));
    } else {
      ReportCaptureDelivered("saved", sOutputPath, sOutputPath);
    }
    if (encoded.Ok()) KeepInArchive(vJpeg, moment);
    RunOnPicture(saved.Ok() ? sOutputPath : std::string(), std::string());
    pImage.reset();
    bitmapFile.Delete();
    return;
  }

  CCycleTempFile jpegFile;
  if (!jpegFile.Create(sTempDir)) {
    const int nError = errno;
    pImage.reset();
    bitmapFile.Delete();
    ReportCaptureFailure(TempNameFailure(sTempDir, nError));
    return;
  }
  // The temporary file is private and new: the picture goes into it as it is, which keeps it the
  // file the run has recorded.
  const CImageResult saved = encoded.Ok() ? SaveJpegDataInto(jpegFile.Fd(), vJpeg) : encoded;
  if (!saved.Ok()) {
    ReportCaptureFailure(WithReason(kMsgSave + jpegFile.Path(), SaveFailureReason(saved)));
    jpegFile.Delete();
    pImage.reset();
    bitmapFile.Delete();
    return;
  }
  // Kept before the upload, which may fail or take long.
  KeepInArchive(vJpeg, moment);
  if (m_sFTPServer.empty() || m_sFTPRemoteFile.empty()) {
    ReportCaptureFailure(kMsgNoDestination);
    jpegFile.Delete();
    pImage.reset();
    bitmapFile.Delete();
    return;
  }
  const std::string sRemotePath = BuildOutputPath(m_sFTPRemoteFile, moment);
  UploadCapture(jpegFile.Path(), sRemotePath);
  RunOnPicture(jpegFile.Path(), sRemotePath);
  jpegFile.Delete();
  pImage.reset();
  bitmapFile.Delete();
}

void CMainFrame::KeepInArchive(const std::vector<unsigned char>& vJpeg, CInstant moment) {
  if (m_sArchive.empty()) return;
  const CPatternShape& shape = ArchiveShape();
  const std::string sArchivePath = BuildOutputPath(m_sArchive, moment);
  const CImageResult saved = MakeArchiveFolders(shape, sArchivePath)
                                 ? SaveJpegData(sArchivePath, vJpeg)
                                 : CImageResult::SystemError(ImageStatus::Win32Error, errno);
  if (!saved.Ok()) {
    ReportCaptureFailure(WithReason(kMsgSave + sArchivePath, SaveFailureReason(saved)) +
                         "; this is the copy that \"Archive\" keeps");
  }

  const CRetention retention{m_nArchiveKeepDays, m_nArchiveMaxMB};
  if (retention.IsOff()) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const CTrimReport report = TrimArchive(shape, retention, int64_t{now.tv_sec} * 1000000000 + now.tv_nsec);
  // The same problem would come again after every capture: it is said once.
  for (const std::string& sProblem : report.vProblems) {
    if (std::find(m_vReportedProblems.begin(), m_vReportedProblems.end(), sProblem) != m_vReportedProblems.end()) {
      continue;
    }
    m_vReportedProblems.push_back(sProblem);
    std::fprintf(stderr, "%s: warning: archive: %s\n", GetApplicationName().c_str(), sProblem.c_str());
  }
}

const CPatternShape& CMainFrame::ArchiveShape() {
  if (!m_archiveShape || m_archiveShape->sPattern != m_sArchive || m_archiveShape->bCounter != m_bIncrementFilename) {
    CPatternShape shape = CPatternShape::FromPattern(m_sArchive, m_bIncrementFilename, LOCALE_USER_DEFAULT);
    m_archiveShape.emplace(CArchiveShape{m_sArchive, m_bIncrementFilename, std::move(shape)});
  }
  return m_archiveShape->shape;
}

// The steps of the cycle with the camera's own JPEG frame in place of the bitmap file, its loading
// and its encoding: locally the frame goes to the output path as an encoded picture would; by FTP
// into the temporary JPEG file, which is filled before the server settings are checked, as there.
void CMainFrame::DoCameraJpegCapture(const std::string& sTempDir) {
  std::vector<unsigned char> vJpeg;
  const CInstant moment = CaptureMoment();
  const bool bLocal = !m_sFile.empty();
  const std::string sOutputPath = bLocal ? BuildOutputPath(m_sFile, moment) : std::string();
  CCycleTempFile jpegFile;
  if (!bLocal && !jpegFile.Create(sTempDir)) {
    ReportCaptureFailure(TempNameFailure(sTempDir, errno));
    return;
  }
  const std::string& sTarget = bLocal ? sOutputPath : jpegFile.Path();
  bool bTaken = false;
  {
    const CCancelPictureOnTermination cancelOnTermination(m_wndCap);
    bTaken = m_wndCap.TakeCameraJpeg(vJpeg);
  }
  if (!bTaken) {
    const int nError = errno;
    const std::string sMessage = WithCameraState(
        WithReason(kMsgSave + sTarget, "no whole frame from the camera: " + OsErrorText(nError)), m_wndCap.FailureText());
    if (nError == ECANCELED) {
      RecordCaptureFailure(sMessage);
    } else {
      ReportCaptureFailure(sMessage);
    }
    return;
  }
  const CImageResult saved = bLocal ? SaveJpegData(sTarget, vJpeg) : SaveJpegDataInto(jpegFile.Fd(), vJpeg);
  if (!saved.Ok()) {
    ReportCaptureFailure(WithReason(kMsgSave + sTarget, SaveFailureReason(saved)));
  } else if (bLocal) {
    ReportCaptureDelivered("saved", sOutputPath, sOutputPath);
  }
  // As in the cycle above: kept after a local save, and after the temporary file before an upload.
  if (bLocal || saved.Ok()) KeepInArchive(vJpeg, moment);
  if (bLocal) RunOnPicture(saved.Ok() ? sOutputPath : std::string(), std::string());
  if (bLocal || !saved.Ok()) return;
  if (m_sFTPServer.empty() || m_sFTPRemoteFile.empty()) {
    ReportCaptureFailure(kMsgNoDestination);
  } else {
    const std::string sRemotePath = BuildOutputPath(m_sFTPRemoteFile, moment);
    UploadCapture(jpegFile.Path(), sRemotePath);
    RunOnPicture(jpegFile.Path(), sRemotePath);
  }
}

CInstant CMainFrame::CaptureMoment() const { return m_bLocalTime ? CInstant::CurrentLocal() : CInstant::CurrentUTC(); }

std::string CMainFrame::FormatFilename(const std::string& sPattern) const {
  return CaptureMoment().Format(sPattern, LOCALE_USER_DEFAULT);
}


}  // namespace corvisk
