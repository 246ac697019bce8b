#pragma once
// Writing a frame as a Windows bitmap file: BITMAPFILEHEADER and BITMAPINFOHEADER, 24 bits per pixel
// in blue-green-red order, rows bottom-up, each padded to a multiple of 4 bytes, no compression.

#include <string>

#include "capture/capturedriver.h"

namespace corvisk {

// Writes the file into the open file fd from its start, in one pass over the frame, and ends the
// file there; false with errno set.
bool WriteBmpFile(int fd, const CRgbFrame& frame);
// Writes the file at sPath (created when missing), in place of its content; false with errno set.
bool WriteBmpFile(const std::string& sPath, const CRgbFrame& frame);

}  // namespace corvisk
