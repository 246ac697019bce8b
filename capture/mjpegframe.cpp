/*
 * Checks JPEG frames from a camera and makes them complete files, adding the standard Huffman
 * tables when a frame carries none. Parse does the groundwork: it walks the marker segments to the
 * first scan, then the scan's data to the end marker, and records the offsets in a CJpegLayout.
 * The public functions that take JPEG data call it first and then copy byte ranges by those
 * offsets; the compressed picture data is never decoded.
 */
#include "capture/mjpegframe.h"

#include <linux/videodev2.h>

#include <array>

namespace corvisk {
namespace {

constexpr unsigned char kMarker = 0xFF;
constexpr unsigned char kSOI = 0xD8, kEOI = 0xD9, kSOS = 0xDA, kDHT = 0xC4, kSOF0 = 0xC0, kSOF1 = 0xC1;

// The standard Huffman tables (T.81 Annex K.3, tables K.3 to K.6): per table its class and id, the
// number of codes of each length 1 to 16, and the symbols in code order.
struct CHuffmanTable {
  // The high four bits are the class (0 for DC, 1 for AC) and the low four the table id, so 0x11
  // is AC table 1. This is the byte as a DHT segment stores it.
  unsigned char cClassAndId;
  // The counts must add up to the size of vSymbols, since a decoder finds the end of a table by
  // them. In the first table 1 + 5 + 6 times 1 gives its 12 symbols.
  std::array<unsigned char, 16> counts;
  std::vector<unsigned char> vSymbols;
};

const std::array<CHuffmanTable, 4>& StandardTables() {
  // Built once, on the first call, and shared by later ones.
  static const std::array<CHuffmanTable, 4> tables = {{
      // K.3: luminance DC differences.
      {0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      // K.4: chrominance DC differences.
      {0x01, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      // K.5: luminance AC coefficients.
      {0x10,
       {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
       {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
        0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
        0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
        0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
        0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
        0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
        0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
        0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
        0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}},
      // K.6: chrominance AC coefficients.
      {0x11,
       {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
       {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
        0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
        0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
        0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
        0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
        0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
        0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
        0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
        0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}},
  }};
  return tables;
}

// One DHT segment with the four standard tables.
std::vector<unsigned char> StandardDht() {
  std::vector<unsigned char> vBody;
  for (const CHuffmanTable& table : StandardTables()) {
    vBody.push_back(table.cClassAndId);
    vBody.insert(vBody.end(), table.counts.begin(), table.counts.end());
    vBody.insert(vBody.end(), table.vSymbols.begin(), table.vSymbols.end());
  }
  // The length field counts its own two bytes but not the marker. The body is 4 x 17 bytes of ids
  // and counts plus 12 + 12 + 162 + 162 symbols, 416 in all, so the field holds 418, stored high
  // byte first.
  const size_t nLength = vBody.size() + 2;
  std::vector<unsigned char> vSegment = {kMarker, kDHT, static_cast<unsigned char>(nLength >> 8),
                                         static_cast<unsigned char>(nLength & 0xff)};
  vSegment.insert(vSegment.end(), vBody.begin(), vBody.end());
  return vSegment;
}

// The layout of a JPEG file up to its first scan, and where that scan's data ends.
struct CJpegLayout {
  // Set as the last step of Parse. The other fields may be partly filled when it is false, so test
  // it before using them.
  bool bValid = false;
  bool bHasDht = false;
  // True for baseline and extended sequential frames, false for progressive and other kinds and
  // when no frame header was seen.
  bool bSequentialHuffman = false;
  uint32_t nWidth = 0, nHeight = 0;
  size_t nSosOffset = 0;      // the SOS marker of the first scan
  size_t nScanDataStart = 0;  // after the SOS header
  size_t nEnd = 0;            // just after the end marker
};

uint32_t Be16(const unsigned char* p) { return uint32_t{p[0]} << 8 | p[1]; }

// Reads the frame in two passes, segments first and scan data second, and returns early with
// bValid still false when the bytes do not fit the format. Each read is preceded by a check
// against n, so a truncated frame is rejected, not read past its end.
CJpegLayout Parse(const unsigned char* p, size_t n) {
  CJpegLayout layout;
  if (n < 4 || p[0] != kMarker || p[1] != kSOI) return layout;
  size_t nPos = 2;
  // Headers: marker segments with their lengths, up to the first SOS.
  for (;;) {
    while (nPos < n && p[nPos] == kMarker && nPos + 1 < n && p[nPos + 1] == kMarker) ++nPos;  // fill bytes
    if (nPos + 4 > n || p[nPos] != kMarker) return layout;
    const unsigned char cMarker = p[nPos + 1];
    // These markers carry no length field, so the bytes after them must not be read as one, and
    // none of them belongs before the first scan.
    if (cMarker == kEOI || cMarker == kSOI || (cMarker >= 0xD0 && cMarker <= 0xD7)) return layout;
    const uint32_t nLength = Be16(p + nPos + 2);
    // The length includes its own two bytes, so less than 2 is malformed. The second test keeps
    // the whole segment inside the buffer, which the reads and the step to the next segment rely
    // on.
    if (nLength < 2 || nPos + 2 + nLength > n) return layout;
    if (cMarker == kDHT) layout.bHasDht = true;
    // The range 0xC0 to 0xCF holds the frame headers, except for three codes with other uses: DHT,
    // 0xC8 and 0xCC.
    if (cMarker >= 0xC0 && cMarker <= 0xCF && cMarker != kDHT && cMarker != 0xC8 && cMarker != 0xCC) {
      // Eight bytes cover the length, the sample precision, the height, the width and the
      // component count, so both sizes read below lie inside the segment.
      if (nLength < 8) return layout;
      layout.bSequentialHuffman = cMarker == kSOF0 || cMarker == kSOF1;
      layout.nHeight = Be16(p + nPos + 5);
      layout.nWidth = Be16(p + nPos + 7);
    }
    if (cMarker == kSOS) {
      layout.nSosOffset = nPos;
      layout.nScanDataStart = nPos + 2 + nLength;
      break;
    }
    nPos += 2 + nLength;
  }
  // The entropy-coded data: 0xFF is followed by 0x00 (stuffing), a restart marker, or ends the scan.
  size_t nScan = layout.nScanDataStart;
  for (; nScan + 1 < n; ++nScan) {
    if (p[nScan] != kMarker) continue;
    const unsigned char c = p[nScan + 1];
    if (c == 0x00 || c == kMarker || (c >= 0xD0 && c <= 0xD7)) {
      // A stuffed zero or restart code is stepped over with its 0xFF. After a second 0xFF only one
      // byte is passed, as that one may begin a marker: in FF FF D9 the end marker starts at the
      // second byte.
      if (c != kMarker) ++nScan;
      continue;
    }
    break;
  }
  // A baseline frame of a camera has one scan; the end marker must close it, after some data.
  if (nScan + 1 >= n || p[nScan + 1] != kEOI || nScan == layout.nScanDataStart) return layout;
  // nScan stands on the 0xFF of the end marker, so this is the offset just after it. Padding that
  // a device sends behind the picture is thereby left out of the copies.
  layout.nEnd = nScan + 2;
  layout.bValid = true;
  return layout;
}

}  // namespace

bool IsJpegFormat(uint32_t dwPixelFormat) {
  return dwPixelFormat == V4L2_PIX_FMT_MJPEG || dwPixelFormat == V4L2_PIX_FMT_JPEG;
}

// Accepts a frame only when its header agrees with the size the caller expects. On false vJpeg is
// untouched; on success its old content is replaced, so pFrame must not point into it.
bool MakeStandaloneJpeg(const unsigned char* pFrame, size_t nBytes, uint32_t nWidth, uint32_t nHeight,
                        std::vector<unsigned char>& vJpeg) {
  const CJpegLayout layout = Parse(pFrame, nBytes);
  if (!layout.bValid || !layout.bSequentialHuffman || layout.nWidth != nWidth || layout.nHeight != nHeight) return false;
  vJpeg.clear();
  // The 512 spare bytes hold the 420 of the standard table segment, so the inserts need no second
  // allocation.
  vJpeg.reserve(layout.nEnd + 512);
  vJpeg.insert(vJpeg.end(), pFrame, pFrame + layout.nSosOffset);
  if (!layout.bHasDht) {
    // The tables go right before the scan header, because a decoder must have them before it
    // reaches the data coded with them.
    const std::vector<unsigned char> vDht = StandardDht();
    vJpeg.insert(vJpeg.end(), vDht.begin(), vDht.end());
  }
  vJpeg.insert(vJpeg.end(), pFrame + layout.nSosOffset, pFrame + layout.nEnd);
  return true;
}

std::vector<unsigned char> WithoutHuffmanTables(const std::vector<unsigned char>& vJpeg) {
  const CJpegLayout layout = Parse(vJpeg.data(), vJpeg.size());
  // Data that does not parse comes back unchanged, so the caller cannot tell it from a result by
  // an error.
  if (!layout.bValid) return vJpeg;
  std::vector<unsigned char> vOut(vJpeg.begin(), vJpeg.begin() + 2);
  size_t nPos = 2;
  while (nPos < layout.nSosOffset) {
    const size_t nSegment = 2 + Be16(vJpeg.data() + nPos + 2);
    if (vJpeg[nPos + 1] != kDHT) vOut.insert(vOut.end(), vJpeg.begin() + nPos, vJpeg.begin() + nPos + nSegment);
    nPos += nSegment;
  }
  vOut.insert(vOut.end(), vJpeg.begin() + layout.nSosOffset, vJpeg.begin() + layout.nEnd);
  return vOut;
}

std::vector<unsigned char> ScanData(const std::vector<unsigned char>& vJpeg) {
  const CJpegLayout layout = Parse(vJpeg.data(), vJpeg.size());
  if (!layout.bValid) return {};
  // Leaves out the two bytes of the end marker; stuffing and restart markers stay in as they were.
  // Data that does not parse gives an empty result.
  return {vJpeg.begin() + layout.nScanDataStart, vJpeg.begin() + layout.nEnd - 2};
}

// Counts only tables that stand before the first scan, and answers false for data that does not
// parse.
bool HasHuffmanTables(const std::vector<unsigned char>& vJpeg) {
  const CJpegLayout layout = Parse(vJpeg.data(), vJpeg.size());
  return layout.bValid && layout.bHasDht;
}

}  // namespace corvisk
