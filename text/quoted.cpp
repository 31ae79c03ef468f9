#include "text/quoted.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "text/unicode_tables.h"
#include "text/utf8.h"

namespace text {
namespace {

bool in_table(std::span<const detail::CodePointRange> table, char32_t code_point) {
  // The first range whose end is not below the code point is the only one
  // that can hold it.
  const auto it = std::lower_bound(
      table.begin(), table.end(), code_point,
      [](const detail::CodePointRange& range, char32_t cp) { return range.last < cp; });
  // The search may stop at a range that begins above the code point. With ranges 0..1F and 7F..A0,
  // 0x41 stops at the second one, and this test rejects it.
  return it != table.end() && it->first <= code_point;
}

void append_hex_escape(std::string& out, char32_t code_point) {
  static constexpr char digits[] = "0123456789abcdef";
  char buffer[8];
  std::size_t n = 0;
  auto value = static_cast<std::uint32_t>(code_point);
  // The body runs at least once, so zero would still give one digit.
  do {
    buffer[n++] = digits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  out += "\\u{";
  while (n > 0) out.push_back(buffer[--n]);
  out.push_back('}');
}

}  // namespace

bool is_non_printable(char32_t code_point) {
  if (code_point > max_code_point) return true;
  return in_table(detail::non_printable_ranges, code_point);
}

bool is_grapheme_extend(char32_t code_point) {
  return in_table(detail::grapheme_extend_ranges, code_point);
}

const char* unicode_version() { return detail::unicode_tables_version; }

std::string quoted(std::string_view utf8) {
  // Declared outside the branch because utf8 may become a view of it and is read until the loop
  // ends.
  std::string decoded;
  if (!is_valid_utf8(utf8)) {
    decoded = decode_lenient(utf8);
    utf8 = decoded;
  }

  std::string out;
  out.reserve(utf8.size() + 2);
  out.push_back('"');
  while (!utf8.empty()) {
    // Valid by now, so every step yields a whole code point.
    const auto [code_point, length] = *next_code_point(utf8);
    switch (code_point) {
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_non_printable(code_point) || is_grapheme_extend(code_point)) {
          append_hex_escape(out, code_point);
        } else {
          out.append(utf8.substr(0, length));
        }
    }
    utf8.remove_prefix(length);
  }
  out.push_back('"');
  return out;
}

}  // namespace text
