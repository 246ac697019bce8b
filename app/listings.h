#pragma once
// The switches that describe the cameras and exit: --list-cameras (index, node, name, bus),
// --list-formats [INDEX] (pixel formats, sizes, frame rates) and --list-controls [INDEX] (name, type,
// range, default, current value). The index defaults to the camera the settings file names. They
// need no display and leave the camera as it was.

#include <optional>
#include <string>
#include <vector>

namespace corvisk {

struct CListingRequest {
  enum class EKind { kCameras, kFormats, kControls };
  EKind kind = EKind::kCameras;
  std::optional<int> index;  // nothing: the settings' camera
  std::string sIniPath;      // the settings file named on the command line; empty: the usual search
};

// The listing the command line asks for; nothing when it asks for none. An argument of digits right
// after --list-formats or --list-controls is the index.
std::optional<CListingRequest> ParseListingSwitches(const std::vector<std::string>& args);

// Prints the listing to standard output: 0, or 2 with a message on standard error when there is no
// camera at the index.
int RunListing(const CListingRequest& request);

// The texts the listings print.
std::string CameraListText();
// false when there is no camera at nIndex.
bool FormatListText(int nIndex, std::string& sText);
bool ControlListText(int nIndex, std::string& sText);

}  // namespace corvisk
