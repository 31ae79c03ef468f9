// The console reporters (pretty: one line per case; terse: one character per
// passing or ignored case and a line per failed one), the listing and the
// choice of reporter.
#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "runner/report.h"
#include "text/utf8.h"

namespace runner {
namespace {

constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kReset = "\x1b[0m";

// A terse line ends after this many result characters, so that a console
// (or a line-buffered pipe) sees progress at a steady pace.
constexpr std::size_t kTerseColumns = 87;

std::string plural(std::size_t count, std::string_view noun) {
  std::string out = std::to_string(count) + " " + std::string(noun);
  if (count != 1) {
    out += "s";
  }
  return out;
}

class ConsoleReporter final : public Reporter {
 public:
  ConsoleReporter(const ReportConfig& config, ReportStream& out) : config_(config), out_(out) {}

  void run_started(std::size_t count, std::optional<std::uint64_t> shuffle_seed) override {
    total_ = count;
    std::string line = "\nrunning " + plural(count, "test");
    if (shuffle_seed) {
      line += ", shuffle seed: " + std::to_string(*shuffle_seed);
    }
    out_.write(line + "\n");
  }

  void case_started(const TestDescriptor& test) override {
    if (!terse() && config_.single_thread) {
      out_.write("test " + display_name(test) + " ... ");
    }
  }

  void case_slow(const TestDescriptor& test, std::uint64_t limit_seconds) override {
    if (terse()) {
      end_terse_line();
    }
    out_.write("test " + std::string(test.name) + " has been running for over " +
               std::to_string(limit_seconds) + " seconds\n");
  }

  void case_finished(const TestDescriptor& test, const CaseOutcome& outcome) override {
    if (terse()) {
      write_terse(test, outcome);
    } else {
      write_line(test, outcome);
    }
    if (outcome.status == CaseOutcome::Status::failed) {
      failures_.emplace_back(&test, outcome.output);
    } else if (outcome.status == CaseOutcome::Status::ok && config_.show_output) {
      successes_.emplace_back(&test, outcome.output);
    }
  }

  // In terse form the line of the last results stays open: the "\n" that
  // starts the next section ends it.
  void run_finished(const RunTotals& totals) override {
    if (config_.show_output) {
      write_section("successes", successes_);
    }
    if (!failures_.empty()) {
      write_section("failures", failures_);
    }
    const bool ok = totals.failed == 0;
    out_.write("\ntest result: " + coloured(ok ? "ok" : "FAILED", ok ? kGreen : kRed) + ". " +
               std::to_string(totals.passed) + " passed; " + std::to_string(totals.failed) +
               " failed; " + std::to_string(totals.ignored) + " ignored; " +
               std::to_string(totals.measured) + " measured; " +
               std::to_string(totals.filtered_out) + " filtered out; finished in " +
               detail::format_seconds(totals.duration, 2) + "s\n\n");
  }

 private:
  using Entry = std::pair<const TestDescriptor*, std::string>;

  [[nodiscard]] bool terse() const { return config_.format == Format::terse; }

  [[nodiscard]] std::string coloured(std::string_view word, std::string_view colour) const {
    if (!config_.colour) {
      return std::string(word);
    }
    return std::string(colour) + std::string(word) + std::string(kReset);
  }

  void write_line(const TestDescriptor& test, const CaseOutcome& outcome) {
    std::string line;
    if (!config_.single_thread) {
      line = "test " + display_name(test) + " ... ";
    }
    switch (outcome.status) {
      case CaseOutcome::Status::ok:
        line += coloured("ok", kGreen);
        break;
      case CaseOutcome::Status::failed:
        line +=
            coloured(outcome.time_limit_exceeded ? "FAILED (time limit exceeded)" : "FAILED", kRed);
        break;
      case CaseOutcome::Status::ignored:
        line +=
            coloured(test.ignore_message != nullptr ? "ignored, " + std::string(test.ignore_message)
                                                    : std::string("ignored"),
                     kYellow);
        break;
    }
    if (config_.report_time && outcome.status != CaseOutcome::Status::ignored) {
      line += ' ';
      line += timing(test, outcome.duration);
    }
    out_.write(line + "\n");
  }

