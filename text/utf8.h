// UTF-8 validation and decoding.
//
// Everything the program reads from the product arrives as bytes. The stream
// collector accepts a line only when it is strict UTF-8; the hook check's
// output is kept whatever it holds, with every ill-formed piece replaced by
// U+FFFD. Both rest on one decoder step that follows the table of well-formed
// byte sequences of the Unicode Standard (chapter 3): no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace text {

// U+FFFD REPLACEMENT CHARACTER, what lenient decoding puts in place of each
// ill-formed subpart.
inline constexpr char32_t replacement_character = U'\uFFFD';

// The highest Unicode code point.
inline constexpr char32_t max_code_point = U'\U0010FFFF';

// Decodes the code point at the start of `bytes`. Returns the code point and
// the number of bytes (1 to 4) it takes, or nothing when `bytes` is empty or
// does not start with a well-formed sequence.
std::optional<std::pair<char32_t, std::size_t>> next_code_point(std::string_view bytes);

// The length of the maximal ill-formed subpart at the start of `bytes`: the
// longest prefix that starts some well-formed sequence but does not complete
// one, or 1 when the first byte cannot start any. Requires that `bytes` is
// not empty and that next_code_point(bytes) is empty; then the result is
// between 1 and 3.
std::size_t maximal_subpart_length(std::string_view bytes);

// True when `bytes` is, as a whole, well-formed UTF-8. The empty text is.
bool is_valid_utf8(std::string_view bytes);

// Checks a text that arrives in pieces, split anywhere (also inside a
// sequence), as is_valid_utf8 would check the pieces joined. Holds at most
// the three bytes of a sequence that a piece leaves unfinished.
class Utf8Checker {
 public:
  // Takes the next piece. False once the text so far cannot begin any
  // well-formed text: a sequence is ill-formed, whatever may follow.
  bool feed(std::string_view piece);
  // True when the text fed so far is, as a whole, well-formed: every
  // sequence is finished.
  [[nodiscard]] bool finished() const { return unfinished_size_ == 0; }
  // Starts over, for a new text.
  void reset() { unfinished_size_ = 0; }

 private:
  // The start of a sequence that the last piece left unfinished.
  char unfinished_[3] = {};
  std::size_t unfinished_size_ = 0;
};

// Copies `bytes`, keeping every well-formed sequence and replacing each
// maximal ill-formed subpart by one U+FFFD (bytes EF BF BD), the practice
// the Unicode Standard recommends. The result is always valid UTF-8 and
// equals `bytes` when `bytes` is valid.
std::string decode_lenient(std::string_view bytes);

// Appends the UTF-8 form of `code_point` to `out`. Requires a Unicode scalar
// value (at most U+10FFFF and not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace text
