// Escaping for XML text and attributes.
#include "text/xml.h"

#include "text/utf8.h"

namespace text {

std::string xml_escape(std::string_view raw) {
  // Decoding comes first so that the loop sees well-formed UTF-8; bytes of 0x80 and above can then
  // be copied one by one.
  const std::string text = decode_lenient(raw);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // Where char is signed, a byte such as 0xC3 is negative; without the cast it would count
        // as a control character.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t' && c != '\r') {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace text
