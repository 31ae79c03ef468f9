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
#include "runner/options.h"
#include "runner/report.h"
#include "runner/report_html.h"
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
      : live_(live), summary_to_stdout_(summary_to_stdout) {}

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
  void update(std::string status_line, const StressTotals& totals) {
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
    StressTotals totals = so_far_;
    totals.elapsed = Clock::now() - started;
    totals.interrupted = true;
    std::string text = at_line_start_ ? "" : "\n";
    text += stress_summary_text(totals);
    // Closed as a finished run is, counting the trials that ended.
    RunTotals result = closing_;
    result.passed = static_cast<std::size_t>(totals.passed);
    result.failed = static_cast<std::size_t>(totals.failed);
    result.duration = totals.elapsed;
    result.stress = totals;
    text += test_result_text(result, colour_);
    if (summary_to_stdout_) {
      (void)platform::console::write_stdout(text);
    } else {
      (void)platform::console::write_stderr(text);
    }
  }

  void set_seed(std::uint64_t seed) {
    const std::lock_guard<std::mutex> lock(mutex_);
    so_far_.seed = seed;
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
  StressTotals so_far_;
  RunTotals closing_;
  bool colour_ = false;
};

// The live status line: "stress: 57/200 trials, 1 failed, 190.3 trials per
// minute" (with a duration: "57 trials, 23s left").
std::string status_line(const StressTotals& totals, const StressPlan& plan,
                        std::uint64_t planned_trials) {
  std::string line = "stress: " + std::to_string(totals.run);
  if (plan.count) {
    line += '/';
    line += std::to_string(planned_trials);
    line += " trials";
  } else {
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(totals.elapsed).count());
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

}  // namespace

