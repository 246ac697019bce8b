/*
 * Checks how patterns with percent specifiers are expanded, from the bare reader up to dates,
 * times of day and whole instants. The reader is first run against a small specifier set made for
 * the test, so its handling of escapes, unknown letters and cut-off specifiers is checked apart
 * from calendar and locale. One fixed instant then goes through the date's, the time's and the
 * instant's Format with tables of pattern, locale and expected text. Further cases vary the value
 * itself, the process environment and the validity of the input. The last part checks the list of
 * specifiers that an instant does not know.
 */
#include "datetime/pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "datetime/instant.h"
#include "casename.h"
#include "envguard.h"

namespace corvisk {
namespace {

using test::PrintTo;

using namespace std::string_view_literals;

constexpr LCID kEnglishUS = 0x0409;
constexpr LCID kGerman = 0x0407;
// An id the tests expect to have no locale data. Names, locale dates and times then expand to
// nothing, while numeric specifiers still work, with weeks starting on Monday.
constexpr LCID kUnknownLcid = 0x7777;

// A specifier set for the reader alone: "%a" and "%#a" are known, everything else is not.
class CMarkerSpecifiers final : public IPatternSpecifiers {
 public:
  bool AppendSpecifier(char c, bool bAlternate, std::string& sResult) const override {
    // Returning false without touching sResult tells the reader that the letter is unknown. The
    // reader then copies the letter itself, which is why "%q" is expected to give "q" and "%A" to
    // give "A".
    if (c != 'a') return false;
    sResult += bAlternate ? "<#a>" : "<a>";
    return true;
  }
};

struct ReaderCase {
  const char* pszName;
  // A view instead of a C string, because two cases contain a NUL byte. "a\0%a"sv keeps its length
  // of four, while a const char* would end after the first letter and the specifier behind the NUL
  // would go untested.
  std::string_view sPattern;
  std::string_view sExpected;
};

class PatternReaderTest : public testing::TestWithParam<ReaderCase> {};

// The marker set writes tags such as "<#a>", so the result shows both that the set was asked and
// whether the hash was passed on as the alternate flag.
TEST_P(PatternReaderTest, ExpandsThePattern) {
  EXPECT_EQ(ExpandPattern(GetParam().sPattern, CMarkerSpecifiers()), GetParam().sExpected);
}

// Patterns are read from left to right, and a finished escape takes no further part. In "%%%" the
// first two signs give "%" and the third, with nothing after it, is dropped; in "%%#" the hash
// follows a finished escape and stays as text. An unknown specifier loses its percent sign and
// hash but keeps its character, which must come out whole even when it takes several bytes in
// UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatternReaderTest,
    testing::Values(ReaderCase{"Empty", "", ""}, ReaderCase{"PlainText", "photo.jpg", "photo.jpg"},
                    ReaderCase{"Specifier", "%a", "<a>"}, ReaderCase{"Alternate", "%#a", "<#a>"},
                    ReaderCase{"Adjacent", "%a%#a%a", "<a><#a><a>"}, ReaderCase{"Percent", "100%%", "100%"},
                    ReaderCase{"UnknownLetter", "%q", "q"}, ReaderCase{"UnknownAlternate", "%#q", "q"},
                    ReaderCase{"CaseSensitive", "%A", "A"}, ReaderCase{"AlternatePercent", "%#%", "%"},
                    ReaderCase{"AlternateHash", "%##", "#"}, ReaderCase{"ThreePercents", "%%%", "%"},
                    ReaderCase{"TrailingPercent", "img%", "img"}, ReaderCase{"OnlyPercent", "%", ""},
                    ReaderCase{"TrailingPercentHash", "img%#", "img"}, ReaderCase{"OnlyPercentHash", "%#", ""},
                    ReaderCase{"PercentBeforeTrailingHash", "%%#", "%#"},
                    ReaderCase{"EmbeddedNul", "a\0%a"sv, "a\0<a>"sv},
                    ReaderCase{"NulAfterPercent", "%\0x"sv, "\0x"sv},
                    ReaderCase{"NonAsciiAround", "é%aü", "é<a>ü"},
                    ReaderCase{"NonAsciiAfterPercent", "%é", "é"}, ReaderCase{"NonAsciiAfterHash", "%#日", "日"},
                    ReaderCase{"FourByteCharacter", "😀%a😀", "😀<a>😀"}),
    [](const auto& info) { return std::string(info.param.pszName); });

// Builds the value in one expression, so that it can be used inside a case table. The helper
// checks nothing itself; callers pass dates and times that exist.
CInstant InstantOf(int32_t nYear, uint16_t nMonth, uint16_t nDay, uint16_t nHour, uint16_t nMinute, uint16_t nSecond) {
  CInstant instant;
  instant.SetDateTime(nYear, nMonth, nDay, nHour, nMinute, nSecond);
  return instant;
}

CCalendarDate DateOf(int32_t nYear, uint16_t nMonth, uint16_t nDay) {
  CCalendarDate date;
  date.SetDate(nYear, nMonth, nDay);
  return date;
}

// Converts to seconds since midnight, the form the constructor takes: 13:05:09 becomes 13 * 3600 +
// 5 * 60 + 9 = 47109.
CTimeOfDay TimeOf(uint16_t nHour, uint16_t nMinute, uint16_t nSecond) {
  return CTimeOfDay(static_cast<uint32_t>(nHour) * 3600 + nMinute * 60u + nSecond);
}

// Shared by the suites for dates, times of day and instants, which apply their own tables to the
// same kInstant. That lets the same pattern have a different expected text in each, such as "%#x"
// in German.
struct SpecifierCase {
  const char* pszName;
  const char* pszPattern;
  LCID lcid;
  const char* pszExpected;
};

// gtest builds the test's name from this text, so a pszName must be unique within its table and
// consist of letters, digits and underscores.
std::string CaseName(const testing::TestParamInfo<SpecifierCase>& info) { return info.param.pszName; }

// Thursday 1 February 2007, 13:05:09: every field has a leading zero to show or drop.
const CInstant kInstant = InstantOf(2007, 2, 1, 13, 5, 9);

class DateFormatTest : public testing::TestWithParam<SpecifierCase> {};

// Only the date part of kInstant is formatted here. Its time of 13:05:09 must not show, and the
// time specifiers count as unknown letters.
TEST_P(DateFormatTest, ExpandsDateSpecifiers) {
  EXPECT_EQ(kInstant.GetDate().Format(GetParam().pszPattern, GetParam().lcid), GetParam().pszExpected);
}

// 1 February is day 31 + 1 = 32, hence "032" and "32". The Sundays before it are 7, 14, 21 and 28
// January, so the English week is 4; the Mondays are 1, 8, 15, 22 and 29 January, so the German
// week is 5. An unknown locale differs from an unknown specifier: "%a" without locale data gives
// an empty text, while "%#a" without a meaning gives the letter "a".
INSTANTIATE_TEST_SUITE_P(
    Specifiers, DateFormatTest,
    testing::Values(
        SpecifierCase{"AbbrDay", "%a", kEnglishUS, "Thu"}, SpecifierCase{"FullDay", "%A", kEnglishUS, "Thursday"},
        SpecifierCase{"AbbrMonth", "%b", kEnglishUS, "Feb"}, SpecifierCase{"FullMonth", "%B", kEnglishUS, "February"},
        SpecifierCase{"GermanNames", "%A %B", kGerman, "Donnerstag Februar"},
        SpecifierCase{"Day", "%d", kEnglishUS, "01"}, SpecifierCase{"DayAlternate", "%#d", kEnglishUS, "1"},
        SpecifierCase{"DayOfYear", "%j", kEnglishUS, "032"}, SpecifierCase{"DayOfYearAlternate", "%#j", kEnglishUS, "32"},
        SpecifierCase{"Month", "%m", kEnglishUS, "02"}, SpecifierCase{"MonthAlternate", "%#m", kEnglishUS, "2"},
        // Week 1 of 2007 starts on Sunday 7 January in en_US and on Monday 1 January in de_DE.
        SpecifierCase{"WeekSundayFirst", "%U", kEnglishUS, "04"},
        SpecifierCase{"WeekSundayFirstAlternate", "%#U", kEnglishUS, "4"},
        SpecifierCase{"WeekMondayFirst", "%U", kGerman, "05"},
        SpecifierCase{"WeekUnknownLocaleIsMondayFirst", "%U", kUnknownLcid, "05"},
        SpecifierCase{"DayOfWeek", "%w", kEnglishUS, "5"}, SpecifierCase{"Year2", "%y", kEnglishUS, "07"},
        SpecifierCase{"Year2Alternate", "%#y", kEnglishUS, "7"}, SpecifierCase{"Year", "%Y", kEnglishUS, "2007"},
        SpecifierCase{"ShortDate", "%x", kGerman, "01.02.07"},
        SpecifierCase{"LongDate", "%#x", kGerman, "Donnerstag, 1. Februar 2007"},
        SpecifierCase{"ShortDateEnglish", "%x", kEnglishUS, "2/1/07"},
        // Time specifiers and alternates without a "%#" form are copied as letters.
        SpecifierCase{"NoHour", "%H%#H", kEnglishUS, "HH"}, SpecifierCase{"NoMinute", "%M%#M", kEnglishUS, "MM"},
        SpecifierCase{"NoSecond", "%S%#S", kEnglishUS, "SS"}, SpecifierCase{"NoHour12", "%h%#h", kEnglishUS, "hh"},
        SpecifierCase{"NoDesignator", "%P%#P", kEnglishUS, "PP"},
        SpecifierCase{"NoAlternateNames", "%#a%#A%#b%#B", kEnglishUS, "aAbB"},
        SpecifierCase{"NoAlternateDayOfWeekOrYear", "%#w%#Y", kEnglishUS, "wY"},
        SpecifierCase{"UnknownLocaleNamesAndDates", "[%a%A%b%B%x%#x]", kUnknownLcid, "[]"}),
    CaseName);

class TimeFormatTest : public testing::TestWithParam<SpecifierCase> {};

// The counterpart of the date test: the same instant reduced to its time of day, so that now the
// date specifiers are the unknown ones.
TEST_P(TimeFormatTest, ExpandsTimeSpecifiers) {
  EXPECT_EQ(kInstant.GetTimeOfDay().Format(GetParam().pszPattern, GetParam().lcid), GetParam().pszExpected);
}

// The alternate form drops a leading zero, so "05" becomes "5" while "13" stays. "%x" is the
// locale's time here and has no alternate, so "%#x" falls back to the plain letter "x".
INSTANTIATE_TEST_SUITE_P(
    Specifiers, TimeFormatTest,
    testing::Values(SpecifierCase{"Hour", "%H", kEnglishUS, "13"}, SpecifierCase{"HourAlternate", "%#H", kEnglishUS, "13"},
                    SpecifierCase{"Minute", "%M", kEnglishUS, "05"},
                    SpecifierCase{"MinuteAlternate", "%#M", kEnglishUS, "5"},
                    SpecifierCase{"Second", "%S", kEnglishUS, "09"},
                    SpecifierCase{"SecondAlternate", "%#S", kEnglishUS, "9"},
                    SpecifierCase{"Hour12", "%h", kEnglishUS, "01"},
                    SpecifierCase{"Hour12Alternate", "%#h", kEnglishUS, "1"},
                    SpecifierCase{"Designator", "%P", kEnglishUS, "PM"},
                    SpecifierCase{"JapaneseDesignator", "%P", 0x0411, "午後"},
                    SpecifierCase{"Time", "%x", kGerman, "13:05:09"},
                    SpecifierCase{"NoAlternateTime", "%#x", kGerman, "x"},
                    SpecifierCase{"NoDateSpecifiers", "%a%A%b%B%d%j%m%U%w%y%Y", kEnglishUS, "aAbBdjmUwyY"},
                    SpecifierCase{"NoAlternateDateSpecifiers", "%#d%#j%#m%#U%#y", kEnglishUS, "djmUy"},
                    SpecifierCase{"UnknownLocale", "[%P%x]", kUnknownLcid, "[]"}),
    CaseName);

class InstantFormatTest : public testing::TestWithParam<SpecifierCase> {};

// An instant knows the specifiers of both its parts, and only "%x" and "%#x" combine the two.
TEST_P(InstantFormatTest, ExpandsDateAndTimeSpecifiers) {
  EXPECT_EQ(kInstant.Format(GetParam().pszPattern, GetParam().lcid), GetParam().pszExpected);
}

// The blank between date and time belongs to the instant and not to the locale, so it remains when
// both sides are empty: "[%x|%#x]" becomes "[ | ]". "%q%#q%%%Z" reads as two unknown letters, an
// escaped percent sign and another unknown letter, giving "qq%Z".
INSTANTIATE_TEST_SUITE_P(
    Specifiers, InstantFormatTest,
    testing::Values(
        SpecifierCase{"AbbrDay", "%a", kEnglishUS, "Thu"}, SpecifierCase{"FullDay", "%A", kEnglishUS, "Thursday"},
        SpecifierCase{"AbbrMonth", "%b", kEnglishUS, "Feb"}, SpecifierCase{"FullMonth", "%B", kEnglishUS, "February"},
        SpecifierCase{"Day", "%d", kEnglishUS, "01"}, SpecifierCase{"DayAlternate", "%#d", kEnglishUS, "1"},
        SpecifierCase{"DayOfYear", "%j", kEnglishUS, "032"}, SpecifierCase{"DayOfYearAlternate", "%#j", kEnglishUS, "32"},
        SpecifierCase{"Month", "%m", kEnglishUS, "02"}, SpecifierCase{"MonthAlternate", "%#m", kEnglishUS, "2"},
        SpecifierCase{"Week", "%U", kEnglishUS, "04"}, SpecifierCase{"WeekAlternate", "%#U", kGerman, "5"},
        SpecifierCase{"DayOfWeek", "%w", kEnglishUS, "5"}, SpecifierCase{"Year2", "%y", kEnglishUS, "07"},
        SpecifierCase{"Year2Alternate", "%#y", kEnglishUS, "7"}, SpecifierCase{"Year", "%Y", kEnglishUS, "2007"},
        SpecifierCase{"Hour", "%H", kEnglishUS, "13"}, SpecifierCase{"HourAlternate", "%#H", kEnglishUS, "13"},
        SpecifierCase{"Minute", "%M", kEnglishUS, "05"}, SpecifierCase{"MinuteAlternate", "%#M", kEnglishUS, "5"},
        SpecifierCase{"Second", "%S", kEnglishUS, "09"}, SpecifierCase{"SecondAlternate", "%#S", kEnglishUS, "9"},
        SpecifierCase{"Hour12", "%h", kEnglishUS, "01"}, SpecifierCase{"Hour12Alternate", "%#h", kEnglishUS, "1"},
        SpecifierCase{"Designator", "%P", kEnglishUS, "PM"},
        // The date's format, one blank, the time's format.
        SpecifierCase{"DateAndTime", "%x", kGerman, "01.02.07 13:05:09"},
        SpecifierCase{"LongDateAndTime", "%#x", kGerman, "Donnerstag, 1. Februar 2007 13:05:09"},
        SpecifierCase{"UnknownLocaleKeepsTheBlank", "[%x|%#x]", kUnknownLcid, "[ | ]"},
        SpecifierCase{"NoAlternateNames", "%#a%#A%#b%#B%#w%#Y%#P", kEnglishUS, "aAbBwYP"},
        SpecifierCase{"UnknownLetters", "%q%#q%%%Z", kEnglishUS, "qq%Z"},
        // The examples of the file-name patterns.
        SpecifierCase{"FileName", "%Y-%m-%d_%H%M%S", kEnglishUS, "2007-02-01_130509"},
        SpecifierCase{"ShortDottedDate", "%#d.%#m.%y", kEnglishUS, "1.2.07"},
        SpecifierCase{"NonAsciiAround", "Bild-%Y年%m月%d日_ü%H.jpg", kEnglishUS, "Bild-2007年02月01日_ü13.jpg"},
        SpecifierCase{"NonAsciiNames", "%A→%B", kGerman, "Donnerstag→Februar"},
        SpecifierCase{"TrailingPercent", "cam/%H%", kEnglishUS, "cam/13"},
        SpecifierCase{"TrailingPercentHash", "cam/%H%#", kEnglishUS, "cam/13"}),
    CaseName);

// These patterns hold numeric specifiers only, so the expected texts are the same whichever locale
// the user running the test has set.
TEST(PatternTest, ExamplesOfTheFileNamePatterns) {
  const CInstant instant = InstantOf(2007, 6, 1, 12, 34, 56);
  EXPECT_EQ(instant.Format("%Y-%m-%d_%H%M%S", LOCALE_USER_DEFAULT), "2007-06-01_123456");
  EXPECT_EQ(instant.Format("%#d.%#m.%y", LOCALE_USER_DEFAULT), "1.6.07");
}

// Unlike SpecifierCase, this carries its own instant, for results that depend on the value more
// than on the specifier.
struct ValueCase {
  const char* pszName;
  CInstant instant;
  const char* pszPattern;
  const char* pszExpected;
  // Last and with a default, so that a case can leave it out and get English. A field placed after
  // it would force such cases to spell the locale out.
  LCID lcid = kEnglishUS;
};

class PatternValueTest : public testing::TestWithParam<ValueCase> {};

TEST_P(PatternValueTest, ExpandsTheValue) {
  EXPECT_EQ(GetParam().instant.Format(GetParam().pszPattern, GetParam().lcid), GetParam().pszExpected);
}

// "%w" counts from Sunday as 1 to Saturday as 7. The two-digit year ignores the sign, so -1234
// gives "34", while "%Y" keeps the sign and adds no zeros. Year 0 exists and is a leap year: 29
// February is day 31 + 29 = 60. 6 January 2007 is the Saturday before the first Sunday, so its
// week is "00".
INSTANTIATE_TEST_SUITE_P(
    Cases, PatternValueTest,
    testing::Values(ValueCase{"SundayIsOne", InstantOf(2007, 6, 3, 0, 0, 0), "%w", "1"},
                    ValueCase{"SaturdayIsSeven", InstantOf(2007, 6, 2, 0, 0, 0), "%w", "7"},
                    ValueCase{"Hour12AtHalfPastMidnight", InstantOf(2007, 6, 1, 0, 30, 0), "%h%P", "00AM"},
                    ValueCase{"Hour12AtHalfPastNoon", InstantOf(2007, 6, 1, 12, 30, 0), "%h%P", "12AM"},
                    ValueCase{"Hour12AtFivePastOne", InstantOf(2007, 6, 1, 13, 5, 0), "%h%P", "01PM"},
                    ValueCase{"Year5", InstantOf(5, 1, 1, 0, 0, 0), "%y %#y %Y", "05 5 5"},
                    ValueCase{"YearMinus5", InstantOf(-5, 1, 1, 0, 0, 0), "%y %#y %Y", "05 5 -5"},
                    ValueCase{"YearMinus1234", InstantOf(-1234, 12, 31, 0, 0, 0), "%y %Y", "34 -1234"},
                    ValueCase{"YearZero", InstantOf(0, 2, 29, 0, 0, 0), "%y %Y %j", "00 0 060"},
                    ValueCase{"LastDayOfALeapYear", InstantOf(2008, 12, 31, 0, 0, 0), "%j", "366"},
                    ValueCase{"LargestYear", InstantOf(5879611, 7, 11, 23, 59, 59), "%Y-%m-%d %H:%M:%S",
                              "5879611-07-11 23:59:59"},
                    ValueCase{"SmallestYear", InstantOf(-5878028, 4, 6, 23, 59, 59), "%Y-%m-%d %H:%M:%S",
                              "-5878028-04-06 23:59:59"},
                    ValueCase{"BeforeDayZero", InstantOf(1582, 10, 14, 6, 7, 8), "%Y-%m-%d %H:%M:%S %A",
                              "1582-10-14 06:07:08 Thursday"},
                    ValueCase{"WeekZeroBeforeTheFirstSunday", InstantOf(2007, 1, 6, 0, 0, 0), "%U", "00"},
                    ValueCase{"EmptyPattern", InstantOf(2007, 6, 1, 0, 0, 0), "", ""},
                    // The date has no locale format beyond year 65535 or before year 0: the blank stays.
                    ValueCase{"BeyondYear65535", InstantOf(65536, 1, 1, 13, 5, 9), "%x", " 13:05:09", kGerman},
                    ValueCase{"BeforeYearZero", InstantOf(-1, 12, 31, 13, 5, 9), "%#x", " 13:05:09", kGerman},
                    // Invalid instants expand to nothing at all.
                    ValueCase{"InvalidInstant", CInstant(INVALID_INSTANT), "%Y-%m-%d text %%", ""},
                    ValueCase{"InvalidInstantPlainText", CInstant(INVALID_INSTANT), "text", ""},
                    ValueCase{"BeyondTheDayRange", CInstant(185492670796800), "%Y text", ""}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST(PatternTest, TimeOfDayFormatUsesTheLocaleTimeAndGerman24Hours) {
  const std::string sTime = TimeOf(13, 5, 9).Format("%x", kEnglishUS);
  // A search backwards from position 0 can only match at the start, so this tests for a prefix.
  // Together with the check of the ending it leaves open which kind of blank the locale puts
  // before "PM".
  EXPECT_EQ(sTime.rfind("1:05:09", 0), 0u) << sTime;
  EXPECT_EQ(sTime.substr(sTime.size() - 2), "PM") << sTime;
  // The instant's "%x" is the date's and the time's joined by one blank, whatever the locale.
  EXPECT_EQ(kInstant.Format("%x", kEnglishUS), "2/1/07 " + kInstant.GetTimeOfDay().Format("%x", kEnglishUS));
}

TEST(PatternTest, DateBeyondYear65535HasNoLocaleDate) {
  EXPECT_EQ(DateOf(65536, 1, 1).Format("[%x%#x]", kEnglishUS), "[]");
  EXPECT_EQ(DateOf(-1, 1, 1).Format("[%x%#x]", kEnglishUS), "[]");
  // The last year with a locale date; its two-digit form is 65535 % 100 = 35.
  EXPECT_EQ(DateOf(65535, 12, 31).Format("%x", kGerman), "31.12.35");
}

// An invalid value drops the plain text of the pattern as well, unlike a valid date without a
// locale format, which keeps its brackets in "[]". 100000 is invalid because a day has 86400
// seconds. The last two checks use valid values, where the empty pattern alone gives the empty
// result.
TEST(PatternTest, InvalidValuesExpandToNothing) {
  EXPECT_EQ(CCalendarDate(INVALID_DAYNUMBER).Format("%Y text", kEnglishUS), "");
  EXPECT_EQ(CCalendarDate(MAX_DAYNUMBER + 1).Format("%Y text", kEnglishUS), "");
  EXPECT_EQ(CTimeOfDay(INVALID_SECONDOFDAY).Format("%H text", kEnglishUS), "");
  EXPECT_EQ(CTimeOfDay(100000).Format("%H text", kEnglishUS), "");
  EXPECT_EQ(CCalendarDate(0).Format("", kEnglishUS), "");
  EXPECT_EQ(CTimeOfDay(0).Format("", kEnglishUS), "");
}

TEST(PatternTest, UserDefaultLocaleFollowsLang) {
  // LC_ALL and LC_TIME take precedence over LANG, so both have to be out of the way before LANG
  // can decide. The variables must be set before Format is called with LOCALE_USER_DEFAULT.
  const test::CScopedEnv env{{"LC_ALL", nullptr}, {"LC_TIME", nullptr}, {"LANG", "de_DE.UTF-8"}};
  EXPECT_EQ(kInstant.Format("%A %x", LOCALE_USER_DEFAULT), "Donnerstag 01.02.07 13:05:09");
  EXPECT_EQ(kInstant.Format("%U", LOCALE_USER_DEFAULT), "05");
}

TEST(PatternTest, ExpansionDoesNotDependOnTheTimeZone) {
  // POSIX zone strings count westwards, so "JST-9" is nine hours ahead of UTC and "<-12>12" twelve
  // behind. If Format went through local time, 13:05:09 would turn into 22:05:09 in the first of
  // these and 01:05:09 in the second.
  for (const char* pszZone : {"UTC0", "JST-9", "<-12>12"}) {
    const test::CScopedEnv env{{"TZ", pszZone}};
    EXPECT_EQ(kInstant.Format("%Y-%m-%d_%H%M%S %x", kGerman), "2007-02-01_130509 01.02.07 13:05:09") << pszZone;
  }
}

}  // namespace
}  // namespace corvisk

namespace corvisk {
namespace {

struct UnknownSpecifierCase {
  const char* pszName;
  std::string_view sPattern;
  // The specifiers as written in the pattern, with percent sign and hash, in the order of their
  // first appearance.
  std::vector<std::string> unknown;
};

using test::PrintTo;

class UnknownSpecifiersTest : public testing::TestWithParam<UnknownSpecifierCase> {};

// This reports what expansion would quietly turn into plain letters, so the expected lists have to
// agree with the tables of InstantFormatTest.
TEST_P(UnknownSpecifiersTest, ListsWhatTheInstantDoesNotKnow) {
  EXPECT_EQ(UnknownSpecifiers(GetParam().sPattern), GetParam().unknown);
}

// Repeats are listed once: "%T%F%T-%Y%F" gives "%T" and "%F", and the known "%Y" is passed over.
// "%#%" is reported although it expands to "%", because the escape has no alternate form. A
// cut-off "%" or "%#" at the end names no specifier and is not listed. EveryKnownSpecifier spells
// out the full set, so a specifier added to the instant belongs there too.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnknownSpecifiersTest,
    testing::Values(
        UnknownSpecifierCase{"Empty", "", {}},
        UnknownSpecifierCase{"PlainPath", "/srv/cam/snap.jpg", {}},
        UnknownSpecifierCase{"EveryKnownSpecifier",
                             "%a%A%b%B%d%j%m%U%w%y%Y%x%H%M%S%h%P%#d%#j%#m%#U%#y%#x%#H%#M%#S%#h", {}},
        UnknownSpecifierCase{"Percent", "100%%.jpg", {}},
        UnknownSpecifierCase{"IsoDateAndTime", "/srv/%F_%T.jpg", {"%F", "%T"}},
        UnknownSpecifierCase{"EachOnceInOrder", "%T%F%T-%Y%F", {"%T", "%F"}},
        UnknownSpecifierCase{"CaseCounts", "%p%P%D", {"%p", "%D"}},
        UnknownSpecifierCase{"AlternateWithoutMeaning", "%#Y%#a%#P", {"%#Y", "%#a", "%#P"}},
        UnknownSpecifierCase{"AlternatePercent", "%#%", {"%#%"}},
        UnknownSpecifierCase{"TrailingPercentIsDropped", "img%", {}},
        UnknownSpecifierCase{"TrailingAlternate", "img%#", {}},
        UnknownSpecifierCase{"Utf8AfterPercent", "\xC3\xA9%\xC3\xA9%\xE2\x82\xAC", {"%\xC3\xA9", "%\xE2\x82\xAC"}}),
    [](const testing::TestParamInfo<UnknownSpecifierCase>& info) { return std::string(info.param.pszName); });

}  // namespace
}  // namespace corvisk
