// The image library: loading, saving in both modes, and the reasons of its failures.
#include "platform/imaging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "testutil.h"

namespace corvisk {
namespace {

constexpr int kJpeg = 1;

// An 8 x 8 PPM picture, which the library reads as it reads a bitmap.
std::string WritePicture(const test::CTempDir& dir) {
  const std::string sPath = dir / "in.ppm";
  test::WriteFileBytes(sPath, "P6\n8 8\n255\n" + std::string(8 * 8 * 3, '\x80'));
  return sPath;
}

struct stat StatOf(const std::string& sPath) {
  struct stat st {};
  EXPECT_EQ(::stat(sPath.c_str(), &st), 0) << sPath;
  return st;
}

TEST(ImageTest, LoadFailuresSayWhy) {
  test::CTempDir dir;
  test::WriteFileBytes(dir / "text.tmp", "not a picture");
  const auto pMissing = CImage::FromFile(dir / "missing.bmp");
  EXPECT_EQ(pMissing->GetLastStatus(), ImageStatus::FileNotFound);
  EXPECT_EQ(pMissing->GetLoadResult().cause, ImageCause::System);
  EXPECT_EQ(pMissing->GetLoadResult().Reason(), "No such file or directory");
  const auto pText = CImage::FromFile(dir / "text.tmp");
  EXPECT_EQ(pText->GetLastStatus(), ImageStatus::UnknownImageFormat);
  EXPECT_EQ(pText->GetLoadResult().Reason(), "Unsupported file type");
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
  EXPECT_EQ(test::ListDirectory(dir.Path()), (std::vector<std::string>{"in.ppm", "sub"}));
  EXPECT_EQ(test::ListDirectory(dir / "sub"), std::vector<std::string>{});
}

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
  ASSERT_EQ(::chmod((dir / "old.jpg").c_str(), 0604), 0);
  const ino_t nOldInode = StatOf(dir / "old.jpg").st_ino;
  ASSERT_TRUE(pImage->Save(dir / "old.jpg", kJpeg, 70).Ok());
  EXPECT_EQ(StatOf(dir / "old.jpg").st_mode & 07777, 0604u);
  EXPECT_NE(StatOf(dir / "old.jpg").st_ino, nOldInode) << "a new file took the name";
  EXPECT_EQ(test::ReadFileBytes(dir / "old.jpg").substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(test::ListDirectory(dir.Path()), (std::vector<std::string>{"in.ppm", "old.jpg"}));
}

TEST(ImageTest, OverwriteWritesIntoTheFileItself) {
  test::CTempDir dir;
  const auto pImage = CImage::FromFile(WritePicture(dir));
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

}  // namespace
}  // namespace corvisk
