// Text made fit for an HTML page. Whatever the product printed is outside
// input: a page that shows it must show it as text, never as markup, and
// must stay a valid document whatever bytes arrive.
#pragma once

#include <string>
#include <string_view>

namespace text {

// `raw` as HTML text, fit both for element content and for a quoted
// attribute value: ill-formed UTF-8 is decoded leniently (each maximal
// ill-formed subpart becomes U+FFFD); '&', '<', '>', '"' and '\'' become
// character references; code points that an HTML document may not hold
// (NUL and the other C0 and C1 controls except tab, line feed, form feed and
// carriage return, and the noncharacters) become U+FFFD. A carriage return
// becomes a line feed, as a parser would read it, so that CR LF output reads
// as one line break and a lone CR is not lost in a <pre>.
std::string html_escape(std::string_view raw);

// Appends html_escape(raw) to `out`, for a page built in one buffer.
void append_html_escaped(std::string& out, std::string_view raw);

}  // namespace text
