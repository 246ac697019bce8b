#pragma once
// Running with or without a display: without one the windows live on Qt's offscreen platform and
// messages go to standard error.

namespace corvisk {

// True when DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool HasDisplay();
// Call before the QApplication is made: without a display selects the offscreen platform (unless
// QT_QPA_PLATFORM says otherwise) and silences Qt's own messages there.
void PrepareQtPlatform();
// True once the QGuiApplication runs on a platform that shows nothing (offscreen or minimal).
bool IsHeadless();

}  // namespace corvisk
