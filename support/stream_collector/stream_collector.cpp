// The collector thread and snapshots of `stream_output`.
#include "support/stream_collector/stream_collector.h"

#include <string>
#include <string_view>
#include <utility>

#include "runner/check.h"

namespace stream_collector {

StreamOutput make_stream_output() { return std::make_shared<StreamText>(); }

ReadFn read_from(platform::Pipe pipe) {
  // std::function needs a copyable target; the pipe is move-only.
  auto shared = std::make_shared<platform::Pipe>(std::move(pipe));
  return [shared](char* buf, std::size_t len) { return shared->read(buf, len); };
}

void collect_stream_output(StreamOutput output, ReadFn source) {
  // A local, so that a failure unwinding from here destroys the reader
  // (closing the pipe) before the parameter `output`, as the normal end does.
  auto reader = std::make_unique<LineReader>(std::move(source));
  // The lines gathered for one hold of the lock: the first may have needed a
  // read, the others were buffered already. Taking the lock once per line
  // cost more than the lines' bytes did. At most two buffers' worth.
  std::string batch;
  bool more = true;
  while (more) {
    auto line = reader->next_line_view();
    if (!line || !line.value()) {
      break;  // end of input, a failed read or invalid UTF-8: stop quietly
    }
    const std::string_view first = *line.value();
    if (first.size() > LineReader::kBufferSize || !reader->has_buffered_line()) {
      // Alone, or too long to copy once more: appended straight from the reader.
      auto guard = runner::unwrap_ok(output->lock());
      guard->append(first);
      guard->push_back('\n');
      continue;
    }
    batch.assign(first);
    batch.push_back('\n');
    while (reader->has_buffered_line()) {
      auto next = reader->next_line_view();
      if (!next || !next.value()) {
        more = false;  // an invalid line: store those before it, then stop
        break;
      }
      batch.append(*next.value());
      batch.push_back('\n');
    }
    auto guard = runner::unwrap_ok(output->lock());
    guard->append(batch);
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
