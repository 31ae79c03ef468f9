// The arrival log's entries, merged and looked up.
#include "support/stream_collector/arrivals.h"

#include <algorithm>

namespace stream_collector {

void ArrivalLog::note(std::size_t offset, Clock::time_point when) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The gap is measured from the last entry kept, not the last call: notes at 0, 60 and 120 µs
  // keep 0 and 120.
  if (!entries_.empty() && when - entries_.back().second < kMergeWithin) {
    return;
  }
  entries_.emplace_back(offset, when);
}

std::optional<ArrivalLog::Clock::time_point> ArrivalLog::arrival_of(std::size_t offset) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The first entry beyond `offset`; the one before it covers the line.
  const auto beyond =
      std::upper_bound(entries_.begin(), entries_.end(), offset,
                       [](std::size_t at, const auto& entry) { return at < entry.first; });
  if (beyond == entries_.begin()) {
    return std::nullopt;
  }
  // With entries at offsets 0 and 40, offset 39 gets the first time and 40 the second.
  return std::prev(beyond)->second;
}

std::size_t ArrivalLog::size() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

ReadFn ArrivalStamper::watch(ReadFn source) {
  if (!log_) {
    return source;
  }
  return [this, source = std::move(source)](char* buf, std::size_t len) {
    platform::Result<std::size_t> got = source(buf, len);
    if (got) {
      // Overwrites a time not yet noted, so a line pieced together from several reads gets the
      // last one's.
      read_at_ = ArrivalLog::Clock::now();
    }
    return got;
  };
}

void ArrivalStamper::note(std::size_t size) {
  if (read_at_) {
    log_->note(stored_, *read_at_);
    // Cleared so that further lines from the same read add no entry.
    read_at_.reset();
  }
  // Counts the newline too, so even an empty line moves the offset.
  stored_ += size + 1;
}

}  // namespace stream_collector
