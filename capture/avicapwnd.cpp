#include "capture/avicapwnd.h"

#include <cerrno>

namespace corvisk {

// Placeholder until the capture drivers exist: the window is made, no driver answers.
CAVICapWnd::CAVICapWnd() = default;
CAVICapWnd::~CAVICapWnd() = default;

bool CAVICapWnd::Create(uint32_t dwStyle, int nLeft, int nTop, int nRight, int nBottom, QWidget* pParent, int nID) {
  setParent(pParent);
  setGeometry(nLeft, nTop, nRight - nLeft, nBottom - nTop);
  setProperty("childId", nID);
  if (dwStyle & WS_VISIBLE) show();
  return true;
}

bool CAVICapWnd::GetDriverDescription(uint16_t, std::string&) { return false; }
bool CAVICapWnd::DriverConnect(int) { return false; }
bool CAVICapWnd::Preview(bool) { return false; }
bool CAVICapWnd::PreviewRate(uint16_t) { return false; }
bool CAVICapWnd::FileSaveDIB(const std::string&) { return false; }

}  // namespace corvisk
