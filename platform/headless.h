#pragma once
// Running with or without a display: without one the windows live on Qt's offscreen platform and
// messages go to standard error.

#include <string>

namespace corvisk {

// True when DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool HasDisplay();
// Set up before the QApplication is made and kept until it is gone: without a display it selects
// the offscreen platform (unless QT_QPA_PLATFORM says otherwise) and silences Qt's own messages
// there. Without XDG_RUNTIME_DIR (cron, systemd system services) Qt would leave a folder
// "runtime-<user>" in the temporary directory; a private one is made in the run's own folder
// (CRunFolder, which must exist first) instead, and goes with it.
class CQtPlatformSetup {
 public:
  CQtPlatformSetup();
  ~CQtPlatformSetup();
  CQtPlatformSetup(const CQtPlatformSetup&) = delete;
  CQtPlatformSetup& operator=(const CQtPlatformSetup&) = delete;

 private:
  std::string m_sOwnRuntimeDir;
};
// True once the QGuiApplication runs on a platform that shows nothing (offscreen or minimal).
bool IsHeadless();

}  // namespace corvisk
