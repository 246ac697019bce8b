// The words of the caption settings: places and colours.
#include <gtest/gtest.h>

#include "caption/placement.h"
#include "casename.h"

namespace corvisk {
namespace {

using test::PrintTo;

// Two table-driven suites hand caption setting words to ParsePlacement and ParseColour and compare
// the optional that comes back with the one in the row. A row that expects std::nullopt passes
// only if the parser refuses the text. Each row runs as a test of its own, named by the lambda
// that ends its table.
struct PlacementCase {
  // Becomes part of the gtest test name, so it must be unique within its table and hold only
  // letters and digits.
  const char* pszName;
  const char* pszText;
  std::optional<CPlacement> expected;
};

constexpr CPlacement Place(EVerticalPlace v, EHorizontalPlace h) { return {v, h}; }

class PlacementTest : public testing::TestWithParam<PlacementCase> {};

TEST_P(PlacementTest, Parses) { EXPECT_EQ(ParsePlacement(GetParam().pszText), GetParam().expected); }

// The vertical word comes first, then one dash, then the side; letter case is ignored, and both
// "centre" and "center" give Centre.
INSTANTIATE_TEST_SUITE_P(
    Words, PlacementTest,
    testing::Values(
        PlacementCase{"BottomLeft", "bottom-left", Place(EVerticalPlace::Bottom, EHorizontalPlace::Left)},
        PlacementCase{"TopRight", "top-right", Place(EVerticalPlace::Top, EHorizontalPlace::Right)},
        PlacementCase{"TopCentre", "top-centre", Place(EVerticalPlace::Top, EHorizontalPlace::Centre)},
        PlacementCase{"AmericanCenter", "bottom-center", Place(EVerticalPlace::Bottom, EHorizontalPlace::Centre)},
        PlacementCase{"AnyCase", "Top-LEFT", Place(EVerticalPlace::Top, EHorizontalPlace::Left)},
        PlacementCase{"SideOnly", "top", std::nullopt},
        PlacementCase{"Reversed", "left-top", std::nullopt},
        PlacementCase{"Middle", "middle-left", std::nullopt},
        PlacementCase{"Blank", "", std::nullopt},
        PlacementCase{"Space", "top left", std::nullopt},
        PlacementCase{"TwoDashes", "top-left-right", std::nullopt},
        PlacementCase{"TrailingDash", "bottom-", std::nullopt}),
    [](const auto& info) { return std::string(info.param.pszName); });

struct ColourCase {
  const char* pszName;
  const char* pszText;
  // Laid out as 0xAARRGGBB; six digits get alpha FF, so "#12ab5C" gives 0xFF12AB5C.
  std::optional<uint32_t> expected;
};

class ColourTest : public testing::TestWithParam<ColourCase> {};

TEST_P(ColourTest, Parses) { EXPECT_EQ(ParseColour(GetParam().pszText), GetParam().expected); }

// Eight digits put alpha first. "#-12345" has six characters after the hash, so a length check
// alone would let it through.
INSTANTIATE_TEST_SUITE_P(
    Words, ColourTest,
    testing::Values(ColourCase{"OpaqueWhite", "#FFFFFF", 0xFFFFFFFFu}, ColourCase{"RgbIsOpaque", "#12ab5C", 0xFF12AB5Cu},
                    ColourCase{"HalfBlack", "#80000000", 0x80000000u},
                    ColourCase{"Transparent", "#00ff0000", 0x00FF0000u},
                    ColourCase{"NoHash", "FFFFFF", std::nullopt}, ColourCase{"Short", "#FFF", std::nullopt},
                    ColourCase{"SevenDigits", "#1234567", std::nullopt},
                    ColourCase{"NotHex", "#GG0000", std::nullopt}, ColourCase{"Name", "red", std::nullopt},
                    ColourCase{"Blank", "", std::nullopt}, ColourCase{"SignInside", "#-12345", std::nullopt}),
    [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
}  // namespace corvisk
