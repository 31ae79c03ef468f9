/*
 * Checks the quoted form and the character tables behind it. A table of samples fixes exact
 * outputs, and a sweep over all scalar values checks the shape of the result, using the two class
 * lookups to decide whether an escape is expected. Because that sweep takes the lookups at their
 * word, separate tests hold them against known code points and against a linear walk over the
 * generated ranges. A wrong table entry would therefore show in the known samples, not in the
 * sweeps.
 */
#include "text/quoted.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "text/unicode_tables.h"
#include "text/utf8.h"

namespace {

struct QuotedCase {
  const char* what;
  std::string_view in;
  std::string_view out;
};

using namespace std::string_view_literals;

// One row per escape class and per kind of character that must pass as is.
const QuotedCase kQuoted[] = {
    {"empty text", ""sv, R"("")"sv},
    {"plain ASCII with a space", "send ok"sv, R"("send ok")"sv},
    {"backslash", "a\\b"sv, R"("a\\b")"sv},
    {"double quote", "say \"hi\""sv, R"("say \"hi\"")"sv},
    {"line feed", "one\ntwo"sv, R"("one\ntwo")"sv},
    {"carriage return", "one\r\n"sv, R"("one\r\n")"sv},
    {"tab", "a\tb"sv, R"("a\tb")"sv},
    {"NUL", "a\0b"sv, R"("a\0b")"sv},
    {"NUL before a digit stays unambiguous in the text", "\0" "1"sv, R"("\01")"sv},
    {"BEL", "\a"sv, R"("\u{7}")"sv},
    {"ESC", "\x1B[0m"sv, R"("\u{1b}[0m")"sv},
    {"DEL", "\x7F"sv, R"("\u{7f}")"sv},
    {"C1 control NEL", "\xC2\x85"sv, R"("\u{85}")"sv},
    {"no-break space", "a\xC2\xA0" "b"sv, R"("a\u{a0}b")"sv},
    {"ideographic space", "\xE3\x80\x80"sv, R"("\u{3000}")"sv},
    {"soft hyphen (Cf)", "\xC2\xAD"sv, R"("\u{ad}")"sv},
    {"zero width space (Cf)", "a\xE2\x80\x8B" "b"sv, R"("a\u{200b}b")"sv},
    {"byte order mark (Cf)", "\xEF\xBB\xBF"sv, R"("\u{feff}")"sv},
    {"line separator", "\xE2\x80\xA8"sv, R"("\u{2028}")"sv},
    {"paragraph separator", "\xE2\x80\xA9"sv, R"("\u{2029}")"sv},
    {"private use, BMP", "\xEE\x80\x80"sv, R"("\u{e000}")"sv},
    {"private use, plane 16", "\xF4\x8F\xBF\xBD"sv, R"("\u{10fffd}")"sv},
    {"unassigned U+0378", "\xCD\xB8"sv, R"("\u{378}")"sv},
    {"noncharacter U+FFFF", "\xEF\xBF\xBF"sv, R"("\u{ffff}")"sv},
    {"last code point", "\xF4\x8F\xBF\xBF"sv, R"("\u{10ffff}")"sv},
    {"combining acute after e", "e\xCC\x81"sv, R"("e\u{301}")"sv},
    {"enclosing keycap (Me)", "1\xE2\x83\xA3"sv, R"("1\u{20e3}")"sv},
    {"zero width non-joiner (Other_Grapheme_Extend)", "\xE2\x80\x8C"sv, R"("\u{200c}")"sv},
    {"emoji variation selector", "\xE2\x9D\xA4\xEF\xB8\x8F"sv, "\"\xE2\x9D\xA4\\u{fe0f}\""sv},
    {"spacing mark (Mc) is not extending", "\xE0\xA4\x95\xE0\xA4\x83"sv,
     "\"\xE0\xA4\x95\xE0\xA4\x83\""sv},
    {"apostrophe", "it's"sv, R"("it's")"sv},
    {"precomposed e acute", "caf\xC3\xA9"sv, "\"caf\xC3\xA9\""sv},
    {"CJK ideograph inside a First/Last range", "\xE4\xB8\x80\xE9\xBF\xBF"sv,
     "\"\xE4\xB8\x80\xE9\xBF\xBF\""sv},
    {"Hangul syllable inside a First/Last range", "\xEA\xB0\x81"sv, "\"\xEA\xB0\x81\""sv},
    {"emoji", "\xF0\x9F\x98\x80"sv, "\"\xF0\x9F\x98\x80\""sv},
    {"replacement character", "\xEF\xBF\xBD"sv, "\"\xEF\xBF\xBD\""sv},
    {"ill-formed byte decoded leniently", "a\xFF" "b"sv, "\"a\xEF\xBF\xBD" "b\""sv},
    {"overlong NUL is two subparts, not NUL", "\xC0\x80"sv, "\"\xEF\xBF\xBD\xEF\xBF\xBD\""sv},
    {"truncated form at the end, escapes still applied", "\t\xE2\x82"sv,
     "\"\\t\xEF\xBF\xBD\""sv},
};

TEST(Quoted, EscapesExactlyTheRightCharacters) {
  for (const auto& c : kQuoted) {
    // Names the row in both checks below, since neither prints the description itself.
    SCOPED_TRACE(c.what);
    const std::string out = text::quoted(c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(text::is_valid_utf8(out));
  }
}

// The properties that a failure message relies on, for every single code
// point: the form is valid UTF-8, delimited, and holds no raw control or
// invisible character, and whatever is left unescaped is the input itself.
TEST(Quoted, EveryCodePointIsEscapedOrCopied) {
  std::string in;
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not scalar values, and append_utf8 requires one.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    in.clear();
    text::append_utf8(in, static_cast<char32_t>(cp));
    const std::string out = text::quoted(in);
    // Comes before the reads of front and back, and keeps size() - 2 below from wrapping round on
    // a result that is too short.
    ASSERT_GE(out.size(), 2u);
    ASSERT_EQ(out.front(), '"');
    ASSERT_EQ(out.back(), '"');
    const std::string_view body(out.data() + 1, out.size() - 2);
    // Backslash and double quote are printable, so they need terms of their own. Line feed,
    // carriage return, tab and NUL are controls and already count as non-printable, although their
    // escapes are the short ones.
    const bool escaped = text::is_non_printable(static_cast<char32_t>(cp)) ||
                         text::is_grapheme_extend(static_cast<char32_t>(cp)) || cp == '\\' ||
                         cp == '"';
    if (!escaped) {
      // The body must equal the input byte for byte, which also rules out an escape where none is
      // due.
      ASSERT_EQ(body, in) << "U+" << std::hex << cp;
      continue;
    }
    ASSERT_EQ(body.front(), '\\') << "U+" << std::hex << cp;
    for (char ch : body) {
      const auto b = static_cast<std::uint8_t>(ch);
      ASSERT_TRUE(b >= 0x20 && b < 0x7F) << "U+" << std::hex << cp << " gives " << out;
    }
  }
}

// Probes both sides of class edges, such as U+D7A3 and U+D7A4, where assigned Hangul syllables
// stop. The two classes are independent: U+0300 is only extending, U+200B only non-printable, and
// U+200C is both.
TEST(UnicodeTables, CharacterClassesOfKnownCodePoints) {
  const struct {
    char32_t cp;
    bool non_printable;
    bool extend;
  } cases[] = {
      {U' ', false, false},         {U'A', false, false},
      {U'\x1F', true, false},       {U'\x7F', true, false},
      {U'\u00A0', true, false},     {U'\u00A1', false, false},
      {U'\u0300', false, true},     {U'\u036F', false, true},
      {U'\u0370', false, false},    {U'\u0903', false, false},
      {U'\u200B', true, false},     {U'\u200C', true, true},
      {U'\u2028', true, false},     {U'\u3400', false, false},
      {U'\u4DBF', false, false},    {U'\u4E00', false, false},
      {U'\u9FFF', false, false},    {U'\uAC00', false, false},
      {U'\uD7A3', false, false},    {U'\uD7A4', true, false},
      {U'\uE000', true, false},     {U'\uF8FF', true, false},
      {U'\uF900', false, false},    {U'\uFE0F', false, true},
      {U'\uFFFD', false, false},    {U'\U00017000', false, false},
      {U'\U0001F600', false, false}, {U'\U00020000', false, false},
      {U'\U000E0001', true, false}, {U'\U000E0020', true, true},
      {U'\U000E0100', false, true}, {U'\U000F0000', true, false},
      {U'\U0010FFFF', true, false},
  };
  for (const auto& c : cases) {
    // The cast makes the trace show the code point as a number, in decimal.
    SCOPED_TRACE(static_cast<std::uint32_t>(c.cp));
    EXPECT_EQ(text::is_non_printable(c.cp), c.non_printable);
    EXPECT_EQ(text::is_grapheme_extend(c.cp), c.extend);
  }
  // Surrogates never reach the lookup from UTF-8, but the table still has them.
  for (std::uint32_t cp : {0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu}) {
    // Called with the surrogate directly, as no valid UTF-8 text could carry it there.
    EXPECT_TRUE(text::is_non_printable(static_cast<char32_t>(cp)));
  }
  // The first value past the Unicode range is answered by the bound check in is_non_printable,
  // before any table search.
  EXPECT_TRUE(text::is_non_printable(static_cast<char32_t>(0x110000)));
}

// The binary search must agree with a plain walk over the ranges for every
// code point, and the generator must have produced sorted, merged ranges.
template <std::size_t N>
void check_table(const text::detail::CodePointRange (&table)[N], bool (*lookup)(char32_t)) {
  // The shape of the table is checked first, because the walk below moves forward only and needs
  // sorted ranges. A failed assertion leaves this helper but not the calling test, so the second
  // table is still checked.
  for (std::size_t i = 0; i < N; ++i) {
    ASSERT_LE(table[i].first, table[i].last) << "range " << i;
    ASSERT_LE(static_cast<std::uint32_t>(table[i].last), 0x10FFFFu) << "range " << i;
    if (i > 0) {
      // The + 1 rejects ranges that touch as well as ones that overlap: after 0..1F, a range
      // starting at 20 fails because 20 is not greater than 1F + 1. The bound asserted for the
      // previous range keeps the sum from overflowing.
      ASSERT_GT(table[i].first, table[i - 1].last + 1) << "range " << i;
    }
  }
  // Carried over from one code point to the next, so the whole sweep passes over the ranges once.
  std::size_t next = 0;
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    while (next < N && table[next].last < cp) ++next;
    // Once the last range lies behind, next equals N and the remaining code points count as
    // outside; the bound is tested before the table is read.
    const bool inside = next < N && table[next].first <= cp;
    ASSERT_EQ(lookup(static_cast<char32_t>(cp)), inside) << "U+" << std::hex << cp;
  }
}

// The tables are passed as arrays, not pointers, so that the helper deduces their length and
// visits the last range too.
TEST(UnicodeTables, RangesAreSortedMergedAndSearchedCorrectly) {
  check_table(text::detail::non_printable_ranges, text::is_non_printable);
  check_table(text::detail::grapheme_extend_ranges, text::is_grapheme_extend);
  // Compares the characters of the two version strings, not their addresses.
  EXPECT_STREQ(text::unicode_version(), text::detail::unicode_tables_version);
  EXPECT_NE(std::string_view(text::unicode_version()), "");
}

}  // namespace
