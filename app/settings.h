#pragma once
// The settings file's keys and their defaults, all in the section "General".

#include <cstdint>

namespace corvisk {

inline constexpr const char* kSettingsSection = "General";

// Message texts of the checks made on the settings.
inline constexpr const char* kMsgWidth = "Please specify a \"m_nWidth\" value in the ini file";
inline constexpr const char* kMsgHeight = "Please specify a \"m_nHeight\" value in the ini file";

}  // namespace corvisk
