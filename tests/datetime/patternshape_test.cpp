/*
 * Checks the shape derived from a file-name pattern, which tells whether a path could have come
 * from that pattern. A shape splits off the fixed leading folders as its root and judges files and
 * folders by their path relative to it. Tables list paths that must and must not match, and
 * folders that can or cannot hold matches. A final sweep compares the shapes with what
 * CInstant::Format really produces, so a change to the expansion has to be followed by the shape.
 */
#include "datetime/patternshape.h"

#include <gtest/gtest.h>

#include <string>

#include "casename.h"
#include "datetime/instant.h"

namespace corvisk {
namespace {

using test::PrintTo;

// The instantiation passes no name generator, so gtest numbers these tests and pszName does not
// become part of the test's name.
struct CShapeCase {
  const char* pszName;
  const char* pszPattern;
  // Whether a counter follows the name, before the extension: with it "img.jpg" stands for
  // "img0.jpg" and "img123.jpg", and no longer for "img.jpg" itself.
  bool bCounter;
  const char* pszRoot;
  std::vector<std::string> matching;  // relative to the root
  std::vector<std::string> other;     // relative to the root, not matching
};

class PatternShapeTest : public testing::TestWithParam<CShapeCase> {};

// The paths handed to Matches leave out the root, and the whole rest has to fit: extra text in
// front or behind is refused.
TEST_P(PatternShapeTest, MatchesWhatThePatternCanProduceAndNothingElse) {
  const CPatternShape shape = CPatternShape::FromPattern(GetParam().pszPattern, GetParam().bCounter);
  EXPECT_TRUE(shape.IsUsable());
  EXPECT_EQ(shape.Root(), GetParam().pszRoot);
  for (const std::string& sPath : GetParam().matching) EXPECT_TRUE(shape.Matches(sPath)) << sPath;
  for (const std::string& sPath : GetParam().other) EXPECT_FALSE(shape.Matches(sPath)) << sPath;
}

// Numeric fields are strict about width: "%m" needs two digits, "%#d" takes one or two, and "%Y"
// also takes a sign or five digits. With a counter, "%Y" in the folder is plain text and belongs
// to the root; in "img-1207.jpg" the hour takes "12" and the counter "07", so "img-12.jpg" has no
// digits left for the counter. Names may be empty or hold dots and non-ASCII letters but no slash,
// while a locale date may hold slashes.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatternShapeTest,
    testing::Values(
        CShapeCase{"dated_folders",
                   "arc/%Y/%m/%d/cam-%H%M%S.jpg",
                   false,
                   "arc/",
                   {"2024/05/01/cam-120005.jpg", "-44/03/15/cam-000000.jpg", "12345/12/31/cam-235959.jpg"},
                   {"2024/5/01/cam-120005.jpg", "2024/05/01/cam-12005.jpg", "2024/05/01/cam-120005.jpeg",
                    "2024/05/01/other.jpg", "2024/05/01/cam-120005.jpg/x", "2024/05/cam-120005.jpg",
                    "x/2024/05/01/cam-120005.jpg", "/2024/05/01/cam-120005.jpg", "", "2024/05/01/.cam-120005.jpg"}},
        CShapeCase{"counter_only", "/var/cam/img.jpg", true, "/var/cam/", {"img0.jpg", "img123.jpg"},
                   {"img.jpg", "imgx.jpg", "img0.jpgx", "img-1.jpg", "img12345678901.jpg", "sub/img0.jpg"}},
        CShapeCase{"counter_keeps_the_folder_literal", "arc/%Y/img-%H.jpg", true, "arc/%Y/", {"img-1207.jpg"},
                   {"img-12.jpg", "img-7.jpg"}},
        CShapeCase{"counter_without_extension", "arc/snap", true, "arc/", {"snap0", "snap41"}, {"snap", "snap0.jpg"}},
        CShapeCase{"varying_first_folder", "%Y%m%d.jpg", false, "", {"20240501.jpg"}, {"x/20240501.jpg", "2024.jpg"}},
        CShapeCase{"names", "cam-%A-%b.jpg", false, "", {"cam-Monday-Jan.jpg", "cam--.jpg", "cam-Mo.-Mär.jpg"},
                   {"cam-a/b-Jan.jpg", "cam-Monday.jpg"}},
        CShapeCase{"locale_date_may_hold_slashes", "arc/%x.jpg", false, "arc/", {"1/5/24 12:00:05 PM.jpg", ".jpg"},
                   {"1/5/24.jpeg"}},
        CShapeCase{"escapes_and_unknown_specifiers", "100%%-%q%#Y.jpg", false, "", {"100%-qY.jpg"},
                   {"100%%-qY.jpg", "100%-q2024.jpg"}},
        CShapeCase{"alternate_digits", "%#d-%#H.jpg", false, "", {"1-9.jpg", "31-23.jpg"}, {"123-1.jpg", "-9.jpg"}},
        CShapeCase{"day_of_year", "%j_%#j.jpg", false, "", {"001_1.jpg", "366_366.jpg"}, {"1_1.jpg", "001_1234.jpg"}},
        CShapeCase{"fixed_name", "arc/cam.jpg", false, "arc/", {"cam.jpg"}, {"cam0.jpg", "xcam.jpg"}},
        CShapeCase{"trailing_percent", "arc/img%", false, "arc/", {"img"}, {"img%"}}));

struct CFolderCase {
  const char* pszName;
  const char* pszPattern;
  // Folders relative to the root, without a slash at the end.
  std::vector<std::string> holding;
  std::vector<std::string> other;
};

class PatternFolderTest : public testing::TestWithParam<CFolderCase> {};

TEST_P(PatternFolderTest, TellsWhichFoldersCanHoldMatches) {
  const CPatternShape shape = CPatternShape::FromPattern(GetParam().pszPattern, false);
  for (const std::string& sFolder : GetParam().holding) EXPECT_TRUE(shape.MayHoldMatches(sFolder)) << sFolder;
  for (const std::string& sFolder : GetParam().other) EXPECT_FALSE(shape.MayHoldMatches(sFolder)) << sFolder;
}

// A folder qualifies when it matches the leading folders of the pattern and at least the file name
// is still to come. "2024/05/01" is the deepest one possible, "2024/05/01/02" is one level too
// many, and the root itself, given as "", does not count. "%x" may hold slashes, so no fixed depth
// applies there.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatternFolderTest,
    testing::Values(CFolderCase{"dated_folders", "arc/%Y/%m/%d/cam-%H%M%S.jpg", {"2024", "2024/05", "2024/05/01"},
                                {"keep", "2024/5", "2024/05/01/02", "2024/05/01/cam-120005.jpg", ""}},
                    CFolderCase{"one_folder", "arc/cam-%H.jpg", {}, {"12", "cam-12.jpg"}},
                    CFolderCase{"locale_date", "arc/%x.jpg", {"1", "1/5"}, {}},
                    CFolderCase{"folder_name_with_a_date", "arc/day-%d/cam.jpg", {"day-01"}, {"day-1", "night-01"}}));

