// The runner entry: command line, then help, listing or a run with its
// report, then the exit status.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/system.h"
#include "runner/execute.h"
#include "runner/merge.h"
#include "runner/options.h"
#include "runner/report.h"
#include "runner/report_html.h"
#include "runner/rerun.h"
#include "runner/runtime.h"
#include "runner/selection.h"
#include "runner/test.h"
#include "runner/trial.h"

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void exit_now(int status) { platform::console::exit_now(status); }

[[noreturn]] void usage_failure(const std::string& message) {
  (void)platform::console::write_stderr("error: " + message + "\n");
  exit_now(101);
}

// The program's file name without its folders (and, on Windows, without
// ".exe"), so that help reads the same wherever the program lies.
std::string short_program_name() {
  std::string name = program_name();
  const auto slash = name.find_last_of(
#ifdef _WIN32
      "/\\"
#else
      "/"
#endif
  );
  if (slash != std::string::npos) {
    name.erase(0, slash + 1);
  }
#ifdef _WIN32
  if (name.size() > 4) {
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) {
      c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (tail == ".exe") {
      name.erase(name.size() - 4);
    }
  }
#endif
  return name.empty() ? std::string("tests") : name;
}

bool use_colour(ColorChoice choice) {
  switch (choice) {
    case ColorChoice::always:
      (void)platform::console::enable_colour();
      return true;
    case ColorChoice::never:
      return false;
    case ColorChoice::automatic:
      break;
  }
  return platform::console::stdout_is_terminal() && platform::console::enable_colour();
}

// Standard output during a stress run: the report, the live status line
// under it (on a terminal only), and what an interrupt prints. Shared by the
// runner's thread and the interrupt's clean-up thread, hence the lock.
class StressConsole {
 public:
  StressConsole(bool live, bool summary_to_stdout)
      : live_(live), summary_to_stdout_(summary_to_stdout) {
    so_far_.stress.emplace();
  }

  // Writes report text; the status line is taken away for it and drawn
  // again below it once the report's line is complete.
  platform::Status write(std::string_view text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (interrupted_) {
      return platform::ok_status();
    }
    erase();
    auto status = platform::console::write_stdout(text);
    at_line_start_ = !text.empty() && text.back() == '\n';
    draw();
    return status;
  }

  // Replaces the status line's text and the totals an interrupt prints.
  void update(std::string status_line, const RunTotals& totals) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (interrupted_) {
      return;
    }
    status_ = std::move(status_line);
    so_far_ = totals;
    if (at_line_start_) {
      erase();
      draw();
    }
  }

  // The run's report is ending: no status line from now on.
  void end_live() {
    const std::lock_guard<std::mutex> lock(mutex_);
    erase();
    live_ = false;
  }

  // For the interrupt's clean-up, after the trials' own clean-ups: prints
  // the summary so far and keeps the lock, so that nothing else reaches the
  // console before the process ends.
  void interrupted(Clock::time_point started) {
    mutex_.lock();
    interrupted_ = true;
    erase();
    // Closed as a finished run is, counting the trials that ended.
    RunTotals result = closing_;
    result.passed = so_far_.passed;
    result.failed = so_far_.failed;
    result.stress = so_far_.stress;
    result.stress->elapsed = Clock::now() - started;
    result.stress->interrupted = true;
    result.duration = result.stress->elapsed;
    std::string text = at_line_start_ ? "" : "\n";
    text += stress_summary_text(result);
    text += test_result_text(result, colour_);
    if (summary_to_stdout_) {
      (void)platform::console::write_stdout(text);
    } else {
      (void)platform::console::write_stderr(text);
    }
  }

  void set_seed(std::uint64_t seed) {
    const std::lock_guard<std::mutex> lock(mutex_);
    so_far_.stress->seed = seed;
  }

  // What an interrupt's closing line counts besides the trials: the ignored
  // and filtered-out cases; and whether its verdict is coloured.
  void set_closing(std::size_t ignored, std::size_t filtered_out, bool colour) {
    const std::lock_guard<std::mutex> lock(mutex_);
    closing_.ignored = ignored;
    closing_.filtered_out = filtered_out;
    colour_ = colour;
  }

 private:
  void erase() {
    if (shown_) {
      (void)platform::console::write_stdout("\r\x1b[K");
      shown_ = false;
    }
  }
  void draw() {
    if (live_ && at_line_start_ && !status_.empty()) {
      (void)platform::console::write_stdout(status_);
      shown_ = true;
    }
  }

  std::mutex mutex_;
  bool live_;
  const bool summary_to_stdout_;
  bool interrupted_ = false;
  bool shown_ = false;
  bool at_line_start_ = true;
  std::string status_;
  // Always with its stress part, so that an interrupt before the first
  // trial's end still has a summary to print.
  RunTotals so_far_;
  RunTotals closing_;
  bool colour_ = false;
};

