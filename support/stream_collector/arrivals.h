// When the collector stored what: the arrival times of the listener's lines,
// kept beside `stream_output` without looking at the text.
//
// The lines that one read completes arrive together, at the moment the read
// returned, so the log holds one entry per such read: the offset in the
// stored text where the first of those lines begins, and the time. An entry
// less than 0.1 ms after the one before it is merged into that one (times are
// shown in tenths of a millisecond), which also bounds the log by time: a
// listener printing millions of empty lines adds at most one entry per read
// and at most 10,000 a second, 16 bytes each.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "support/stream_collector/line_reader.h"

namespace stream_collector {

class ArrivalLog {
 public:
  using Clock = std::chrono::steady_clock;
  // Entries closer together than this are merged into the earlier.
  static constexpr std::chrono::microseconds kMergeWithin{100};

  // Notes that the lines stored from `offset` on arrived at `when`. Offsets
  // and times must not decrease from one call to the next.
  void note(std::size_t offset, Clock::time_point when);

  // When the line that begins at `offset` of the stored text arrived: the
  // time of the last entry at or before it; absent before the first entry.
  [[nodiscard]] std::optional<Clock::time_point> arrival_of(std::size_t offset) const;

  // Entries kept (for the memory bound's tests).
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::size_t, Clock::time_point>> entries_;
};

// The collector's side of an ArrivalLog: times the return of each read of
// its source, and notes that time when the first line that read completed is
// about to be stored. Lives on the collector thread only; without a log it
// does nothing and leaves the source as it is.
class ArrivalStamper {
 public:
  explicit ArrivalStamper(std::shared_ptr<ArrivalLog> log) : log_(std::move(log)) {}
  ArrivalStamper(const ArrivalStamper&) = delete;
  ArrivalStamper& operator=(const ArrivalStamper&) = delete;

  // `source`, timed. The result refers to this stamper: it must not outlive it.
  ReadFn watch(ReadFn source);

  // Call before storing each line (`size` bytes without its "\n"), in order.
  void storing(std::size_t size) {
    if (log_) {
      note(size);
    }
  }

 private:
  void note(std::size_t size);

  std::shared_ptr<ArrivalLog> log_;
  std::optional<ArrivalLog::Clock::time_point> read_at_;
  // Bytes stored so far, so the offset at which the next line begins.
  std::size_t stored_ = 0;
};

}  // namespace stream_collector
