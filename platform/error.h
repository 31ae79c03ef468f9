// Errors as values for the platform layer.
//
// Every platform call that can fail returns a Result<T>: either its value or
// an Error that carries the operating system's numeric code, a portable kind
// and the system's own message text, optionally annotated with the path or
// object it concerned. The test code turns an Error into a failure report at
// the step that owns the message; the platform layer itself never reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace platform {

// Portable classification of an error, named as it is shown in reports.
enum class ErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  BrokenPipe,
  InvalidInput,
  InvalidData,
  TimedOut,
  Interrupted,
  UnexpectedEof,
  WriteZero,
  OutOfMemory,
  Unsupported,
  Other,
};

// The kind's name as it appears in a rendered error ("NotFound").
const char* kind_name(ErrorKind kind);

class Error {
 public:
  // An operating-system error: `code` is errno on POSIX, GetLastError() (or
  // a WSA/NT code mapped to it) on Windows; the kind and the message are
  // derived from it.
  static Error from_os(std::int64_t code);
  // The calling thread's last OS error (errno / GetLastError()).
  static Error last_os_error();
  // An error that no OS call produced, with a message of its own.
  static Error custom(ErrorKind kind, std::string message);

  // Adds the path or object name that the failed operation concerned; the
  // rendering shows it after the error itself.
  Error with_context(std::string context) &&;

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  // The OS code, absent for custom errors.
  [[nodiscard]] std::optional<std::int64_t> os_code() const { return code_; }
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] const std::string& context() const { return context_; }

  // Diagnostic rendering, shown after ": " in failure messages, e.g.
  //   NotFound (os error 2): No such file or directory
  //   AlreadyExists: too many temporary files exist; path: /tmp
  [[nodiscard]] std::string render() const;

 private:
  Error(ErrorKind kind, std::optional<std::int64_t> code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}
  ErrorKind kind_;
  std::optional<std::int64_t> code_;
  std::string message_;
  std::string context_;
};

// Either a value of type T or an error of type E. Requires that T and E are
// distinct types. Reading the wrong alternative is a programming error.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// The value of an operation that yields nothing but may fail.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace platform
