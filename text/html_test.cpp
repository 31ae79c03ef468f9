/*
 * Checks the HTML escaper in three ways: a table of inputs with their exact outputs, a sweep over
 * all 65,536 pairs of leading bytes that checks properties instead of exact text, and an append
 * into a buffer that already holds markup. The table and the sweep go through html_escape, the
 * last test calls append_html_escaped directly. The sweep relies on is_valid_utf8 as its judge, so
 * a mistake in the shared decoder step could show in both.
 */
#include "text/html.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text/utf8.h"

namespace {

using namespace std::string_view_literals;

struct EscapeCase {
  const char* what;
  // A view with an explicit length, built from a sv literal, so that a NUL inside the text counts:
  // "a\0b"sv has three bytes, where a plain C string would end after the first.
  std::string_view in;
  std::string_view out;
};

// Inputs that a listener could print and that would break a page, or run in
// it, if they reached it as they are.
const EscapeCase kEscapes[] = {
    {"empty text", ""sv, ""sv},
    {"plain text passes", "RACE_TOKEN_body_12_34"sv, "RACE_TOKEN_body_12_34"sv},
    {"script element", "<script>alert(1)</script>"sv, "&lt;script&gt;alert(1)&lt;/script&gt;"sv},
    {"closing a double-quoted attribute", "\" onmouseover=\"alert(1)"sv,
     "&quot; onmouseover=&quot;alert(1)"sv},
    {"closing a single-quoted attribute", "' autofocus onfocus='x"sv,
     "&#39; autofocus onfocus=&#39;x"sv},
    {"an entity is shown, not decoded", "&lt;b&gt; &amp;"sv, "&amp;lt;b&amp;gt; &amp;amp;"sv},
    {"comment opener", "<!-- x -->"sv, "&lt;!-- x --&gt;"sv},
    {"CDATA end", "]]>"sv, "]]&gt;"sv},
    {"NUL", "a\0b"sv,
     "a\xEF\xBF\xBD"
     "b"sv},
    {"BEL and ESC", "\a\x1B[0m"sv, "\xEF\xBF\xBD\xEF\xBF\xBD[0m"sv},
    {"DEL", "\x7F"sv, "\xEF\xBF\xBD"sv},
    {"C1 control NEL", "\xC2\x85"sv, "\xEF\xBF\xBD"sv},
    {"noncharacter U+FDD0", "\xEF\xB7\x90"sv, "\xEF\xBF\xBD"sv},
    {"noncharacter U+FFFE", "\xEF\xBF\xBE"sv, "\xEF\xBF\xBD"sv},
    {"noncharacter U+10FFFF", "\xF4\x8F\xBF\xBF"sv, "\xEF\xBF\xBD"sv},
    {"tab, line feed and form feed pass", "a\tb\nc\fd"sv, "a\tb\nc\fd"sv},
    {"CR LF is one line break", "one\r\ntwo"sv, "one\ntwo"sv},
    {"a lone CR is a line break", "one\rtwo"sv, "one\ntwo"sv},
    {"CR at the end", "one\r"sv, "one\n"sv},
    {"two-byte sequence cut short", "a\xC3"sv, "a\xEF\xBF\xBD"sv},
    {"three-byte sequence cut short before markup", "\xE2\x82<"sv, "\xEF\xBF\xBD&lt;"sv},
    {"four-byte sequence cut short",
     "\xF0\x9F\x98"
     "x"sv,
     "\xEF\xBF\xBDx"sv},
    {"overlong slash", "\xC0\xAF"sv, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
    {"overlong less-than sign smuggles no markup", "\xC0\xBCscript"sv,
     "\xEF\xBF\xBD\xEF\xBF\xBDscript"sv},
    {"overlong three-byte NUL", "\xE0\x80\x80"sv, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
    {"encoded surrogate", "\xED\xA0\x80"sv, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
    {"above U+10FFFF", "\xF4\x90\x80\x80"sv, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
    {"stray continuation byte", "\x80"sv, "\xEF\xBF\xBD"sv},
    {"byte FF", "ok\xFF"sv, "ok\xEF\xBF\xBD"sv},
    {"accented letter, emoji and combining mark pass",
     "\xC3\xA9\xF0\x9F\x98\x80"
     "e\xCC\x81"sv,
     "\xC3\xA9\xF0\x9F\x98\x80"
     "e\xCC\x81"sv},
    {"U+FFFD itself passes", "\xEF\xBF\xBD"sv, "\xEF\xBF\xBD"sv},
};

TEST(HtmlEscape, NastyInputsBecomeText) {
  // A mismatch is recorded and the loop goes on, so one run reports each failing row by its
  // description.
  for (const EscapeCase& c : kEscapes) {
    EXPECT_EQ(text::html_escape(c.in), c.out) << c.what;
  }
}

// Whatever comes in, what goes out holds no markup character and is valid
// UTF-8: every byte value, alone and after each lead byte.
TEST(HtmlEscape, EveryByteLeavesNoMarkupAndValidText) {
  for (int lead = 0; lead < 256; ++lead) {
    for (int next = 0; next < 256; ++next) {
      // The closing E2 starts a three-byte form that is never completed, so each input ends in a
      // truncated sequence. With C3 A9 in front the output is the accented letter and one U+FFFD;
      // with E2 82 in front it is two U+FFFD.
      const char bytes[] = {static_cast<char>(lead), static_cast<char>(next), '\xE2'};
      // The array has no terminator and may hold zero bytes, so the length has to be passed along.
      const std::string out = text::html_escape(std::string_view(bytes, sizeof bytes));
      ASSERT_TRUE(text::is_valid_utf8(out)) << lead << " " << next;
      // The count 6 keeps the NUL and the CR in the set; without it the set would end after the
      // apostrophe. The ampersand is left out because the references themselves contain it.
      ASSERT_EQ(out.find_first_of(std::string_view("<>\"'\0\r", 6)), std::string::npos)
          << lead << " " << next;
      // Each ampersand in the output must begin one of the five references that the escaper
      // writes. The search resumes one byte further on, so a raw ampersand directly after another
      // is still found.
      for (std::size_t at = out.find('&'); at != std::string::npos; at = out.find('&', at + 1)) {
        const std::string_view rest = std::string_view(out).substr(at);
        ASSERT_TRUE(rest.starts_with("&amp;") || rest.starts_with("&lt;") ||
                    rest.starts_with("&gt;") || rest.starts_with("&quot;") ||
                    rest.starts_with("&#39;"))
            << lead << " " << next;
      }
    }
  }
}

TEST(HtmlEscape, AppendKeepsWhatIsThere) {
  std::string page = "<p>";
  // Just the second argument is escaped: the <p> already in the buffer must come through as
  // markup.
  text::append_html_escaped(page, "a<b");
  page += "</p>";
  EXPECT_EQ(page, "<p>a&lt;b</p>");
}

}  // namespace
