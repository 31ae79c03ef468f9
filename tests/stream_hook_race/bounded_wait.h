// The case's bounded waits (the registration wait, the delivery window, the
// listener's stop grace; the product steps' bounds, support/product),
// counted only in time in which the program and its platform could run: a
// stall that overlapped a wait (platform/stall_watch.h) moves its deadline on
// by the stall's length, at most kStallExtensionCap, so that a machine that
// stood still does not read as a late product, while a product that is late
// in the time the program could run still fails. An extension shows in the
// timeline and in the run's tally, which the stress summary gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/stall_watch.h"
#include "tests/stream_hook_race/timeline.h"

namespace race {

// What stalls added to the bounded waits of the whole run so far.
struct StallTally {
  std::uint64_t waits_extended = 0;
  std::chrono::nanoseconds longest{0};
};

// The run's tally; safe from any thread.
StallTally stall_tally();

// Counts one wait that stalls extended by `extension` (> 0) in the tally.
void count_stall_extension(std::chrono::nanoseconds extension);

// Puts "stall: <name> +801.2 ms" into `log` and counts the extension in the
// tally: what each bounded wait that stalls extended leaves.
void record_stall_extension(std::string_view name, std::chrono::nanoseconds extension,
                            EventLog& log);

// The summary's line on the tally, "waits extended for stalls of the
// program: 2, the longest by 801.2 ms\n"; empty when none was.
std::string render_stall_tally(const StallTally& tally);

// One bounded wait named `name` ("registration wait"), `bound` from `begin`.
// Starts the program's stall watcher if nothing has yet (start it before
// `begin`, so that it sees the whole wait). On any way out, one that stalls
// extended puts "stall: <name> +801.2 ms" into `log` (at its end) and counts
// in the tally.
class BoundedWait {
 public:
  using Clock = std::chrono::steady_clock;

  BoundedWait(std::string_view name, Clock::time_point begin, Clock::duration bound, EventLog& log);
  BoundedWait(const BoundedWait&) = delete;
  BoundedWait& operator=(const BoundedWait&) = delete;
  ~BoundedWait();

  // The deadline as stalls have moved it so far.
  [[nodiscard]] Clock::time_point deadline() const { return deadline_.deadline(); }

  // Once the deadline has come: true when stalls moved it on, and the wait
  // goes on until the new deadline() (then ask again); false when it is
  // over.
  bool extended_by_stalls();

  // Sleeps until the deadline, however far stalls move it.
  void sleep_out();

 private:
  std::string name_;
  platform::StallDeadline deadline_;
  EventLog& log_;
};

}  // namespace race
