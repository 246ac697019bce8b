#pragma once
// A locale service whose short and long dates write the day zero-filled on some days and not on
// others, as no locale's format does, so that no shape of its dates can be told; names and times
// are the platform's own.

#include <cstring>
#include <string>

#include "platform/locale/locale.h"

namespace corvisk::test {

class CUnevenDateService final : public ILocaleService {
 public:
  int GetLocaleInfo(LCID lcid, LCTYPE lctype, char* pBuffer, int nLength) override {
    return DefaultLocaleService().GetLocaleInfo(lcid, lctype, pBuffer, nLength);
  }
  int GetDateFormat(LCID, uint32_t, const SYSTEMTIME& st, char* pBuffer, int nLength) override {
    const std::string sDay = (st.wDay % 3 == 0 ? "0" : "") + std::to_string(st.wDay);
    const std::string sText = sDay + "." + std::to_string(st.wMonth) + "." + std::to_string(st.wYear);
    const int nNeeded = static_cast<int>(sText.size()) + 1;
    if (nLength == 0) return nNeeded;
    if (nLength < nNeeded) return 0;
    std::memcpy(pBuffer, sText.c_str(), sText.size() + 1);
    return nNeeded;
  }
  int GetTimeFormat(LCID lcid, uint32_t dwFlags, const SYSTEMTIME& st, char* pBuffer, int nLength) override {
    return DefaultLocaleService().GetTimeFormat(lcid, dwFlags, st, pBuffer, nLength);
  }
};

}  // namespace corvisk::test
