#pragma once
// Running with or without a display: without one the windows live on Qt's offscreen platform and
// messages go to standard error.

#include <string>

namespace corvisk {

// True when DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool HasDisplay();
// True when a display server answers where DISPLAY (an X server) or WAYLAND_DISPLAY (a Wayland
// compositor's socket, when Qt has its Wayland platform) points.
bool CanReachDisplay();
// Set up before the QApplication is made and kept until it is gone: without a display it selects
// the offscreen platform (unless QT_QPA_PLATFORM says otherwise) and silences Qt's own messages
// there. A run that draws no text (bDrawsText false) gets the minimal platform instead, which has no
// font database: offscreen's reads the whole font configuration (fontconfig) when the application
// ends even when no text was drawn, the largest part of a one-shot run's start-up and end. A display that is named but does not answer counts as none (Qt would end the program
// when it cannot open it); DisplayUnreachable() then tells the caller to say so. Without
// XDG_RUNTIME_DIR (cron, systemd system services) Qt would leave a folder "runtime-<user>" in the
// temporary directory; a private one is made in the run's own folder (CRunFolder, which must exist
// first) instead, and goes with it.
class CQtPlatformSetup {
 public:
  explicit CQtPlatformSetup(bool bDrawsText = true);
  ~CQtPlatformSetup();
  CQtPlatformSetup(const CQtPlatformSetup&) = delete;
  CQtPlatformSetup& operator=(const CQtPlatformSetup&) = delete;

  // True when DISPLAY or WAYLAND_DISPLAY named a display that did not answer, so that the program
  // runs headless instead.
  bool DisplayUnreachable() const { return m_bDisplayUnreachable; }

 private:
  std::string m_sOwnRuntimeDir;
  bool m_bDisplayUnreachable = false;
};
// True once the QGuiApplication runs on a platform that shows nothing (offscreen or minimal).
bool IsHeadless();

}  // namespace corvisk
