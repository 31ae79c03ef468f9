// The events of a run and the reporters that turn them into a report.
//
// The runner's thread is the only caller: run_started, then for each case
// case_started and, at its end, case_finished (case_slow in between when a
// case runs long), and last run_finished. In stress mode each trial of a case
// ends with trial_finished instead (and has no case_started); an ignored case
// still gets case_started and case_finished once. pretty and terse write as
// the events arrive; json and junit write once, from the whole run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "runner/options.h"
#include "runner/rerun.h"
#include "runner/runtime.h"
#include "runner/test.h"

namespace runner {

// Where a report goes. Remembers the first failed write and drops everything
// after it, so that a reporter need not check each write.
class ReportStream {
 public:
  using Sink = std::function<platform::Status(std::string_view)>;
  explicit ReportStream(Sink sink) : sink_(std::move(sink)) {}
  void write(std::string_view text);
  // The first write error, if any.
  [[nodiscard]] const std::optional<platform::Error>& error() const { return error_; }

 private:
  Sink sink_;
  std::optional<platform::Error> error_;
};

// How one case ended, as the report shows it.
struct CaseOutcome {
  enum class Status { ok, failed, ignored };
  Status status = Status::ok;
  // The failure message; empty unless the case failed.
  std::string message;
  // Captured output (raw bytes) followed by the runner's own notes, if any.
  std::string output;
  // The case's own account of its course; json carries its events, junit
  // the text of a failed case's. Empty for a trial, whose Trial holds it.
  CaseTimeline timeline;
  std::chrono::nanoseconds duration{0};
  // Stress mode, a failed trial: the commands that run it again.
  std::optional<TrialRerun> rerun;
  // With --ensure-time: the case failed by running over its critical limit.
  bool time_limit_exceeded = false;
};

struct RunTotals;

// Stress mode as the run plans it: how many trials of each case, from which
// seed, and who watches them.
struct StressPlan {
  // Trials of each case (--stress-count); absent with a duration.
  std::optional<std::uint64_t> count;
  // --stress-duration: trials start until this many seconds have passed;
  // absent with a count.
  std::optional<std::uint64_t> duration_seconds;
  std::uint64_t seed = 0;
  // The part of the run's trials this job runs; absent for the whole run.
  std::optional<Shard> shard;
  // Without it no trial starts after one has failed; the running ones end.
  bool keep_going = false;
  // Results the run is to report in all (trials and ignored cases), for the
  // terse progress; 0 when bounded by time.
  std::uint64_t planned_results = 0;
  // Called on the runner's thread with the totals so far: after each trial,
  // and between trials at least every `progress_every` while it is set.
  std::function<void(const RunTotals&)> progress;
  std::chrono::milliseconds progress_every{1000};
  // Plans every trial before it starts and is told of every trial as it
  // ends; its text goes into the totals. May be null.
  TrialSummary* summary = nullptr;
  // The schedule that every trial replays (--stress-replay), as given.
  std::optional<std::string> replay;
  // --stress-until-window: no trial starts once the summary rules out this
  // window, as given and as a duration; the count or duration, if any,
  // bounds the run as well.
  std::optional<std::string> until_window_text;
  std::optional<std::chrono::nanoseconds> until_window;
  // The program as started, and the variables that shaped the run (the
  // runner's and the program's that were set), for the commands that run a
  // failed trial again.
  std::string program;
  std::vector<EnvAssignment> environment;
};

// "trial 17/200, pause 23 ms": the trial's place in the run and its detail,
// as per-trial lines show it between brackets ("trial 17, ..." when bounded
// by time).
std::string trial_tag(const Trial& trial);

// What a stress run adds to its totals. RunTotals::passed and failed count
// its trials.
struct StressTotals {
  // Trials by their label; the empty label counts the unlabelled ones.
  std::map<std::string, std::uint64_t> passed_by;
  std::map<std::string, std::uint64_t> failed_by;
  std::uint64_t seed = 0;
  // No further trial was started after a failed one.
  bool stopped_after_failure = false;
  // The run was interrupted (Ctrl+C, a termination request) at this point.
  bool interrupted = false;
  // From the first trial's start.
  std::chrono::nanoseconds elapsed{0};
  // The least and most trials at once the run allowed, and whether the
  // machine's rate chose them (else they were fixed).
  std::size_t at_once_least = 0;
  std::size_t at_once_most = 0;
  bool at_once_by_rate = false;
  // The program's own account of the trials (TrialSummary::text), if any.
  std::string program_summary;
  // The same account's figures (TrialSummary::findings), if any.
  Findings program_findings;
  // What the run rules out (TrialSummary::assurance), once it has ended.
  std::optional<Assurance> assurance;
  // With --stress-until-window: the window as given, and whether the run
  // reached it (else its bound, a failure or an interrupt ended it first).
  std::optional<std::string> until_window;
  bool reached_window = false;
};

struct RunTotals {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  std::size_t measured = 0;
  std::size_t filtered_out = 0;
  std::chrono::nanoseconds duration{0};
  // Stress mode: the trials' summary (passed and failed above count trials).
  std::optional<StressTotals> stress;
};

// Trials run in `totals` per minute of its stress elapsed time (0 before any
// time has passed or outside stress mode).
double trials_per_minute(const RunTotals& totals);

// Failed trials whose full report a console report left out, by label.
using LeftOutReports = std::map<std::string, std::uint64_t>;

// The summary block of a stress run, as pretty and terse write it before the
// "test result:" line (it starts with an empty line). Requires
// `totals.stress`. With `left_out`, it says how many failed trials' reports
// were left out beyond the first `kept`.
std::string stress_summary_text(const RunTotals& totals, const LeftOutReports& left_out = {},
                                std::size_t kept = 0);

// The closing line of pretty and terse, "\ntest result: ok. 1 passed; ...
// finished in 0.52s\n\n", its verdict coloured when `colour` is on; FAILED
// when a case or trial failed or a stress run was interrupted.
std::string test_result_text(const RunTotals& totals, bool colour);

class Reporter {
 public:
  virtual ~Reporter() = default;
  // `count` cases are selected; `shuffle_seed` is present for a random order.
  virtual void run_started(std::size_t count, std::optional<std::uint64_t> shuffle_seed) = 0;
  virtual void case_started(const TestDescriptor& test) = 0;
  // The case has been running for over `limit_seconds`; it goes on running.
  virtual void case_slow(const TestDescriptor& test, std::uint64_t limit_seconds) = 0;
  virtual void case_finished(const TestDescriptor& test, const CaseOutcome& outcome) = 0;
  // Stress mode: `trial` has ended and been judged; `outcome` holds all but
  // its timeline, which is in the trial.
  virtual void trial_finished(const Trial& trial, const CaseOutcome& outcome) = 0;
  virtual void run_finished(const RunTotals& totals) = 0;
};

// What a reporter needs to know besides the events.
struct ReportConfig {
  Format format = Format::pretty;
  bool colour = false;
  // One worker thread: pretty writes "test <name> ... " when a case starts.
  bool single_thread = true;
  bool show_output = false;
  bool report_time = false;
  // Used with report_time.
  TimeLimitTable time_limits = kDefaultTimeLimits;
  // Suite and class name for junit.
  std::string program = "tests";
  // The program's version and the product it drives (empty: none), which
  // json's first event names so that shards' reports of another build or
  // product are not merged.
  std::string program_version;
  std::string product;
  // Present in stress mode.
  std::optional<StressPlan> stress;
  // Stress mode, pretty and terse: the failed trials whose whole report
  // (output, failure, timeline) is kept for the failures section; the later
  // ones are counted by label, so that a long run that fails often keeps
  // bounded memory and output.
  std::size_t failure_reports_kept = 100;
};

// The reporter for `config.format`, writing to `out`, which must outlive it.
std::unique_ptr<Reporter> make_reporter(const ReportConfig& config, ReportStream& out);

// The --list output of `cases` in `format`.
std::string list_text(std::span<const TestDescriptor* const> cases, Format format);

// The name as per-test lines show it, with the mode word of an example that
// must not build (" - compile fail") or is only built (" - compile").
std::string display_name(const TestDescriptor& test);

namespace detail {
// The reporters, chosen by make_reporter().
std::unique_ptr<Reporter> make_console_reporter(const ReportConfig& config, ReportStream& out);
std::unique_ptr<Reporter> make_json_reporter(const ReportConfig& config, ReportStream& out);
std::unique_ptr<Reporter> make_junit_reporter(const ReportConfig& config, ReportStream& out);
// The json listing, used by list_text().
std::string json_list_text(std::span<const TestDescriptor* const> cases);
// Seconds with `decimals` places, as reports show durations.
std::string format_seconds(std::chrono::nanoseconds duration, int decimals);
// "1 test", "3 tests": `count` and `noun`, with an "s" unless the count is 1.
std::string plural(std::size_t count, std::string_view noun);
// The colours of the console's result words.
inline constexpr std::string_view kGreen = "\x1b[32m";
inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kYellow = "\x1b[33m";
inline constexpr std::string_view kReset = "\x1b[0m";
}  // namespace detail

}  // namespace runner
