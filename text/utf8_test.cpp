#include "text/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Bytes from a hex listing such as "61 F1 80", so that the tables below read
// like the byte tables they come from.
std::string bytes(std::string_view hex) {
  std::string out;
  std::size_t i = 0;
  while (i < hex.size()) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The inverse of bytes(), for readable failure messages.
std::string hex(std::string_view data) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : data) {
    const auto b = static_cast<std::uint8_t>(c);
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

struct WellFormed {
  const char* bytes;
  char32_t code_point;
};

// The first and last code point of every encoded length, and the edges of
// the surrogate gap and of the E0/ED/F0/F4 special second-byte ranges.
const WellFormed kBoundaries[] = {
    {"00", U'\u0000'},           {"7F", U'\u007F'},
    {"C2 80", U'\u0080'},        {"DF BF", U'\u07FF'},
    {"E0 A0 80", U'\u0800'},     {"EC BF BF", U'\uCFFF'},
    {"ED 80 80", U'\uD000'},     {"ED 9F BF", U'\uD7FF'},
    {"EE 80 80", U'\uE000'},     {"EF BF BD", U'\uFFFD'},
    {"EF BF BF", U'\uFFFF'},     {"F0 90 80 80", U'\U00010000'},
    {"F3 BF BF BF", U'\U000FFFFF'}, {"F4 80 80 80", U'\U00100000'},
    {"F4 8F BF BF", U'\U0010FFFF'},
};

TEST(Utf8WellFormed, BoundaryCodePointsDecodeAndValidate) {
  for (const auto& c : kBoundaries) {
    SCOPED_TRACE(c.bytes);
    const std::string in = bytes(c.bytes);
    const auto step = text::next_code_point(in);
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(static_cast<std::uint32_t>(step->first), static_cast<std::uint32_t>(c.code_point));
    EXPECT_EQ(step->second, in.size());
    EXPECT_TRUE(text::is_valid_utf8(in));
    EXPECT_EQ(text::decode_lenient(in), in);
    // The decoder must stop after the sequence and leave what follows alone.
    const auto followed = text::next_code_point(in + "\x41\x80");
    ASSERT_TRUE(followed.has_value());
    EXPECT_EQ(followed->second, in.size());
    std::string encoded;
    text::append_utf8(encoded, c.code_point);
    EXPECT_EQ(hex(encoded), hex(in));
  }
}

TEST(Utf8WellFormed, EmptyAndMixedTexts) {
  EXPECT_TRUE(text::is_valid_utf8(""));
  EXPECT_EQ(text::decode_lenient(""), "");
  EXPECT_FALSE(text::next_code_point("").has_value());
  const std::string mixed = "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end";
  EXPECT_TRUE(text::is_valid_utf8(mixed));
  EXPECT_EQ(text::decode_lenient(mixed), mixed);
  // NUL is an ordinary character, not a terminator.
  const std::string with_nul("a\0b", 3);
  EXPECT_TRUE(text::is_valid_utf8(with_nul));
  EXPECT_EQ(text::decode_lenient(with_nul), with_nul);
}

// Every Unicode scalar value encodes to a sequence that the decoder reads
// back whole, and the encoded length changes exactly at the boundaries.
TEST(Utf8WellFormed, EveryScalarValueRoundTrips) {
  std::string encoded;
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    encoded.clear();
    text::append_utf8(encoded, static_cast<char32_t>(cp));
    const std::size_t expected_length = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    ASSERT_EQ(encoded.size(), expected_length) << "U+" << std::hex << cp;
    const auto step = text::next_code_point(encoded);
    ASSERT_TRUE(step.has_value()) << "U+" << std::hex << cp;
    ASSERT_EQ(static_cast<std::uint32_t>(step->first), cp);
    ASSERT_EQ(step->second, expected_length);
    ASSERT_TRUE(text::is_valid_utf8(encoded)) << "U+" << std::hex << cp;
  }
}

// Surrogates written the way an encoder without the surrogate rule would
// write them, and the code points just above U+10FFFF: none is UTF-8.
TEST(Utf8IllFormed, SurrogatesAndValuesAboveTheMaximumAreRejectedEverywhere) {
  const auto encode_unchecked = [](std::uint32_t cp) {
    std::string out;
    if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    }
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    return out;
  };
  std::vector<std::uint32_t> rejected;
  for (std::uint32_t cp = 0xD800; cp <= 0xDFFF; ++cp) rejected.push_back(cp);
  for (std::uint32_t cp = 0x110000; cp <= 0x13FFFF; cp += 0x3F) rejected.push_back(cp);
  rejected.push_back(0x1FFFFF);
  for (std::uint32_t cp : rejected) {
    const std::string in = encode_unchecked(cp);
    ASSERT_FALSE(text::is_valid_utf8(in)) << hex(in);
    ASSERT_FALSE(text::next_code_point(in).has_value()) << hex(in);
    // The lead byte can never be completed by these second bytes, so each
    // byte is a subpart of its own.
    std::string expected;
    for (std::size_t i = 0; i < in.size(); ++i) expected += "\xEF\xBF\xBD";
    ASSERT_EQ(hex(text::decode_lenient(in)), hex(expected)) << hex(in);
  }
}

