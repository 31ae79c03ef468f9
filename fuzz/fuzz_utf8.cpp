// Fuzz target for validation and lenient decoding: the validator must agree
// with the decoder written independently in reference_utf8.h, and
// lenient decoding must be the identity on valid input, always produce valid
// UTF-8, and be idempotent.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/reference_utf8.h"
#include "text/utf8.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_utf8: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool valid = text::is_valid_utf8(in);
  if (valid != fuzz::reference_valid_utf8(in)) fail("is_valid_utf8 disagrees with the reference decoder");

  const std::string once = text::decode_lenient(in);
  if (valid && once != in) fail("valid input did not decode to itself");
  if (!valid && once == in) fail("invalid input came back unchanged");
  if (!text::is_valid_utf8(once)) fail("decode_lenient produced invalid UTF-8");
  if (text::decode_lenient(once) != once) fail("decode_lenient is not idempotent");

  // Walking the input step by step must rebuild the same text and never
  // report a subpart longer than three bytes.
  std::string walked;
  std::string_view rest = in;
  while (!rest.empty()) {
    if (const auto step = text::next_code_point(rest)) {
      if (step->second < 1 || step->second > 4) fail("code point length out of range");
      text::append_utf8(walked, step->first);
      if (walked.compare(walked.size() - step->second, step->second, rest.substr(0, step->second)) != 0) {
        fail("append_utf8 does not reproduce the decoded bytes");
      }
      rest.remove_prefix(step->second);
    } else {
      const std::size_t length = text::maximal_subpart_length(rest);
      if (length < 1 || length > 3 || length > rest.size()) fail("subpart length out of range");
      text::append_utf8(walked, text::replacement_character);
      rest.remove_prefix(length);
    }
  }
  if (walked != once) fail("step-by-step decoding differs from decode_lenient");
  return 0;
}
