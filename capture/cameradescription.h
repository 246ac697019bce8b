#pragma once
// What the camera at a driver index is and offers, for the listings: node, name, bus, its current
// format and frame rate, its formats with their sizes and frame rates, its controls.

#include <linux/videodev2.h>

#include <optional>
#include <string>
#include <vector>

#include "capture/v4l2query.h"

namespace corvisk {

struct CCameraDescription {
  int nIndex = -1;
  std::string sNode;  // "/dev/videoN"; empty for the test pattern, which has no node
  std::string sName;
  std::string sBus;
  v4l2_pix_format current{};
  std::optional<double> currentRate;
  std::vector<CPixelFormatInfo> vFormats;
  std::vector<CControlInfo> vControls;
};

// Describes the camera at nIndex (0 to 9) through the catalogue's device table; formats and controls
// only when bDetails. false when there is no capture device there or it cannot be opened.
bool DescribeCamera(int nIndex, bool bDetails, CCameraDescription& description);

}  // namespace corvisk
