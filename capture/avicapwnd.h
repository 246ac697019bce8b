#pragma once
// CAVICapWnd: the capture window. A child widget of the main frame that is connected to one capture
// driver (capture/capturedriver.h), shows its live preview and writes the current frame to a bitmap
// file.
//
// Preview: every PreviewRate milliseconds the window takes the newest frame the driver has (nothing
// when there is none yet) and paints it unscaled at its top-left corner, cut off by its edges or
// surrounded by black; or, with bScalePreview, the whole frame scaled into the window with its
// aspect kept, in its middle, between black bars. A window that has been resized away from the size
// it was made with (the user dragged the frame's edge) always shows the whole frame scaled, and at
// once, not only with the next frame. Each new frame is rotated and flipped as the picture options
// say and turned once into the painter's own pixel format (RGB32, scaled then), so a paint is a
// plain copy. A hidden window skips the work. When the device is lost the preview goes blank and
// comes back once the driver has reopened it.
//
// With the preview off (a run without a display, where nobody sees it) no frame is converted or
// painted: the window keeps what it showed last.
//
// Standby: between pictures far apart the camera's stream can be stopped (its light goes off,
// nothing reads frames, and the device is let go for other programs); WakeUp starts it again ahead of the next picture and skips the frames the
// camera delivers while it settles as they come, so that the picture then needs no wait for them.
// A picture taken while standing by wakes the camera first.
//
// Pictures: a saved frame is the average of nFrames consecutive frames, rotated and flipped as the
// preview is. What the driver reports as different from the request (a size it does not offer, a
// control it refused) goes to the warning sink, each text once.

#include <QImage>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <functional>
#include <set>
#include <vector>

#include "capture/capturedriver.h"
#include "capture/frameops.h"

namespace corvisk {

// Window styles as the main frame passes them to Create.
constexpr uint32_t WS_CHILD = 0x40000000;
constexpr uint32_t WS_VISIBLE = 0x10000000;

class CAVICapWnd : public QWidget {
 public:
  CAVICapWnd();
  ~CAVICapWnd() override;

  // Makes the window a child of pParent at the rectangle (left, top, right, bottom) with child id
  // nID; that size is its own (see SetOwnSize). false (errno set) when no window could be made.
  bool Create(uint32_t dwStyle, int nLeft, int nTop, int nRight, int nBottom, QWidget* pParent, int nID);
  // The size the window is meant to have; at any other size the preview is scaled into it.
  void SetOwnSize(const QSize& size);
  // The description of the capture driver at wDriverIndex (0 to 9); false when there is none.
  static bool GetDriverDescription(uint16_t wDriverIndex, std::string& sName);
  // Connects the window to the driver at nIndex (dropping any earlier connection) with the capture
  // request; the device streams from now on. false (errno set) when it cannot be opened.
  bool DriverConnect(int nIndex);
  // What the next DriverConnect asks of the device, and how pictures and the preview are made.
  void SetCaptureRequest(const CCaptureRequest& request) { m_request = request; }
  void SetPictureOptions(const CPictureOptions& options);
  // Where warnings go (each text once); standard error by default.
  void SetWarningSink(std::function<void(const std::string&)> sink) { m_warningSink = std::move(sink); }
  // Switches the live preview on or off; false when no driver is connected.
  bool Preview(bool bPreview);
  // Stops the camera's stream until WakeUp or the next picture; false when no driver is connected.
  bool Standby();
  // Starts the stream again after Standby; false (errno set) when the device cannot be started now
  // (the next picture tries again).
  bool WakeUp();
  bool IsStandingBy() const { return m_bStandby; }
  // How long before a picture WakeUp should come: the time the camera takes to start and settle.
  int WakeUpLeadMs() const { return m_pDriver ? m_pDriver->SettleTimeMs() : 0; }
  // Sets the time between preview frames (at least 1 ms); false when no driver is connected.
  bool PreviewRate(uint16_t wMilliseconds);
  // Writes a frame the device completes after this call began (waiting for it, normally less than
  // one frame period) to sPath as a bottom-up 24-bit BMP file of the device's frame size, replacing
  // the file's content. false (errno set) when no frame can be had (not connected, device gone,
  // stream stalled) or the file cannot be written; an existing file is left alone when there is no
  // frame.
  bool FileSaveDIB(const std::string& sPath);
  // FileSaveDIB into the open file fd (a new one, made for the bitmap), written once from its start
  // without opening it again.
  bool FileSaveDIB(int fd);
  // True when a picture can be the camera's own JPEG frame: the device sends a JPEG format and the
  // picture options leave its pixels as they are.
  bool CanTakeCameraJpeg() const;
  // A fresh frame of the camera as it sent it, made a standalone JPEG file; damaged frames are
  // skipped. false (errno set) when none can be had.
  bool TakeCameraJpeg(std::vector<unsigned char>& vJpeg);
  // What the last failed DriverConnect, FileSaveDIB or TakeCameraJpeg left the camera at, beyond
  // errno's text ("/dev/video0 is gone; waiting for it to come back", a pixel format that cannot
  // be converted); empty when errno says it all.
  std::string FailureText() const;
  // From any thread (a termination signal's): the picture being taken stops waiting through the
  // frames skipped after a start and fails with ECANCELED, and so does every one after it until
  // AllowPictures; a picture past them is taken as usual.
  void CancelPictures() { m_bCancelPictures = true; }
  void AllowPictures() { m_bCancelPictures = false; }

