#pragma once
// Turning rows of RGB24 pixels into the 32-bit pixels (0xffRRGGBB) the preview is painted from, and
// into the blue-green-red order of a bitmap file.

#include <cstdint>

namespace corvisk {

void ConvertRgb24ToRgb32(const unsigned char* pSource, uint32_t* pTarget, int nPixels);
// pSource and pTarget do not overlap.
void ConvertRgb24ToBgr24(const unsigned char* pSource, unsigned char* pTarget, int nPixels);

}  // namespace corvisk
