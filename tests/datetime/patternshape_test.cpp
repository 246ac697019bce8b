#include "datetime/patternshape.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "casename.h"
#include "datetime/instant.h"
#include "unevenlocale.h"

namespace corvisk {
namespace {

using test::PrintTo;

constexpr LCID kEnglish = 0x0409;
constexpr LCID kGerman = 0x0407;

// The locale time of en_US puts a narrow no-break space before the designator.
#define NNBSP "\u202F"

struct CShapeCase {
  const char* pszName;
  LCID lcid;
  const char* pszPattern;
  // Whether a counter follows the name, before the extension: with it "img.jpg" stands for
  // "img0.jpg" and "img123.jpg", and no longer for "img.jpg" itself.
  bool bCounter;
  const char* pszRoot;
  std::vector<std::string> matching;  // relative to the root
  std::vector<std::string> other;     // relative to the root, not matching
};

class PatternShapeTest : public testing::TestWithParam<CShapeCase> {};

TEST_P(PatternShapeTest, MatchesWhatThePatternCanProduceAndNothingElse) {
  const CPatternShape shape = CPatternShape::FromPattern(GetParam().pszPattern, GetParam().bCounter, GetParam().lcid);
  EXPECT_TRUE(shape.IsUsable());
  EXPECT_EQ(shape.Root(), GetParam().pszRoot);
  for (const std::string& sPath : GetParam().matching) EXPECT_TRUE(shape.Matches(sPath)) << sPath;
  for (const std::string& sPath : GetParam().other) EXPECT_FALSE(shape.Matches(sPath)) << sPath;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PatternShapeTest,
    testing::Values(
        CShapeCase{"dated_folders",
                   kEnglish,
                   "arc/%Y/%m/%d/cam-%H%M%S.jpg",
                   false,
                   "arc/",
                   {"2024/05/01/cam-120005.jpg", "-44/03/15/cam-000000.jpg", "12345/12/31/cam-235959.jpg"},
                   {"2024/5/01/cam-120005.jpg", "2024/05/01/cam-12005.jpg", "2024/05/01/cam-120005.jpeg",
                    "2024/05/01/other.jpg", "2024/05/01/cam-120005.jpg/x", "2024/05/cam-120005.jpg",
                    "x/2024/05/01/cam-120005.jpg", "/2024/05/01/cam-120005.jpg", "", "2024/05/01/.cam-120005.jpg",
                    "2024/13/01/cam-120005.jpg", "2024/05/32/cam-120005.jpg", "2024/05/00/cam-120005.jpg",
                    "2024/05/01/cam-240005.jpg", "2024/05/01/cam-126005.jpg", "2024/05/01/cam-120060.jpg"}},
        CShapeCase{"counter_only", kEnglish, "/var/cam/img.jpg", true, "/var/cam/",
                   {"img0.jpg", "img123.jpg", "img2147483647.jpg"},
                   {"img.jpg", "imgx.jpg", "img0.jpgx", "img-1.jpg", "img12345678901.jpg", "sub/img0.jpg", "img00.jpg",
                    "img017.jpg", "img2147483648.jpg"}},
        CShapeCase{"counter_keeps_the_folder_literal", kEnglish, "arc/%Y/img-%H.jpg", true, "arc/%Y/",
                   {"img-127.jpg", "img-120.jpg", "img-1217.jpg"}, {"img-12.jpg", "img-7.jpg", "img-1207.jpg"}},
        CShapeCase{"counter_without_extension", kEnglish, "arc/snap", true, "arc/", {"snap0", "snap41"},
                   {"snap", "snap0.jpg"}},
        CShapeCase{"varying_first_folder", kEnglish, "%Y%m%d.jpg", false, "", {"20240501.jpg"},
                   {"x/20240501.jpg", "2024.jpg"}},
        CShapeCase{"day_names", kEnglish, "arc/%A.jpg", false, "arc/", {"Monday.jpg", "Sunday.jpg", "Saturday.jpg"},
                   {"holiday.jpg", "Montag.jpg", "monday.jpg", "Mon.jpg", ".jpg", "Monday-1.jpg", "MondayMonday.jpg",
                    "Mon/day.jpg"}},
        CShapeCase{"day_names_german", kGerman, "arc/%A.jpg", false, "arc/", {"Montag.jpg", "Sonntag.jpg"},
                   {"Monday.jpg", "holiday.jpg", "Mo.jpg"}},
        CShapeCase{"abbreviated_day_names", kEnglish, "arc/%a.jpg", false, "arc/", {"Mon.jpg", "Sun.jpg"},
                   {"Monday.jpg", "Mo.jpg", "Mon2.jpg"}},
        CShapeCase{"abbreviated_day_names_german", kGerman, "arc/%a.jpg", false, "arc/", {"Mo.jpg", "So.jpg"},
                   {"Mon.jpg", "Mo..jpg"}},
        CShapeCase{"month_names", kEnglish, "arc/%B-%b.jpg", false, "arc/", {"March-Mar.jpg", "May-May.jpg"},
                   {"März-Mär.jpg", "Mar-March.jpg", "holiday-Mar.jpg", "-.jpg"}},
        CShapeCase{"month_names_german", kGerman, "arc/%B-%b.jpg", false, "arc/", {"März-Mär.jpg", "Dezember-Dez.jpg"},
                   {"March-Mar.jpg", "December-Dec.jpg"}},
        CShapeCase{"designators", kEnglish, "arc/cam-%h%P.jpg", false, "arc/", {"cam-07AM.jpg", "cam-12PM.jpg"},
                   {"cam-07am.jpg", "cam-07.jpg", "cam-07noon.jpg", "cam-13PM.jpg"}},
        CShapeCase{"names_in_a_folder", kEnglish, "arc/%B/%d.jpg", false, "arc/", {"June/01.jpg"},
                   {"Trip/01.jpg", "June/Trip/01.jpg", "01.jpg"}},
        CShapeCase{"locale_date_may_hold_slashes", kEnglish, "arc/%x.jpg", false, "arc/",
                   {"1/5/24 12:00:05" NNBSP "PM.jpg", "12/31/99 9:07:00" NNBSP "AM.jpg", " 12:00:05" NNBSP "PM.jpg"},
                   {"1/5/24.jpeg", "1/5/24 12:00:05 PM.jpg", "13/5/24 12:00:05" NNBSP "PM.jpg",
                    "1/32/24 12:00:05" NNBSP "PM.jpg", "01/5/24 12:00:05" NNBSP "PM.jpg", "1/5/2024 12:00:05" NNBSP "PM.jpg",
                    "1/5/24 13:00:05" NNBSP "PM.jpg", "1/5/24 12:00:05" NNBSP "XM.jpg", "trip/1/5/24 12:00:05" NNBSP "PM.jpg",
                    "1/5/holiday.jpg", ".jpg"}},
        CShapeCase{"locale_date_german", kGerman, "arc/%x.jpg", false, "arc/", {"05.01.24 12:00:05.jpg", "31.12.99 23:59:59.jpg"},
                   {"5.1.24 12:00:05.jpg", "05.01.2024 12:00:05.jpg", "05.01.24.jpg", "05.13.24 12:00:05.jpg",
                    "05.01.24 24:00:05.jpg", "1/5/24 12:00:05" NNBSP "PM.jpg"}},
        CShapeCase{"long_locale_date", kEnglish, "arc/%#x.jpg", false, "arc/",
                   {"Friday, January 5, 2024 12:00:05" NNBSP "PM.jpg", "Sunday, December 31, 1 1:00:00" NNBSP "AM.jpg"},
                   {"Freitag, 5. Januar 2024 12:00:05.jpg", "Friday.jpg", "Holiday, January 5, 2024 12:00:05" NNBSP "PM.jpg",
                    "Friday, Smarch 5, 2024 12:00:05" NNBSP "PM.jpg", "Friday, January 05, 2024 12:00:05" NNBSP "PM.jpg"}},
        CShapeCase{"long_locale_date_german", kGerman, "arc/%#x.jpg", false, "arc/", {"Freitag, 5. Januar 2024 12:00:05.jpg"},
                   {"Friday, January 5, 2024 12:00:05" NNBSP "PM.jpg", "Freitag, 05. Januar 2024 12:00:05.jpg",
                    "Feiertag, 5. Januar 2024 12:00:05.jpg"}},
        CShapeCase{"escapes_and_unknown_specifiers", kEnglish, "100%%-%q%#Y%#a.jpg", false, "", {"100%-qYa.jpg"},
                   {"100%%-qYa.jpg", "100%-q2024a.jpg", "100%-qYMon.jpg"}},
        CShapeCase{"alternate_digits", kEnglish, "%#d-%#H.jpg", false, "", {"1-9.jpg", "31-23.jpg", "1-0.jpg"},
                   {"123-1.jpg", "-9.jpg", "01-9.jpg", "1-09.jpg", "0-9.jpg", "32-9.jpg", "1-24.jpg"}},
        CShapeCase{"day_of_year", kEnglish, "%j_%#j.jpg", false, "", {"001_1.jpg", "366_366.jpg"},
                   {"1_1.jpg", "001_1234.jpg", "000_1.jpg", "367_1.jpg", "001_01.jpg", "001_0.jpg"}},
        CShapeCase{"week_and_weekday", kEnglish, "%U-%#U-%w.jpg", false, "", {"00-0-1.jpg", "53-53-7.jpg"},
                   {"54-1-1.jpg", "01-01-1.jpg", "01-1-0.jpg", "01-1-8.jpg", "1-1-1.jpg"}},
        CShapeCase{"years_and_twelve_hours", kEnglish, "%Y_%y_%#y_%h_%#h.jpg", false, "",
                   {"2024_24_24_12_12.jpg", "0_00_0_00_0.jpg", "-5878028_28_28_01_1.jpg", "5879611_11_11_11_11.jpg"},
                   {"02024_24_24_12_12.jpg", "-0_00_0_00_0.jpg", "5879612_12_12_12_12.jpg", "-5878029_29_29_12_12.jpg",
                    "2024_5_5_12_12.jpg", "2024_24_05_12_12.jpg", "2024_24_24_13_13.jpg", "+2024_24_24_12_12.jpg"}},
        CShapeCase{"fixed_name", kEnglish, "arc/cam.jpg", false, "arc/", {"cam.jpg"}, {"cam0.jpg", "xcam.jpg"}},
        CShapeCase{"trailing_percent", kEnglish, "arc/img%", false, "arc/", {"img"}, {"img%"}}));

struct CFolderCase {
  const char* pszName;
  const char* pszPattern;
  // Folders relative to the root, without a slash at the end.
  std::vector<std::string> holding;
  std::vector<std::string> other;
};

class PatternFolderTest : public testing::TestWithParam<CFolderCase> {};

TEST_P(PatternFolderTest, TellsWhichFoldersCanHoldMatches) {
  const CPatternShape shape = CPatternShape::FromPattern(GetParam().pszPattern, false, kEnglish);
  for (const std::string& sFolder : GetParam().holding) EXPECT_TRUE(shape.MayHoldMatches(sFolder)) << sFolder;
  for (const std::string& sFolder : GetParam().other) EXPECT_FALSE(shape.MayHoldMatches(sFolder)) << sFolder;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PatternFolderTest,
    testing::Values(CFolderCase{"dated_folders", "arc/%Y/%m/%d/cam-%H%M%S.jpg", {"2024", "2024/05", "2024/05/01"},
                                {"keep", "2024/5", "2024/05/01/02", "2024/05/01/cam-120005.jpg", "", "2024/13"}},
                    CFolderCase{"one_folder", "arc/cam-%H.jpg", {}, {"12", "cam-12.jpg"}},
                    CFolderCase{"locale_date", "arc/%x.jpg", {"1", "1/5", "12/31"},
                                {"13", "1/32", "01", "holiday", "trip", "1/5/24"}},
                    CFolderCase{"month_names", "arc/%B/%d.jpg", {"June", "December"}, {"Juni", "Trip", "june"}},
                    CFolderCase{"folder_name_with_a_date", "arc/day-%d/cam.jpg", {"day-01"}, {"day-1", "night-01"}}));

struct CParentStepCase {
  const char* pszName;
  const char* pszPattern;
  bool bCounter;
  bool bParentStep;
};

class PatternParentStepTest : public testing::TestWithParam<CParentStepCase> {};

TEST_P(PatternParentStepTest, TellsAFolderThatStepsUp) {
  EXPECT_EQ(CPatternShape::FromPattern(GetParam().pszPattern, GetParam().bCounter, kEnglish).HasParentStep(),
            GetParam().bParentStep);
}

INSTANTIATE_TEST_SUITE_P(Cases, PatternParentStepTest,
                         testing::Values(CParentStepCase{"inside", "arc/../out/%H.jpg", false, true},
                                         CParentStepCase{"at_the_start", "../arc/%H.jpg", false, true},
                                         CParentStepCase{"after_a_specifier", "arc/%Y/../%H.jpg", false, true},
                                         CParentStepCase{"made_by_an_unknown_specifier", "arc/.%#./%H.jpg", false, true},
                                         CParentStepCase{"with_the_counter", "arc/../img.jpg", true, true},
                                         CParentStepCase{"dots_in_a_name", "arc/x../..%H/...jpg", false, false},
                                         CParentStepCase{"one_dot", "./arc/./%H.jpg", false, false},
                                         CParentStepCase{"none", "/var/cam/%Y/%m.jpg", false, false}));

CInstant InstantOf(int32_t nYear, uint16_t nMonth, uint16_t nDay, uint16_t nHour, uint16_t nMinute, uint16_t nSecond) {
  CInstant instant;
  instant.SetDateTime(nYear, nMonth, nDay, nHour, nMinute, nSecond);
  return instant;
}

// Locales of other calendars (Persian, Buddhist), other digits (Arabic-Indic, Persian) and
// designators or periods of the day before the hour (Korean, Traditional Chinese) besides
// English and German.
constexpr LCID kLocales[] = {kEnglish, kGerman, 0x0809 /* en_GB */, 0x040C /* fr_FR */, 0x0411 /* ja_JP */,
                             0x0404 /* zh_TW */, 0x0412 /* ko_KR */, 0x0419 /* ru_RU */, 0x0C01 /* ar_EG */,
                             0x0429 /* fa_IR */, 0x041E /* th_TH */};

// The shape and the expansion agree: whatever CInstant::Format makes of any specifier, for dates
// with and without leading zeros, before year 1 and in long years, in each locale, the shape of
// the same pattern in that locale matches it.
TEST(PatternShapeAgreementTest, EveryExpansionMatchesItsShape) {
  const CInstant instants[] = {InstantOf(2007, 2, 1, 13, 5, 9), InstantOf(2024, 12, 31, 0, 0, 0),
                               InstantOf(-44, 3, 15, 23, 59, 59), InstantOf(12345, 7, 4, 12, 30, 1),
                               InstantOf(1600, 1, 1, 9, 0, 0)};
  for (const LCID lcid : kLocales) {
    for (int c = 0x20; c < 0x7f; ++c) {
      for (const char* pszPrefix : {"%", "%#"}) {
        const std::string sPattern = std::string("<") + pszPrefix + static_cast<char>(c) + ">";
        const CPatternShape shape = CPatternShape::FromPattern(sPattern, false, lcid);
        ASSERT_TRUE(shape.IsUsable()) << sPattern << " in " << std::hex << lcid;
        for (const CInstant& instant : instants) {
          const std::string sText = instant.Format(sPattern, lcid);
          ASSERT_TRUE(sText.starts_with(shape.Root())) << sPattern << " gave " << sText;
          EXPECT_TRUE(shape.Matches(sText.substr(shape.Root().size()))) << sPattern << " gave " << sText;
        }
      }
    }
  }
}

// The locale dates of moments a clock shows, drawn at random, each in its locale's shape.
TEST(PatternShapeAgreementTest, LocaleDatesOfManyMomentsMatchTheirShape) {
  std::mt19937 random(20240105);
  for (const LCID lcid : kLocales) {
    const CPatternShape shape = CPatternShape::FromPattern("arc/%x/%#x.jpg", false, lcid);
    for (int i = 0; i < 100; ++i) {
      const CInstant instant =
          InstantOf(1900 + static_cast<int32_t>(random() % 300), static_cast<uint16_t>(1 + random() % 12),
                    static_cast<uint16_t>(1 + random() % 28), static_cast<uint16_t>(random() % 24),
                    static_cast<uint16_t>(random() % 60), static_cast<uint16_t>(random() % 60));
      const std::string sText = instant.Format("%x/%#x.jpg", lcid);
      EXPECT_TRUE(shape.Matches(sText)) << sText << " in " << std::hex << lcid;
    }
  }
}

// The dates of a locale service that writes the day zero-filled on some days only.
TEST(PatternShapeLocaleTest, ALocaleDateWhoseTextsCannotBeToldMatchesNothing) {
  test::CUnevenDateService service;
  const CPatternShape shape = CPatternShape::FromPattern("arc/%x.jpg", false, kGerman, service);
  EXPECT_FALSE(shape.IsUsable());
  EXPECT_EQ(shape.Root(), "arc/");
  EXPECT_FALSE(shape.Matches("5.1.2024 12:00:05.jpg"));
  EXPECT_FALSE(shape.MayHoldMatches("5.1.2024 12:00:05.jpg"));
  // The other specifiers do not ask for the date format.
  EXPECT_TRUE(CPatternShape::FromPattern("arc/%A-%d.jpg", false, kGerman, service).Matches("Freitag-05.jpg"));
}

// Many numbers in a row against a long run of digits: every way to split the digits is a
// candidate, and the matcher tries each (piece, position) pair once.
TEST(PatternShapeCostTest, ManyNumbersAgainstALongNameEnd) {
  std::string sPattern = "arc/";
  for (int i = 0; i < 40; ++i) sPattern += "%#d%#H";
  const CPatternShape shape = CPatternShape::FromPattern(sPattern + "x.jpg", false, kEnglish);
  EXPECT_FALSE(shape.Matches(std::string(150, '1') + "y.jpg"));
  EXPECT_TRUE(shape.Matches(std::string(80, '1') + "x.jpg"));
}

}  // namespace
}  // namespace corvisk
