#pragma once
// The caption and the logo as the settings ask for them, set up once at start.

#include <memory>
#include <string>
#include <vector>

#include "app/settings.h"
#include "caption/pictureoverlay.h"

namespace corvisk {

// The overlay of "Caption", "Logo" and their keys, or nullptr when nothing is to be drawn: without
// "Caption" no font is looked at. The settings table has checked places, colours and the size
// already; a font that is not installed, a caption that this process cannot draw and a logo that
// cannot be read add one warning each to vWarnings ("Logo=x.png cannot be read ..."), and the font's default applies
// or the caption or the logo is left out.
std::unique_ptr<CPictureOverlay> MakePictureOverlay(const CSettings& settings, std::vector<std::string>& vWarnings);

}  // namespace corvisk
