// Checks for test code. Each failed check ends the case at once through
// panic() (runtime.h) with one of these messages:
//
//   assert_eq(a, e, msg)   "assertion `left == right` failed: <msg>\n  left: <a>\n right: <e>"
//   assert_eq(a, e)        "assertion `left == right` failed\n  left: <a>\n right: <e>"
//   expect_present(v, msg) "<msg>" (v an optional or a pointer)
//   expect_ok(r, msg)      "<msg>: <error rendering>"
//   unwrap_ok(r)           "<kUnwrapText>: <error rendering>"
//   fail(msg)              "<msg>"
//
// Values are shown in their diagnostic form, debug_repr(): integers in plain
// decimal, texts in the quoted form (text/quoted.h), errors rendered. Other
// types opt in with an overload of debug_repr found by argument-dependent
// lookup.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/error.h"
#include "runner/runtime.h"

namespace runner {

// The runtime's fixed text for an operation required to succeed that failed
// without a message of its own.
inline constexpr std::string_view kUnwrapText = "called `unwrap_ok` on an error";

std::string debug_repr(std::string_view text);
inline std::string debug_repr(const std::string& text) { return debug_repr(std::string_view(text)); }
inline std::string debug_repr(const char* text) { return debug_repr(std::string_view(text)); }
inline std::string debug_repr(bool value) { return value ? "true" : "false"; }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string debug_repr(T value) {
  return std::to_string(value);
}
inline std::string debug_repr(const platform::Error& error) { return error.render(); }
inline std::string debug_repr(const PoisonError& error) { return error.render(); }

namespace detail {
[[noreturn]] void fail_eq(std::string left, std::string right, const std::string_view* message,
                          std::source_location loc);
}  // namespace detail

// Ends the case with `message`.
[[noreturn]] inline void fail(std::string_view message,
                              std::source_location loc = std::source_location::current()) {
  panic(message, loc);
}

// Requires actual == expected.
template <class A, class E>
void assert_eq(const A& actual, const E& expected,
               std::source_location loc = std::source_location::current()) {
  if (!(actual == expected)) {
    detail::fail_eq(debug_repr(actual), debug_repr(expected), nullptr, loc);
  }
}

// Requires actual == expected; `message` follows the assertion text.
template <class A, class E>
void assert_eq(const A& actual, const E& expected, std::string_view message,
               std::source_location loc = std::source_location::current()) {
  if (!(actual == expected)) {
    detail::fail_eq(debug_repr(actual), debug_repr(expected), &message, loc);
  }
}

// Requires a present value and returns it.
template <class T>
T expect_present(std::optional<T> value, std::string_view message,
                 std::source_location loc = std::source_location::current()) {
  if (!value) {
    panic(message, loc);
  }
  return std::move(*value);
}

// Requires a non-null pointer and returns what it points at.
template <class T>
T& expect_present(T* value, std::string_view message,
                  std::source_location loc = std::source_location::current()) {
  if (value == nullptr) {
    panic(message, loc);
  }
  return *value;
}

// Requires a successful result and returns its value.
template <class T, class E>
T expect_ok(platform::Result<T, E> result, std::string_view message,
            std::source_location loc = std::source_location::current()) {
  if (!result) {
    std::string text(message);
    text += ": ";
    text += debug_repr(result.error());
    panic(text, loc);
  }
  return std::move(result).value();
}

// Requires a successful result and returns its value; the message is the
// runtime's fixed text.
template <class T, class E>
T unwrap_ok(platform::Result<T, E> result,
            std::source_location loc = std::source_location::current()) {
  return expect_ok(std::move(result), kUnwrapText, loc);
}

}  // namespace runner
