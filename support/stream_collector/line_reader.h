// The collector's line splitter: an 8 KiB buffered reader over any byte
// source that yields lines by the line rule.
//
// Line rule: a line is the bytes up to and including the next line feed, or
// at the end of the input the remaining bytes if any. A trailing line feed is
// removed, then one carriage return directly before it. Any other carriage
// return stays, also at the end of a last line without a line feed. A line
// whose bytes are not valid UTF-8 is an error.
//
// This header depends on nothing but the platform's error values and the
// UTF-8 validator, so that the splitter can be built and fuzzed on its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "text/utf8.h"

namespace stream_collector {

// Where the reader's bytes come from: reads up to `len` bytes into `buf` and
// returns how many it read, 0 at the end of the input. Blocks while no byte
// is there yet.
using ReadFn = std::function<platform::Result<std::size_t>(char* buf, std::size_t len)>;

// A buffered reader that yields lines by the line rule above. It reads from
// its source only when the buffer holds no complete line, and never more
// than kBufferSize bytes at once.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Takes the source; it is released with the reader.
  explicit LineReader(ReadFn read);

  // The next line without its line end, or absent at the end of the input.
  // The error of a failed read, or kind InvalidData for a line that is not
  // valid UTF-8. After an error or the end, do not call again.
  platform::Result<std::optional<std::string>> next_line();

  // As next_line, but the line is a view into the reader that stays valid
  // only until the next call on it; no copy is made when the whole line is
  // in the buffer.
  platform::Result<std::optional<std::string_view>> next_line_view();

  // One piece of a line as it arrives: `bytes` are a view into the reader
  // that stays valid only until the next call; `ends_line` marks the last
  // piece of the line, whose line end is removed.
  struct Piece {
    std::string_view bytes;
    bool ends_line = false;
  };

  // The next piece of the line in progress, or absent at the end of the
  // input (when no line is in progress). A line is handed out in as many
  // pieces as its bytes took buffers, never copied, so that a line without
  // end costs no more than the buffer; the pieces of a line joined are the
  // line that next_line_view would return (a carriage return at a piece's
  // end is held back until the next byte tells whether it ends the line).
  // The bytes are checked as UTF-8 as they come, a sequence split between
  // pieces being no error; a line that is not valid UTF-8 is refused (kind
  // InvalidData) in place of its last piece, once all of it has been read,
  // as next_line refuses it. Errors and the end as next_line. Do not mix
  // with next_line calls.
  platform::Result<std::optional<Piece>> next_piece();

  // True when the buffer already holds a whole line up to its line feed, so
  // that the next call returns it (or its UTF-8 error) without reading.
  [[nodiscard]] bool has_buffered_line() const;

  // Where in the input the line that the last call returned or refused
  // (or whose piece it returned) begins (its byte offset); after the end of
  // the input, how many bytes the input had.
  [[nodiscard]] std::uint64_t line_start() const { return line_start_; }
  // How many lines the calls so far returned or refused: the number of the
  // line that the last call returned or refused, counted from 1.
  [[nodiscard]] std::uint64_t lines() const { return lines_; }

 private:
  ReadFn read_;
  std::unique_ptr<std::array<char, kBufferSize>> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  // The start of a line that runs past the end of the buffered bytes.
  std::string carry_;
  // The bytes of the lines handed out or refused so far, line ends included
  // (with pieces: the bytes of the line in progress handed out so far too).
  std::uint64_t consumed_ = 0;
  // Pieces: whether a line is in progress, whether its last byte read was a
  // carriage return not yet handed out, its UTF-8 check and whether that
  // has failed.
  bool in_line_ = false;
  bool held_return_ = false;
  text::Utf8Checker utf8_;
  bool utf8_failed_ = false;

  // Feeds `piece` of the line in progress to its UTF-8 check; false once
  // the line cannot be valid.
  bool check_utf8(std::string_view piece);
  std::uint64_t line_start_ = 0;
  std::uint64_t lines_ = 0;
};

}  // namespace stream_collector
