// The stream listener's output, gathered line by line on a background thread.
//
// `stream_output` is one growable UTF-8 text behind a lock that remembers a
// holder's failure, shared by reference counting between the test case and
// the collector thread. The collector reads the listener's standard output
// through an 8 KiB buffered reader, splits it into lines and appends each
// line with one "\n" during a single hold of the lock, so a snapshot never
// ends in a partial line. It never interprets the text.
//
// Line rule: a line is the bytes up to and including the next line feed, or
// at the end of the input the remaining bytes if any. A trailing line feed is
// removed, then one carriage return directly before it. Any other carriage
// return stays, also at the end of a last line without a line feed. A line
// that is not valid UTF-8, or a failed read, ends the collection quietly:
// what was stored stays, nothing later is read.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>

#include "platform/error.h"
#include "platform/process.h"
#include "runner/runtime.h"

namespace stream_collector {

// The shared text: the lines read so far, each followed by one "\n".
using StreamText = runner::PoisonMutex<std::string>;
// One holder's reference to `stream_output`.
using StreamOutput = std::shared_ptr<StreamText>;

// A new, empty `stream_output`; copy the pointer for a second holder.
StreamOutput make_stream_output();

// Where the collector's bytes come from: reads up to `len` bytes into `buf`
// and returns how many it read, 0 at the end of the input. Blocks while no
// byte is there yet.
using ReadFn = std::function<platform::Result<std::size_t>(char* buf, std::size_t len)>;

// Adapts a pipe's read end; the pipe is closed when the last copy of the
// returned function is destroyed.
ReadFn read_from(platform::Pipe pipe);

// A buffered reader that yields lines by the line rule above.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Takes the source; it is released with the reader.
  explicit LineReader(ReadFn read);

  // The next line without its line end, or absent at the end of the input.
  // The error of a failed read, or kind InvalidData for a line that is not
  // valid UTF-8. After an error or the end, do not call again.
  platform::Result<std::optional<std::string>> next_line();

 private:
  ReadFn read_;
  std::unique_ptr<std::array<char, kBufferSize>> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// The collector thread's body: reads `source` line by line and appends each
// line and "\n" to `output` until the input ends or a read fails. A lock
// poisoned by another holder ends the thread with a failure, without
// appending. Releases the source (closing the pipe) and then its reference
// to `output` before it returns or fails.
void collect_stream_output(StreamOutput output, ReadFn source);

// Starts collect_stream_output on a new unnamed thread with default
// settings and returns its join handle; join() tells whether the thread ended
// by a failure. A thread that cannot be started fails the calling case at
// `loc`.
runner::JoinHandle start_collector(StreamOutput output, platform::Pipe listener_stdout,
                                   std::source_location loc = std::source_location::current());
runner::JoinHandle start_collector(StreamOutput output, ReadFn source,
                                   std::source_location loc = std::source_location::current());

// A copy of everything stored so far, made while holding the lock. A lock
// poisoned by an earlier holder fails the calling case at `loc`.
std::string snapshot(const StreamOutput& output,
                     std::source_location loc = std::source_location::current());

}  // namespace stream_collector
