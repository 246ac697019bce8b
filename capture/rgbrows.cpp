#include "capture/rgbrows.h"

#include <cstring>

// The preview converts every frame it shows and every picture's bitmap file is written through these
// loops; vectorised, they cost a quarter of the plain ones. On x86-64 the best variant for the
// processor is picked when the program starts. Not in a ThreadSanitizer build: the dynamic linker
// runs the picking function before the sanitizer's run-time is set up, and its instrumented entry
// crashes the program there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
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
  // Four pixels at a time, as one shuffle of 16 bytes (one instruction where the processor has a
  // byte shuffle): the last four bytes are the next pixels', stored as they were and turned by the
  // next step. The loop stops while 16 bytes are still inside both rows.
  using CBytes16 = unsigned char __attribute__((vector_size(16)));
  int n = 0;
  for (; n + 6 <= nPixels; n += 4) {
    CBytes16 v;
    std::memcpy(&v, pSource + 3 * n, sizeof v);
#if defined(__clang__)
    v = __builtin_shufflevector(v, v, 2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15);
#else
    v = __builtin_shuffle(v, CBytes16{2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15});
#endif
    std::memcpy(pTarget + 3 * n, &v, sizeof v);
  }
  for (; n < nPixels; ++n) {
    pTarget[3 * n] = pSource[3 * n + 2];
    pTarget[3 * n + 1] = pSource[3 * n + 1];
    pTarget[3 * n + 2] = pSource[3 * n];
  }
}

}  // namespace corvisk
