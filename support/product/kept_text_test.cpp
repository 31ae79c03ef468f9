// KeptText: the cuts of a bounded output, and the marker counted in all of it
// however the appends split it.
#include "support/product/kept_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace product {
namespace {

// `text` appended in pieces of `piece` bytes (the last may be shorter).
KeptText appended(std::optional<KeepBound> bound, const std::string& marker,
                  const std::string& text, std::size_t piece) {
  KeptText kept(bound, marker);
  for (std::size_t at = 0; at < text.size(); at += piece) {
    kept.append(std::string_view(text).substr(at, piece));
  }
  return kept;
}

// The count and the lines of a left-to-right search of the whole text that
// resumes after each occurrence, as the verdict counts.
std::uint64_t whole_count(const std::string& text, const std::string& marker,
                          std::vector<std::uint64_t>* lines) {
  std::uint64_t count = 0;
  for (std::size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + marker.size())) {
    ++count;
    const std::size_t feed = text.rfind('\n', at);
    const std::uint64_t start = feed == std::string::npos ? 0 : feed + 1;
    if ((lines->empty() || lines->back() != start) && lines->size() < KeptText::kMarkerLinesNoted) {
      lines->push_back(start);
    }
  }
  return count;
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

TEST(KeptText, CountsEveryMarkerWhereverTheAppendsSplitIt) {
  struct Case {
    std::string text;
    std::string marker;
    std::optional<KeepBound> bound;
  };
  const std::vector<Case> cases = {
      {"RACE_TOKEN_1\n", "RACE_TOKEN_1", std::nullopt},
      {"a RACE_TOKEN_1 b RACE_TOKEN_1\nRACE_TOKEN_1\n\nx", "RACE_TOKEN_1", KeepBound{4, 4}},
      // Occurrences that overlap count once each, left to right.
      {"aaaaa\naaa", "aa", KeepBound{2, 2}},
      {"abababab", "abab", std::nullopt},
      // Many in the middle that a small bound leaves out.
      {"head\n" + repeat("..MARK..\n", 500) + "tail\n", "MARK", KeepBound{8, 8}},
      {"no marker here\n", "MARK", KeepBound{3, 3}},
      {"MARK", "MARK", KeepBound{1, 1}},
      {"MAR", "MARK", KeepBound{1, 1}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint64_t> lines;
    const std::uint64_t expected = whole_count(c.text, c.marker, &lines);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5},
                                    std::size_t{11}, c.text.size()}) {
      const KeptText kept = appended(c.bound, c.marker, c.text, piece);
      SCOPED_TRACE(c.text.substr(0, 40) + " in pieces of " + std::to_string(piece));
      EXPECT_EQ(kept.marker_count(), expected);
      EXPECT_EQ(kept.marker_lines(), lines);
      EXPECT_EQ(kept.size(), c.text.size());
      EXPECT_EQ(kept.head().size() + kept.left_out() + kept.tail().size(), c.text.size());
    }
  }
}

TEST(KeptText, OnlyTheFirstLinesWithTheMarkerAreNotedButAllAreCounted) {
  const std::string text = repeat("MARK\n", 1000);
  const KeptText kept = appended(KeepBound{16, 16}, "MARK", text, 7);
  EXPECT_EQ(kept.marker_count(), 1000U);
  ASSERT_EQ(kept.marker_lines().size(), KeptText::kMarkerLinesNoted);
  EXPECT_EQ(kept.marker_lines().back(), 5 * (KeptText::kMarkerLinesNoted - 1));
}

