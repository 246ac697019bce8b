#pragma once
// The image library: loading the bitmap file a capture writes and saving it as JPEG, over TurboJPEG.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvisk {

// Results of the image operations, named after the statuses callers test for.
enum class ImageStatus { Ok, GenericError, InvalidParameter, OutOfMemory, FileNotFound, UnknownImageFormat, Win32Error };

// Why an operation did not succeed.
enum class ImageCause {
  None,               // it did succeed
  System,             // the system refused: nOsError holds the errno value
  QualityOutOfRange,  // a JPEG quality above 100
  UnknownEncoder,     // no encoder has that class id
  NoPicture,          // the image holds no picture (its load failed)
  Codec,              // the codec refused: sCodecText holds its words
};

// The outcome of an image operation: the status callers test and, when it failed, the cause.
struct CImageResult {
  ImageStatus status = ImageStatus::Ok;
  ImageCause cause = ImageCause::None;
  int nOsError = 0;
  std::string sCodecText;

  bool Ok() const { return status == ImageStatus::Ok; }
  // The cause in words: the system's error text ("No such file or directory"), "quality must be 0
  // to 100", the codec's text; empty for a success.
  std::string Reason() const;

  static CImageResult Success() { return {}; }
  static CImageResult SystemError(ImageStatus status, int nErrno) { return {status, ImageCause::System, nErrno, {}}; }
  static CImageResult Failure(ImageStatus status, ImageCause cause, std::string sCodecText = {}) {
    return {status, cause, 0, std::move(sCodecText)};
  }
};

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

// How Save puts the encoded picture into the file.
enum class ESaveMode {
  // Written under a temporary name beside the file, flushed to the disk and renamed over it: a
  // reader sees the old file or the whole new one, also after a power cut. An existing file keeps
  // its permissions; a new one gets those of any new file (0666 less the umask).
  kReplace,
  // Written into the existing file itself (a private temporary file of the caller's, which keeps its
  // identity and mode) from its start, and the file ended there; not flushed.
  kOverwrite,
};

// A loaded picture, 8 bits per channel. A bitmap file of 24 bits a pixel (what a capture writes) is
// mapped, not copied: its pixels stay as they lie in the file, blue-green-red and bottom-up, and
// the encoder takes them so. Any other file the codec reads is decoded into red-green-blue rows
// top to bottom.
class CImage {
 public:
  // Loads a BMP (or PPM) file; GetLastStatus and GetLoadResult tell whether it worked.
  static std::unique_ptr<CImage> FromFile(const std::string& sPath);
  // FromFile on a file already open for reading, without opening it again.
  static std::unique_ptr<CImage> FromOpenFile(int fd);
  ImageStatus GetLastStatus() const { return m_loadResult.status; }
  const CImageResult& GetLoadResult() const { return m_loadResult; }
  int Width() const { return m_nWidth; }
  int Height() const { return m_nHeight; }
  // The loaded pixels, for drawing on the picture before it is saved (changes stay in this process,
  // never in the file): rows Pitch() bytes apart, blue-green-red when IsBgr() (else red-green-blue),
  // the bottom row first when IsBottomUp(); nullptr unless the status is Ok.
  unsigned char* Pixels() { return m_pPixels; }
  int Pitch() const { return m_nPitch; }
  bool IsBgr() const { return m_bBgr; }
  bool IsBottomUp() const { return m_bBottomUp; }

  // The picture encoded with the encoder of that class id and the quality (0 to 100, 0 the codec's
  // lowest), in vData.
  CImageResult Encode(int nClsid, uint32_t nQuality, std::vector<unsigned char>& vData) const;
  // Encodes and writes the file at sPath as the mode says; an existing file is replaced.
  CImageResult Save(const std::string& sPath, int nClsid, uint32_t nQuality,
                    ESaveMode mode = ESaveMode::kReplace) const;

  ~CImage();
  CImage(const CImage&) = delete;
  CImage& operator=(const CImage&) = delete;

 private:
  CImage() = default;
  // Maps the bitmap file open as fd when it is one of 24 bits a pixel; false (nothing changed) when it
  // is some other file, with nError set when the system refused.
  bool MapBitmap(int fd, int& nError);
  // Decodes the file at sPath with the codec.
  void Decode(const std::string& sPath);

  CImageResult m_loadResult = CImageResult::Failure(ImageStatus::GenericError, ImageCause::NoPicture);
  int m_nWidth = 0;
  int m_nHeight = 0;
  int m_nPitch = 0;
  bool m_bBgr = false;
  bool m_bBottomUp = false;
  unsigned char* m_pPixels = nullptr;  // into m_pMapping, or owned (from tjLoadImage) without one
  void* m_pMapping = nullptr;          // the mapped file, m_nMappedSize bytes
  size_t m_nMappedSize = 0;
};

// Writes JPEG data made elsewhere (a camera's own frame) at sPath as CImage::Save writes its own.
CImageResult SaveJpegData(const std::string& sPath, const std::vector<unsigned char>& vData,
                          ESaveMode mode = ESaveMode::kReplace);
// Writes JPEG data into the open file fd from its start, as kOverwrite writes a file, without
// opening it again.
CImageResult SaveJpegDataInto(int fd, const std::vector<unsigned char>& vData);

}  // namespace corvisk
