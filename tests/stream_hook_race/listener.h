// What the race case keeps beside the stream listener so that a misbehaving
// product can neither hang the run nor outlive it:
//   - a drain of the listener's standard error (a listener that writes more
//     than a pipe holds would otherwise block and fail the case for the wrong
//     reason), keeping the last 64 KiB to show when the case fails;
//   - a drain whose end is awaited for a bounded time (runner::BoundedThread),
//     so that a process that inherited the listener's standard error cannot
//     stall the case's end;
//   - on a failure before the listener has been reaped, its end.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "platform/process.h"
#include "runner/runtime.h"
#include "support/product/product.h"

namespace race {

// The last `capacity` bytes written to a stream, shared with its drain.
class StreamTail {
 public:
  explicit StreamTail(std::size_t capacity) : capacity_(capacity) {}
  void append(const char* bytes, std::size_t len);
  [[nodiscard]] std::string text() const;
  // True once more was written than the tail keeps.
  [[nodiscard]] bool truncated() const;

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::string bytes_;
  bool truncated_ = false;
};

// The running listener. Drains its standard error at once. reap() is the
// scenario's own end of the listener (product::RunningProduct::reap: its tree
// ended and its root waited for, ignoring both outcomes). If the owner goes
// away through a failure before reap(), the destructor reaps it; on a
// failure it also writes the tail of the listener's standard error into the
// case's output under a heading.
class Listener {
 public:
  static constexpr std::size_t kStderrTailBytes = 64 * 1024;

  explicit Listener(product::RunningProduct process);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  platform::Child& child() { return process_.child(); }
  void reap();

 private:
  product::RunningProduct process_;
  std::shared_ptr<StreamTail> stderr_tail_;
  std::unique_ptr<runner::BoundedThread> stderr_drain_;
  bool reaped_ = false;
  // Until when the standard-error drain is awaited; set by reap().
  std::chrono::steady_clock::time_point drain_deadline_;
  runner::UnwindWatch watch_;
};

}  // namespace race