// The live status line: "stress: 57/200 trials, 1 failed, 190.3 trials per
// minute" (with a duration: "57 trials, 23s left").
std::string status_line(const RunTotals& totals, const StressPlan& plan,
                        std::uint64_t planned_trials) {
  std::string line = "stress: " + std::to_string(totals.passed + totals.failed);
  if (plan.count) {
    line += '/';
    line += std::to_string(planned_trials);
    line += " trials";
  } else {
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(totals.stress->elapsed).count());
    const std::uint64_t limit = plan.duration_seconds.value_or(0);
    line += " trials, " + std::to_string(limit > elapsed ? limit - elapsed : 0) + "s left";
  }
  line += ", ";
  line += std::to_string(totals.failed);
  line += " failed, ";
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.1f", trials_per_minute(totals));
  line += rate;
  line += " trials per minute";
  return line;
}

// a * b, or the largest value when that does not fit.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

// Trials at once, when the machine's rate chooses them, reach at most this
// many per logical processor: a trial mostly waits on its processes.
constexpr std::size_t kMostPerProcessor = 8;

bool console_form(Format format) { return format == Format::pretty || format == Format::terse; }

// Everything a run is set to, made once from its command line, its
// environment and its selection before anything runs.
struct RunPlan {
  ReportConfig report;
  ExecConfig exec;
  // Present for a random order.
  std::optional<std::uint64_t> shuffle_seed;
  // Selected cases that run rather than being reported as ignored.
  std::uint64_t runnable = 0;
  // Stress mode with a count: the trials of every case together.
  std::uint64_t planned_trials = 0;
  // Stress mode draws a live status line under the report.
  bool live_status = false;
  // --report-html: where the page goes and what its header says.
  std::optional<std::string> report_html;
  HtmlRunInfo html_info;
  const TimelineLens* lens = nullptr;
};

// Parse: the command line, read with the runner's variables. A malformed one
// ends the process (a failure of the main thread for a variable the
// options cannot use, status 101 otherwise).
Options parse_command_line(const EnvLookup& env) {
  auto parsed = parse_options(command_line_args(), env);
  if (!parsed) {
    if (parsed.error().main_thread_failure) {
      panic(parsed.error().message);
    }
    usage_failure(parsed.error().message);
  }
  return std::move(parsed).value();
}

// Writes the help or the listing; a failed write ends the process with 101.
void print_or_fail(const std::string& text, std::string_view what) {
  if (auto status = platform::console::write_stdout(text); !status) {
    (void)platform::console::write_stderr("error: io error when " + std::string(what) + ": " +
                                          status.error().render() + "\n");
    exit_now(101);
  }
}

// The variables that shaped the run, those set of the runner's own and of
// the ones the program names, for the commands that run it again.
std::vector<EnvAssignment> shaping_environment_of(const TrialSummary* summary,
                                                  const EnvLookup& env) {
  std::vector<std::string> names = runner_variable_names();
  if (summary != nullptr) {
    for (std::string& name : summary->shaping_variables()) {
      names.push_back(std::move(name));
    }
  }
  return shaping_environment(names, env);
}

// The program as the json reports name it, which shards' reports must match
// to be merged.
ProgramIdentity program_identity(const TimelineLens* lens) {
  return ProgramIdentity{short_program_name(), RACE_PROGRAM_VERSION,
                         lens != nullptr ? lens->product() : std::string()};
}

