/*
 * Checks how names of days and months, AM and PM texts, the first weekday and formatted dates and
 * times are fetched from a locale service. Some groups pass in a fake that answers from a table
 * and logs its calls, which exposes the two-step protocol: a call without a buffer learns the
 * length, and a second one fetches the text. The others leave the service out and expect real
 * locale data, chosen by a fixed LCID or by the environment behind LOCALE_USER_DEFAULT. Where the
 * service fails, an empty text is expected, or Monday for the first day of the week.
 */
#include "datetime/localetext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "casename.h"
#include "envguard.h"

namespace corvisk {
namespace {

using test::PrintTo;

using test::CScopedEnv;

constexpr LCID kEnglishUS = 0x0409;
constexpr LCID kGerman = 0x0407;
constexpr LCID kFrench = 0x040C;
constexpr LCID kJapanese = 0x0411;
constexpr LCID kUnknownLcid = 0x7777;

// A locale service that answers from a table and records what it was asked.
class CFakeLocaleService final : public ILocaleService {
 public:
  enum class EMode {
    kAnswer,             // the length protocol, answered properly
    kLengthThenFail,     // reports the length, then fails to write the text
    kNoTerminator,       // writes the text without its terminator
  };

  struct CCall {
    uint32_t nWhat;  // the LCTYPE, or the flags of a date or time format
    // Tells the two steps of the protocol apart: false for the length query, true for the call
    // that fetches the text.
    bool bWithBuffer;
    int nLength;
  };

  // A type missing here makes the service fail, whereas an empty text is a proper answer with
  // length 1 for its terminator.
  std::map<LCTYPE, std::string> m_mTexts;
  // Holds no value at first, so both format calls fail until a test assigns a text.
  std::optional<std::string> m_sFormatted;  // the answer of GetDateFormat and GetTimeFormat
  EMode m_eMode = EMode::kAnswer;
  std::vector<CCall> m_vCalls;

  int GetLocaleInfo(LCID, LCTYPE lctype, char* pBuffer, int nLength) override {
    const auto it = m_mTexts.find(lctype);
    return Answer(lctype, it == m_mTexts.end() ? std::nullopt : std::optional<std::string>(it->second), pBuffer, nLength);
  }
  int GetDateFormat(LCID, uint32_t dwFlags, const SYSTEMTIME&, char* pBuffer, int nLength) override {
    return Answer(dwFlags, m_sFormatted, pBuffer, nLength);
  }
  int GetTimeFormat(LCID, uint32_t dwFlags, const SYSTEMTIME&, char* pBuffer, int nLength) override {
    return Answer(dwFlags, m_sFormatted, pBuffer, nLength);
  }

