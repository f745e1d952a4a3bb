#pragma once
// Failures are values. Every fallible operation answers Result<T, E>; an area
// defines its own error type, or uses Error (an upper-case code and a text).

#include <expected>
#include <string>
#include <utility>

namespace quelvo {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
[[nodiscard]] constexpr std::unexpected<std::decay_t<E>> fail(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

// The general error record: `code` is one of the system's upper-case codes
// (BAD_ARGUMENT, NOT_CONFIGURED, INTERNAL, NETWORK, ...), `message` the text
// shown to the person or written to the log.
struct Error {
  std::string code;
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

inline Error make_error(std::string code, std::string message) {
  return Error{std::move(code), std::move(message)};
}

template <class T = void>
using Status = Result<T, Error>;

}  // namespace quelvo

// Unwraps a Result inside a function that itself returns a Result with a
// compatible error; on failure returns that error at once. (A GNU statement
// expression, supported by g++ and clang; __extension__ keeps -Wpedantic quiet.)
#define QUELVO_TRY(expr)                                            \
  __extension__({                                                   \
    auto&& quelvo_try_r_ = (expr);                                  \
    if (!quelvo_try_r_) return ::std::unexpected(std::move(quelvo_try_r_).error()); \
    std::move(quelvo_try_r_).value();                               \
  })

// As QUELVO_TRY for Result<void, E>.
#define QUELVO_TRY_VOID(expr)                                       \
  do {                                                              \
    auto&& quelvo_try_r_ = (expr);                                  \
    if (!quelvo_try_r_) return ::std::unexpected(std::move(quelvo_try_r_).error()); \
  } while (0)
