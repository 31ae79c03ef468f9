// The stall watcher: the arithmetic of stalls and deadlines, and the
// watcher's thread, whose tick is the platform's own wait (Unix/, Windows/).
#include "platform/stall_watch.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/thread.h"

#ifdef _WIN32
#include "platform/Windows/stall_watch.inc"
#else
#include "platform/Unix/stall_watch.inc"
#endif

namespace platform {

void StallLog::tick(StallClock::time_point asleep, std::chrono::nanoseconds interval,
                    StallClock::time_point woke) {
  last_wake_ = std::max(last_wake_, woke);
  const std::chrono::nanoseconds overrun = woke - asleep - interval;
  if (overrun <= threshold_) {
    return;
  }
  ring_[next_] = Stall{woke - overrun, woke};
  next_ = (next_ + 1) % kCapacity;
  kept_ = std::min(kept_ + 1, kCapacity);
}

std::chrono::nanoseconds StallLog::overlap(StallClock::time_point begin,
                                           StallClock::time_point end) const {
  std::chrono::nanoseconds total{0};
  for (std::size_t i = 0; i < kept_; ++i) {
    const Stall& stall = ring_[i];
    const StallClock::time_point from = std::max(begin, stall.begin);
    const StallClock::time_point to = std::min(end, stall.end);
    if (to > from) {
      total += to - from;
    }
  }
  return total;
}

bool StallDeadline::extend_to(std::chrono::nanoseconds stalled) {
  const std::chrono::nanoseconds granted = std::min(stalled, cap_);
  if (granted <= extension_) {
    return false;
  }
  extension_ = granted;
  return true;
}

struct StallWatch::State {
  explicit State(Tuning t) : tuning(t), log(t.threshold) {}

  const Tuning tuning;
  stall_detail::Ticker ticker;
  std::mutex mutex;
  std::condition_variable ticked;
  StallLog log;           // guarded by mutex
  bool running = false;   // guarded by mutex
  bool watching = false;  // guarded by mutex: the first tick has begun
  NativeThread thread;    // the owner's alone
};

namespace {

void watch(StallWatch::State& state) {
  set_os_thread_name("stall-watch");
  // Each tick starts where the last one woke, so that no moment falls
  // between two ticks and a stall is seen wherever it begins.
  StallClock::time_point asleep = StallClock::now();
  {
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.watching = true;
  }
  state.ticked.notify_all();
  for (;;) {
    const bool go_on = state.ticker.wait_until(asleep + state.tuning.interval);
    const StallClock::time_point woke = StallClock::now();
    {
      const std::lock_guard<std::mutex> lock(state.mutex);
      state.log.tick(asleep, state.tuning.interval, woke);
      if (!go_on) {
        state.running = false;
      }
    }
    state.ticked.notify_all();
    if (!go_on) {
      return;
    }
    asleep = woke;
  }
}

}  // namespace

StallWatch::StallWatch(Tuning tuning) : state_(std::make_shared<State>(tuning)) {
  if (!state_->ticker.ready()) {
    return;
  }
  state_->running = true;
  Result<NativeThread> started = start_thread(0, [state = state_] { watch(*state); });
  if (!started) {
    state_->running = false;
    return;
  }
  state_->thread = std::move(started).value();
  // Returns once the watcher looks: a stall from then on is seen.
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->ticked.wait(lock, [this] { return state_->watching || !state_->running; });
}

StallWatch::~StallWatch() {
  state_->ticker.stop();
  if (state_->thread.joinable()) {
    (void)state_->thread.join();
  }
}

bool StallWatch::running() const {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->running;
}

std::chrono::nanoseconds StallWatch::stalled_since(StallClock::time_point begin) {
  const StallClock::time_point now = StallClock::now();
  std::unique_lock<std::mutex> lock(state_->mutex);
  // A caller that has just come out of a stall may be ahead of the watcher,
  // which was stalled with it: the tick that shows the stall ends after now.
  (void)state_->ticked.wait_until(lock, now + kStallExtensionCap, [&] {
    return !state_->running || state_->log.last_wake() >= now;
  });
  return state_->log.overlap(begin, now);
}

StallWatch& StallWatch::program() {
  // Never destroyed: its thread runs until the process ends, and no exit
  // path has to wait for it.
  static StallWatch* const watch = new StallWatch(Tuning{});
  return *watch;
}

bool extend_for_stalls(StallDeadline& deadline) {
  return deadline.extend_to(StallWatch::program().stalled_since(deadline.begin()));
}

}  // namespace platform
