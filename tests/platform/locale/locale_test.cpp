/*
 * Checks the locale service through its calls: the mapping of numeric ids to locale names, the
 * choice of the user's locale from environment variables, and the texts for names, dates and
 * times. The tables of texts go through Info, DateText or TimeText, which hand their call to
 * FetchWithTwoCalls; it asks for the length, fetches the text and turns a failure into "<failed>",
 * so that good and bad input fit in one table. Tests that depend on the environment hold a
 * CScopedEnv while they question the service. The expected texts are exact, so they also depend on
 * the locale data in use.
 */
#include "platform/locale/locale.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "casename.h"
#include "envguard.h"

namespace corvisk {
namespace {

using test::PrintTo;

using test::CScopedEnv;

// A Windows locale id keeps the primary language in its low 10 bits and the sublanguage above
// them: 0x0409 is language 0x09 with sublanguage 1, and 0x040C is language 0x0C with sublanguage
// 1.
constexpr LCID kEnglishUS = 0x0409;
constexpr LCID kGerman = 0x0407;
constexpr LCID kFrench = 0x040C;
constexpr LCID kJapanese = 0x0411;
// Must stay an id without a locale: the name lookup is expected to give an empty string for it,
// and the info, date and time calls are expected to fail.
constexpr LCID kUnknownLcid = 0x7777;

// The weekday is not set here, yet the long-date cases expect the right weekday name, so the
// formatter has to work it out from year, month and day.
SYSTEMTIME Date(uint16_t nYear, uint16_t nMonth, uint16_t nDay) {
  SYSTEMTIME st;
  st.wYear = nYear;
  st.wMonth = nMonth;
  st.wDay = nDay;
  return st;
}

// The date fields are not set here, so the time cases hold only while time formatting does without
// a date from its caller.
SYSTEMTIME Time(uint16_t nHour, uint16_t nMinute, uint16_t nSecond) {
  SYSTEMTIME st;
  st.wHour = nHour;
  st.wMinute = nMinute;
  st.wSecond = nSecond;
  return st;
}

// Both calls of the length protocol; "<failed>" when either fails.
template <typename FnCall>
std::string FetchWithTwoCalls(FnCall fnCall) {
  // A null buffer with length 0 asks for the size, terminator included: "Monday" needs 7.
  const int nNeeded = fnCall(nullptr, 0);
  if (nNeeded <= 0) return "<failed>";
  // The filler is not NUL, so a terminator found at the end must have been written by the second
  // call.
  std::string sBuffer(static_cast<size_t>(nNeeded), '#');
  const int nWritten = fnCall(sBuffer.data(), nNeeded);
  // Both calls must agree on the count; a second call that returns less, more or 0 counts as a
  // failure of the protocol.
  if (nWritten != nNeeded) return "<failed>";
  EXPECT_EQ(sBuffer.back(), '\0');
  // The count includes the terminator, so it is dropped before the text is compared: 7 bytes for
  // "Monday" become a string of 6.
  sBuffer.pop_back();
  return sBuffer;
}

std::string Info(LCID lcid, LCTYPE lctype) {
  return FetchWithTwoCalls(
      [&](char* p, int n) { return DefaultLocaleService().GetLocaleInfo(lcid, lctype, p, n); });
}

std::string DateText(LCID lcid, uint32_t dwFlags, const SYSTEMTIME& st) {
  return FetchWithTwoCalls(
      [&](char* p, int n) { return DefaultLocaleService().GetDateFormat(lcid, dwFlags, st, p, n); });
}

std::string TimeText(LCID lcid, uint32_t dwFlags, const SYSTEMTIME& st) {
  return FetchWithTwoCalls(
      [&](char* p, int n) { return DefaultLocaleService().GetTimeFormat(lcid, dwFlags, st, p, n); });
}

// pszLocale is the expected name, with the empty string for an id that has no locale.
struct LcidCase {
  const char* pszName;
  LCID lcid;
  const char* pszLocale;
};

class LocaleNameForLcidTest : public testing::TestWithParam<LcidCase> {};

// An id without a locale must give an empty name here; the en_US fallback belongs to
// LOCALE_USER_DEFAULT alone, which the next suite covers.
TEST_P(LocaleNameForLcidTest, MapsWindowsIds) { EXPECT_EQ(LocaleNameForLcid(GetParam().lcid), GetParam().pszLocale); }

INSTANTIATE_TEST_SUITE_P(Cases, LocaleNameForLcidTest,
                         testing::Values(LcidCase{"EnglishUS", kEnglishUS, "en_US"}, LcidCase{"German", kGerman, "de_DE"},
                                         LcidCase{"French", kFrench, "fr_FR"}, LcidCase{"Japanese", kJapanese, "ja_JP"},
                                         LcidCase{"Unknown", kUnknownLcid, ""},
                                         // ICU maps these to its root locale, which is no locale of a user
                                         LcidCase{"Zero", 0, ""}, LcidCase{"SystemDefault", 0x0800, ""}),
                         [](const auto& info) { return std::string(info.param.pszName); });

// A null value is meant as a variable that is not set, an empty string as one that is set to
// nothing. Both must let the next variable decide.
struct EnvCase {
  const char* pszName;
  const char* pszLcAll;
  const char* pszLcTime;
  const char* pszLang;
  const char* pszLocale;
};

class UserDefaultLocaleTest : public testing::TestWithParam<EnvCase> {};

TEST_P(UserDefaultLocaleTest, FollowsTheEnvironment) {
  const EnvCase& c = GetParam();
  // Each case states all three variables, so the settings of the machine that runs the test cannot
  // decide the result. The guard has to outlive the lookup below.
  const CScopedEnv env{{"LC_ALL", c.pszLcAll}, {"LC_TIME", c.pszLcTime}, {"LANG", c.pszLang}};
  EXPECT_EQ(LocaleNameForLcid(LOCALE_USER_DEFAULT), c.pszLocale);
}

// The first non-empty value in the order LC_ALL, LC_TIME, LANG decides, even when it is "C": with
// "C" in LC_ALL and German in LANG the result is en_US. The encoding and the modifier are cut off,
// so "de_DE.UTF-8@euro" gives de_DE. C, POSIX and a language without data all end at en_US,
// whereas another region of a known language, de_AT, is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserDefaultLocaleTest,
    testing::Values(EnvCase{"NothingSet", nullptr, nullptr, nullptr, "en_US"},
                    EnvCase{"Lang", nullptr, nullptr, "de_DE.UTF-8", "de_DE"},
                    EnvCase{"LcTimeBeatsLang", nullptr, "fr_FR.UTF-8", "de_DE.UTF-8", "fr_FR"},
                    EnvCase{"LcAllBeatsAll", "ja_JP.UTF-8", "fr_FR.UTF-8", "de_DE.UTF-8", "ja_JP"},
                    EnvCase{"EmptyValuesAreSkipped", "", "", "fr_FR.UTF-8", "fr_FR"},
                    EnvCase{"C", nullptr, nullptr, "C", "en_US"}, EnvCase{"Posix", nullptr, nullptr, "POSIX", "en_US"},
                    EnvCase{"CUtf8", nullptr, nullptr, "C.UTF-8", "en_US"},
                    EnvCase{"CInLcAllWins", "C", nullptr, "de_DE.UTF-8", "en_US"},
                    EnvCase{"ModifierDropped", nullptr, nullptr, "de_DE.UTF-8@euro", "de_DE"},
                    EnvCase{"OtherRegion", nullptr, nullptr, "de_AT.UTF-8", "de_AT"},
                    EnvCase{"LanguageWithoutData", nullptr, nullptr, "xx_YY.UTF-8", "en_US"}),
    [](const auto& info) { return std::string(info.param.pszName); });

// Pins the length rules on one text of 9 bytes plus terminator: a buffer of 9 fails, one of 10 or
// more gets the text, and the result is the size of the text, not of the buffer. Counting
// characters instead would give 4.
TEST(LocaleServiceTest, LengthsCountUtf8BytesWithTheTerminator) {
  ILocaleService& service = DefaultLocaleService();
  // "日曜日": three characters, nine bytes of UTF-8.
  ASSERT_EQ(service.GetLocaleInfo(kJapanese, LOCALE_SDAYNAME7, nullptr, 0), 10);
  char aBuffer[16];
  // Filled with a visible character so that a write by the failing call below would show.
  std::fill(std::begin(aBuffer), std::end(aBuffer), '#');
  EXPECT_EQ(service.GetLocaleInfo(kJapanese, LOCALE_SDAYNAME7, aBuffer, 9), 0) << "one byte short";
  EXPECT_EQ(aBuffer[0], '#') << "a failed call writes nothing";
  EXPECT_EQ(service.GetLocaleInfo(kJapanese, LOCALE_SDAYNAME7, aBuffer, 10), 10);
  EXPECT_STREQ(aBuffer, "日曜日");
  // The buffer has 16 bytes, but the result stays 10.
  EXPECT_EQ(service.GetLocaleInfo(kJapanese, LOCALE_SDAYNAME7, aBuffer, sizeof aBuffer), 10);
  // Length 0 alone makes the call a size query; the pointer need not be null.
  EXPECT_EQ(service.GetLocaleInfo(kJapanese, LOCALE_SDAYNAME7, aBuffer, 0), 10) << "length 0 asks for the length";
  // A negative length must be refused before it is converted to an unsigned size, where -1 would
  // become a huge one.
  EXPECT_EQ(service.GetLocaleInfo(kJapanese, LOCALE_SDAYNAME7, aBuffer, -1), 0);
  // A null buffer is acceptable only together with length 0.
  EXPECT_EQ(service.GetLocaleInfo(kJapanese, LOCALE_SDAYNAME7, nullptr, 10), 0);
}

// pszText is the whole expected text without its terminator, or "<failed>" where the service must
// refuse.
struct TextCase {
  const char* pszName;
  LCID lcid;
  LCTYPE lctype;
  const char* pszText;
};

class LocaleInfoTest : public testing::TestWithParam<TextCase> {};

TEST_P(LocaleInfoTest, GivesTheLocaleText) { EXPECT_EQ(Info(GetParam().lcid, GetParam().lctype), GetParam().pszText); }

// The first day of the week comes as a digit counted from Monday, so "0" is Monday and "6" is
// Sunday. Month types are consecutive, which is why LOCALE_SMONTHNAME1 + 2 is March. The failing
// types lie on both sides of the name types, to catch a lookup that takes its index from an
// unchecked type.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocaleInfoTest,
    testing::Values(
        // Day names are numbered from Monday: SDAYNAME1 is Monday, SDAYNAME7 Sunday.
        TextCase{"EnMonday", kEnglishUS, LOCALE_SDAYNAME1, "Monday"},
        TextCase{"EnSaturday", kEnglishUS, LOCALE_SDAYNAME6, "Saturday"},
        TextCase{"EnSunday", kEnglishUS, LOCALE_SDAYNAME7, "Sunday"},
        TextCase{"EnAbbrMonday", kEnglishUS, LOCALE_SABBREVDAYNAME1, "Mon"},
        TextCase{"EnAbbrSunday", kEnglishUS, LOCALE_SABBREVDAYNAME7, "Sun"},
        TextCase{"EnJanuary", kEnglishUS, LOCALE_SMONTHNAME1, "January"},
        TextCase{"EnDecember", kEnglishUS, LOCALE_SMONTHNAME12, "December"},
        TextCase{"EnAbbrJanuary", kEnglishUS, LOCALE_SABBREVMONTHNAME1, "Jan"},
        TextCase{"EnAbbrDecember", kEnglishUS, LOCALE_SABBREVMONTHNAME12, "Dec"},
        TextCase{"EnAm", kEnglishUS, LOCALE_S1159, "AM"}, TextCase{"EnPm", kEnglishUS, LOCALE_S2359, "PM"},
        TextCase{"EnFirstDaySunday", kEnglishUS, LOCALE_IFIRSTDAYOFWEEK, "6"},
        TextCase{"DeMonday", kGerman, LOCALE_SDAYNAME1, "Montag"},
        TextCase{"DeSunday", kGerman, LOCALE_SDAYNAME7, "Sonntag"},
        TextCase{"DeMarch", kGerman, LOCALE_SMONTHNAME1 + 2, "März"},
        TextCase{"DeDecember", kGerman, LOCALE_SMONTHNAME12, "Dezember"},
        TextCase{"DeFirstDayMonday", kGerman, LOCALE_IFIRSTDAYOFWEEK, "0"},
        TextCase{"FrSunday", kFrench, LOCALE_SDAYNAME7, "dimanche"},
        TextCase{"FrFebruary", kFrench, LOCALE_SMONTHNAME1 + 1, "février"},
        TextCase{"FrFirstDayMonday", kFrench, LOCALE_IFIRSTDAYOFWEEK, "0"},
        TextCase{"JaSunday", kJapanese, LOCALE_SDAYNAME7, "日曜日"},
        TextCase{"JaAbbrSunday", kJapanese, LOCALE_SABBREVDAYNAME7, "日"},
        TextCase{"JaDecember", kJapanese, LOCALE_SMONTHNAME12, "12月"},
        TextCase{"JaAm", kJapanese, LOCALE_S1159, "午前"}, TextCase{"JaPm", kJapanese, LOCALE_S2359, "午後"},
        TextCase{"JaFirstDaySunday", kJapanese, LOCALE_IFIRSTDAYOFWEEK, "6"},
        // Failures
        TextCase{"UnknownLcid", kUnknownLcid, LOCALE_SDAYNAME1, "<failed>"},
        TextCase{"UnknownLcidFirstDay", kUnknownLcid, LOCALE_IFIRSTDAYOFWEEK, "<failed>"},
        TextCase{"TypeBelowTheNames", kEnglishUS, 0x27, "<failed>"},
        TextCase{"TypeAboveTheNames", kEnglishUS, 0x50, "<failed>"},
        TextCase{"TypeZero", kEnglishUS, 0, "<failed>"}),
    [](const auto& info) { return std::string(info.param.pszName); });

