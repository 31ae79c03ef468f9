// The runner's command line: one table of options from which both the parser
// and the --help text are made, the parsed Options, and the settings that the
// runner's environment variables add when cases are run.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "runner/shard.h"
#include "runner/test.h"

namespace runner {

// Report forms. json and junit need -Z unstable-options.
enum class Format { pretty, terse, json, junit };
enum class ColorChoice { automatic, always, never };
// Which cases run: the not-ignored ones, only the ignored ones, or both.
enum class IgnoredMode { skip, only, include };

// One row of the option table. `value_name` is null for a switch; `unstable`
// options are refused without -Z unstable-options; an option that is not
// `repeatable` is refused when a command line gives it twice, in whichever
// spelling ("-q --quiet"). Messages name an option by its long name, or by
// its letter when it has none ("Option 'Z' given more than once").
struct OptionSpec {
  const char* long_name;   // without the leading "--"; empty when there is none
  char short_name;         // '\0' when there is none
  const char* value_name;  // e.g. "N"; null for a switch
  const char* help;
  bool unstable;
  bool repeatable;
};

// The whole option table, in the order that --help shows it.
std::span<const OptionSpec> option_table();

// Names and one-line descriptions of the environment variables, for --help.
struct EnvVarSpec {
  const char* name;
  const char* help;
};
std::span<const EnvVarSpec> env_var_table();

// A parsed command line.
struct Options {
  std::vector<std::string> filters;
  bool exact = false;
  std::vector<std::string> skip;
  bool list = false;
  IgnoredMode ignored = IgnoredMode::skip;
  std::optional<std::size_t> test_threads;
  bool no_capture = false;
  bool show_output = false;
  Format format = Format::pretty;
  ColorChoice color = ColorChoice::automatic;
  bool help = false;
  bool unstable = false;
  bool report_time = false;
  bool ensure_time = false;
  // From --shuffle and --shuffle-seed or, with -Z unstable-options, from
  // their variables.
  bool shuffle = false;
  std::optional<std::uint64_t> shuffle_seed;
  bool fail_fast = false;
  bool exclude_should_panic = false;
  bool force_run_in_process = false;
  // Stress mode: each selected case runs as many trials, this many times
  // (--stress-count) or until this many seconds have passed
  // (--stress-duration); never both.
  std::optional<std::uint64_t> stress_count;
  std::optional<std::uint64_t> stress_duration_seconds;
  std::optional<std::uint64_t> stress_seed;
  bool stress_keep_going = false;
  // --stress-replay: every trial runs this schedule, as the program reads
  // it, instead of one the program draws.
  std::optional<std::string> stress_replay;
  // --stress-until-window: trials go on until the program rules out every
  // window of this width or more (as given, and as a duration), within the
  // count or duration when one is given too.
  std::optional<std::string> stress_until_window_text;
  std::optional<std::chrono::nanoseconds> stress_until_window;
  // --stress-shard, or the CI system's variables: which part of the run's
  // trials this job runs.
  std::optional<Shard> stress_shard;
  // --stress-merge: the free arguments are the shards' json reports, merged
  // into one verdict instead of running anything.
  bool stress_merge = false;
  // --report-html: where the run's HTML page goes.
  std::optional<std::string> report_html;

