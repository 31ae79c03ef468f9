// Text made fit for an XML document, as the JUnit report writes it.
//
// What a report carries (case names, failure messages, captured output) is
// the program's and the product's text, which may hold markup characters,
// control characters and ill-formed UTF-8. A report that a CI server cannot
// parse loses every result in it, so each piece is escaped on its way in.
#pragma once

#include <string>
#include <string_view>

namespace text {

// `raw` fit for an XML attribute value or element text: decoded leniently
// (each ill-formed UTF-8 subpart becomes U+FFFD), then & < > " ' written as
// the predefined entities, and every control character below U+0020 that
// XML 1.0 forbids (all but tab, line feed and carriage return) replaced by
// U+FFFD. Everything else is copied unchanged.
std::string xml_escape(std::string_view raw);

}  // namespace text
