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

  // True when the buffer already holds a whole line up to its line feed, so
  // that the next call returns it (or its UTF-8 error) without reading.
  [[nodiscard]] bool has_buffered_line() const;

  // Where in the input the line that the last call returned or refused
  // begins (its byte offset); after the end of the input, how many bytes
  // the input had.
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
  // The bytes of the lines handed out or refused so far, line ends included.
  std::uint64_t consumed_ = 0;
  std::uint64_t line_start_ = 0;
  std::uint64_t lines_ = 0;
};

}  // namespace stream_collector