// Plan: the environment's settings, the order of `selection` and the
// configuration of the reporter, the executor and stress mode. Variables the
// run cannot use end the process as a malformed command line does.
RunPlan plan_run(const Options& options, Selection& selection, const EnvLookup& env,
                 TrialSummary* trial_summary, const TimelineLens* lens) {
  const auto clock_seed = static_cast<std::uint64_t>(platform::wall_clock_ns());
  auto resolved = resolve_settings(options, env, std::thread::hardware_concurrency(), clock_seed);
  if (!resolved) {
    if (resolved.error().main_thread_failure) {
      panic(resolved.error().message);
    }
    usage_failure(resolved.error().message);
  }
  const RunSettings& settings = resolved.value();
  RunPlan plan;
  if (settings.shuffle) {
    shuffle_cases(selection.cases, settings.shuffle_seed);
    plan.shuffle_seed = settings.shuffle_seed;
  }

  ReportConfig& report = plan.report;
  report.format = options.format;
  report.colour = console_form(options.format) && use_colour(options.color);
  // Trials whose number at once the machine's rate chooses may run several
  // at once even from one.
  const bool by_rate = options.stress() && !settings.threads_given;
  report.single_thread = settings.threads == 1 && !by_rate;
  report.show_output = options.show_output;
  report.report_time = options.report_time;
  report.time_limits = settings.time_limits;
  report.program = short_program_name();
  report.program_version = program_identity(lens).version;
  report.product = program_identity(lens).product;

  for (const TestDescriptor* test : selection.cases) {
    plan.runnable += skipped_as_ignored(*test, options.ignored) ? 0 : 1;
  }
  const bool stress = options.stress();
  if (stress) {
    StressPlan stress_plan;
    stress_plan.count = options.stress_count;
    stress_plan.duration_seconds = options.stress_duration_seconds;
    // Mixed, so that an unseeded run's stress seed is not its shuffle seed.
    stress_plan.seed = options.stress_seed.value_or(trial_seed(clock_seed, 0));
    stress_plan.shard = options.stress_shard;
    stress_plan.keep_going = options.stress_keep_going;
    stress_plan.summary = trial_summary;
    stress_plan.program = program_name();
    stress_plan.environment = shaping_environment_of(trial_summary, env);
    if (options.stress_replay) {
      const std::optional<std::string> refused =
          trial_summary != nullptr
              ? trial_summary->replay(*options.stress_replay)
              : std::optional<std::string>("this program has no schedules to replay");
      if (refused) {
        usage_failure("invalid schedule for --stress-replay: " + *refused);
      }
      stress_plan.replay = options.stress_replay;
    }
    if (options.stress_until_window) {
      if (trial_summary == nullptr || !trial_summary->states_window()) {
        usage_failure("--stress-until-window: this program states no window that a run rules out");
      }
      stress_plan.until_window = options.stress_until_window;
      stress_plan.until_window_text = options.stress_until_window_text;
    }
    if (stress_plan.count) {
      plan.planned_trials = saturating_product(*stress_plan.count, plan.runnable);
      stress_plan.planned_results = plan.planned_trials + (selection.cases.size() - plan.runnable);
    }
    report.stress = std::move(stress_plan);
  }
  // Terse writes its results along an open line, where a status line has no
  // place; without capture the cases write to the console themselves.
  plan.live_status = stress && options.format != Format::terse && settings.capture &&
                     platform::console::stdout_is_terminal() && platform::console::enable_colour();

  ExecConfig& exec = plan.exec;
  exec.threads = settings.threads;
  exec.threads_by_rate = by_rate;
  exec.threads_most = settings.threads * kMostPerProcessor;
  exec.capture = settings.capture;
  exec.stack_size = settings.stack_size;
  exec.ignored = options.ignored;
  exec.fail_fast = options.fail_fast;
  exec.ensure_time = options.ensure_time;
  exec.time_limits = settings.time_limits;

  if (options.report_html) {
    plan.report_html = options.report_html;
    HtmlRunInfo& info = plan.html_info;
    info.program = program_name();
    info.args.assign(command_line_args().begin(), command_line_args().end());
    info.environment = shaping_environment_of(trial_summary, env);
    info.platform = build_platform();
    info.wine = platform::wine_version();
    info.build = build_description();
    info.parallelism = settings.threads;
    if (report.stress) {
      info.stress_seed = report.stress->seed;
    }
    if (settings.shuffle) {
      info.shuffle_seed = settings.shuffle_seed;
    }
    info.stress_seed_given = options.stress_seed.has_value();
    info.shuffle_seed_given = options.shuffle_seed.has_value();
    plan.lens = lens;
  }
  return plan;
}

