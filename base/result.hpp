// Result<T>: the value or the error of an operation. Result<void> for operations
// that return nothing but can fail.
#pragma once

#include <expected>
#include <optional>
#include <utility>

#include "base/error.hpp"

namespace lumrik::base {

// std::expected with the attribute that libstdc++ 12 leaves off: a dropped Result is a
// compile error (-Werror). For Result<bool> test success with has_value() and read the
// value with *r: `if (!r)` reads as a test of the value and is not one.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(Errorf(format, std::forward<Args>(args)...));
}

inline Result<> Ok() { return {}; }

// The error of a Result<void> as an optional, for joining clean-up failures.
template <class T>
std::optional<Error> ErrorOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// From an optional error back to Result<void>.
inline Result<> FromOptional(std::optional<Error> err) {
  if (err) return Fail(std::move(*err));
  return {};
}

}  // namespace lumrik::base

// Propagates the error of a Result expression, else yields its value (GNU statement
// expression, supported by g++ and clang).
#define LUMRIK_TRY(expr)                                                                        \
  ({                                                                                            \
    auto&& lumrik_try_result_ = (expr);                                                         \
    if (!lumrik_try_result_.has_value())                                                        \
      return ::std::unexpected<::lumrik::base::Error>(::std::move(lumrik_try_result_).error()); \
    ::std::move(lumrik_try_result_).value();                                                    \
  })

// Propagates the error wrapped with "doing: ".
#define LUMRIK_TRY_WRAP(expr, doing)                                               \
  ({                                                                               \
    auto&& lumrik_try_result_ = (expr);                                            \
    if (!lumrik_try_result_.has_value())                                           \
      return ::std::unexpected<::lumrik::base::Error>(                             \
          ::lumrik::base::Wrap(::std::move(lumrik_try_result_).error(), (doing))); \
    ::std::move(lumrik_try_result_).value();                                       \
  })
