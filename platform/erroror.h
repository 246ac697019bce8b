#pragma once
// CErrorOr<T, E>: what a fallible call gives back, a value or an error, never both, and never
// ignored ([[nodiscard]]). CErrorOr<void, E> is success or an error. TRY(expr) is the early return:
// inside a function that itself returns a CErrorOr, it yields the value of expr, or returns expr's
// error at once. The error travels with the result, so nothing is kept in errno or in a thread's
// state on the way (cleanup that runs meanwhile cannot overwrite it), and it can be handed to
// another thread.
//
//   CErrorOr<int, CSysError> OpenNode(const char* psz);
//   CErrorOr<void, CSysError> Prepare() {
//     const int fd = TRY(OpenNode("/dev/video0"));
//     ...
//     return {};
//   }

#include <cerrno>
#include <optional>
#include <utility>
#include <variant>

namespace corvisk {

template <typename T, typename E>
class [[nodiscard]] CErrorOr {
 public:
  CErrorOr(T value) : m_result(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  CErrorOr(E error) : m_result(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit on purpose

  bool IsError() const { return m_result.index() == 1; }
  const T& Value() const { return std::get<0>(m_result); }
  T& Value() { return std::get<0>(m_result); }
  const E& Error() const { return std::get<1>(m_result); }
  T ReleaseValue() { return std::move(std::get<0>(m_result)); }
  E ReleaseError() { return std::move(std::get<1>(m_result)); }

 private:
  std::variant<T, E> m_result;
};

template <typename E>
class [[nodiscard]] CErrorOr<void, E> {
 public:
  CErrorOr() = default;
  CErrorOr(E error) : m_error(std::move(error)) {}  // NOLINT: implicit on purpose

  bool IsError() const { return m_error.has_value(); }
  const E& Error() const { return *m_error; }
  void ReleaseValue() const {}
  E ReleaseError() { return std::move(*m_error); }

 private:
  std::optional<E> m_error;
};

// The early return of an error (a GNU statement expression, as gcc and clang have them).
#define TRY(expression)                                                          \
  ({                                                                             \
    auto&& tryResult_ = (expression);                                            \
    if (tryResult_.IsError()) return tryResult_.ReleaseError();                  \
    tryResult_.ReleaseValue();                                                   \
  })

// An operating-system error: the errno value of the call that failed.
struct CSysError {
  int nErrno = 0;
  // errno now, taken at once after the call that set it.
  static CSysError FromErrno() { return CSysError{errno}; }
};

template <typename T = void>
using CSysResult = CErrorOr<T, CSysError>;

}  // namespace corvisk
