#pragma once
// The millisecond tick counter (32 bits, wraps after about 49.7 days) and sleeping.

#include <cstdint>

namespace corvisk {

// Milliseconds of CLOCK_MONOTONIC, kept to 32 bits.
uint32_t GetTickCount();
// Pauses the calling thread for nMilliseconds.
void Sleep(uint32_t nMilliseconds);

}  // namespace corvisk
