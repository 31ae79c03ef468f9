// The collector thread, its line reader and snapshots of `stream_output`.
#include "support/stream_collector/stream_collector.h"

#include <utility>

#include "runner/check.h"
#include "text/utf8.h"

namespace stream_collector {

StreamOutput make_stream_output() { return std::make_shared<StreamText>(); }

ReadFn read_from(platform::Pipe pipe) {
  // std::function needs a copyable target; the pipe is move-only.
  auto shared = std::make_shared<platform::Pipe>(std::move(pipe));
  return [shared](char* buf, std::size_t len) { return shared->read(buf, len); };
}

LineReader::LineReader(ReadFn read)
    : read_(std::move(read)), buffer_(std::make_unique<std::array<char, kBufferSize>>()) {}

platform::Result<std::optional<std::string>> LineReader::next_line() {
  std::string line;
  bool saw_line_feed = false;
  while (!saw_line_feed) {
    if (pos_ == len_) {
      auto got = read_(buffer_->data(), buffer_->size());
      if (!got) {
        return std::move(got).error();
      }
      if (got.value() == 0) {
        break;  // end of input
      }
      pos_ = 0;
      len_ = got.value();
    }
    const char* begin = buffer_->data() + pos_;
    const char* end = buffer_->data() + len_;
    const char* stop = begin;
    while (stop != end && *stop != '\n') {
      ++stop;
    }
    saw_line_feed = stop != end;
    if (saw_line_feed) {
      ++stop;  // the line feed belongs to this line
    }
    line.append(begin, stop);
    pos_ += static_cast<std::size_t>(stop - begin);
  }
  if (!saw_line_feed && line.empty()) {
    return std::optional<std::string>();
  }
  if (saw_line_feed) {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
  }
  if (!text::is_valid_utf8(line)) {
    return platform::Error::custom(platform::ErrorKind::InvalidData,
                                   "stream did not contain valid UTF-8");
  }
  return std::optional<std::string>(std::move(line));
}

void collect_stream_output(StreamOutput output, ReadFn source) {
  // A local, so that a failure unwinding from here destroys the reader
  // (closing the pipe) before the parameter `output`, as the normal end does.
  auto reader = std::make_unique<LineReader>(std::move(source));
  while (true) {
    auto line = reader->next_line();
    if (!line || !line.value()) {
      break;  // end of input, a failed read or invalid UTF-8: stop quietly
    }
    auto guard = runner::unwrap_ok(output->lock());
    guard->append(*line.value());
    guard->push_back('\n');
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
