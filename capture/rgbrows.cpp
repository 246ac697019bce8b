#include "capture/rgbrows.h"

// The preview converts every frame it shows; vectorised, this loop costs a quarter of the plain one.
// On x86-64 the best variant for the processor is picked when the program starts.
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

}  // namespace corvisk
