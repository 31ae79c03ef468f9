// Platform-independent parts of Error; the OS-specific mapping of codes to
// kinds and messages lives in Unix/error.inc and Windows/error.inc.
#include "platform/error.h"

namespace platform {

// The switch has no default, so a compiler that checks enum switches can point out a kind without
// a name. The names are literals and stay valid for the whole program.
const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::WouldBlock: return "WouldBlock";
    case ErrorKind::BrokenPipe: return "BrokenPipe";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::Interrupted: return "Interrupted";
    case ErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ErrorKind::WriteZero: return "WriteZero";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::Other: return "Other";
  }
  // Reached only by a value that matches no enumerator.
  return "Other";
}

Error Error::custom(ErrorKind kind, std::string message) {
  return Error(kind, std::nullopt, std::move(message));
}

// Works on an expiring Error, so a caller holding a named one must std::move it.
Error Error::with_context(std::string context) && {
  if (context_.empty()) {
    context_ = std::move(context);
  } else {
    // The newest context goes in front: adding "a" and then "b" gives "b; a".
    context_ = std::move(context) + "; " + context_;
  }
  return std::move(*this);
}

std::string Error::render() const {
  std::string out = kind_name(kind_);
  // Tests whether a code is present, not its value, so a code of 0 is still shown.
  if (code_) {
    out += " (os error " + std::to_string(*code_) + ")";
  }
  out += ": ";
  out += message_;
  // One label covers the joined contexts, as in "; path: b; a".
  if (!context_.empty()) {
    out += "; path: ";
    out += context_;
  }
  return out;
}

}  // namespace platform

#ifdef _WIN32
#include "platform/Windows/error.inc"
#else
#include "platform/Unix/error.inc"
#endif
