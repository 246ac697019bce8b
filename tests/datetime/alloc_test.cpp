// Counts heap allocations around the calendar and time-of-day arithmetic, and around pattern
// expansion, which may allocate its result and nothing else. This binary replaces the global
// operator new, so it runs apart from the other date tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "datetime/instant.h"
#include "datetime/localetext.h"

namespace {

// Both variables are per thread, so what other threads allocate is not counted. They have constant
// initial values and can be used by allocations made before main.
thread_local bool g_bCounting = false;
thread_local int g_nAllocations = 0;

// Like any operator new, it never returns null. A size of zero asks for one byte, because
// malloc(0) may return null and would then be taken for a lack of memory.
void* Allocate(std::size_t nSize) {
  if (g_bCounting) ++g_nAllocations;
  if (void* p = std::malloc(nSize == 0 ? 1 : nSize)) return p;
  throw std::bad_alloc();
}

// The allocations fnWork makes.
template <typename FnWork>
int CountAllocations(FnWork fnWork) {
  // The count is reset before counting starts, and the flag keeps allocations by the test
  // framework out of it. Calls must not be nested: the inner one would clear the count and switch
  // counting off for the rest of the outer one.
  g_nAllocations = 0;
  g_bCounting = true;
  fnWork();
  g_bCounting = false;
  return g_nAllocations;
}

}  // namespace

// The single and array forms both go through Allocate, so std::string and containers are counted
// whichever form they use.
void* operator new(std::size_t nSize) { return Allocate(nSize); }
void* operator new[](std::size_t nSize) { return Allocate(nSize); }
// The memory comes from malloc, so all four forms of delete have to give it back with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// Compilers may call the forms with a size instead of the plain ones; free does not need the size.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace corvisk {
namespace {

TEST(AllocationTest, CalendarArithmeticAllocatesNothing) {
  // The results are added up here and checked at the end, so that the optimiser cannot drop the
  // work being measured.
  int64_t nSink = 0;
  const int nAllocations = CountAllocations([&] {
    // The step of 997 gives 2007 day numbers on both sides of day 0.
    for (int32_t n = -1000000; n <= 1000000; n += 997) {
      const CDateParts parts = CCalendarDate::SplitDayNumber(n);
      int32_t nJoined = 0;
      CCalendarDate::DayNumberFromDate(parts.m_nYear, parts.m_nMonth, parts.m_nDay, nJoined);
      CCalendarDate date(n);
      date.AddWeeks(3);
      // Asks for the last Sunday of the month, which exists in every month, so the search itself
      // is measured and not a rejection.
      date.SetNthDayOfWeek(parts.m_nYear, parts.m_nMonth, 5, 1);
      date.SetDate(parts.m_nYear, parts.m_nMonth, parts.m_nDay);
      SYSTEMTIME st;
      date.GetAsSystemTime(st);
      nSink += nJoined + date.GetDayOfWeek() + st.wDay + CCalendarDate::GetDayOfYear(parts.m_nYear, 3, 1) +
               CCalendarDate::GetDaysInMonth(parts.m_nYear, 2) + CCalendarDate::IsLeapYear(parts.m_nYear);
    }
  });
  // Expectations stay outside the counted function, since a failing one allocates its message.
  EXPECT_EQ(nAllocations, 0);
  EXPECT_NE(nSink, 0);
}

TEST(AllocationTest, InstantAndTimeOfDayArithmeticAllocatesNothing) {
  int64_t nSink = 0;
  const int nAllocations = CountAllocations([&] {
    // 891 times spread over one day. Second 97, for example, is set as 00:01:37.
    for (uint32_t nSecond = 0; nSecond < 86400; nSecond += 97) {
      CInstant instant;
      instant.SetDateTime(2007, 6, 1, static_cast<uint16_t>(nSecond / 3600), static_cast<uint16_t>(nSecond / 60 % 60),
                          static_cast<uint16_t>(nSecond % 60));
      const CTimeOfDay time = instant.GetTimeOfDay();
      SYSTEMTIME st;
      time.GetAsSystemTime(st);
      nSink += instant.GetDate().GetDayNumber() + time.GetHour() + time.GetMinute() + time.GetSecond() +
               time.GetHour12() + st.wSecond + instant.IsValid();
    }
    // Reading the current time must not allocate either.
    nSink += CInstant::CurrentUTC().GetSeconds() > 0;
  });
  EXPECT_EQ(nAllocations, 0);
  EXPECT_NE(nSink, 0);
}

// Exactly one allocation means that the result gets its buffer in one go and is then moved into
// sResult. The last two patterns give short texts, and they too are expected to allocate once.
TEST(AllocationTest, ExpansionAllocatesOnlyItsResult) {
  CInstant instant;
  instant.SetDateTime(2007, 6, 1, 12, 34, 56);
  std::string sResult;
  EXPECT_EQ(CountAllocations([&] { sResult = instant.Format("%Y-%m-%d_%H%M%S", LOCALE_USER_DEFAULT); }), 1);
  EXPECT_EQ(sResult, "2007-06-01_123456");
  // This pattern is itself too long for a short string buffer, so building a std::string from it
  // would show up as a second allocation.
  EXPECT_EQ(CountAllocations([&] { sResult = instant.Format("/srv/cam/%Y/%m/%d/img-%#H%M%S-%j-%w.jpg", 0x0409); }),
            1);
  // 1 June 2007 is day 152, from 31 + 28 + 31 + 30 + 31 + 1, and a Friday, which is 6 when Sunday
  // is 1.
  EXPECT_EQ(sResult, "/srv/cam/2007/06/01/img-123456-152-6.jpg");
  EXPECT_EQ(CountAllocations([&] { sResult = instant.GetDate().Format("%Y%m%d%y", 0x0409); }), 1);
  EXPECT_EQ(CountAllocations([&] { sResult = instant.GetTimeOfDay().Format("%H:%M:%S %#h", 0x0409); }), 1);
}

// A locale service that answers from a constant text without allocating.
class CConstantLocaleService final : public ILocaleService {
 public:
  int GetLocaleInfo(LCID, LCTYPE, char* pBuffer, int nLength) override { return Answer(pBuffer, nLength); }
  int GetDateFormat(LCID, uint32_t, const SYSTEMTIME&, char* pBuffer, int nLength) override {
    return Answer(pBuffer, nLength);
  }
  int GetTimeFormat(LCID, uint32_t, const SYSTEMTIME&, char* pBuffer, int nLength) override {
    return Answer(pBuffer, nLength);
  }

