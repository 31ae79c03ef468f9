/*
 * Checks the escape with one table of inputs and expected outputs that a single test body walks
 * through, so a new character class needs only a new row.
 */
#include "text/xml.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using namespace std::string_view_literals;

// The rows use sv literals, which carry their length: "a\0b" keeps its last byte, where a view
// made from a plain pointer would end at the NUL.
struct XmlCase {
  const char* what;
  std::string_view in;
  std::string_view out;
};

// One row per character class the escape treats apart; a parser refuses a
// document for any of the first ones left raw.
const XmlCase kXml[] = {
    {"empty text", ""sv, ""sv},
    {"markup characters", "<a href=\"x\">&'</a>"sv,
     "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;"sv},
    {"an entity stays text", "&amp;"sv, "&amp;amp;"sv},
    {"NUL", "a\0b"sv,
     "a\xEF\xBF\xBD"
     "b"sv},
    {"other C0 controls", "\x01\x1B[0m\x1F"sv, "\xEF\xBF\xBD\xEF\xBF\xBD[0m\xEF\xBF\xBD"sv},
    {"tab, line feed and carriage return are allowed", "a\tb\r\nc"sv, "a\tb\r\nc"sv},
    {"DEL and C1 controls are allowed", "\x7F\xC2\x85"sv, "\x7F\xC2\x85"sv},
    {"truncated sequence", "caf\xC3"sv, "caf\xEF\xBF\xBD"sv},
    {"overlong slash", "\xC0\xAF"sv, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
    {"stray continuation byte before a quote", "\x80\""sv, "\xEF\xBF\xBD&quot;"sv},
    {"well-formed text beyond ASCII", "h\xC3\xA9 \xF0\x9F\x98\x80"sv,
     "h\xC3\xA9 \xF0\x9F\x98\x80"sv},
};

TEST(XmlEscape, EveryCharacterClass) {
  for (const XmlCase& c : kXml) {
    // The loop goes on after a mismatch, so the row's description is added to tell the failures
    // apart.
    EXPECT_EQ(text::xml_escape(c.in), c.out) << c.what;
  }
}

}  // namespace
