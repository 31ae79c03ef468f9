// The collector thread and snapshots of `stream_output`.
#include "support/stream_collector/stream_collector.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "runner/check.h"

namespace stream_collector {

namespace {

// The smallest capacity the text grows to: one page.
constexpr std::size_t kMinCapacity = 4096;

// Appends `line` and "\n" to `text`, growing it to a power-of-two capacity
// when it is full. The library's own doubling starts from its short-string
// size and so runs through sizes just short of a power of two; a stream of a
// round size then outgrows the last of them by a little and is copied once
// more, into a buffer twice as large, whose pages are all touched. Growing
// as a reader that keeps whole blocks does keeps the two alike at any size.
void append_line(std::string& text, std::string_view line) {
  const std::size_t needed = text.size() + line.size() + 1;
  if (needed > text.capacity()) {
    text.reserve(std::bit_ceil(std::max(needed, kMinCapacity)));
  }
  text.append(line);
  text.push_back('\n');
}

}  // namespace

StreamOutput make_stream_output() { return std::make_shared<StreamText>(); }

ReadFn read_from(platform::Pipe pipe) {
  // std::function needs a copyable target; the pipe is move-only.
  auto shared = std::make_shared<platform::Pipe>(std::move(pipe));
  return [shared](char* buf, std::size_t len) { return shared->read(buf, len); };
}

void collect_stream_output(StreamOutput output, ReadFn source,
                           std::shared_ptr<ArrivalLog> arrivals) {
  // Made before the reader, whose source refers to it, so it goes after it.
  ArrivalStamper stamper(std::move(arrivals));
  // A local, so that a failure unwinding from here destroys the reader
  // (closing the pipe) before the parameter `output`, as the normal end does.
  auto reader = std::make_unique<LineReader>(stamper.watch(std::move(source)));
  for (;;) {
    auto line = reader->next_line_view();
    if (!line || !line.value()) {
      break;  // end of input, a failed read or invalid UTF-8: stop quietly
    }
    stamper.storing(line.value()->size());
    // Each line with its "\n" in one hold of the lock, straight from the
    // reader's buffer.
    auto guard = runner::unwrap_ok(output->lock());
    append_line(*guard, *line.value());
  }
  reader.reset();
  output.reset();
}

runner::JoinHandle start_collector(StreamOutput output, platform::Pipe listener_stdout,
                                   std::source_location loc) {
  return start_collector(std::move(output), read_from(std::move(listener_stdout)), loc);
}

runner::JoinHandle start_collector(StreamOutput output, ReadFn source, std::source_location loc) {
  // The body moves its captures into the thread function, so that they are
  // released there, in its order, and not whenever the body is destroyed.
  return runner::spawn(
      [output = std::move(output), source = std::move(source)]() mutable {
        collect_stream_output(std::move(output), std::move(source));
      },
      loc);
}

std::string snapshot(const StreamOutput& output, std::source_location loc) {
  auto guard = runner::unwrap_ok(output->lock(), loc);
  return *guard;
}

}  // namespace stream_collector