CInstant InstantOf(int32_t nYear, uint16_t nMonth, uint16_t nDay, uint16_t nHour, uint16_t nMinute, uint16_t nSecond) {
  CInstant instant;
  instant.SetDateTime(nYear, nMonth, nDay, nHour, nMinute, nSecond);
  return instant;
}

// The shape and the expansion agree: whatever CInstant::Format makes of any specifier, for dates
// with and without leading zeros, before year 1 and in long years, in English and German, the shape
// of the same pattern matches it.
TEST(PatternShapeAgreementTest, EveryExpansionMatchesItsShape) {
  const CInstant instants[] = {InstantOf(2007, 2, 1, 13, 5, 9), InstantOf(2024, 12, 31, 0, 0, 0),
                               InstantOf(-44, 3, 15, 23, 59, 59), InstantOf(12345, 7, 4, 12, 30, 1),
                               InstantOf(1600, 1, 1, 9, 0, 0)};
  for (const LCID lcid : {LCID{0x0409}, LCID{0x0407}}) {
    // Runs through the 95 printable ASCII characters, known specifiers or not. That includes
    // special ones: with "#" after "%" the pattern is "<%#>", where ">" becomes the unknown
    // alternate and the expansion is "<>".
    for (int c = 0x20; c < 0x7f; ++c) {
      for (const char* pszPrefix : {"%", "%#"}) {
        const std::string sPattern = std::string("<") + pszPrefix + static_cast<char>(c) + ">";
        // The shape is not told the locale, so the same shape has to accept both the English and
        // the German text.
        const CPatternShape shape = CPatternShape::FromPattern(sPattern, false);
        ASSERT_TRUE(shape.IsUsable()) << sPattern;
        for (const CInstant& instant : instants) {
          const std::string sText = instant.Format(sPattern, lcid);
          // Has to hold before the next step cuts the root off: substr throws if the text is
          // shorter than the root.
          ASSERT_TRUE(sText.starts_with(shape.Root())) << sPattern << " gave " << sText;
          EXPECT_TRUE(shape.Matches(sText.substr(shape.Root().size()))) << sPattern << " gave " << sText;
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvisk
