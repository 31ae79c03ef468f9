// Running the selected cases, or trials of them: each on a thread of its own
// named after its case, with a fresh capture buffer, at most a given number
// at once, by one worker pool; results travel back to the runner's thread,
// which alone talks to the reporter.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"
#include "runner/options.h"
#include "runner/report.h"
#include "runner/runtime.h"
#include "runner/test.h"

namespace runner {

// How a case's function ended, before its expected failure is applied.
struct CaseRun {
  bool failed = false;
  // The function returned a failure text (rather than ending by a failure).
  bool returned_failure = false;
  std::string message;
  // Captured output (empty when capture is off).
  std::string output;
  // What the case published of its course (publish_timeline), if anything.
  CaseTimeline timeline;
  std::chrono::nanoseconds duration{0};
};

// Calls `test`'s function on the calling thread, with a fresh capture buffer
// when `capture` is on (the thread's previous buffer is restored after).
CaseRun run_case(const TestDescriptor& test, bool capture);

// Applies the case's expected failure to `run`. With `critical` (for
// --ensure-time), a passing case that ran at least that long fails. Failures
// that nothing reported yet get a "note: " line in the output.
CaseOutcome judge(const TestDescriptor& test, CaseRun run,
                  std::optional<std::chrono::milliseconds> critical = std::nullopt);

// What the machine tells of itself, for the number of trials at once.
struct MachineReading {
  std::optional<platform::CpuTimes> cpu;
  platform::StartTotals starts;
};

// The machine's CPU times and this program's process starts so far.
MachineReading read_machine();

struct ExecConfig {
  // Cases running at once; at least 1.
  std::size_t threads = 1;
  // Trials only: the number at once starts at `threads` and follows the
  // rate the machine sustains (rate_control.h), up to `threads_most`.
  bool threads_by_rate = false;
  std::size_t threads_most = 1;
  // Read at the end of each period of that rate; tests replace it.
  std::function<MachineReading()> machine = read_machine;
  bool capture = true;
  std::size_t stack_size = 2 * 1024 * 1024;
  IgnoredMode ignored = IgnoredMode::skip;
  bool fail_fast = false;
  bool ensure_time = false;
  // Used with ensure_time.
  TimeLimitTable time_limits = kDefaultTimeLimits;
  // With more than one thread, a case running this long is reported once as
  // slow; the report names the limit in whole seconds.
  std::chrono::milliseconds slow_after{std::chrono::seconds(60)};
  // Starts a case's thread; tests replace it to refuse threads.
  std::function<platform::Result<JoinHandle>(ThreadOptions, std::function<void()>)> spawn =
      try_spawn;
};

// Runs `cases` in the given order and reports each through `reporter`
// (case_started, case_slow, case_finished; not run_started/run_finished).
// A case marked ignore is reported as ignored unless `config.ignored` asks
// for it. The totals hold everything but filtered_out; duration is the
// whole call. A thread refused for a reason other than the thread limit
// ends the run with a failure of the calling thread (panic).
RunTotals execute_cases(const std::vector<const TestDescriptor*>& cases, const ExecConfig& config,
                        Reporter& reporter);

// Runs every case of `cases` as trials, each trial a full run of the case on
// a thread of its own (its own capture, its trial bound, see trial.h), at
// most `config.threads` at once, as `plan` says. Trial n of every case
// starts before trial n + 1 of any; the plan's summary plans each trial
// before it starts. With `config.threads_by_rate` the limit moves with the
// machine's rate; the totals say how far it went. Reports through `reporter` like execute_cases,
// but with trial_finished for each trial. A failed trial's output gets a note naming its trial, its
// detail, its seed and how to replay it. The totals count trials and hold the stress summary.
RunTotals execute_trials(const std::vector<const TestDescriptor*>& cases, const ExecConfig& config,
                         const StressPlan& plan, Reporter& reporter);

}  // namespace runner
