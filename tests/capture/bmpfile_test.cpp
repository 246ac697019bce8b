// The bitmap file of a frame, read back by an independent reader (ImageMagick): every pixel where
// it belongs, at sizes whose rows are padded and cut by the pieces the file is written in.
#include "capture/bmpfile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "imagecheck.h"
#include "testutil.h"

namespace corvisk {
namespace {

struct CSize {
  int nWidth;
  int nHeight;
};

void PrintTo(const CSize& size, std::ostream* pOut) { *pOut << size.nWidth << "x" << size.nHeight; }

CRgbFrame NoiseFrame(const CSize& size) {
  CRgbFrame frame;
  frame.Resize(size.nWidth, size.nHeight);
  std::mt19937 random(static_cast<unsigned>(size.nWidth * 7919 + size.nHeight));
  for (unsigned char& c : frame.vPixels) c = static_cast<unsigned char>(random());
  return frame;
}

class BmpFileTest : public testing::TestWithParam<CSize> {};

TEST_P(BmpFileTest, ReadsBackAsTheFrame) {
  const CSize size = GetParam();
  const CRgbFrame frame = NoiseFrame(size);
  test::CTempDir dir;
  const std::string sPath = dir / "frame.bmp";
  ASSERT_TRUE(WriteBmpFile(sPath, frame)) << std::strerror(errno);

  const size_t nRowBytes = (static_cast<size_t>(size.nWidth) * 3 + 3) & ~size_t{3};
  EXPECT_EQ(test::ReadFileBytes(sPath).size(), 54 + nRowBytes * static_cast<size_t>(size.nHeight));
  const std::string sRgb = test::DecodeToRgb(sPath);
  ASSERT_EQ(sRgb.size(), frame.vPixels.size());
  // The first row that differs, so that a fault at a piece's edge shows where it is.
  for (int y = 0; y < size.nHeight; ++y) {
    const size_t nAt = static_cast<size_t>(y) * frame.Stride();
    ASSERT_EQ(std::memcmp(sRgb.data() + nAt, frame.vPixels.data() + nAt, frame.Stride()), 0) << "row " << y;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, BmpFileTest,
                         testing::Values(CSize{1, 1},        // one pixel, three bytes of padding
                                         CSize{318, 240},    // padded rows, all in one piece
                                         CSize{1001, 333},   // padded rows that the pieces cut
                                         CSize{7, 15000},    // many short padded rows over two pieces
                                         CSize{1920, 1080}), // the usual picture, many pieces
                         [](const auto& info) {
                           return std::to_string(info.param.nWidth) + "x" + std::to_string(info.param.nHeight);
                         });

}  // namespace
}  // namespace corvisk