TEST(KeptText, CutsAtTheBoundOnlyBetweenCharacters) {
  // "é" is C3 A9, "€" E2 82 AC, U+1F600 F0 9F 98 80.
  struct Case {
    const char* what;
    KeepBound bound;
    std::string text;
    std::string head;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"shorter than the bound", {4, 4}, "abcdef", "abcdef", ""},
      {"exactly at the bound", {4, 4}, "abcdefgh", "abcdefgh", ""},
      {"one byte over", {4, 4}, "abcdefghi", "abcd", "fghi"},
      {"a two-byte character across the head's end", {4, 4}, "abc\xc3\xa9xyz0123", "abc", "0123"},
      {"a three-byte character across the head's end",
       {4, 4},
       "ab\xe2\x82\xacxyz0123",
       "ab",
       "0123"},
      {"a four-byte character across the head's end",
       {4, 4},
       "a\xf0\x9f\x98\x80xyz0123",
       "a",
       "0123"},
      {"a character ending at the head's end", {4, 4}, "ab\xc3\xa9xyz0123", "ab\xc3\xa9", "0123"},
      {"a two-byte character across the tail's start",
       {4, 4},
       "0123xyz\xc3\xa9"
       "abc",
       "0123",
       "abc"},
      {"a four-byte character across the tail's start",
       {4, 4},
       "0123xyz\xf0\x9f\x98\x80"
       "ab",
       "0123",
       "ab"},
      {"a character starting the tail",
       {4, 4},
       "0123xyz\xc3\xa9"
       "ab",
       "0123",
       "\xc3\xa9"
       "ab"},
      {"continuation bytes that are no UTF-8: cut at the bound",
       {2, 2},
       "a\x80\x80\x80\x80\x80\x80\x80\x80z",
       "a\x80",
       "\x80z"},
      {"no tail", {3, 0}, "abcdef", "abc", ""},
      {"no head", {0, 3}, "abcdef", "", "def"},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, c.text.size()}) {
      SCOPED_TRACE(std::string(c.what) + " in pieces of " + std::to_string(piece));
      const KeptText kept = appended(c.bound, "", c.text, piece);
      EXPECT_EQ(kept.head(), c.head);
      EXPECT_EQ(kept.tail(), c.tail);
      EXPECT_EQ(kept.left_out(), c.text.size() - c.head.size() - c.tail.size());
      EXPECT_EQ(kept.text(), c.head + c.tail);
    }
  }
}

TEST(KeptText, HoldsNoMoreThanItsBoundWhateverIsAppended) {
  KeptText kept(KeepBound{1024, 1024}, "MARK");
  const std::string piece = repeat("0123456789abcdef", 4096);  // 64 KiB
  for (int i = 0; i < 64; ++i) {
    kept.append(piece);
    EXPECT_LE(kept.head().size() + kept.tail().size(), 2048U);
  }
  EXPECT_EQ(kept.size(), 64U * piece.size());
  EXPECT_EQ(kept.left_out(), 64U * piece.size() - 2048U);
  EXPECT_EQ(kept.head(), piece.substr(0, 1024));
  EXPECT_EQ(kept.tail(), piece.substr(piece.size() - 1024));
}

// A line gathered apart, in pieces, and joined with append_line leaves the
// text as appending the line and its line feed would have: the same kept
// head and tail, the same count and the same lines noted, for lines that are
// cut or not, markers at the cuts, across the pieces and in lines left out.
TEST(KeptText, ALineGatheredApartJoinsAsIfAppendedWhole) {
  const std::vector<std::string> lines = {
      "short MARK",
      "",
      repeat("x", 30) + "MARK" + repeat("\xc3\xa9", 20) + "MAMARK",
      "MARKMARKMARK" + repeat("-", 17),
      "tail ends in a marker " + repeat("y", 9) + "MARK",
      "no marker at all in this one, but long enough to be cut",
      "aaaaaaaaa MARK",
  };
  for (const std::optional<KeepBound> bound :
       {std::optional<KeepBound>(), std::optional<KeepBound>(KeepBound{8, 8}),
        std::optional<KeepBound>(KeepBound{16, 5})}) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
      SCOPED_TRACE("piece " + std::to_string(piece) + (bound ? " bounded" : " whole"));
      KeptText whole(bound, "MARK");
      KeptText joined(bound, "MARK");
      std::string text;
      for (const std::string& line : lines) {
        text += line + "\n";
        whole.append(line + "\n");
        joined.append_line(appended(bound, "MARK", line, piece));
        EXPECT_EQ(joined.size(), whole.size());
        EXPECT_EQ(joined.left_out(), whole.left_out());
        EXPECT_EQ(joined.head(), whole.head());
        EXPECT_EQ(joined.tail(), whole.tail());
        EXPECT_EQ(joined.marker_count(), whole.marker_count());
        EXPECT_EQ(joined.marker_lines(), whole.marker_lines());
      }
      std::vector<std::uint64_t> expected_lines;
      EXPECT_EQ(joined.marker_count(), whole_count(text, "MARK", &expected_lines));
      EXPECT_EQ(joined.marker_lines(), expected_lines);
      // Whatever the line, what the joined text holds stays within the bound.
      if (bound) {
        EXPECT_LE(joined.held(), bound->head + 3 * bound->tail + 6 + 4);
      }
    }
  }
}

