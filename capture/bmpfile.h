#pragma once
// Writing a frame as a Windows bitmap file: BITMAPFILEHEADER and BITMAPINFOHEADER, 24 bits per pixel
// in blue-green-red order, rows bottom-up, each padded to a multiple of 4 bytes, no compression.

#include <string>
#include <vector>

#include "capture/capturedriver.h"

namespace corvisk {

// The whole file for frame, headers and pixels.
std::vector<unsigned char> EncodeBmp(const CRgbFrame& frame);
// Writes the file at sPath, replacing its content (created when missing); false with errno set.
bool WriteBmpFile(const std::string& sPath, const CRgbFrame& frame);

}  // namespace corvisk
