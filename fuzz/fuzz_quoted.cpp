// Fuzz target for the quoted form: the result is valid UTF-8 between two
// double quotes, holds no raw control, invisible or combining character,
// and reading its escapes back gives exactly the leniently decoded input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "text/quoted.h"
#include "text/utf8.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_quoted: %s\n", what);
  std::abort();
}

// Reads the text between the quotes back; nothing when an escape is
// malformed or a double quote stands bare.
std::optional<std::string> unquote(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    const char c = body.front();
    body.remove_prefix(1);
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (body.empty()) return std::nullopt;
    const char e = body.front();
    body.remove_prefix(1);
    switch (e) {
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '0': out.push_back('\0'); break;
      case 'u': {
        if (body.empty() || body.front() != '{') return std::nullopt;
        body.remove_prefix(1);
        const std::size_t close = body.find('}');
        if (close == std::string_view::npos || close == 0 || close > 6) return std::nullopt;
        if (body.front() == '0') return std::nullopt;  // no leading zeros
        std::uint32_t value = 0;
        for (char h : body.substr(0, close)) {
          if (h >= '0' && h <= '9') {
            value = value * 16 + static_cast<std::uint32_t>(h - '0');
          } else if (h >= 'a' && h <= 'f') {
            value = value * 16 + static_cast<std::uint32_t>(h - 'a' + 10);
          } else {
            return std::nullopt;  // upper case is not the form
          }
        }
        body.remove_prefix(close + 1);
        const auto cp = static_cast<char32_t>(value);
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
        if (!text::is_non_printable(cp) && !text::is_grapheme_extend(cp)) return std::nullopt;
        // The six characters with short escapes never take the long form.
        if (value == '\\' || value == '"' || value == '\n' || value == '\r' || value == '\t' ||
            value == 0) {
          return std::nullopt;
        }
        text::append_utf8(out, cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = text::quoted(in);
  if (!text::is_valid_utf8(out)) fail("quoted form is not valid UTF-8");
  if (out.size() < 2 || out.front() != '"' || out.back() != '"') fail("quoted form is not delimited");

  const std::string_view body(out.data() + 1, out.size() - 2);
  std::string_view rest = body;
  while (!rest.empty()) {
    const auto [cp, length] = *text::next_code_point(rest);
    if (cp < 0x20 || cp == 0x7F) fail("raw control character in the quoted form");
    if (text::is_non_printable(cp) || text::is_grapheme_extend(cp)) {
      fail("raw non-printable or combining character in the quoted form");
    }
    rest.remove_prefix(length);
  }

  const auto back = unquote(body);
  if (!back) fail("quoted form does not read back");
  if (*back != text::decode_lenient(in)) fail("quoted form reads back to a different text");
  return 0;
}