// Whatever is appended, in whatever pieces, a bounded text never holds more
// than its bound allows: checked after every append of outputs made of long
// and short pieces, lines and markers, and of lines joined whole.
TEST(KeptText, HeldBytesStayWithinTheBoundAfterEveryAppend) {
  const KeepBound bound{1000, 700};
  const std::size_t limit = bound.head + 3 * bound.tail + 6 + 9;
  KeptText kept(bound, "RACE_TOKEN");
  KeptText line(bound, "RACE_TOKEN");
  bool at_line_start = true;
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245U + 12345U;
    return state >> 8;
  };
  const std::string stuff = repeat("RACE_TOKEN \xe2\x82\xac abc\n", 300);
  for (int i = 0; i < 3000; ++i) {
    const std::size_t length = next() % 5 == 0 ? next() % 5000 : next() % 40;
    const std::size_t from = next() % (stuff.size() - length + 1);
    const std::string_view bytes = std::string_view(stuff).substr(from, length);
    if (i % 3 == 0) {
      std::string one(bytes);
      std::erase(one, '\n');
      line.append(one);
      ASSERT_LE(line.held(), limit);
      continue;
    }
    if (i % 3 == 1) {
      // append_line joins at a line start only.
      if (!at_line_start) {
        kept.append("\n");
      }
      kept.append_line(line);
      line = KeptText(bound, "RACE_TOKEN");
      at_line_start = true;
    } else {
      kept.append(bytes);
      at_line_start = bytes.empty() ? at_line_start : bytes.back() == '\n';
    }
    ASSERT_LE(kept.held(), limit) << "after append " << i;
  }
  EXPECT_GT(kept.left_out(), 0U);
}

TEST(KeptText, WithoutABoundKeepsEverything) {
  const std::string text = repeat("line \xc3\xa9 MARK\n", 10000);
  const KeptText kept = appended(std::nullopt, "MARK", text, 4093);
  EXPECT_EQ(kept.text(), text);
  EXPECT_EQ(kept.head(), text);
  EXPECT_EQ(kept.tail(), "");
  EXPECT_EQ(kept.left_out(), 0U);
  EXPECT_EQ(kept.marker_count(), 10000U);
}

TEST(KeptText, QuotedFormShowsWhatWasLeftOut) {
  struct Case {
    std::optional<KeepBound> bound;
    std::string text;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "a\"b\n", R"("a\"b\n")"},
      {KeepBound{4, 4}, "ab\ncd\n", R"("ab\ncd\n")"},
      {KeepBound{3, 2}, "ab\ncdefgh\n", R"("ab\n" [... 5 bytes left out ...] "h\n")"},
      {KeepBound{2, 2},
       "a\xff"
       "bcdef\xfe",
       "\"a\xef\xbf\xbd\" [... 4 bytes left out ...] "
       "\"f\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoted(appended(c.bound, "", c.text, 2)), c.quoted) << c.text;
  }
}

}  // namespace
}  // namespace product
