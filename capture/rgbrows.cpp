#include "capture/rgbrows.h"

// The preview converts every frame it shows and every picture's bitmap file is written through these
// loops; vectorised, they cost a quarter of the plain ones. On x86-64 the best variant for the
// processor is picked when the program starts.
#if defined(__x86_64__) && defined(__GNUC__)
#define CORVISK_VECTOR_CLONES __attribute__((target_clones("default", "ssse3", "avx2")))
#else
#define CORVISK_VECTOR_CLONES
#endif

namespace corvisk {

CORVISK_VECTOR_CLONES void ConvertRgb24ToRgb32(const unsigned char* pSource, uint32_t* pTarget, int nPixels) {
  for (int n = 0; n < nPixels; ++n, pSource += 3) {
    pTarget[n] = 0xff000000u | (uint32_t{pSource[0]} << 16) | (uint32_t{pSource[1]} << 8) | pSource[2];
  }
}

CORVISK_VECTOR_CLONES void ConvertRgb24ToBgr24(const unsigned char* __restrict pSource,
                                               unsigned char* __restrict pTarget, int nPixels) {
  for (int n = 0; n < nPixels; ++n, pSource += 3, pTarget += 3) {
    pTarget[0] = pSource[2];
    pTarget[1] = pSource[1];
    pTarget[2] = pSource[0];
  }
}

}  // namespace corvisk
