// The image library: loading, saving in both modes, and the reasons of its failures.
#include "platform/imaging.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/file.h"
#include "testutil.h"

namespace corvisk {
namespace {

// The encoder number that Save and Encode take; the failure cases use 7 as one that is refused.
constexpr int kJpeg = 1;

// An 8 x 8 PPM picture, which the library reads as it reads a bitmap.
std::string WritePicture(const test::CTempDir& dir) {
  const std::string sPath = dir / "in.ppm";
  // The header announces 8 by 8 pixels with samples up to 255, so exactly 192 bytes must follow
  // it; each is 128, a uniform grey.
  test::WriteFileBytes(sPath, "P6\n8 8\n255\n" + std::string(8 * 8 * 3, '\x80'));
  return sPath;
}

struct stat StatOf(const std::string& sPath) {
  struct stat st {};
  // A failed stat marks the test as failed but does not stop it; the caller then gets a zeroed
  // structure.
  EXPECT_EQ(::stat(sPath.c_str(), &st), 0) << sPath;
  return st;
}

TEST(ImageTest, LoadFailuresSayWhy) {
  test::CTempDir dir;
  test::WriteFileBytes(dir / "text.tmp", "not a picture");
  // A failed load still returns an object, which carries the status and the reason, so callers
  // check GetLastStatus rather than the pointer.
  const auto pMissing = CImage::FromFile(dir / "missing.bmp");
  EXPECT_EQ(pMissing->GetLastStatus(), ImageStatus::FileNotFound);
  EXPECT_EQ(pMissing->GetLoadResult().cause, ImageCause::System);
  EXPECT_EQ(pMissing->GetLoadResult().Reason(), "No such file or directory");
  const auto pText = CImage::FromFile(dir / "text.tmp");
  EXPECT_EQ(pText->GetLastStatus(), ImageStatus::UnknownImageFormat);
  EXPECT_EQ(pText->GetLoadResult().Reason(), "Unsupported file type");
  // The target and the quality are fine here, so the refusal can come only from the image that
  // never loaded.
  EXPECT_EQ(pText->Save(dir / "out.jpg", kJpeg, 70).cause, ImageCause::NoPicture);
}

struct SaveFailureCase {
  const char* pszName;
  const char* pszTarget;  // inside the test folder
  int nClsid;
  uint32_t nQuality;
  ImageCause cause;
  const char* pszReason;
};

class ImageSaveFailureTest : public testing::TestWithParam<SaveFailureCase> {};

TEST_P(ImageSaveFailureTest, SaysWhyAndLeavesNothing) {
  test::CTempDir dir;
  std::filesystem::create_directories(dir / "sub");
  const auto pImage = CImage::FromFile(WritePicture(dir));
  ASSERT_EQ(pImage->GetLastStatus(), ImageStatus::Ok);
  const CImageResult result = pImage->Save(dir / GetParam().pszTarget, GetParam().nClsid, GetParam().nQuality);
  EXPECT_FALSE(result.Ok());
  EXPECT_EQ(result.cause, GetParam().cause);
  EXPECT_EQ(result.Reason(), GetParam().pszReason);
  // Comparing whole listings catches a partial output or a temporary file under whatever name,
  // both beside the input and in the subfolder.
  EXPECT_EQ(test::ListDirectory(dir.Path()), (std::vector<std::string>{"in.ppm", "sub"}));
  EXPECT_EQ(test::ListDirectory(dir / "sub"), std::vector<std::string>{});
}

// In the first two cases the target could be written, so only the argument can fail; 101 is the
// first value above the range. The other three have good arguments and fail on the path. The last
// parameter turns pszName into the test name, so names must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageSaveFailureTest,
    testing::Values(
        SaveFailureCase{"quality_101", "out.jpg", kJpeg, 101, ImageCause::QualityOutOfRange, "quality must be 0 to 100"},
        SaveFailureCase{"unknown_encoder", "out.jpg", 7, 70, ImageCause::UnknownEncoder, "no such encoder"},
        SaveFailureCase{"missing_folder", "none/out.jpg", kJpeg, 70, ImageCause::System, "No such file or directory"},
        SaveFailureCase{"onto_a_folder", "sub", kJpeg, 70, ImageCause::System, "Is a directory"},
        SaveFailureCase{"into_a_file", "in.ppm/out.jpg", kJpeg, 70, ImageCause::System, "Not a directory"}),
    [](const testing::TestParamInfo<SaveFailureCase>& info) { return std::string(info.param.pszName); });

TEST(ImageTest, ReplaceKeepsTheModeOfTheOldFile) {
  test::CTempDir dir;
  const auto pImage = CImage::FromFile(WritePicture(dir));
  test::WriteFileBytes(dir / "old.jpg", "old");
  // An unusual mode that a newly created file would hardly get by itself, so finding it after the
  // save shows that it was carried over. It is set with chmod because the umask does not alter
  // that.
  ASSERT_EQ(::chmod((dir / "old.jpg").c_str(), 0604), 0);
  const ino_t nOldInode = StatOf(dir / "old.jpg").st_ino;
  ASSERT_TRUE(pImage->Save(dir / "old.jpg", kJpeg, 70).Ok());
  EXPECT_EQ(StatOf(dir / "old.jpg").st_mode & 07777, 0604u);
  EXPECT_NE(StatOf(dir / "old.jpg").st_ino, nOldInode) << "a new file took the name";
  // These two bytes begin every JPEG stream, so the old text is gone.
  EXPECT_EQ(test::ReadFileBytes(dir / "old.jpg").substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(test::ListDirectory(dir.Path()), (std::vector<std::string>{"in.ppm", "old.jpg"}));
}

TEST(ImageTest, OverwriteWritesIntoTheFileItself) {
  test::CTempDir dir;
  const auto pImage = CImage::FromFile(WritePicture(dir));
  // Far longer than the JPEG of an 8 by 8 picture, so if the save did not shorten the file, old
  // bytes would remain after the new ones and the comparison with Encode below would fail.
  test::WriteFileBytes(dir / "temp.tmp", std::string(100000, 'x'));
  ASSERT_EQ(::chmod((dir / "temp.tmp").c_str(), 0600), 0);
  const ino_t nInode = StatOf(dir / "temp.tmp").st_ino;
  ASSERT_TRUE(pImage->Save(dir / "temp.tmp", kJpeg, 70, ESaveMode::kOverwrite).Ok());
  EXPECT_EQ(StatOf(dir / "temp.tmp").st_ino, nInode);
  EXPECT_EQ(StatOf(dir / "temp.tmp").st_mode & 07777, 0600u);
  std::vector<unsigned char> vJpeg;
  ASSERT_TRUE(pImage->Encode(kJpeg, 70, vJpeg).Ok());
  EXPECT_EQ(test::ReadFileBytes(dir / "temp.tmp"), std::string(vJpeg.begin(), vJpeg.end()));
  // It never makes a file.
  const CImageResult missing = pImage->Save(dir / "none.tmp", kJpeg, 70, ESaveMode::kOverwrite);
  EXPECT_EQ(missing.Reason(), "No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "none.tmp"));
}

// A picture of noise, nWidth x nHeight, red-green-blue rows top to bottom.
std::string Noise(int nWidth, int nHeight) {
  std::string s(static_cast<size_t>(nWidth) * nHeight * 3, '\0');
  uint32_t dwState = 99;
  for (char& c : s) {
    // The fixed seed and the wrap-around of unsigned arithmetic give the same bytes on every run.
    // The sample is taken from bits 16 to 23 because the lowest bits of such a generator repeat
    // after short periods.
    dwState = dwState * 1103515245u + 12345u;
    c = static_cast<char>(dwState >> 16);
  }
  return s;
}

std::string LittleEndian(uint64_t nValue, int nBytes) {
  std::string s;
  // The lowest byte goes first and the cast drops the higher bits: 54 in 4 bytes becomes 36 00 00
  // 00 in hexadecimal.
  for (int n = 0; n < nBytes; ++n) s += static_cast<char>(nValue >> (8 * n));
  return s;
}

// The picture as a bitmap file: 24 bits (blue-green-red, rows padded to 4 bytes) or 32 bits a
// pixel, bottom-up or (a negative height) top-down.
std::string Bitmap(const std::string& sRgb, int nWidth, int nHeight, int nBits, bool bTopDown) {
  const size_t nBytesPerPixel = static_cast<size_t>(nBits) / 8;
  // Rounds the row up to a multiple of 4: 37 pixels of 3 bytes take 111 and become 112, while 64
  // pixels take 192 and stay as they are.
  const size_t nRow = (nWidth * nBytesPerPixel + 3) & ~size_t{3};
  std::string sPixels;
  for (int n = 0; n < nHeight; ++n) {
    // The source rows run from top to bottom, so a bottom-up file of height 21 starts with source
    // row 20 and ends with row 0.
    const int y = bTopDown ? n : nHeight - 1 - n;
    std::string sRow;
    for (int x = 0; x < nWidth; ++x) {
      const char* p = sRgb.data() + (static_cast<size_t>(y) * nWidth + x) * 3;
      sRow += {p[2], p[1], p[0]};
      if (nBits == 32) sRow += '\xFF';
    }
    sRow.resize(nRow, '\0');
    sPixels += sRow;
  }
  // The pixels start at offset 54, after a file header of 14 bytes and an information header of
  // 40. The order and width of the fields are fixed by the format. A top-down height is stored as
  // a negative number in two's complement, so -21 is written as 0xFFFFFFEB.
  return "BM" + LittleEndian(static_cast<uint32_t>(54 + sPixels.size()), 4) + LittleEndian(0, 4) +
         LittleEndian(54, 4) + LittleEndian(40, 4) + LittleEndian(static_cast<uint32_t>(nWidth), 4) +
         LittleEndian(static_cast<uint32_t>(bTopDown ? -nHeight : nHeight), 4) + LittleEndian(1, 2) +
         LittleEndian(static_cast<uint32_t>(nBits), 2) + LittleEndian(0, 4) +
         LittleEndian(static_cast<uint32_t>(sPixels.size()), 4) + LittleEndian(2835, 4) + LittleEndian(2835, 4) +
         LittleEndian(0, 4) + LittleEndian(0, 4) + sPixels;
}

std::string Encoded(CImage& image) {
  std::vector<unsigned char> vJpeg;
  EXPECT_TRUE(image.Encode(kJpeg, 70, vJpeg).Ok());
  return std::string(vJpeg.begin(), vJpeg.end());
}

struct BitmapCase {
  const char* pszName;
  int nWidth, nHeight, nBits;
  bool bTopDown;
  bool bMapped;  // loaded as it lies in the file (24 bits), not decoded
};

class BitmapLoadTest : public testing::TestWithParam<BitmapCase> {};

// Every layout of a bitmap file gives the JPEG that the same pixels give from a PPM file, which the
// codec decodes into red-green-blue rows: the way the pixels are loaded never shows in the picture.
TEST_P(BitmapLoadTest, SameJpegAsTheDecodedPicture) {
  const BitmapCase& c = GetParam();
  test::CTempDir dir;
  const std::string sRgb = Noise(c.nWidth, c.nHeight);
  test::WriteFileBytes(dir / "in.ppm", "P6\n" + std::to_string(c.nWidth) + " " + std::to_string(c.nHeight) + "\n255\n" + sRgb);
  test::WriteFileBytes(dir / "in.bmp", Bitmap(sRgb, c.nWidth, c.nHeight, c.nBits, c.bTopDown));
  const auto pDecoded = CImage::FromFile(dir / "in.ppm");
  const auto pBitmap = CImage::FromFile(dir / "in.bmp");
  // Declared before pOpen and therefore destroyed after it, so the descriptor outlives the image
  // that was loaded through it.
  const CUniqueFd file(::open((dir / "in.bmp").c_str(), O_RDONLY | O_CLOEXEC));
  const auto pOpen = CImage::FromOpenFile(file.Get());
  ASSERT_EQ(pBitmap->GetLastStatus(), ImageStatus::Ok) << pBitmap->GetLoadResult().Reason();
  ASSERT_EQ(pOpen->GetLastStatus(), ImageStatus::Ok) << pOpen->GetLoadResult().Reason();
  EXPECT_EQ(pBitmap->Width(), c.nWidth);
  EXPECT_EQ(pBitmap->Height(), c.nHeight);
  // Only a mapped bitmap keeps the blue-green-red order of the file, and with it the row order; a
  // decoded one reports neither, even if its file is bottom-up.
  EXPECT_EQ(pBitmap->IsBgr(), c.bMapped);
  EXPECT_EQ(pBitmap->IsBottomUp(), c.bMapped && !c.bTopDown);
  const std::string sJpeg = Encoded(*pDecoded);
  // Noise makes this comparison strict: swapped colours, a row read at the wrong offset or a
  // flipped picture would change the encoded bytes.
  EXPECT_EQ(Encoded(*pBitmap), sJpeg);
  EXPECT_EQ(Encoded(*pOpen), sJpeg);
}

// Width 37 needs a padding byte in each 24-bit row and width 64 needs none, so both row lengths
// are covered. The 32-bit case is bottom-up yet expects no mapping.
INSTANTIATE_TEST_SUITE_P(Layouts, BitmapLoadTest,
                         testing::Values(BitmapCase{"BottomUpPaddedRows", 37, 21, 24, false, true},
                                         BitmapCase{"BottomUpWholeRows", 64, 16, 24, false, true},
                                         BitmapCase{"TopDown", 37, 21, 24, true, true},
                                         BitmapCase{"ThirtyTwoBitsDecoded", 37, 21, 32, false, false}),
                         [](const testing::TestParamInfo<BitmapCase>& info) { return std::string(info.param.pszName); });

TEST(ImageTest, ABitmapCutShortIsRefusedByTheCodec) {
  test::CTempDir dir;
  const std::string sBitmap = Bitmap(Noise(40, 30), 40, 30, 24, false);
  // The whole file is 54 + 30 * 120 = 3654 bytes. The half kept is 1827 bytes, so the headers are
  // intact but promise 3600 bytes of pixels where only 1773 follow.
  test::WriteFileBytes(dir / "cut.bmp", sBitmap.substr(0, sBitmap.size() / 2));
  const auto pImage = CImage::FromFile(dir / "cut.bmp");
  EXPECT_NE(pImage->GetLastStatus(), ImageStatus::Ok);
  EXPECT_FALSE(pImage->GetLoadResult().Reason().empty());
}

}  // namespace
}  // namespace corvisk
