#pragma once
// The caption and the logo as the settings ask for them, checked once at start.

#include <memory>
#include <string>
#include <vector>

#include "app/settings.h"
#include "caption/pictureoverlay.h"

namespace corvisk {

// The overlay of "Caption", "Logo" and their keys, or nullptr when nothing is to be drawn: without
// "Caption" no font is looked at. Every value that cannot be used adds one warning to vWarnings and
// its default applies; a caption that cannot be drawn or a logo that cannot be read is left out.
std::unique_ptr<CPictureOverlay> MakePictureOverlay(const CSettings& settings, std::vector<std::string>& vWarnings);

}  // namespace corvisk
