// Diagnostic forms and the equality failure message.
#include "runner/check.h"

#include "text/quoted.h"

namespace runner {

std::string debug_repr(std::string_view text) { return text::quoted(text); }

namespace detail {

void fail_eq(std::string left, std::string right, const std::string_view* message,
             std::source_location loc) {
  std::string text = "assertion `left == right` failed";
  // Only a null pointer means no message; an empty one still leaves ": " behind the assertion
  // text.
  if (message != nullptr) {
    text += ": ";
    text += *message;
  }
  // The single space before "right" sets its colon under the one after "left".
  text += "\n  left: ";
  text += left;
  text += "\n right: ";
  text += right;
  panic(text, loc);
}

}  // namespace detail
}  // namespace runner
