#pragma once
// Sets or removes an environment variable for the lifetime of the object, restoring it afterwards.

#include <cstdlib>
#include <optional>
#include <string>

namespace corvisk::test {

class CScopedEnv {
 public:
  CScopedEnv(const char* pszName, std::optional<std::string> value) : m_sName(pszName) {
    if (const char* pszOld = std::getenv(pszName)) m_old = pszOld;
    Set(value);
  }
  ~CScopedEnv() { Set(m_old); }
  CScopedEnv(const CScopedEnv&) = delete;
  CScopedEnv& operator=(const CScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(m_sName.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(m_sName.c_str());
    }
  }
  std::string m_sName;
  std::optional<std::string> m_old;
};

}  // namespace corvisk::test