 private:
  // 42 characters and a terminator. A text that fitted into the string object would allocate
  // nothing, and the count of 1 would not hold.
  static constexpr char kText[] = "a name longer than any short string buffer";
  // Follows the calling convention of the Windows locale functions. Length 0 asks for the size
  // needed, here 43 with the terminator; a buffer of 42 is too small and gives 0; from 43 on the
  // text is copied with its terminator and 43 is returned.
  static int Answer(char* pBuffer, int nLength) {
    if (nLength == 0) return sizeof kText;
    if (nLength < static_cast<int>(sizeof kText)) return 0;
    std::copy(std::begin(kText), std::end(kText), pBuffer);
    return sizeof kText;
  }
};

TEST(AllocationTest, LocaleTextsAllocateOnlyTheirResult) {
  CConstantLocaleService service;
  std::string sText;
  // The service is passed in so that the count covers only the code around it, not what a real
  // locale lookup may allocate.
  EXPECT_EQ(CountAllocations([&] { sText = GetDayName(1, 0x0409, service); }), 1);
  EXPECT_EQ(sText, "a name longer than any short string buffer");
  // The service ignores the date, so an empty one will do.
  EXPECT_EQ(CountAllocations([&] { sText = GetLocaleDateText(SYSTEMTIME{}, 0x0409, DATE_LONGDATE, service); }), 1);
  EXPECT_EQ(CountAllocations([&] { sText = GetLocaleTimeText(SYSTEMTIME{}, 0x0409, 0, service); }), 1);
}

}  // namespace
}  // namespace corvisk
