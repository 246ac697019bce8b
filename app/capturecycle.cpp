#include "app/mainframe.h"

namespace corvisk {

void CMainFrame::DoCapture() {}

std::string CMainFrame::FormatFilename(const std::string& sPattern) const { return sPattern; }

void CMainFrame::UploadCapture(const std::string&, const std::string&) {}

}  // namespace corvisk
