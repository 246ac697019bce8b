/*
 * Splits a stored second count into clock fields by integer division and hands them to locale and
 * pattern code; the numeric getters don't check validity, while the others do so first.
 */
#include "datetime/timeofday.h"

#include "datetime/localetext.h"
#include "datetime/pattern.h"

namespace corvisk {

uint16_t CTimeOfDay::GetHour() const { return static_cast<uint16_t>(m_nSecondOfDay / 3600); }

uint16_t CTimeOfDay::GetMinute() const { return static_cast<uint16_t>((m_nSecondOfDay - GetHour() * 3600u) / 60); }

// Takes off whole hours, then whole minutes: 45296 leaves 2096 after 12 hours, then 56 after 34
// minutes.
uint16_t CTimeOfDay::GetSecond() const {
  return static_cast<uint16_t>(m_nSecondOfDay - GetHour() * 3600u - GetMinute() * 60u);
}

uint16_t CTimeOfDay::GetHour12() const {
  const uint16_t nHour = GetHour();
  return nHour <= 12 ? nHour : static_cast<uint16_t>(nHour - 12);
}

std::string CTimeOfDay::GetDesignator(LCID lcid) const {
  if (!IsValid()) return {};
  return GetHour() <= 12 ? GetAMDesignator(lcid) : GetPMDesignator(lcid);
}

bool CTimeOfDay::GetAsSystemTime(SYSTEMTIME& st) const {
  if (!IsValid()) return false;
  // Clears every field first, so nothing the caller left in st survives; an invalid time returns
  // earlier and leaves st untouched.
  st = SYSTEMTIME{};
  st.wHour = GetHour();
  st.wMinute = GetMinute();
  st.wSecond = GetSecond();
  return true;
}

std::string CTimeOfDay::Format(std::string_view sPattern, LCID lcid) const {
  if (!IsValid()) return {};
  return ExpandPattern(sPattern, CTimeSpecifiers(*this, lcid));
}

}  // namespace corvisk
