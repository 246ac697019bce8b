#pragma once
// The program's string table: the user-visible texts by id, and the %1/%2 insertion that fills them.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvisk {

// The text with the given id, or the empty text when the table has none.
std::string LoadString(uint32_t nId);

// Replaces "%1" and "%2" in pszFormat by the inserts; "%3" to "%9" are absent inserts and vanish.
// Any other '%' stays as it is, so "%1% of %2" keeps its second '%'.
std::string FormatInserts(std::string_view sFormat, std::string_view s1, std::string_view s2 = {});

// LoadString followed by FormatInserts.
std::string FormatString1(uint32_t nId, std::string_view s1);
std::string FormatString2(uint32_t nId, std::string_view s1, std::string_view s2);

}  // namespace corvisk