// Run: the cases of `selection` (or their trials) as `plan` says, reported
// as they end. Returns the totals once the report has been written; ends the
// process with 101 when it could not be written.
RunTotals run_plan(const RunPlan& plan, const Selection& selection) {
  const std::optional<StressPlan>& stress = plan.report.stress;
  StressConsole console(plan.live_status, console_form(plan.report.format));
  ReportStream stream([&console, &stress](std::string_view text) {
    return stress ? console.write(text) : platform::console::write_stdout(text);
  });
  auto reporter = make_reporter(plan.report, stream);
  // The HTML page exists before any case runs, or nothing runs.
  std::unique_ptr<HtmlReporter> html;
  // The page an interrupt rewrites. Its clean-up is registered before the
  // page's first writing, which it waits for: an interrupt from the moment
  // the page says RUNNING finds it and rewrites it, and one before makes
  // none.
  struct InterruptedPage {
    std::mutex mutex;
    HtmlReporter* page = nullptr;
  } interrupted_page;
  std::optional<platform::InterruptCleanup> html_on_interrupt;
  if (plan.report_html) {
    // Registered before any case's clean-ups, so it runs after them, with
    // whatever had ended by then.
    html_on_interrupt.emplace([&interrupted_page, filtered_out = selection.filtered_out] {
      const std::lock_guard<std::mutex> lock(interrupted_page.mutex);
      if (interrupted_page.page != nullptr) {
        interrupted_page.page->interrupted(filtered_out);
      }
    });
    const std::lock_guard<std::mutex> lock(interrupted_page.mutex);
    auto created = HtmlReporter::create(*plan.report_html, plan.html_info, plan.lens);
    if (!created) {
      usage_failure("cannot create the HTML report: " + created.error().render());
    }
    html = std::move(created).value();
    interrupted_page.page = html.get();
    reporter = make_tee_reporter(std::move(reporter), *html);
  }

  const auto start = Clock::now();
  reporter->run_started(selection.cases.size(), plan.shuffle_seed);
  RunTotals totals;
  if (stress) {
    console.set_seed(stress->seed);
    console.set_closing(selection.cases.size() - plan.runnable, selection.filtered_out,
                        plan.report.colour);
    // Registered before any trial's own clean-ups, so it runs after them:
    // the summary comes once every trial's processes and home are gone.
    platform::InterruptCleanup summary_on_interrupt(
        [&console, start] { console.interrupted(start); });
    StressPlan watched = *stress;
    watched.progress = [&console, &plan](const RunTotals& so_far) {
      console.update(status_line(so_far, *plan.report.stress, plan.planned_trials), so_far);
    };
    totals = execute_trials(selection.cases, plan.exec, watched, *reporter);
    console.end_live();
    totals.filtered_out = selection.filtered_out;
    totals.duration = Clock::now() - start;
    reporter->run_finished(totals);
    summary_on_interrupt.release();
  } else {
    totals = execute_cases(selection.cases, plan.exec, *reporter);
    totals.filtered_out = selection.filtered_out;
    totals.duration = Clock::now() - start;
    reporter->run_finished(totals);
  }
  if (html_on_interrupt) {
    html_on_interrupt->release();
  }
  if (html && html->error()) {
    (void)platform::console::write_stderr(
        "error: io error when writing the HTML report: " + html->error()->render() + "\n");
    exit_now(101);
  }
  if (stream.error()) {
    (void)platform::console::write_stderr(
        "error: io error when writing the test report: " + stream.error()->render() + "\n");
    exit_now(101);
  }
  return totals;
}

}  // namespace

void run_tests(std::span<const TestDescriptor* const> tests, TrialSummary* trial_summary,
               const TimelineLens* lens) {
  const EnvLookup env = [](std::string_view name) { return platform::get_env(name); };
  const Options options = parse_command_line(env);
  if (options.help) {
    print_or_fail(help_text(short_program_name()), "writing help");
    return;
  }
  // A merge's command line is checked as any other; --list lists the cases
  // and merges nothing, so that a CI script's line can be tried dry.
  if (options.stress_merge && !options.list) {
    const int status = run_merge(tests, options.filters, options.report_html,
                                 program_identity(lens), trial_summary);
    if (status != 0) {
      exit_now(status);
    }
    return;
  }
  Selection selection = select_tests(tests, options);
  if (options.list) {
    print_or_fail(list_text(selection.cases, options.format), "listing tests");
    return;
  }
  const RunPlan plan = plan_run(options, selection, env, trial_summary, lens);
  if (run_plan(plan, selection).failed > 0) {
    exit_now(101);
  }
}

}  // namespace runner