// Shared by the date and the time suite; st comes from Date in the first and from Time in the
// second, so only the matching half of its fields is filled in.
struct FormatCase {
  const char* pszName;
  LCID lcid;
  uint32_t dwFlags;
  SYSTEMTIME st;
  const char* pszText;
};

class DateFormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(DateFormatTest, WritesTheLocaleDate) {
  EXPECT_EQ(DateText(GetParam().lcid, GetParam().dwFlags, GetParam().st), GetParam().pszText);
}

// Flags 0 must act like DATE_SHORTDATE, while both flags together or an unknown one must fail. The
// year 65535 is the largest that the 16-bit field holds. The leap-day cases use the century rule:
// 2000 is divisible by 400 and has a February 29, 1900 is divisible by 100 but not by 400 and has
// none. Days are checked against their month, so June 31 fails instead of rolling over to July 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, DateFormatTest,
    testing::Values(
        FormatCase{"EnShort", kEnglishUS, DATE_SHORTDATE, Date(2007, 6, 1), "6/1/07"},
        FormatCase{"EnFlagsZeroIsShort", kEnglishUS, 0, Date(2007, 6, 1), "6/1/07"},
        FormatCase{"EnLong", kEnglishUS, DATE_LONGDATE, Date(2007, 6, 1), "Friday, June 1, 2007"},
        FormatCase{"DeShort", kGerman, DATE_SHORTDATE, Date(2007, 6, 1), "01.06.07"},
        FormatCase{"DeLong", kGerman, DATE_LONGDATE, Date(2007, 6, 1), "Freitag, 1. Juni 2007"},
        FormatCase{"FrShort", kFrench, DATE_SHORTDATE, Date(2007, 6, 1), "01/06/2007"},
        FormatCase{"FrLong", kFrench, DATE_LONGDATE, Date(2007, 6, 1), "vendredi 1 juin 2007"},
        FormatCase{"JaShort", kJapanese, DATE_SHORTDATE, Date(2007, 6, 1), "2007/06/01"},
        FormatCase{"JaLong", kJapanese, DATE_LONGDATE, Date(2007, 6, 1), "2007年6月1日金曜日"},
        // No Julian calendar before 15 October 1582: 10 October 1582 was a Sunday.
        FormatCase{"ProlepticGregorian", kEnglishUS, DATE_LONGDATE, Date(1582, 10, 10), "Sunday, October 10, 1582"},
        FormatCase{"Year1000", kEnglishUS, DATE_LONGDATE, Date(1000, 3, 1), "Saturday, March 1, 1000"},
        FormatCase{"LastDay", kEnglishUS, DATE_LONGDATE, Date(65535, 12, 31), "Tuesday, December 31, 65535"},
        FormatCase{"LeapDay", kEnglishUS, DATE_SHORTDATE, Date(2000, 2, 29), "2/29/00"},
        // Failures
        FormatCase{"UnknownLcid", kUnknownLcid, DATE_SHORTDATE, Date(2007, 6, 1), "<failed>"},
        FormatCase{"BothFlags", kEnglishUS, DATE_SHORTDATE | DATE_LONGDATE, Date(2007, 6, 1), "<failed>"},
        FormatCase{"OtherFlag", kEnglishUS, 4, Date(2007, 6, 1), "<failed>"},
        FormatCase{"MonthZero", kEnglishUS, DATE_SHORTDATE, Date(2007, 0, 1), "<failed>"},
        FormatCase{"Month13", kEnglishUS, DATE_SHORTDATE, Date(2007, 13, 1), "<failed>"},
        FormatCase{"DayZero", kEnglishUS, DATE_SHORTDATE, Date(2007, 6, 0), "<failed>"},
        FormatCase{"June31", kEnglishUS, DATE_SHORTDATE, Date(2007, 6, 31), "<failed>"},
        FormatCase{"February29In1900", kEnglishUS, DATE_SHORTDATE, Date(1900, 2, 29), "<failed>"}),
    [](const auto& info) { return std::string(info.param.pszName); });

class TimeFormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(TimeFormatTest, WritesTheLocaleTime) {
  EXPECT_EQ(TimeText(GetParam().lcid, GetParam().dwFlags, GetParam().st), GetParam().pszText);
}

// Each field is tried one past its largest value: hour 24, minute 60 and second 60, so a leap
// second is refused too. English is left to a test of its own below, because its text holds a
// separator that varies with the locale data.
INSTANTIATE_TEST_SUITE_P(Cases, TimeFormatTest,
                         testing::Values(FormatCase{"De", kGerman, 0, Time(13, 5, 9), "13:05:09"},
                                         FormatCase{"DeMidnight", kGerman, 0, Time(0, 0, 0), "00:00:00"},
                                         FormatCase{"DeLastSecond", kGerman, 0, Time(23, 59, 59), "23:59:59"},
                                         FormatCase{"Fr", kFrench, 0, Time(13, 5, 9), "13:05:09"},
                                         FormatCase{"Ja", kJapanese, 0, Time(13, 5, 9), "13:05:09"},
                                         FormatCase{"UnknownLcid", kUnknownLcid, 0, Time(13, 5, 9), "<failed>"},
                                         FormatCase{"Flags", kGerman, 2, Time(13, 5, 9), "<failed>"},
                                         FormatCase{"Hour24", kGerman, 0, Time(24, 0, 0), "<failed>"},
                                         FormatCase{"Minute60", kGerman, 0, Time(12, 60, 0), "<failed>"},
                                         FormatCase{"Second60", kGerman, 0, Time(23, 59, 60), "<failed>"}),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST(LocaleServiceTest, EnglishTimeHasTheTwelveHourDial) {
  // The separator before the designator is the locale's (a narrow no-break space in current CLDR).
  const std::string sAfternoon = TimeText(kEnglishUS, 0, Time(13, 5, 9));
  // A backward search that starts at position 0 can match only there, so this is a test for a
  // prefix. Hour 13 must be written as 1, without a leading zero.
  EXPECT_EQ(sAfternoon.rfind("1:05:09", 0), 0u) << sAfternoon;
  // Looks at the last two bytes only, which leaves the separator before them free to be of any
  // kind or length. A failed call is caught as well, since "<failed>" does not end in PM.
  EXPECT_EQ(sAfternoon.substr(sAfternoon.size() - 2), "PM") << sAfternoon;
  // The hour after midnight is 12 on this dial, not 0: 0:30:05 becomes 12:30:05 AM.
  const std::string sMidnight = TimeText(kEnglishUS, 0, Time(0, 30, 5));
  EXPECT_EQ(sMidnight.rfind("12:30:05", 0), 0u) << sMidnight;
  EXPECT_EQ(sMidnight.substr(sMidnight.size() - 2), "AM") << sMidnight;
}

TEST(LocaleServiceTest, TheTimeZoneNeverShiftsTheFields) {
  // POSIX zone strings count westwards, so "JST-9" is nine hours ahead of UTC and "<-1130>11:30"
  // eleven and a half hours behind. The list thus has zones on both sides of UTC, one with
  // daylight saving and one that is not a whole number of hours.
  for (const char* pszZone : {"JST-9", "EST5EDT,M3.2.0,M11.1.0", "<-1130>11:30", "UTC0"}) {
    const CScopedEnv env{{"TZ", pszZone}};
    EXPECT_EQ(DateText(kGerman, DATE_SHORTDATE, Date(2007, 6, 1)), "01.06.07") << pszZone;
    // On the last day of the year a shift to the next day would change day, month and year at
    // once.
    EXPECT_EQ(DateText(kGerman, DATE_SHORTDATE, Date(2007, 12, 31)), "31.12.07") << pszZone;
    // One second after midnight and one second before it are the times at which even a small shift
    // crosses into another day.
    EXPECT_EQ(TimeText(kGerman, 0, Time(0, 0, 1)), "00:00:01") << pszZone;
    EXPECT_EQ(TimeText(kGerman, 0, Time(23, 59, 59)), "23:59:59") << pszZone;
  }
}

TEST(LocaleServiceTest, UserDefaultGivesTheTextsOfTheEnvironmentLocale) {
  {
    // The guard sits in its own block so that it is gone before the next one is set up.
    const CScopedEnv env{{"LC_ALL", nullptr}, {"LC_TIME", nullptr}, {"LANG", "de_DE.UTF-8"}};
    EXPECT_EQ(Info(LOCALE_USER_DEFAULT, LOCALE_SDAYNAME7), "Sonntag");
    EXPECT_EQ(DateText(LOCALE_USER_DEFAULT, DATE_SHORTDATE, Date(2007, 6, 1)), "01.06.07");
  }
  // LC_ALL comes before LANG, so "C" must bring English texts although LANG still names German.
  const CScopedEnv env{{"LC_ALL", "C"}, {"LC_TIME", nullptr}, {"LANG", "de_DE.UTF-8"}};
  EXPECT_EQ(Info(LOCALE_USER_DEFAULT, LOCALE_SDAYNAME7), "Sunday");
}

// Mixes three locales and all three kinds of call in each thread, so that state shared between
// them inside the service would show up as a wrong text.
TEST(LocaleServiceTest, ServesSeveralThreadsAtOnce) {
  std::vector<std::thread> vThreads;
  // Sized before the first thread starts and not resized afterwards; each thread writes only its
  // own element, so the counters need no lock.
  std::vector<int> vMismatches(4, 0);
  for (size_t i = 0; i < vMismatches.size(); ++i) {
    // The index is captured by value, because the loop changes i while the threads are running.
    vThreads.emplace_back([&, i] {
      for (int n = 0; n < 50; ++n) {
        if (Info(kGerman, LOCALE_SDAYNAME7) != "Sonntag") ++vMismatches[i];
        if (DateText(kJapanese, DATE_LONGDATE, Date(2007, 6, 1)) != "2007年6月1日金曜日") ++vMismatches[i];
        if (TimeText(kFrench, 0, Time(13, 5, 9)) != "13:05:09") ++vMismatches[i];
      }
    });
  }
  // All threads are joined before the counters are read, and a thread object that is destroyed
  // while still joinable would end the program.
  for (auto& thread : vThreads) thread.join();
  for (int nMismatches : vMismatches) EXPECT_EQ(nMismatches, 0);
}

}  // namespace
}  // namespace corvisk
