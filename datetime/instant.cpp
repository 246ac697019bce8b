#include "datetime/instant.h"

#include "datetime/pattern.h"
#include "platform/locale/systemtime.h"

namespace corvisk {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

}  // namespace

CInstant CInstant::CurrentLocal() { return FromSystemTime(GetLocalTime()); }

CInstant CInstant::CurrentUTC() { return FromSystemTime(GetSystemTime()); }

CInstant CInstant::FromSystemTime(const SYSTEMTIME& st) {
  CInstant instant;
  instant.SetDateTime(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
  return instant;
}

bool CInstant::IsValid() const { return m_nSeconds != INVALID_INSTANT && GetDate().IsValid(); }

void CInstant::SetDateTime(int32_t nYear, uint16_t nMonth, uint16_t nDay, uint16_t nHour, uint16_t nMinute,
                           uint16_t nSecond) {
  int32_t nDayNumber = INVALID_DAYNUMBER;
  const bool bDateValid = CCalendarDate::DayNumberFromDate(nYear, nMonth, nDay, nDayNumber);
  // Only the total is tested; at most 65535 + 60 * (65535 + 60 * 65535), well within 32 bits.
  const uint32_t nSecondOfDay = nSecond + 60u * (nMinute + 60u * nHour);
  if (!bDateValid || nSecondOfDay >= INVALID_SECONDOFDAY) {
    m_nSeconds = INVALID_INSTANT;
    return;
  }
  const int64_t nDayStart = static_cast<int64_t>(nDayNumber) * kSecondsPerDay;
  m_nSeconds = nDayStart < 0 ? nDayStart - nSecondOfDay : nDayStart + nSecondOfDay;
}

CCalendarDate CInstant::GetDate() const {
  // Truncation towards zero undoes the sign rule: N * 86400 - s with 0 <= s < 86400 divides to N.
  const int64_t nDays = m_nSeconds / kSecondsPerDay;
  if (nDays < MIN_DAYNUMBER || nDays > MAX_DAYNUMBER) return CCalendarDate(INVALID_DAYNUMBER);
  return CCalendarDate(static_cast<int32_t>(nDays));
}

CTimeOfDay CInstant::GetTimeOfDay() const {
  if (!GetDate().IsValid()) return CTimeOfDay(INVALID_SECONDOFDAY);
  // The remainder of the truncating division has the sign of the instant; its magnitude is the
  // time of day on both sides of day 0.
  const int64_t nRemainder = m_nSeconds % kSecondsPerDay;
  return CTimeOfDay(static_cast<uint32_t>(nRemainder < 0 ? -nRemainder : nRemainder));
}

std::string CInstant::Format(std::string_view sPattern, LCID lcid) const {
  if (!IsValid()) return {};
  return ExpandPattern(sPattern, CInstantSpecifiers(GetDate(), GetTimeOfDay(), lcid));
}

}  // namespace corvisk
