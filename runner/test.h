// Test registration and the runner entry.
//
// A test program defines each case's function (RUNNER_CASE records where its
// name stands), one static TestDescriptor per case, a static list of
// pointers to them, and a main routine that hands the list to run_tests():
//
//   int main(int argc, char** argv) {
//     return runner::runtime_start(argc, argv, [] { runner::run_tests(kTests); });
//   }
//
// run_tests() reads the command line that runtime_start() recorded, selects,
// lists or runs the cases and prints the console report on standard output.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runner/runtime.h"

namespace runner {

// Which execution-time thresholds apply when per-test timing is reported.
enum class TestKind : std::uint8_t { unit = 0, integration = 1, doc_example = 2, other = 3 };

// Whether a case passes by failing, and on which message.
struct ExpectedFailure {
  enum class Kind : std::uint8_t { none, any, containing };
  Kind kind = Kind::none;
  // Required substring of the failure message; used with Kind::containing.
  const char* text = nullptr;
};

// Result of a test function: success, or a failure text.
struct TestResult {
  std::optional<std::string> failure;
  static TestResult success() { return {}; }
  static TestResult failed(std::string text) { return {std::move(text)}; }
};

using TestFunction = TestResult (*)();

// Where a case function's name stands in its source file: its line and the
// columns it spans (1-based; end_col is just after the last character).
struct NamePosition {
  std::uint64_t line;
  std::uint64_t start_col;
  std::uint64_t end_col;
};

// The position of a name `length` characters long that starts `offset`
// columns after `at`, on `at`'s line.
constexpr NamePosition name_position(std::source_location at, std::size_t offset,
                                     std::size_t length) {
  return {at.line(), at.column() + offset, at.column() + offset + length};
}

// RUNNER_CASE(name) { ... } defines the case function `void name()` and,
// before it on the same line, the constant `name_position` for the case's
// TestDescriptor: where `name` stands, as the compiler saw it. The compiler
// gives the line and column of the macro's own name, and `name` follows its
// opening parenthesis, so the macro is written with nothing between the two.
#define RUNNER_CASE(name)                                                                \
  constexpr ::runner::NamePosition name##_position = ::runner::name_position(            \
      ::std::source_location::current(), sizeof("RUNNER_CASE(") - 1, sizeof(#name) - 1); \
  void name()

// One static, immutable record per case. `source_path` is relative to the
// project root with '/' separators; reports show it with the platform's own.
// The four positions give the span of the test function's name (1-based
// lines and columns; end_col is just after the last character), as
// RUNNER_CASE's `name_position` gives it.
struct TestDescriptor {
  const char* name;
  bool ignore;
  const char* ignore_message;  // null when absent
  const char* source_path;
  std::uint64_t start_line;
  std::uint64_t start_col;
  std::uint64_t end_line;
  std::uint64_t end_col;
  ExpectedFailure expected_failure;
  bool expect_build_failure;  // only shows the mode word "compile fail"
  bool build_only;            // only shows the mode word "compile"
  TestKind test_kind;
  TestFunction test_function;
};

// Process start: records the command line, names the calling thread "main",
// prepares the console (UTF-8 and binary output on Windows, SIGPIPE ignored on
// POSIX) and calls `main_routine`. Returns 0 when it returns, 101 when a
// failure ended it; on Windows the process ends there with that status
// instead of returning (platform::console::finish_process).
int runtime_start(int argc, char** argv, void (*main_routine)());

// What a program's TrialSummary plans for one trial before it starts, in
// the program's own type (a schedule, say): the runner only carries it to
// the case and back, and the program's code reads it with a cast to that
// type.
class TrialPlan {
 public:
  virtual ~TrialPlan() = default;
};

// One trial of stress mode, from its draw to its report. The runner makes it
// when it draws the trial (case, index, planned count, seed); the program's
// TrialSummary may plan it before it starts (schedule); the case fills in
// what it says of it (label, detail, timeline); and once it has been judged
// (passed) the runner hands it to the reporters and to the summary.
struct Trial {
  const TestDescriptor* test = nullptr;
  // 1-based.
  std::uint64_t index = 0;
  // Trials planned of its case (--stress-count); 0 when bounded by
  // --stress-duration.
  std::uint64_t planned = 0;
  // This trial's seed: a function of the run's stress seed and `index` only,
  // so that --stress-seed replays every index with the same seed.
  std::uint64_t seed = 0;
  // What the program planned for this trial (TrialSummary::plan), for its
  // case to read; null unless the program planned something.
  std::shared_ptr<const TrialPlan> plan;
  // What the case said with set_trial_label() and set_trial_detail() (empty:
  // nothing), or, once the trial has ended, what its published record
  // (timeline.facts) renders.
  std::string label;
  std::string detail;
  // What the case published with publish_timeline(); set when it has ended.
  CaseTimeline timeline;
  // Set when the trial has ended and been judged.
  bool passed = false;
};

// One value of a program's findings; std::monostate is none (an open end of
// a range, a figure not known yet).
using FindingValue = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

// A table of findings: named columns, and rows of one value per column.
struct FindingTable {
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::vector<FindingValue>> rows;
};

// What a program found over a stress run, as named values and tables, for
// the machine-readable reports to carry as fields beside the account's text.
struct Findings {
  std::vector<std::pair<std::string, FindingValue>> values;
  std::vector<FindingTable> tables;
  [[nodiscard]] bool empty() const { return values.empty() && tables.empty(); }
};

// What a passing stress run rules out, as the program states it: one line
// for the summary and the same as fields for the machine-readable reports.
struct Assurance {
  std::string statement;
  Findings fields;
};

// A program's own part in a stress run: it may plan each trial before the
// trial starts, and it gives an account of the trials, which the stress
// summary shows beside its counts (the runner knows which trials passed, the
// program knows what its timelines mean). The runner's thread alone calls
// it: plan() before each trial starts, add() once for each trial as it ends,
// then text().
class TrialSummary {
 public:
  virtual ~TrialSummary() = default;
  // Before `trial` starts: may set its plan, from what add() has been
  // told so far and from the trial's index and seed. Does nothing unless
  // overridden.
  virtual void plan(Trial& trial) { (void)trial; }
  // Once, before any trial, when every trial is to run the one schedule
  // that `text` names (--stress-replay), in the form the program's reports
  // give it; plan() then plans that. Returns what is wrong with the text,
  // or nothing once taken. A program that draws no schedules refuses.
  virtual std::optional<std::string> replay(std::string_view text) {
    (void)text;
    return "this program has no schedules to replay";
  }
  // The value of --stress-replay that runs `trial`'s planned schedule again,
  // in the form replay() takes; a failed trial's report leads with the
  // command that gives it. Absent (the default) when the program plans no
  // schedules.
  [[nodiscard]] virtual std::optional<std::string> replay_argument(const Trial& trial) const {
    (void)trial;
    return std::nullopt;
  }
  // The environment variables besides the runner's own that shape a run of
  // this program (the product's own switches, say); a failed trial's rerun
  // commands carry those that are set. None by default. Only names the
  // program reads belong here: the commands print their values.
  [[nodiscard]] virtual std::vector<std::string> shaping_variables() const { return {}; }
  virtual void add(const Trial& trial) = 0;
  // The account of the trials added so far: lines that each end with a line
  // feed, shown indented under the summary's counts; empty for none.
  [[nodiscard]] virtual std::string text() const = 0;
  // What text() tells, as far as it is figures, typed; none by default.
  [[nodiscard]] virtual Findings findings() const { return {}; }
  // What the trials added so far rule out, once the run has ended with none
  // failed; none by default, and for a program that states nothing.
  [[nodiscard]] virtual std::optional<Assurance> assurance() const { return std::nullopt; }
  // Whether the program states an assurance measured as a window, so that a
  // run can go on until it reaches one (--stress-until-window).
  [[nodiscard]] virtual bool states_window() const { return false; }
  // Whether the trials added so far rule out every window of `window` or
  // more; the run then starts no further trial. Called after each add(), so
  // a program may answer from figures it refreshes now and then.
  [[nodiscard]] virtual bool rules_out(std::chrono::nanoseconds window) const {
    (void)window;
    return false;
  }
  // What several runs of this program assure together (shards of one run on
  // several machines, each of which passed), from the fields of each one's
  // assurance() as its report carried them; none by default, or when the
  // fields do not combine.
  [[nodiscard]] virtual std::optional<Assurance> combined_assurance(
      std::span<const Findings> runs) const {
    (void)runs;
    return std::nullopt;
  }
};

class TimelineLens;

// Runner entry: returns only when no selected case failed or when it printed
// help or a listing; otherwise flushes standard output and ends the process
// with status 101. In stress mode `trial_summary`, when given, plans every
// trial and is told of it, and its text joins the stress summary; `lens`,
// when given, tells the HTML report (--report-html) what the cases'
// timelines mean (report_html.h). Both must outlive the call.
void run_tests(std::span<const TestDescriptor* const> tests, TrialSummary* trial_summary = nullptr,
               const TimelineLens* lens = nullptr);

// The command-line arguments after the program name, as UTF-8, recorded by
// runtime_start(); and the program name itself.
std::span<const std::string> command_line_args();
const std::string& program_name();

// On a case's thread (the thread the runner runs the case on, not threads it
// starts): the trial it runs as in stress mode (-Z unstable-options with
// --stress-count or --stress-duration), where the runner runs each selected
// case many times over, each run a trial of its own; null outside stress
// mode. It stays valid until the case's function returns.
const Trial* current_trial();

// On a case's thread: a short label of how this trial went, counted in the
// stress summary (e.g. "stream" or "hook check" for a passing trial,
// "exactly-once violation" for a failed one). The last call wins; a trial
// without one counts as unlabelled. Outside stress mode it does nothing.
void set_trial_label(std::string_view label);

// On a case's thread: a short text about this trial ("pause 23 ms") shown in
// its per-trial report line and its failure report. Call it before the long
// work; the last call wins. Outside stress mode it does nothing.
void set_trial_detail(std::string_view detail);

// Wraps a test body that returns nothing into a TestFunction.
template <void (*Body)()>
TestResult run_body() {
  Body();
  return TestResult::success();
}

}  // namespace runner
