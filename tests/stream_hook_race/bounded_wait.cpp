// The case's bounded waits and the run's tally of what stalls added to them.
#include "tests/stream_hook_race/bounded_wait.h"

#include <atomic>
#include <thread>

#include "runner/runtime.h"

namespace race {
namespace {

std::atomic<std::uint64_t> waits_extended{0};
std::atomic<std::int64_t> longest_ns{0};

}  // namespace

StallTally stall_tally() {
  // The two loads are separate, so a wait counted by another thread in between can show in the
  // longest extension but not yet in the count.
  return StallTally{waits_extended.load(), std::chrono::nanoseconds(longest_ns.load())};
}

void count_stall_extension(std::chrono::nanoseconds extension) {
  waits_extended.fetch_add(1);
  std::int64_t seen = longest_ns.load();
  // A failed exchange reloads `seen`, so the loop ends once this extension is stored or another
  // thread has stored one at least as long: with 300 ms held, 800 ms replaces it and 200 ms leaves
  // it.
  while (seen < extension.count() && !longest_ns.compare_exchange_weak(seen, extension.count())) {
  }
}

void record_stall_extension(std::string_view name, std::chrono::nanoseconds extension,
                            EventLog& log) {
  log.record(EventKind::stall, stall_extension_note(name, extension));
  count_stall_extension(extension);
}

std::string render_stall_tally(const StallTally& tally) {
  if (tally.waits_extended == 0) {
    return std::string();
  }
  return "waits extended for stalls of the program: " + std::to_string(tally.waits_extended) +
         ", the longest by " + milliseconds_text(tally.longest) + "\n";
}

BoundedWait::BoundedWait(std::string_view name, Clock::time_point begin, Clock::duration bound,
                         EventLog& log)
    : name_(name), deadline_(begin, bound), log_(log) {
  (void)platform::StallWatch::program();
}

// Writes through the `log_` reference, so the log must outlive the wait.
BoundedWait::~BoundedWait() {
  if (deadline_.extension() > std::chrono::nanoseconds(0)) {
    record_stall_extension(name_, deadline_.extension(), log_);
  }
}

bool BoundedWait::extended_by_stalls() { return platform::extend_for_stalls(deadline_); }

void BoundedWait::sleep_out() {
  // Sleeps before asking, since stalls are asked about only once the deadline has come; each round
  // reads deadline() afresh to pick up the moved one.
  do {
    std::this_thread::sleep_until(deadline());
  } while (extended_by_stalls());
}

}  // namespace race
