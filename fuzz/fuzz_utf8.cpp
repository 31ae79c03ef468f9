// Fuzz target for validation and lenient decoding: the validator must agree
// with a decoder written independently from the bit patterns of UTF-8, and
// lenient decoding must be the identity on valid input, always produce valid
// UTF-8, and be idempotent.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/utf8.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_utf8: %s\n", what);
  std::abort();
}

// Strict UTF-8 by definition: the lead byte's high bits give the length,
// every continuation byte is 10xxxxxx, and the value must need exactly that
// length, not be a surrogate and not exceed U+10FFFF.
bool reference_valid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if ((lead & 0x80) == 0) {
      length = 1;
      value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      value = lead & 0x07;
    } else {
      return false;
    }
    if (bytes.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<std::uint8_t>(bytes[i + k]);
      if ((byte & 0xC0) != 0x80) return false;
      value = (value << 6) | (byte & 0x3F);
    }
    static constexpr std::uint32_t min_value[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < min_value[length]) return false;
    if (value >= 0xD800 && value <= 0xDFFF) return false;
    if (value > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool valid = text::is_valid_utf8(in);
  if (valid != reference_valid(in)) fail("is_valid_utf8 disagrees with the reference decoder");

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
