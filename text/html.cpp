// HTML escaping over the lenient decoder, one code point at a time.
#include "text/html.h"

#include "text/utf8.h"

namespace text {
namespace {

// Code points that are a parse error wherever they occur in an HTML
// document: controls other than the whitespace ones, and noncharacters.
bool forbidden_in_html(char32_t c) {
  if (c < 0x20) {
    return c != U'\t' && c != U'\n' && c != U'\f' && c != U'\r';
  }
  if (c >= 0x7F && c <= 0x9F) {
    return true;
  }
  if (c >= 0xFDD0 && c <= 0xFDEF) {
    return true;
  }
  return (c & 0xFFFEU) == 0xFFFEU;
}

}  // namespace

void append_html_escaped(std::string& out, std::string_view raw) {
  while (!raw.empty()) {
    const auto decoded = next_code_point(raw);
    if (!decoded) {
      append_utf8(out, replacement_character);
      raw.remove_prefix(maximal_subpart_length(raw));
      continue;
    }
    const auto [c, length] = *decoded;
    switch (c) {
      case U'&':
        out += "&amp;";
        break;
      case U'<':
        out += "&lt;";
        break;
      case U'>':
        out += "&gt;";
        break;
      case U'"':
        out += "&quot;";
        break;
      case U'\'':
        out += "&#39;";
        break;
      case U'\r':
        // CR LF is one break; the LF that follows is kept as it comes.
        if (raw.size() < 2 || raw[1] != '\n') {
          out += '\n';
        }
        break;
      default:
        if (forbidden_in_html(c)) {
          append_utf8(out, replacement_character);
        } else {
          out.append(raw.substr(0, length));
        }
    }
    raw.remove_prefix(length);
  }
}

std::string html_escape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  append_html_escaped(out, raw);
  return out;
}

}  // namespace text
