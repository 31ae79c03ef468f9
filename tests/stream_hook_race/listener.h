// What the race case keeps beside the stream listener so that a misbehaving
// product can neither hang the run nor outlive it:
//   - a drain of the listener's standard error (a listener that writes more
//     than a pipe holds would otherwise block and fail the case for the wrong
//     reason), keeping the last 64 KiB to show when the case fails;
//   - threads whose end can be awaited for a bounded time, so that a process
//     that inherited the listener's output cannot stall the case's join;
//   - on a failure before the listener has been reaped, its termination.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/interrupt.h"
#include "platform/process.h"
#include "runner/runtime.h"

namespace race {

// A thread started through the runtime whose end can be awaited with a time
// limit. Destroying it without a join leaves the thread running on its own.
class BoundedThread {
 public:
  // Starts `body` on an unnamed thread; a refused thread fails the case.
  explicit BoundedThread(std::function<void()> body);

  // Waits up to `limit` for the body to end; then joins and returns true, or
  // returns false and leaves the thread running.
  bool join_within(std::chrono::milliseconds limit);

 private:
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  std::shared_ptr<Done> done_;
  runner::JoinHandle handle_;
};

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
// scenario's own end of the listener: terminate, ignoring the outcome, then
// wait, ignoring the outcome. If the owner goes away through a failure before
// reap(), the destructor reaps it; on a failure it also writes the tail of
// the listener's standard error into the case's output under a heading.
class Listener {
 public:
  static constexpr std::size_t kStderrTailBytes = 64 * 1024;

  explicit Listener(platform::Child child);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  platform::Child& child() { return child_; }
  void reap();

 private:
  platform::Child child_;
  platform::InterruptCleanup kill_on_interrupt_;
  std::shared_ptr<StreamTail> stderr_tail_;
  std::unique_ptr<BoundedThread> stderr_drain_;
  bool reaped_ = false;
  // Until when the standard-error drain is awaited; set by reap().
  std::chrono::steady_clock::time_point drain_deadline_;
  int exceptions_at_start_;
};

}  // namespace race
