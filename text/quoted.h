// The quoted form of a text, as failure messages show it.
//
// A verdict message puts the texts it compares between double quotes, with
// every character that would be invisible, ambiguous or disruptive on a
// console written as an escape, so that two texts that look alike in a
// report are alike. The character classes come from the Unicode Character
// Database tables generated into text/unicode_tables.inc.
#pragma once

#include <string>
#include <string_view>

namespace text {

// True for a character that the quoted form writes as \u{...} because it is
// not printable: general category Cc, Cf, Cs, Co, Cn (unassigned), Zl, Zp,
// or Zs other than U+0020 SPACE. Code points above U+10FFFF count as
// unassigned.
bool is_non_printable(char32_t code_point);

// True for a grapheme-extending character (Grapheme_Extend=Yes), such as a
// combining mark, which the quoted form also writes as \u{...} so that it
// does not merge with the character before it.
bool is_grapheme_extend(char32_t code_point);

// The Unicode version the character tables were generated from ("15.0.0").
const char* unicode_version();

// The quoted form of `utf8`: a double quote, the text character by
// character, a double quote. Backslash, double quote, line feed, carriage
// return, tab and NUL become \\ \" \n \r \t \0; every other non-printable or
// grapheme-extending character becomes \u{<hex>}, in lower case without
// leading zeros (U+0007 -> \u{7}); everything else, the apostrophe included,
// is copied unchanged. Input that is not valid UTF-8 is first decoded
// leniently (each maximal ill-formed subpart becomes U+FFFD, which is
// printable and shows as itself), so the result is always valid UTF-8.
std::string quoted(std::string_view utf8);

}  // namespace text
