#pragma once
// The image library: loading the bitmap file a capture writes and saving it as JPEG, over TurboJPEG.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvisk {

// Results of the image operations, named after the statuses callers test for.
enum class ImageStatus { Ok, GenericError, InvalidParameter, OutOfMemory, FileNotFound, UnknownImageFormat, Win32Error };

// Starts the library: true when a JPEG compressor can be made.
bool ImagingStartup();
void ImagingShutdown();

// One installed image encoder.
struct CImageCodecInfo {
  int nClsid = 0;  // the encoder's class id
  std::string sMimeType;
};

// The installed encoders, in order.
std::vector<CImageCodecInfo> GetImageEncoders();

// A decoded picture in RGB, 8 bits per channel.
class CImage {
 public:
  // Loads a BMP (or PPM) file; the status tells whether it worked.
  static std::unique_ptr<CImage> FromFile(const std::string& sPath);
  ImageStatus GetLastStatus() const { return m_status; }
  int Width() const { return m_nWidth; }
  int Height() const { return m_nHeight; }

  // Saves with the encoder of that class id and the quality (0 to 100, 0 the codec's lowest). The
  // picture is written under a temporary name beside sPath and renamed over it, so that a reader of
  // sPath sees either the old file or the whole new one. An existing file is replaced.
  ImageStatus Save(const std::string& sPath, int nClsid, uint32_t nQuality) const;

  ~CImage();
  CImage(const CImage&) = delete;
  CImage& operator=(const CImage&) = delete;

 private:
  CImage() = default;
  ImageStatus m_status = ImageStatus::GenericError;
  int m_nWidth = 0;
  int m_nHeight = 0;
  unsigned char* m_pPixels = nullptr;  // owned, from tjLoadImage
};

// Saves JPEG data made elsewhere (a camera's own frame) at sPath the way CImage::Save does: under a
// temporary name beside sPath, renamed over it.
ImageStatus SaveJpegData(const std::string& sPath, const unsigned char* pData, size_t nSize);

}  // namespace corvisk
