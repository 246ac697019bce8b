#pragma once
// The JPEG frames of MJPEG cameras, made files that any decoder reads. Many UVC cameras leave out the
// Huffman tables (DHT), since the stream format says the decoder uses the standard ones; a file needs
// them, so the standard tables of ITU-T T.81 Annex K.3 go in before the first scan. A frame that is
// not whole (no start or end marker, headers cut off, a scan that never reaches the end marker) is
// refused, so that a damaged frame is never stored.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvisk {

// MJPG or JPEG: the pixel formats whose frames are JPEG data.
bool IsJpegFormat(uint32_t dwPixelFormat);

// Checks a frame as the device sent it and writes it as a standalone JPEG file into vJpeg: the
// standard DHT segment inserted when the frame has none, bytes after the end marker (padding)
// dropped, everything else as it came. False when the frame is damaged, is no baseline or extended
// sequential Huffman JPEG, or its size is not nWidth x nHeight.
bool MakeStandaloneJpeg(const unsigned char* pFrame, size_t nBytes, uint32_t nWidth, uint32_t nHeight,
                        std::vector<unsigned char>& vJpeg);

// The frame without its DHT segments, as such cameras send it (for the test pattern).
std::vector<unsigned char> WithoutHuffmanTables(const std::vector<unsigned char>& vJpeg);

// The entropy-coded data of the first scan, from after its SOS header to the end marker; empty when
// the file has none.
std::vector<unsigned char> ScanData(const std::vector<unsigned char>& vJpeg);
// True when the file holds a DHT segment before its first scan.
bool HasHuffmanTables(const std::vector<unsigned char>& vJpeg);

}  // namespace corvisk