struct IllFormed {
  const char* what;
  const char* in;
  const char* lenient;  // the expected decode_lenient result
};

// "FFFD" in the expected column is the replacement character's three bytes.
const IllFormed kIllFormed[] = {
    {"lone continuation bytes", "80 BF", "EF BF BD EF BF BD"},
    {"overlong 2-byte NUL", "C0 80", "EF BF BD EF BF BD"},
    {"overlong 2-byte with C1", "C1 BF", "EF BF BD EF BF BD"},
    {"overlong 3-byte NUL", "E0 80 80", "EF BF BD EF BF BD EF BF BD"},
    {"overlong 3-byte U+07FF", "E0 9F BF", "EF BF BD EF BF BD EF BF BD"},
    {"overlong 4-byte NUL", "F0 80 80 80", "EF BF BD EF BF BD EF BF BD EF BF BD"},
    {"overlong 4-byte U+FFFF", "F0 8F BF BF", "EF BF BD EF BF BD EF BF BD EF BF BD"},
    {"high surrogate", "ED A0 80", "EF BF BD EF BF BD EF BF BD"},
    {"low surrogate", "ED BF BF", "EF BF BD EF BF BD EF BF BD"},
    {"U+110000", "F4 90 80 80", "EF BF BD EF BF BD EF BF BD EF BF BD"},
    {"lead F5", "F5 80 80 80", "EF BF BD EF BF BD EF BF BD EF BF BD"},
    {"leads F8 to FF", "F8 F9 FA FB FC FD FE FF",
     "EF BF BD EF BF BD EF BF BD EF BF BD EF BF BD EF BF BD EF BF BD EF BF BD"},
    {"2-byte lead at the end", "61 C2", "61 EF BF BD"},
    {"3-byte form cut after 2 bytes at the end", "61 E1 80", "61 EF BF BD"},
    {"4-byte form cut after 3 bytes at the end", "61 F1 80 80", "61 EF BF BD"},
    {"E0 with a valid second byte at the end", "E0 A0", "EF BF BD"},
    {"F4 cut after 3 bytes at the end", "F4 8F BF", "EF BF BD"},
    {"2-byte lead before ASCII", "C2 41", "EF BF BD 41"},
    {"3-byte form cut before ASCII", "E1 80 41", "EF BF BD 41"},
    {"4-byte form cut before ASCII", "F1 80 80 41", "EF BF BD 41"},
    {"cut form before a new lead", "E1 80 E1 80 80", "EF BF BD E1 80 80"},
    {"cut form before a complete 4-byte form", "F0 9F 98 F0 9F 98 80",
     "EF BF BD F0 9F 98 80"},
    {"valid neighbours stay", "C3 A9 FF F0 9F 98 80", "C3 A9 EF BF BD F0 9F 98 80"},
    // The examples of U+FFFD substitution of maximal subparts in the Unicode
    // Standard, chapter 3.
    {"standard: truncated forms", "61 F1 80 80 E1 80 C2 62 80 63 80 BF 64",
     "61 EF BF BD EF BF BD EF BF BD 62 EF BF BD 63 EF BF BD EF BF BD 64"},
    {"standard: non-shortest forms", "C0 AF E0 80 BF F0 81 82 41",
     "EF BF BD EF BF BD EF BF BD EF BF BD EF BF BD EF BF BD EF BF BD EF BF BD 41"},
    {"standard: ill-formed sequences for surrogates", "ED A0 80 ED BF BF ED AF 41",
     "EF BF BD EF BF BD EF BF BD EF BF BD EF BF BD EF BF BD EF BF BD EF BF BD 41"},
    {"standard: other ill-formed sequences", "F4 91 92 93 FF 41 80 BF 42",
     "EF BF BD EF BF BD EF BF BD EF BF BD EF BF BD 41 EF BF BD EF BF BD 42"},
    {"standard: truncated sequences", "E1 80 E2 F0 91 92 F1 BF 41",
     "EF BF BD EF BF BD EF BF BD EF BF BD 41"},
};

TEST(Utf8IllFormed, EachMaximalSubpartBecomesOneReplacementCharacter) {
  for (const auto& c : kIllFormed) {
    SCOPED_TRACE(c.what);
    const std::string in = bytes(c.in);
    EXPECT_FALSE(text::is_valid_utf8(in)) << c.in;
    const std::string out = text::decode_lenient(in);
    EXPECT_EQ(hex(out), hex(bytes(c.lenient)));
    EXPECT_TRUE(text::is_valid_utf8(out));
    EXPECT_EQ(text::decode_lenient(out), out);
  }
}

