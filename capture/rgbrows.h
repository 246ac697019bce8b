#pragma once
// Turning rows of RGB24 pixels into the 32-bit pixels (0xffRRGGBB) the preview is painted from.

#include <cstdint>

namespace corvisk {

void ConvertRgb24ToRgb32(const unsigned char* pSource, uint32_t* pTarget, int nPixels);

}  // namespace corvisk