  // Capture callbacks, one per kind; the defaults go on (true). Nothing installs them.
  virtual bool OnFrame(const void* pFrame) { return (void)pFrame, true; }
  virtual bool OnError(int nID, const std::string& sText) { return (void)nID, (void)sText, true; }
  virtual bool OnVideoStream(const void* pHeader) { return (void)pHeader, true; }
  virtual bool OnStatus(int nID, const std::string& sText) { return (void)nID, (void)sText, true; }
  virtual bool OnWaveStream(const void* pHeader) { return (void)pHeader, true; }
  virtual bool OnCaptureControl(int nState) { return (void)nState, true; }
  virtual bool OnYield() { return true; }

  // The size of the connected device's frames; 0 x 0 when not connected.
  int FrameWidth() const { return m_pDriver ? m_pDriver->Width() : 0; }
  int FrameHeight() const { return m_pDriver ? m_pDriver->Height() : 0; }

 protected:
  void paintEvent(QPaintEvent* pEvent) override;
  void resizeEvent(QResizeEvent* pEvent) override;

 private:
  // Whether the preview is scaled: asked for, or the window is not at its own size.
  bool ScalesPreview() const;
  // Places the frame in m_imgPreview (bScale: scaled from m_imgFull) and repaints what changed
  // since it stood at rcOld.
  void PlacePreview(bool bScale, const QRect& rcOld);
  void OnPreviewTick();
  // The frame of a picture, taken as FileSaveDIB takes it; nullptr (errno set) when there is none.
  const CRgbFrame* TakeSavedFrame();
  // Takes the frames of one picture into m_scratch, rotated and flipped.
  bool TakePicture();
  void ReportWarnings();
  // m_scratch holds a new frame: make it the one shown.
  void ShowNewFrame();
  void ClearPreview();

  std::unique_ptr<CCaptureDriver> m_pDriver;
  QTimer m_timerPreview;
  QTimer m_timerSettle;  // skips the settle frames after a WakeUp
  int m_nPreviewRate = 67;
  bool m_bPreview = false;
  bool m_bStandby = false;
  CRgbFrame m_frame;    // the frame shown and last saved
  CRgbFrame m_scratch;  // the frame being taken; swapped with m_frame when whole
  CRgbFrame m_taken;    // a frame as the camera delivered it, before rotation and flip
  CFrameAverager m_averager;
  QImage m_imgPreview;  // m_frame in RGB32 for painting (scaled when asked); null when nothing to show
  QImage m_imgFull;     // the frame in RGB32 before scaling (bScalePreview only)
  QPoint m_ptPreview;   // where m_imgPreview is painted
  bool m_bPreviewScaled = false;  // m_imgPreview is scaled from m_imgFull
  QSize m_ownSize;      // the size the window was made with
  CCaptureRequest m_request;
  CPictureOptions m_options;
  std::function<void(const std::string&)> m_warningSink;
  std::set<std::string> m_setWarned;
  std::atomic<bool> m_bCancelPictures{false};
  std::string m_sConnectFailure;  // FailureText of a connect that failed
};

}  // namespace corvisk