// An ill-formed sequence anywhere, not just at the start, makes the whole
// text invalid.
TEST(Utf8IllFormed, DefectAfterValidPrefixIsFound) {
  for (const char* defect : {"80", "C0 80", "ED A0 80", "F4 90 80 80", "E1 80", "FF"}) {
    SCOPED_TRACE(defect);
    const std::string tail = bytes(defect);
    EXPECT_FALSE(text::is_valid_utf8("ascii text, then " + tail));
    EXPECT_FALSE(text::is_valid_utf8("\xC3\xA9\xE2\x82\xAC" + tail + "more"));
  }
}

TEST(Utf8IllFormed, MaximalSubpartLengthAtTheStart) {
  const struct {
    const char* in;
    std::size_t length;
  } cases[] = {
      {"80", 1},       {"C0 80", 1},    {"C2", 1},          {"C2 41", 1},
      {"E0 80", 1},    {"E0 A0", 2},    {"E0 A0 41", 2},    {"ED A0", 1},
      {"ED 9F", 2},    {"E1 80 C2", 2}, {"F0 8F", 1},       {"F0 90 80", 3},
      {"F4 8F BF", 3}, {"F4 90", 1},    {"F1 80 80 41", 3}, {"FF 80 80", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string in = bytes(c.in);
    EXPECT_FALSE(text::next_code_point(in).has_value());
    EXPECT_EQ(text::maximal_subpart_length(in), c.length);
  }
}

// The checker fed in pieces agrees with is_valid_utf8 on the joined text,
// wherever the pieces are split: every text of up to five bytes drawn from
// leads, continuations of each special range, ASCII and bytes that start
// nothing, fed byte by byte and as two pieces at each split point. A piece
// refused early is refused for good, so a refusal must mean an invalid text.
TEST(Utf8Checker, PiecesSplitAnywhereAgreeWithTheWholeText) {
  static constexpr unsigned char kAlphabet[] = {0x41, 0x80, 0x8F, 0x90, 0xA0, 0xBF, 0xC0,
                                                0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xFF};
  const std::size_t n = sizeof kAlphabet;
  auto fed = [](const std::vector<std::string_view>& pieces) {
    text::Utf8Checker checker;
    for (const std::string_view piece : pieces) {
      if (!checker.feed(piece)) return false;
    }
    return checker.finished();
  };
  std::size_t checked = 0;
  for (std::size_t length = 0; length <= 5; ++length) {
    std::size_t count = 1;
    for (std::size_t i = 0; i < length; ++i) count *= n;
    for (std::size_t index = 0; index < count; ++index) {
      std::string text;
      for (std::size_t i = 0, rest = index; i < length; ++i, rest /= n) {
        text.push_back(static_cast<char>(kAlphabet[rest % n]));
      }
      const bool valid = text::is_valid_utf8(text);
      std::vector<std::string_view> single;
      const std::string_view view(text);
      for (std::size_t i = 0; i < view.size(); ++i) single.push_back(view.substr(i, 1));
      ASSERT_EQ(fed(single), valid) << hex(text) << " byte by byte";
      for (std::size_t split = 0; split <= view.size(); ++split) {
        ASSERT_EQ(fed({view.substr(0, split), view.substr(split)}), valid)
            << hex(text) << " split at " << split;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 300000U);
}

// A whole scalar value split at each of its inner boundaries is accepted,
// also after a run of ASCII and across empty pieces; reset() forgets a
// held sequence.
TEST(Utf8Checker, ASplitSequenceIsNoErrorAndResetStartsOver) {
  for (const auto& b : kBoundaries) {
    const std::string whole = "abc" + bytes(b.bytes);
    for (std::size_t split = 3; split <= whole.size(); ++split) {
      SCOPED_TRACE(hex(whole) + " split at " + std::to_string(split));
      text::Utf8Checker checker;
      EXPECT_TRUE(checker.feed(std::string_view(whole).substr(0, split)));
      EXPECT_EQ(checker.finished(), split == 3 || split == whole.size());
      EXPECT_TRUE(checker.feed(""));
      EXPECT_TRUE(checker.feed(std::string_view(whole).substr(split)));
      EXPECT_TRUE(checker.finished());
    }
  }
  text::Utf8Checker checker;
  EXPECT_TRUE(checker.feed(bytes("E2 82")));
  EXPECT_FALSE(checker.finished());
  checker.reset();
  EXPECT_TRUE(checker.finished());
  EXPECT_TRUE(checker.feed("plain"));
  EXPECT_TRUE(checker.finished());
}

}  // namespace