  [[nodiscard]] bool stress() const {
    return stress_count || stress_duration_seconds || stress_until_window;
  }
};

// Why a command line was refused: shown as "error: <message>", or, when
// `main_thread_failure`, as a failure report of the main thread (a variable
// read with the options holds what they cannot use).
struct UsageError {
  std::string message;
  bool main_thread_failure = false;
};

// Looks up an environment variable; absent when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Reads the arguments after the program name in three stages, as the
// standard harness does, so that a command line fails for the same reason
// there and here:
//   1. Parse. The arguments are scanned left to right and the first option
//      that is unknown, lacks its value or has a value it does not take ends
//      it; then an option given more than once (the first such row of the
//      table) is refused.
//   2. Help. A command line that parsed and holds -h or --help gives Options
//      with only `help` set; nothing further is checked.
//   3. Checks, in a fixed order whatever the order of the arguments: the
//      value of -Z; the harness's unstable switches without it
//      (--force-run-in-process, --exclude-should-panic, --fail-fast,
//      --report-time, --ensure-time, --shuffle, --shuffle-seed and its value,
//      then the shuffle variables); --ignored with --include-ignored;
//      --test-threads; --color; --format; the stress options (with the
//      shard that the CI system's variables give, when --stress-shard does
//      not); --stress-merge; then --report-html.
// Free arguments are filters; "--" makes every later argument a filter. Long
// options take their value either as the next argument or after '='
// ("--format=terse"). Short options combine ("-qh"); the first one in a group
// that takes a value takes the rest of the group ("-Zunstable-options",
// "-qZunstable-options") or, when nothing is left, the next argument.
// `env` reads the runner's variables; without it none is set.
platform::Result<Options, UsageError> parse_options(std::span<const std::string> args,
                                                    const EnvLookup& env = {});

// The --help text for `program`.
std::string help_text(std::string_view program);

// Warn and critical limits of one kind of test for --report-time and
// --ensure-time, in milliseconds.
struct TimeLimits {
  std::uint64_t warn_ms;
  std::uint64_t critical_ms;
};

// The limits of each kind of test, indexed by TestKind.
using TimeLimitTable = std::array<TimeLimits, 4>;

// The limits when no variable sets them: 50 and 100 ms for unit tests, 500
// and 1000 ms for every other kind.
inline constexpr TimeLimitTable kDefaultTimeLimits = {
    {{50, 100}, {500, 1000}, {500, 1000}, {500, 1000}}};

// The limits that apply to a test of `kind` in `table`; a kind beyond the
// table counts as an integration test.
TimeLimits limits_for(const TimeLimitTable& table, TestKind kind);

// What the environment adds to the options when cases are run.
struct RunSettings {
  std::size_t threads = 1;
  // --test-threads or its variable set `threads`; otherwise it is the
  // number of logical processors.
  bool threads_given = false;
  bool capture = true;
  std::size_t stack_size = 2 * 1024 * 1024;
  bool shuffle = false;
  std::uint64_t shuffle_seed = 0;
  TimeLimitTable time_limits = kDefaultTimeLimits;
};

// How settings can fail: a bad thread count is a failure of the runner's
// main thread, the other variables are a malformed command line.
struct SettingsError {
  bool main_thread_failure;
  std::string message;
};

// Combines `options` with the runner's environment variables (read through
// `env`). `logical_processors` is the fallback worker count (0 counts as 1);
// `fallback_seed` seeds a shuffle that has no seed of its own.
platform::Result<RunSettings, SettingsError> resolve_settings(const Options& options,
                                                              const EnvLookup& env,
                                                              std::size_t logical_processors,
                                                              std::uint64_t fallback_seed);

// The least stack a case's thread gets, whatever the minimum-stack variable
// asks for. The race case needs 28 KiB in a debug build and 48 KiB under
// AddressSanitizer (see the README); a thread that overflows its stack ends
// the whole process without a report, so a smaller request is raised to this.
inline constexpr std::size_t kStackFloor = 1024 * 1024;

// Environment variable names.
inline constexpr const char* kThreadsVar = "RACE_TEST_THREADS";
inline constexpr const char* kNoCaptureVar = "RACE_TEST_NOCAPTURE";
inline constexpr const char* kMinStackVar = "RACE_TEST_MIN_STACK";
inline constexpr const char* kShuffleVar = "RACE_TEST_SHUFFLE";
inline constexpr const char* kShuffleSeedVar = "RACE_TEST_SHUFFLE_SEED";
inline constexpr const char* kTimeUnitVar = "RACE_TEST_TIME_UNIT";
inline constexpr const char* kTimeIntegrationVar = "RACE_TEST_TIME_INTEGRATION";
inline constexpr const char* kTimeDoctestVar = "RACE_TEST_TIME_DOCTEST";

}  // namespace runner
