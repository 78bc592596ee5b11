// Errors as values. An Error carries the exact sentence the interface receives
// and, separately, detail meant only for the log. Every fallible function in the
// back end answers Result<T>; exceptions never cross a library boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace rb {

struct Error {
  std::string message;  // the sentence the user sees, character for character
  std::string detail;   // log-only context; never shown

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::string log_detail)
      : message(std::move(msg)), detail(std::move(log_detail)) {}

  bool operator==(const Error& other) const { return message == other.message; }
};

template <typename T>
using Result = std::expected<T, Error>;

// The success value of Result<void>.
inline Result<void> Ok() { return {}; }

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace rb

// Propagates a failed Result out of the enclosing function, else yields the
// value: `auto x = TRY(ReadThing());`.
#define TRY(expression)                                        \
  __extension__({                                              \
    auto&& _rb_try_result = (expression);                      \
    if (!_rb_try_result.has_value()) [[unlikely]]              \
      return std::unexpected<::rb::Error>(                     \
          std::move(_rb_try_result).error());                  \
    std::move(_rb_try_result).value();                         \
  })

// For Result<void>: propagate a failure, nothing to yield.
#define TRY_VOID(expression)                                   \
  do {                                                         \
    auto&& _rb_try_result = (expression);                      \
    if (!_rb_try_result.has_value()) [[unlikely]]              \
      return std::unexpected<::rb::Error>(                     \
          std::move(_rb_try_result).error());                  \
  } while (0)
