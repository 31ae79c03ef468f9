// Keeping the last bytes of a stream.
#include "platform/tail.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

// A stream of `total` bytes that differ from their neighbours, so that a
// wrong cut shows.
std::string stream_of(std::size_t total) {
  std::string out;
  for (std::size_t i = 0; i < total; ++i) {
    // The letters repeat every 23 bytes, so a cut that is off by any other distance, such as 1, 8
    // or 64 bytes, gives different text.
    out.push_back(static_cast<char>('a' + i % 23));
  }
  return out;
}

TEST(Tail, KeepsTheLastBytesWhateverThePieces) {
  struct Row {
    std::size_t tail;
    std::size_t total;
    std::size_t piece;
  };
  // The rows cover streams shorter than, equal to and just past the tail, and pieces smaller and
  // larger than it. With a tail of 0, every append empties the string.
  for (const Row& row : std::vector<Row>{{8, 0, 1},
                                         {8, 5, 1},
                                         {8, 8, 3},
                                         {8, 9, 1},
                                         {8, 16, 16},
                                         {8, 100, 1},
                                         {8, 100, 7},
                                         {8, 100, 40},
                                         {0, 10, 3},
                                         {1, 10, 1},
                                         {64, 1000, 13}}) {
    const std::string stream = stream_of(row.total);
    std::string kept;
    for (std::size_t at = 0; at < stream.size(); at += row.piece) {
      const std::string piece = stream.substr(at, row.piece);
      platform::append_tail(kept, piece.data(), piece.size(), row.tail);
      // Never more than twice the tail and the last piece, and always the
      // stream's end.
      ASSERT_LE(kept.size(), 2 * row.tail + piece.size()) << row.tail << "/" << at;
      ASSERT_TRUE(stream.substr(0, at + piece.size()).ends_with(kept)) << row.tail << "/" << at;
      // A cut leaves exactly the tail, so no needed byte is lost. With a tail of 8 and pieces of
      // 7, the size goes 7, 14, then 21, which is cut to 8.
      ASSERT_GE(kept.size(), std::min(row.tail, at + piece.size())) << row.tail << "/" << at;
    }
    // Excess may remain after the last piece: 9 single bytes with a tail of 8 are never cut while
    // appending, as the excess is only 1.
    platform::finish_tail(kept, row.tail);
    const std::size_t expected = std::min(row.tail, stream.size());
    EXPECT_EQ(kept, stream.substr(stream.size() - expected))
        << "tail " << row.tail << ", " << row.total << " bytes in pieces of " << row.piece;
  }
}

TEST(Tail, CutsOnlyOnceTheExcessIsAsLargeAsTheTail) {
  std::string kept;
  // 15 bytes exceed the tail by 7, less than 8, so nothing is cut; the next byte makes the excess
  // 8 and triggers the cut.
  platform::append_tail(kept, "abcdefghijklmno", 15, 8);
  EXPECT_EQ(kept, "abcdefghijklmno");
  platform::append_tail(kept, "p", 1, 8);
  EXPECT_EQ(kept, "ijklmnop");
  platform::finish_tail(kept, 8);
  EXPECT_EQ(kept, "ijklmnop");
  platform::finish_tail(kept, 3);
  EXPECT_EQ(kept, "nop");
}

}  // namespace
