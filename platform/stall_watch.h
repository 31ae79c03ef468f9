// Stalls of the program's own platform: spans in which the program could not
// run at all (the whole process stopped, or, under Wine, the wineserver that
// every Win32 wait of the prefix goes through stopped or saturated). A
// bounded wait of a product's event counts only time in which the program
// could run, so a stall of the machine does not read as a late product.
//
// One watcher thread per program ticks with a short Win32 or POSIX wait of
// the same kind as the program's other waits (on Windows a wait on an event,
// which Wine serves from the wineserver); a tick that wakes more than a
// threshold past its time was stalled for its overrun. A bounded wait asks,
// when its deadline has come, how much stall overlapped it so far and moves
// its deadline on by that much, within a cap, until no new stall came.
//
// StallLog and StallDeadline are the arithmetic, with the times given to
// them; StallWatch is the thread. Every time is on the steady clock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>

namespace platform {

using StallClock = std::chrono::steady_clock;

// A span in which the watcher could not run.
struct Stall {
  StallClock::time_point begin;
  StallClock::time_point end;
};

// The stalls that a watcher's ticks showed, the latest kCapacity of them.
// Not thread-safe: StallWatch keeps it behind its lock.
class StallLog {
 public:
  static constexpr std::size_t kCapacity = 32;

  // A tick that overruns its time by more than `threshold` is a stall.
  explicit StallLog(std::chrono::nanoseconds threshold) : threshold_(threshold) {}

  // One tick: went to sleep at `asleep` for `interval` and woke at `woke`.
  // An overrun beyond the threshold is kept as the stall [woke - overrun,
  // woke]: it lasted the overrun and was over by the wake.
  void tick(StallClock::time_point asleep, std::chrono::nanoseconds interval,
            StallClock::time_point woke);

  // How much of the kept stalls lies within [begin, end] (zero for an empty
  // span). Kept stalls never overlap each other, so this is their sum.
  [[nodiscard]] std::chrono::nanoseconds overlap(StallClock::time_point begin,
                                                 StallClock::time_point end) const;

  // When the latest tick woke; the clock's epoch before the first tick.
  [[nodiscard]] StallClock::time_point last_wake() const { return last_wake_; }

 private:
  std::chrono::nanoseconds threshold_;
  std::array<Stall, kCapacity> ring_{};
  std::size_t kept_ = 0;
  std::size_t next_ = 0;
  StallClock::time_point last_wake_{};
};

// The most that stalls add to one bounded wait.
inline constexpr std::chrono::nanoseconds kStallExtensionCap = std::chrono::seconds(2);

// The deadline of one bounded wait, `bound` after `begin`, moved on by the
// stalls that overlapped the wait, within `cap`.
class StallDeadline {
 public:
  StallDeadline(StallClock::time_point begin, std::chrono::nanoseconds bound,
                std::chrono::nanoseconds cap = kStallExtensionCap)
      : begin_(begin), bound_(bound), cap_(cap) {}

  [[nodiscard]] StallClock::time_point begin() const { return begin_; }
  // begin + bound + extension().
  [[nodiscard]] StallClock::time_point deadline() const { return begin_ + bound_ + extension_; }
  // What stalls have added so far, at most the cap.
  [[nodiscard]] std::chrono::nanoseconds extension() const { return extension_; }

  // Told how much stall overlapped the wait from its begin until now: the
  // extension becomes that much, within the cap; true when the deadline
  // moved. A smaller figure than before leaves it as it is.
  bool extend_to(std::chrono::nanoseconds stalled);

 private:
  StallClock::time_point begin_;
  std::chrono::nanoseconds bound_;
  std::chrono::nanoseconds cap_;
  std::chrono::nanoseconds extension_{0};
};

// The watcher: a thread ticking every `interval` and keeping the stalls
// that its ticks show. Thread-safe.
class StallWatch {
 public:
  struct Tuning {
    std::chrono::nanoseconds interval = std::chrono::milliseconds(10);
    std::chrono::nanoseconds threshold = std::chrono::milliseconds(50);
  };

  // Starts the thread and returns once it looks. One that cannot be started
  // leaves a watch that sees no stall, so that every wait keeps its plain
  // bound.
  explicit StallWatch(Tuning tuning);
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;
  // Stops the thread and joins it.
  ~StallWatch();

  // How much stall overlapped [begin, now], once the watcher has ticked
  // since now, so that a stall the caller has just come out of is counted
  // (waiting at most kStallExtensionCap for that tick).
  [[nodiscard]] std::chrono::nanoseconds stalled_since(StallClock::time_point begin);

  // Whether the thread runs.
  [[nodiscard]] bool running() const;

  // The program's watcher, started by the first call and running until the
  // process ends. Call it before a bounded wait begins, so that the watcher
  // looks from then on.
  static StallWatch& program();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// At or past `deadline`'s deadline: asks the program's watcher how much
// stall overlapped the wait and moves the deadline on by it; true when it
// moved, and the wait goes on until the new deadline.
bool extend_for_stalls(StallDeadline& deadline);

}  // namespace platform