 private:
  // Serves all three overrides, which ignore the locale and the date they are given. The result is
  // the number of bytes needed or written, counting the terminator if there is one, and 0 stands
  // for failure.
  int Answer(uint32_t nWhat, const std::optional<std::string>& sText, char* pBuffer, int nLength) {
    // Logged before anything can fail, so that the tests can count failed calls too.
    m_vCalls.push_back({nWhat, pBuffer != nullptr, nLength});
    if (!sText) return 0;
    const bool bTerminated = m_eMode != EMode::kNoTerminator;
    // "Sonntag" needs 8 bytes with its terminator and 7 in kNoTerminator mode.
    const int nNeeded = static_cast<int>(sText->size()) + (bTerminated ? 1 : 0);
    if (pBuffer == nullptr) return nNeeded;
    // Only reached with a buffer, so kLengthThenFail has already given a good length by now. A
    // buffer that is too short fails as a whole and gets no partial text.
    if (m_eMode == EMode::kLengthThenFail || nLength < nNeeded) return 0;
    // c_str() ends in a zero byte, so copying size() + 1 bytes brings the terminator along.
    std::memcpy(pBuffer, sText->c_str(), static_cast<size_t>(nNeeded));
    return nNeeded;
  }
};

// Shared by the day and month tests; a zero lctypeFull marks a number that names no day or month.
struct NameCase {
  const char* pszName;
  int32_t nNumber;
  LCTYPE lctypeFull;  // 0: no call expected
  LCTYPE lctypeAbbr;
};

class DayNameTest : public testing::TestWithParam<NameCase> {};

// Days 2 to 7 take the type numbered one lower, and day 1 wraps round to type 7. Day 8 has to be
// refused explicitly, since the same subtraction would make it a second Sunday.
TEST_P(DayNameTest, AsksForTheTypeOfTheDay) {
  CFakeLocaleService service;
  // In rows with no valid number both keys are 0 and the map keeps the first entry. A lookup of
  // type 0 would therefore return "full" and fail the comparison with the empty text.
  service.m_mTexts = {{GetParam().lctypeFull, "full"}, {GetParam().lctypeAbbr, "abbr"}};
  const bool bKnown = GetParam().lctypeFull != 0;
  EXPECT_EQ(GetDayName(GetParam().nNumber, kEnglishUS, service), bKnown ? "full" : "");
  EXPECT_EQ(GetAbbrDayName(GetParam().nNumber, kEnglishUS, service), bKnown ? "abbr" : "");
  // An empty result alone could also come from a failed lookup; the empty log shows that the
  // number was refused before the service was reached.
  if (!bKnown) {
    EXPECT_TRUE(service.m_vCalls.empty()) << "no day of that number: the service is not asked";
  }
}

// The platform numbers its day names from Monday; the library from Sunday.
INSTANTIATE_TEST_SUITE_P(Cases, DayNameTest,
                         testing::Values(NameCase{"Zero", 0, 0, 0},
                                         NameCase{"Sunday", 1, LOCALE_SDAYNAME7, LOCALE_SABBREVDAYNAME7},
                                         NameCase{"Monday", 2, LOCALE_SDAYNAME1, LOCALE_SABBREVDAYNAME1},
                                         NameCase{"Tuesday", 3, LOCALE_SDAYNAME2, LOCALE_SABBREVDAYNAME2},
                                         NameCase{"Wednesday", 4, LOCALE_SDAYNAME3, LOCALE_SABBREVDAYNAME3},
                                         NameCase{"Thursday", 5, LOCALE_SDAYNAME4, LOCALE_SABBREVDAYNAME4},
                                         NameCase{"Friday", 6, LOCALE_SDAYNAME5, LOCALE_SABBREVDAYNAME5},
                                         NameCase{"Saturday", 7, LOCALE_SDAYNAME6, LOCALE_SABBREVDAYNAME6},
                                         NameCase{"Eight", 8, 0, 0}, NameCase{"Negative", -1, 0, 0}),
                         [](const auto& info) { return std::string(info.param.pszName); });

class MonthNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(MonthNameTest, AsksForTheTypeOfTheMonth) {
  CFakeLocaleService service;
  service.m_mTexts = {{GetParam().lctypeFull, "full"}, {GetParam().lctypeAbbr, "abbr"}};
  const bool bKnown = GetParam().lctypeFull != 0;
  // The month functions take 16 bits, and the table's numbers from 0 to 65535 pass through the
  // cast unchanged.
  const auto nMonth = static_cast<uint16_t>(GetParam().nNumber);
  EXPECT_EQ(GetMonthName(nMonth, kEnglishUS, service), bKnown ? "full" : "");
  EXPECT_EQ(GetAbbrMonthName(nMonth, kEnglishUS, service), bKnown ? "abbr" : "");
  if (!bKnown) {
    EXPECT_TRUE(service.m_vCalls.empty()) << "no month of that number: the service is not asked";
  }
}

// Full names start at 0x38 and short ones at 0x44, so June is 0x38 + 5 = 0x3D and 0x44 + 5 = 0x49.
// Month 13 needs its own check: 0x38 + 12 is 0x44, the short name of January.
INSTANTIATE_TEST_SUITE_P(Cases, MonthNameTest,
                         testing::Values(NameCase{"Zero", 0, 0, 0}, NameCase{"January", 1, 0x38, 0x44},
                                         NameCase{"February", 2, 0x39, 0x45}, NameCase{"June", 6, 0x3D, 0x49},
                                         NameCase{"December", 12, 0x43, 0x4F}, NameCase{"Thirteen", 13, 0, 0},
                                         NameCase{"Largest", 65535, 0, 0}),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST(LocaleTextTest, DesignatorsAskForTheirTypes) {
  CFakeLocaleService service;
  // These texts differ from the German ones in the real locale data below, so they can only have
  // come from the fake.
  service.m_mTexts = {{0x28, "vorm."}, {0x29, "nachm."}};
  EXPECT_EQ(GetAMDesignator(kGerman, service), "vorm.");
  EXPECT_EQ(GetPMDesignator(kGerman, service), "nachm.");
}

struct FirstDayCase {
  const char* pszName;
  const char* pszText;  // nullptr: the service fails
  int32_t nDayOfWeek;
};

class FirstDayOfWeekTest : public testing::TestWithParam<FirstDayCase> {};

// The library counts from Sunday as 1, so a digit d from 0 to 5 becomes d + 2, and 6 wraps round
// to 1. The text has to match as a whole: "06" and " 6" are not read as numbers and give 2.
TEST_P(FirstDayOfWeekTest, MapsTheLocaleText) {
  CFakeLocaleService service;
  // With nullptr the table stays empty and the length query returns 0, which is a different path
  // from the row with an empty text.
  if (GetParam().pszText != nullptr) service.m_mTexts = {{LOCALE_IFIRSTDAYOFWEEK, GetParam().pszText}};
  EXPECT_EQ(GetFirstDayOfWeek(kEnglishUS, service), GetParam().nDayOfWeek);
}

// "0" is Monday .. "6" Sunday; anything else, a failure included, means Monday.
INSTANTIATE_TEST_SUITE_P(Cases, FirstDayOfWeekTest,
                         testing::Values(FirstDayCase{"Monday", "0", 2}, FirstDayCase{"Tuesday", "1", 3},
                                         FirstDayCase{"Wednesday", "2", 4}, FirstDayCase{"Thursday", "3", 5},
                                         FirstDayCase{"Friday", "4", 6}, FirstDayCase{"Saturday", "5", 7},
                                         FirstDayCase{"Sunday", "6", 1}, FirstDayCase{"Seven", "7", 2},
                                         FirstDayCase{"Empty", "", 2}, FirstDayCase{"LeadingZero", "06", 2},
                                         FirstDayCase{"LeadingBlank", " 6", 2}, FirstDayCase{"Word", "Sunday", 2},
                                         FirstDayCase{"Failure", nullptr, 2}),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST(LocaleTextTest, SecondCallGetsTheLengthOfTheFirst) {
  CFakeLocaleService service;
  service.m_mTexts = {{LOCALE_SDAYNAME7, "Sonntag"}};
  EXPECT_EQ(GetLocaleText(LOCALE_SDAYNAME7, kGerman, service), "Sonntag");
  ASSERT_EQ(service.m_vCalls.size(), 2u);
  EXPECT_FALSE(service.m_vCalls[0].bWithBuffer);
  EXPECT_EQ(service.m_vCalls[0].nLength, 0);
  EXPECT_TRUE(service.m_vCalls[1].bWithBuffer);
  // Seven letters and the terminator: the length from the first call is passed on as it is, with
  // nothing added or taken off.
  EXPECT_EQ(service.m_vCalls[1].nLength, 8);
}

// The second call may fail even after a good length, for every kind of request. The buffer's
// content must then be dropped, since the fake has written nothing into it.
TEST(LocaleTextTest, LengthThenFailureGivesEmptyTextWithoutRetry) {
  CFakeLocaleService service;
  // The first day is set to "6", Sunday, because a failure has to give 2. With "0" a wrongly used
  // text would give 2 as well and go unnoticed.
  service.m_mTexts = {{LOCALE_SDAYNAME7, "Sonntag"}, {LOCALE_IFIRSTDAYOFWEEK, "6"}};
  service.m_sFormatted = "01.06.07";
  service.m_eMode = CFakeLocaleService::EMode::kLengthThenFail;
  const SYSTEMTIME st{};
  EXPECT_EQ(GetLocaleText(LOCALE_SDAYNAME7, kGerman, service), "");
  EXPECT_EQ(GetLocaleDateText(st, kGerman, DATE_SHORTDATE, service), "");
  EXPECT_EQ(GetLocaleTimeText(st, kGerman, 0, service), "");
  EXPECT_EQ(GetDayName(1, kGerman, service), "");
  EXPECT_EQ(GetFirstDayOfWeek(kGerman, service), 2) << "not the Sunday of the reported text";
  // Five requests with a length query and a fetch each make 10 calls.
  EXPECT_EQ(service.m_vCalls.size(), 10u) << "two calls each, no retry";
}

TEST(LocaleTextTest, FailedFirstCallIsTheOnlyCall) {
  CFakeLocaleService service;
  EXPECT_EQ(GetLocaleText(LOCALE_SDAYNAME7, kGerman, service), "");
  EXPECT_EQ(GetLocaleDateText(SYSTEMTIME{}, kGerman, DATE_LONGDATE, service), "");
  // One call for each of the two requests: a length of 0 ends the request before a buffer is
  // passed.
  EXPECT_EQ(service.m_vCalls.size(), 2u);
}

TEST(LocaleTextTest, FormatsPassTheirFlags) {
  CFakeLocaleService service;
  service.m_sFormatted = "text";
  EXPECT_EQ(GetLocaleDateText(SYSTEMTIME{}, kGerman, DATE_LONGDATE, service), "text");
  EXPECT_EQ(GetLocaleTimeText(SYSTEMTIME{}, kGerman, 0, service), "text");
  ASSERT_EQ(service.m_vCalls.size(), 4u);
  // Entries 0 and 1 are the two calls for the date, 2 and 3 those for the time. The flags must be
  // the same in both steps, or the length could belong to another format than the text.
  EXPECT_EQ(service.m_vCalls[0].nWhat, DATE_LONGDATE);
  EXPECT_EQ(service.m_vCalls[1].nWhat, DATE_LONGDATE);
  EXPECT_EQ(service.m_vCalls[3].nWhat, 0u);
}

TEST(LocaleTextTest, TextsOfAnyLengthArriveWhole) {
  CFakeLocaleService service;
  // With the terminator, 510, 511 and 512 characters need 511, 512 and 513 bytes, so a fixed
  // buffer of 512 bytes would fail at the third. Length 0 still runs through both calls, as the
  // fake reports 1 byte.
  for (const size_t nLength : {size_t{0}, size_t{1}, size_t{510}, size_t{511}, size_t{512}, size_t{5000}}) {
    const std::string sText(nLength, 'x');
    service.m_mTexts = {{LOCALE_SDAYNAME1, sText}};
    EXPECT_EQ(GetLocaleText(LOCALE_SDAYNAME1, kGerman, service), sText) << nLength;
  }
}

TEST(LocaleTextTest, UnterminatedTextStopsAtTheLength) {
  CFakeLocaleService service;
  service.m_eMode = CFakeLocaleService::EMode::kNoTerminator;
  // The fake reports exactly 7 or 2000 bytes here. Taking one off for an assumed terminator would
  // lose the last character, and searching for a zero byte could run past the reported text.
  for (const size_t nLength : {size_t{7}, size_t{2000}}) {
    const std::string sText(nLength, 'y');
    service.m_mTexts = {{LOCALE_SDAYNAME1, sText}};
    EXPECT_EQ(GetLocaleText(LOCALE_SDAYNAME1, kGerman, service), sText) << nLength;
  }
}

struct LocaleNamesCase {
  const char* pszName;
  LCID lcid;
  const char* pszSunday;
  const char* pszAbbrSaturday;
  const char* pszJanuary;
  const char* pszAbbrDecember;
  const char* pszAm;
  const char* pszPm;
  // Counted from Sunday as 1, so 2 is Monday.
  int32_t nFirstDay;
};

class LocaleNamesTest : public testing::TestWithParam<LocaleNamesCase> {};

// No service is passed, so the default one answers. Day 1 and day 7, and month 1 and month 12, are
// the ends of their ranges, where a numbering shifted by one would show.
TEST_P(LocaleNamesTest, ComeFromTheLocaleData) {
  const LocaleNamesCase& c = GetParam();
  EXPECT_EQ(GetDayName(1, c.lcid), c.pszSunday);
  EXPECT_EQ(GetAbbrDayName(7, c.lcid), c.pszAbbrSaturday);
  EXPECT_EQ(GetMonthName(1, c.lcid), c.pszJanuary);
  EXPECT_EQ(GetAbbrMonthName(12, c.lcid), c.pszAbbrDecember);
  EXPECT_EQ(GetAMDesignator(c.lcid), c.pszAm);
  EXPECT_EQ(GetPMDesignator(c.lcid), c.pszPm);
  EXPECT_EQ(GetFirstDayOfWeek(c.lcid), c.nFirstDay);
}

// Abbreviations are expected just as the locale data spells them: French keeps the dot in "sam.",
// German has none in "Sa".
INSTANTIATE_TEST_SUITE_P(
    Locales, LocaleNamesTest,
    testing::Values(LocaleNamesCase{"EnglishUS", kEnglishUS, "Sunday", "Sat", "January", "Dec", "AM", "PM", 1},
                    LocaleNamesCase{"German", kGerman, "Sonntag", "Sa", "Januar", "Dez", "AM", "PM", 2},
                    LocaleNamesCase{"French", kFrench, "dimanche", "sam.", "janvier", "déc.", "AM", "PM", 2},
                    LocaleNamesCase{"Japanese", kJapanese, "日曜日", "土", "1月", "12月", "午前", "午後", 1},
                    // An unknown locale: every text empty, the week starting on Monday.
                    LocaleNamesCase{"Unknown", kUnknownLcid, "", "", "", "", "", "", 2}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST(LocaleTextTest, UnknownLocaleHasNoTextAtAll) {
  SYSTEMTIME st;
  // A real date, so that the empty texts below are due to the locale and not to a date that cannot
  // be formatted.
  st.wYear = 2007;
  st.wMonth = 6;
  st.wDay = 1;
  for (int32_t nDay = 1; nDay <= 7; ++nDay) {
    EXPECT_EQ(GetDayName(nDay, kUnknownLcid), "");
    EXPECT_EQ(GetAbbrDayName(nDay, kUnknownLcid), "");
  }
  for (uint16_t nMonth = 1; nMonth <= 12; ++nMonth) {
    EXPECT_EQ(GetMonthName(nMonth, kUnknownLcid), "");
    EXPECT_EQ(GetAbbrMonthName(nMonth, kUnknownLcid), "");
  }
  EXPECT_EQ(GetLocaleDateText(st, kUnknownLcid, DATE_SHORTDATE), "");
  EXPECT_EQ(GetLocaleDateText(st, kUnknownLcid, DATE_LONGDATE), "");
  EXPECT_EQ(GetLocaleTimeText(st, kUnknownLcid, 0), "");
}

// The variables follow the POSIX order, in which LC_ALL overrides LC_TIME and LC_TIME overrides
// LANG.
struct UserDefaultCase {
  const char* pszName;
  const char* pszLcAll;
  const char* pszLang;
  const char* pszSunday;
  int32_t nFirstDay;
};

class UserDefaultTextsTest : public testing::TestWithParam<UserDefaultCase> {};

TEST_P(UserDefaultTextsTest, FollowTheEnvironment) {
  // All three variables are covered, since an LC_ALL or LC_TIME from the surrounding shell would
  // otherwise override the LANG of the row. The object must outlive both calls below.
  const CScopedEnv env{{"LC_ALL", GetParam().pszLcAll}, {"LC_TIME", nullptr}, {"LANG", GetParam().pszLang}};
  EXPECT_EQ(GetDayName(1, LOCALE_USER_DEFAULT), GetParam().pszSunday);
  EXPECT_EQ(GetFirstDayOfWeek(LOCALE_USER_DEFAULT), GetParam().nFirstDay);
}

// The last row sets French against German to prove the precedence of LC_ALL. The weekday start
// follows the same choice of locale as the names: 1 for Japanese and "C", 2 for German and French.
INSTANTIATE_TEST_SUITE_P(Cases, UserDefaultTextsTest,
                         testing::Values(UserDefaultCase{"German", nullptr, "de_DE.UTF-8", "Sonntag", 2},
                                         UserDefaultCase{"French", nullptr, "fr_FR.UTF-8", "dimanche", 2},
                                         UserDefaultCase{"Japanese", nullptr, "ja_JP.UTF-8", "日曜日", 1},
                                         UserDefaultCase{"CIsEnglishUS", nullptr, "C", "Sunday", 1},
                                         UserDefaultCase{"LcAllWins", "fr_FR.UTF-8", "de_DE.UTF-8", "dimanche", 2}),
                         [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
}  // namespace corvisk
