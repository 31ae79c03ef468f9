// The collector thread and snapshots of `stream_output`.
#include "support/stream_collector/stream_collector.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runner/check.h"

namespace stream_collector {

StreamOutput make_stream_output(std::optional<product::KeepBound> bound, std::string marker) {
  return std::make_shared<StreamText>(product::KeptText(bound, std::move(marker)));
}

void CollectorEndNote::set(CollectorEnd end) {
  const std::lock_guard<std::mutex> lock(mutex_);
  end_ = std::move(end);
}

std::optional<CollectorEnd> CollectorEndNote::get() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return end_;
}

ReadFn read_from(platform::Pipe pipe) {
  // std::function needs a copyable target; the pipe is move-only.
  auto shared = std::make_shared<platform::Pipe>(std::move(pipe));
  return [shared](char* buf, std::size_t len) { return shared->read(buf, len); };
}

std::uint64_t LineSignal::stored() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return stored_;
}

void LineSignal::ring() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++stored_;
  }
  changed_.notify_all();
}

std::uint64_t LineSignal::wait_past(std::uint64_t seen, Clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return stored_ > seen; });
  return stored_;
}

void collect_stream_output(StreamOutput output, ReadFn source, std::shared_ptr<ArrivalLog> arrivals,
                           std::shared_ptr<LineSignal> signal,
                           std::shared_ptr<CollectorEndNote> end) {
  // Made before the reader, whose source refers to it, so it goes after it.
  ArrivalStamper stamper(std::move(arrivals));
  // A local, so that a failure unwinding from here destroys the reader
  // (closing the pipe) before the parameter `output`, as the normal end does.
  auto reader = std::make_unique<LineReader>(stamper.watch(std::move(source)));
  // A line that takes more than one piece is gathered here, kept as the
  // text keeps its output (within its bound in a stress trial), and joins
  // the text only once it has ended and proved to be UTF-8.
  std::optional<product::KeptText> partial;
  for (;;) {
    auto piece = reader->next_piece();
    if (!piece || !piece.value()) {
      // End of input, a failed read or invalid UTF-8: stop quietly, leaving
      // only a note of why.
      if (end) {
        CollectorEnd stopped;
        stopped.at = std::chrono::steady_clock::now();
        stopped.offset = reader->line_start();
        stopped.line = reader->lines();
        if (piece) {
          stopped.why = CollectorEnd::Why::end_of_input;
        } else if (piece.error().kind() == platform::ErrorKind::InvalidData) {
          // The reader's own refusal; a pipe's read gives no such kind.
          stopped.why = CollectorEnd::Why::not_utf8;
        } else {
          stopped.why = CollectorEnd::Why::read_failed;
          stopped.error = piece.error();
        }
        end->set(std::move(stopped));
      }
      break;
    }
    const std::string_view bytes = piece.value()->bytes;
    if (!piece.value()->ends_line || partial) {
      if (!partial) {
        auto guard = runner::unwrap_ok(output->lock());
        partial.emplace(guard->bound(), guard->marker());
      }
      partial->append(bytes);
      if (!piece.value()->ends_line) {
        continue;
      }
    }
    stamper.storing(partial ? static_cast<std::size_t>(partial->size()) : bytes.size());
    // Each line with its "\n" in one hold of the lock; a line that came in
    // one piece straight from the reader's buffer.
    {
      auto guard = runner::unwrap_ok(output->lock());
      if (partial) {
        guard->append_line(*partial);
      } else {
        guard->append(bytes);
        guard->append("\n");
      }
    }
    partial.reset();
    if (signal) {
      signal->ring();
    }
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
  return guard->text();
}

product::KeptText kept_snapshot(const StreamOutput& output, std::source_location loc) {
  auto guard = runner::unwrap_ok(output->lock(), loc);
  return *guard;
}

std::uint64_t markers_stored(const StreamOutput& output, std::source_location loc) {
  auto guard = runner::unwrap_ok(output->lock(), loc);
  return guard->marker_count();
}

}  // namespace stream_collector
