#pragma once
// Lets GoogleTest show a row of a table of cases by its name (member pszName) in test listings and
// failure messages, instead of the row's bytes. Bring it in with `using corvisk::test::PrintTo;`
// in the namespace of the row type.

#include <concepts>
#include <ostream>

namespace corvisk::test {

template <typename TCase>
  requires requires(const TCase& c) {
    { c.pszName } -> std::convertible_to<const char*>;
  }
void PrintTo(const TCase& c, std::ostream* pStream) {
  *pStream << c.pszName;
}

}  // namespace corvisk::test
