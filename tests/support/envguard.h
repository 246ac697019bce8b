#pragma once
// Sets environment variables of this process for the life of the object and restores the old values
// after (tests run as separate processes, so only the own environment is touched). Calls tzset on both
// ends, so that a changed TZ reaches the C library's local time at once.

#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvisk::test {

class CScopedEnv {
 public:
  // Each pair is a name and its value for the scope; a null value unsets the variable.
  CScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [pszName, pszValue] : vars) {
      const char* pszOld = std::getenv(pszName);
      m_vSaved.emplace_back(pszName, pszOld ? std::optional<std::string>(pszOld) : std::nullopt);
      Apply(pszName, pszValue);
    }
    ::tzset();
  }
  ~CScopedEnv() {
    for (auto it = m_vSaved.rbegin(); it != m_vSaved.rend(); ++it) {
      Apply(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    }
    ::tzset();
  }
  CScopedEnv(const CScopedEnv&) = delete;
  CScopedEnv& operator=(const CScopedEnv&) = delete;

 private:
  static void Apply(const char* pszName, const char* pszValue) {
    if (pszValue != nullptr) {
      ::setenv(pszName, pszValue, 1);
    } else {
      ::unsetenv(pszName);
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> m_vSaved;
};

}  // namespace corvisk::test