  // "<1.234s>", yellow past the warn limit and red past the critical one.
  [[nodiscard]] std::string timing(const TestDescriptor& test,
                                   std::chrono::nanoseconds duration) const {
    std::string text = "<";
    text += detail::format_seconds(duration, 3);
    text += "s>";
    const auto kind = static_cast<std::size_t>(test.test_kind);
    const TimeLimits limits = config_.time_limits[kind < 4 ? kind : 1];
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    if (static_cast<std::uint64_t>(ms) >= limits.critical_ms) {
      return coloured(text, kRed);
    }
    if (static_cast<std::uint64_t>(ms) >= limits.warn_ms) {
      return coloured(text, kYellow);
    }
    return text;
  }

  // A passing or ignored case adds one character to the current line; a
  // failed one gets a line of its own, with its name, so that it can be seen
  // before the run ends.
  void write_terse(const TestDescriptor& test, const CaseOutcome& outcome) {
    if (outcome.status == CaseOutcome::Status::failed) {
      end_terse_line();
      ++done_;
      out_.write(display_name(test) + " --- " + coloured("FAILED", kRed) + "\n");
      return;
    }
    out_.write(outcome.status == CaseOutcome::Status::ok ? coloured(".", kGreen)
                                                         : coloured("i", kYellow));
    ++done_;
    if (++on_line_ == kTerseColumns) {
      end_terse_line();
    }
  }

  // Ends a line that holds results with the progress " <done>/<total>".
  void end_terse_line() {
    if (on_line_ == 0) {
      return;
    }
    std::string progress = " ";
    progress += std::to_string(done_);
    progress += '/';
    progress += std::to_string(total_);
    progress += '\n';
    out_.write(progress);
    on_line_ = 0;
  }

  void write_section(std::string_view title, const std::vector<Entry>& entries) {
    std::string heading = "\n";
    heading += title;
    heading += ":\n";
    out_.write(heading);
    std::string blocks;
    for (const auto& [test, output] : entries) {
      if (!output.empty()) {
        blocks += "---- " + std::string(test->name) + " stdout ----\n" +
                  text::decode_lenient(output) + "\n";
      }
    }
    if (!blocks.empty()) {
      out_.write("\n" + blocks);
    }
    out_.write(heading);
    std::vector<std::string_view> names;
    names.reserve(entries.size());
    for (const auto& entry : entries) {
      names.emplace_back(entry.first->name);
    }
    std::sort(names.begin(), names.end());
    for (auto name : names) {
      out_.write("    " + std::string(name) + "\n");
    }
  }

  ReportConfig config_;
  ReportStream& out_;
  std::size_t total_ = 0;
  std::size_t done_ = 0;
  // Results on the current terse line.
  std::size_t on_line_ = 0;
  std::vector<Entry> failures_;
  std::vector<Entry> successes_;
};

}  // namespace

void ReportStream::write(std::string_view text) {
  if (error_ || text.empty()) {
    return;
  }
  auto status = sink_(text);
  if (!status) {
    error_ = std::move(status).error();
  }
}

std::string display_name(const TestDescriptor& test) {
  std::string out = test.name;
  if (test.expect_build_failure) {
    out += " - compile fail";
  } else if (test.build_only) {
    out += " - compile";
  }
  return out;
}

std::unique_ptr<Reporter> make_reporter(const ReportConfig& config, ReportStream& out) {
  switch (config.format) {
    case Format::json:
      return detail::make_json_reporter(config, out);
    case Format::junit:
      return detail::make_junit_reporter(config, out);
    case Format::pretty:
    case Format::terse:
      break;
  }
  return std::make_unique<ConsoleReporter>(config, out);
}

std::string list_text(std::span<const TestDescriptor* const> cases, Format format) {
  if (format == Format::json) {
    return detail::json_list_text(cases);
  }
  std::string out;
  for (const TestDescriptor* test : cases) {
    out += std::string(test->name) + ": test\n";
  }
  if (format == Format::terse) {
    return out;
  }
  if (!cases.empty()) {
    out += "\n";
  }
  out += plural(cases.size(), "test") + ", 0 benchmarks\n";
  return out;
}

namespace detail {

std::string format_seconds(std::chrono::nanoseconds duration, int decimals) {
  const double seconds = std::chrono::duration<double>(duration).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, seconds);
  return buf;
}

}  // namespace detail
}  // namespace runner
