// The line splitter on its own: when it reads and how much, what a view and
// an owned line hold across buffer refills, and which errors it passes on.
#include "support/stream_collector/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using stream_collector::LineReader;

// Hands out `reads` one element per call (each at most as long as the
// caller's buffer allows), then the end of the input, and logs every call.
struct Reads {
  std::vector<std::string> reads;
  std::size_t next = 0;
  std::size_t offset = 0;
  std::vector<std::size_t> asked;  // the `len` of every call
  bool fail_at_end = false;
};

stream_collector::ReadFn from(const std::shared_ptr<Reads>& state) {
  return [state](char* buf, std::size_t len) -> platform::Result<std::size_t> {
    state->asked.push_back(len);
    if (state->next == state->reads.size()) {
      if (state->fail_at_end) {
        return platform::Error::custom(platform::ErrorKind::BrokenPipe, "scripted failure");
      }
      return std::size_t{0};
    }
    const std::string& piece = state->reads[state->next];
    const std::size_t n = std::min(len, piece.size() - state->offset);
    std::copy_n(piece.data() + state->offset, n, buf);
    state->offset += n;
    if (state->offset == piece.size()) {
      ++state->next;
      state->offset = 0;
    }
    return n;
  };
}

TEST(LineReader, ReadsOnlyWhenNoWholeLineIsBuffered) {
  auto state = std::make_shared<Reads>();
  state->reads = {"one\ntwo\r\nthr", "ee\n", "last"};
  LineReader reader(from(state));

  EXPECT_FALSE(reader.has_buffered_line());
  auto line = reader.next_line_view();
  ASSERT_TRUE(line.ok() && line.value());
  EXPECT_EQ(*line.value(), "one");
  EXPECT_EQ(state->asked.size(), 1U);

  EXPECT_TRUE(reader.has_buffered_line());
  line = reader.next_line_view();
  ASSERT_TRUE(line.ok() && line.value());
  EXPECT_EQ(*line.value(), "two");
  EXPECT_EQ(state->asked.size(), 1U) << "a buffered line needs no read";

  // "thr" is buffered but not whole: the next line needs a read.
  EXPECT_FALSE(reader.has_buffered_line());
  line = reader.next_line_view();
  ASSERT_TRUE(line.ok() && line.value());
  EXPECT_EQ(*line.value(), "three");
  EXPECT_EQ(state->asked.size(), 2U);

  EXPECT_FALSE(reader.has_buffered_line());
  auto owned = reader.next_line();
  ASSERT_TRUE(owned.ok() && owned.value());
  EXPECT_EQ(*owned.value(), "last");
  // One read for "last" and one that finds the end.
  EXPECT_EQ(state->asked.size(), 4U);

  owned = reader.next_line();
  ASSERT_TRUE(owned.ok());
  EXPECT_FALSE(owned.value());
  for (const std::size_t len : state->asked) {
    EXPECT_EQ(len, LineReader::kBufferSize);
  }
}

TEST(LineReader, LinesLongerThanTheBufferComeWhole) {
  const std::string big(3 * LineReader::kBufferSize + 5, 'q');
  auto state = std::make_shared<Reads>();
  state->reads = {big + "\r", "\nshort\n" + big};
  LineReader reader(from(state));
  for (const std::string& want : {big, std::string("short"), big}) {
    auto line = reader.next_line_view();
    ASSERT_TRUE(line.ok() && line.value());
    EXPECT_EQ(line.value()->size(), want.size());
    EXPECT_TRUE(*line.value() == want);
  }
  auto end = reader.next_line_view();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end.value());
}

TEST(LineReader, ErrorsOfTheSourceAndOfTheBytes) {
  {
    auto state = std::make_shared<Reads>();
    state->reads = {"ok\nunfinished"};
    state->fail_at_end = true;
    LineReader reader(from(state));
    auto line = reader.next_line();
    ASSERT_TRUE(line.ok() && line.value());
    EXPECT_EQ(*line.value(), "ok");
    line = reader.next_line();
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error().kind(), platform::ErrorKind::BrokenPipe);
  }
  {
    // The invalid line is reported as such even though it arrived whole
    // between two good ones; the good one before it is not affected.
    auto state = std::make_shared<Reads>();
    state->reads = {"good\nba\xC3(d\nlater\n"};
    LineReader reader(from(state));
    auto line = reader.next_line_view();
    ASSERT_TRUE(line.ok() && line.value());
    EXPECT_EQ(*line.value(), "good");
    EXPECT_TRUE(reader.has_buffered_line());
    line = reader.next_line_view();
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error().kind(), platform::ErrorKind::InvalidData);
  }
  {
    // A character split by the line feed is no character.
    auto state = std::make_shared<Reads>();
    state->reads = {"\xE6\x97\n\xA5\n"};
    LineReader reader(from(state));
    auto line = reader.next_line_view();
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error().kind(), platform::ErrorKind::InvalidData);
  }
}

// The pieces of each line, joined, are the line that next_line_view gives,
// with the same refusals, starts and counts, whatever the input and however
// the reads split it: carriage returns at a read's end, characters split
// by reads, invalid bytes early in a line longer than the buffer. No piece
// is longer than the buffer.
TEST(LineReaderPieces, JoinedPiecesAreTheLinesWhateverTheReads) {
  static const std::string kAlphabet[] = {
      "a", "\r", "\n", "\xc3\xa9", "\xe2\x82\xac", "\xe2", "\xff", std::string(5000, 'z')};
  std::uint32_t state = 2027;
  auto next = [&state] {
    state = state * 1664525U + 1013904223U;
    return state >> 8;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    const std::size_t symbols = next() % 24;
    for (std::size_t i = 0; i < symbols; ++i) {
      const std::size_t pick = next() % 100;
      input += kAlphabet[pick < 3 ? 7 : pick % 7];
    }
    std::vector<std::string> reads;
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t n = std::min<std::size_t>(input.size() - at, 1 + next() % 9000);
      reads.push_back(input.substr(at, n));
      at += n;
    }
    SCOPED_TRACE("round " + std::to_string(round));
    auto lines_state = std::make_shared<Reads>();
    lines_state->reads = reads;
    auto pieces_state = std::make_shared<Reads>();
    pieces_state->reads = reads;
    LineReader lines(from(lines_state));
    LineReader pieces(from(pieces_state));
    for (;;) {
      auto line = lines.next_line_view();
      std::string joined;
      platform::Result<std::optional<LineReader::Piece>> piece = std::optional<LineReader::Piece>();
      for (;;) {
        piece = pieces.next_piece();
        if (!piece || !piece.value()) {
          break;
        }
        ASSERT_LE(piece.value()->bytes.size(), LineReader::kBufferSize);
        joined.append(piece.value()->bytes);
        if (piece.value()->ends_line) {
          break;
        }
      }
      ASSERT_EQ(line.ok(), piece.ok());
      ASSERT_EQ(pieces.line_start(), lines.line_start());
      ASSERT_EQ(pieces.lines(), lines.lines());
      if (!line.ok()) {
        EXPECT_EQ(piece.error().kind(), line.error().kind());
        EXPECT_EQ(lines_state->next, pieces_state->next);
        break;
      }
      ASSERT_EQ(line.value().has_value(), piece.value().has_value());
      if (!line.value()) {
        break;
      }
      ASSERT_EQ(joined, std::string(*line.value()));
    }
  }
}

}  // namespace