void run_tests(std::span<const TestDescriptor* const> tests, TrialSummary* trial_summary,
               const TimelineLens* lens) {
  const EnvLookup env = [](std::string_view name) { return platform::get_env(name); };
  auto parsed = parse_options(command_line_args(), env);
  if (!parsed) {
    if (parsed.error().main_thread_failure) {
      panic(parsed.error().message);
    }
    usage_failure(parsed.error().message);
  }
  const Options& options = parsed.value();
  if (options.help) {
    if (auto status = platform::console::write_stdout(help_text(short_program_name())); !status) {
      (void)platform::console::write_stderr("error: io error when writing help: " +
                                            status.error().render() + "\n");
      exit_now(101);
    }
    return;
  }

  Selection selection = select_tests(tests, options);
  if (options.list) {
    if (auto status = platform::console::write_stdout(list_text(selection.cases, options.format));
        !status) {
      (void)platform::console::write_stderr("error: io error when listing tests: " +
                                            status.error().render() + "\n");
      exit_now(101);
    }
    return;
  }

  const auto clock_seed = static_cast<std::uint64_t>(platform::wall_clock_ns());
  auto resolved = resolve_settings(options, env, std::thread::hardware_concurrency(), clock_seed);
  if (!resolved) {
    if (resolved.error().main_thread_failure) {
      panic(resolved.error().message);
    }
    usage_failure(resolved.error().message);
  }
  const RunSettings& settings = resolved.value();
  if (settings.shuffle) {
    shuffle_cases(selection.cases, settings.shuffle_seed);
  }

  ReportConfig report;
  report.format = options.format;
  report.colour = (options.format == Format::pretty || options.format == Format::terse) &&
                  use_colour(options.color);
  report.single_thread = settings.threads == 1;
  report.show_output = options.show_output;
  report.report_time = options.report_time;
  std::copy(std::begin(settings.time_limits), std::end(settings.time_limits),
            std::begin(report.time_limits));
  report.program = short_program_name();

  // Stress mode: the plan, and a console that can carry a live status line.
  const bool stress = options.stress();
  std::uint64_t runnable = 0;
  for (const TestDescriptor* test : selection.cases) {
    runnable += skipped_as_ignored(*test, options.ignored) ? 0 : 1;
  }
  if (stress) {
    StressPlan plan;
    plan.count = options.stress_count;
    plan.duration_seconds = options.stress_duration_seconds;
    // Mixed, so that an unseeded run's stress seed is not its shuffle seed.
    plan.seed = options.stress_seed.value_or(trial_seed(clock_seed, 0));
    plan.keep_going = options.stress_keep_going;
    if (plan.count) {
      plan.planned_results = saturating_product(*plan.count, runnable);
      plan.planned_results += selection.cases.size() - runnable;
    }
    report.stress = plan;
  }
  const bool console_form = options.format == Format::pretty || options.format == Format::terse;
  // Terse writes its results along an open line, where a status line has no
  // place; without capture the cases write to the console themselves.
  StressConsole console(stress && options.format != Format::terse && settings.capture &&
                            platform::console::stdout_is_terminal() &&
                            platform::console::enable_colour(),
                        console_form);
  ReportStream stream([&console, stress](std::string_view text) {
    return stress ? console.write(text) : platform::console::write_stdout(text);
  });
  auto reporter = make_reporter(report, stream);
  // The HTML page exists before any case runs, or nothing runs.
  std::unique_ptr<HtmlReporter> html;
  std::optional<platform::InterruptCleanup> html_on_interrupt;
  if (options.report_html) {
    HtmlRunInfo info;
    info.program = program_name();
    info.args.assign(command_line_args().begin(), command_line_args().end());
    info.platform = build_platform();
    if (report.stress) {
      info.stress_seed = report.stress->seed;
    }
    if (settings.shuffle) {
      info.shuffle_seed = settings.shuffle_seed;
    }
    info.stress_seed_given = options.stress_seed.has_value();
    info.shuffle_seed_given = options.shuffle_seed.has_value();
    auto created = HtmlReporter::create(*options.report_html, std::move(info), lens);
    if (!created) {
      usage_failure("cannot create the HTML report: " + created.error().render());
    }
    html = std::move(created).value();
    reporter = make_tee_reporter(std::move(reporter), *html);
    // Registered before any case's clean-ups, so it runs after them, with
    // whatever had ended by then.
    html_on_interrupt.emplace([page = html.get(), filtered_out = selection.filtered_out] {
      page->interrupted(filtered_out);
    });
  }

  ExecConfig exec;
  exec.threads = settings.threads;
  exec.capture = settings.capture;
  exec.stack_size = settings.stack_size;
  exec.ignored = options.ignored;
  exec.fail_fast = options.fail_fast;
  exec.ensure_time = options.ensure_time;
  std::copy(std::begin(settings.time_limits), std::end(settings.time_limits),
            std::begin(exec.time_limits));

  const auto start = Clock::now();
  reporter->run_started(selection.cases.size(),
                        settings.shuffle ? std::optional<std::uint64_t>(settings.shuffle_seed)
                                         : std::nullopt);
  RunTotals totals;
  if (stress) {
    const StressPlan& plan = *report.stress;
    console.set_seed(plan.seed);
    console.set_closing(selection.cases.size() - runnable, selection.filtered_out, report.colour);
    // Registered before any trial's own clean-ups, so it runs after them:
    // the summary comes once every trial's processes and home are gone.
    platform::InterruptCleanup summary_on_interrupt(
        [&console, start] { console.interrupted(start); });
    StressConfig config;
    config.count = plan.count;
    // Past about 290 years the clock's range ends; no run gets that far.
    config.duration = std::chrono::seconds(
        std::min<std::uint64_t>(plan.duration_seconds.value_or(0), 9'000'000'000ULL));
    config.seed = plan.seed;
    config.keep_going = plan.keep_going;
    config.summary = trial_summary;
    const std::uint64_t planned_trials = saturating_product(plan.count.value_or(0), runnable);
    config.progress = [&console, &plan, planned_trials](const StressTotals& so_far) {
      console.update(status_line(so_far, plan, planned_trials), so_far);
    };
    totals = execute_trials(selection.cases, exec, config, *reporter);
    console.end_live();
    totals.filtered_out = selection.filtered_out;
    totals.duration = Clock::now() - start;
    reporter->run_finished(totals);
    summary_on_interrupt.release();
  } else {
    totals = execute_cases(selection.cases, exec, *reporter);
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
    (void)platform::console::write_stderr("error: io error when writing the test report: " +
                                          stream.error()->render() + "\n");
    exit_now(101);
  }
  if (totals.failed > 0) {
    exit_now(101);
  }
}

}  // namespace runner
