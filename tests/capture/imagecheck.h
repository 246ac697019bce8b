#pragma once
// Reading image files back with ImageMagick, a reader independent of the code that wrote them.

#include <optional>
#include <string>

namespace corvisk::test {

struct CImageInfo {
  std::string sFormat;  // ImageMagick's name of the file format, e.g. "BMP3"
  int nWidth = 0;
  int nHeight = 0;
  int nBitsPerPixel = 0;  // as the file stores them
};

// What `identify` says about the file; nothing when it cannot read it.
std::optional<CImageInfo> IdentifyImage(const std::string& sPath);
// The pixels as `convert` decodes them: RGB, 8 bits a channel, rows top to bottom; empty on failure.
std::string DecodeToRgb(const std::string& sPath);

}  // namespace corvisk::test
