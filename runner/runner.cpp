// The runner entry: command line, then help, listing or a run with its
// report, then the exit status.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <thread>

#include "platform/console.h"
#include "platform/system.h"
#include "runner/execute.h"
#include "runner/options.h"
#include "runner/report.h"
#include "runner/runtime.h"
#include "runner/selection.h"
#include "runner/test.h"

namespace runner {
namespace {

[[noreturn]] void exit_now(int status) {
  (void)platform::console::flush_stdout();
  std::fflush(nullptr);
  std::_Exit(status);
}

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

}  // namespace

void run_tests(std::span<const TestDescriptor* const> tests) {
  auto parsed = parse_options(command_line_args());
  if (!parsed) {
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
  auto resolved = resolve_settings(
      options, [](std::string_view name) { return platform::get_env(name); },
      std::thread::hardware_concurrency(), clock_seed);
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
  ReportStream stream([](std::string_view text) { return platform::console::write_stdout(text); });
  auto reporter = make_reporter(report, stream);

  ExecConfig exec;
  exec.threads = settings.threads;
  exec.capture = settings.capture;
  exec.stack_size = settings.stack_size;
  exec.ignored = options.ignored;
  exec.fail_fast = options.fail_fast;
  exec.ensure_time = options.ensure_time;
  std::copy(std::begin(settings.time_limits), std::end(settings.time_limits),
            std::begin(exec.time_limits));

  const auto start = std::chrono::steady_clock::now();
  reporter->run_started(selection.cases.size(),
                        settings.shuffle ? std::optional<std::uint64_t>(settings.shuffle_seed)
                                         : std::nullopt);
  RunTotals totals = execute_cases(selection.cases, exec, *reporter);
  totals.filtered_out = selection.filtered_out;
  totals.duration = std::chrono::steady_clock::now() - start;
  reporter->run_finished(totals);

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
