// The console reporters (pretty: one line per case; terse: one character per
// passing or ignored case and a line per failed one; in stress mode the same
// per trial).
#include <algorithm>
#include <cstdio>
#include <tuple>
#include <utility>
#include <vector>

#include "runner/report.h"
#include "text/utf8.h"

namespace runner {
namespace {

using detail::kGreen;
using detail::kRed;
using detail::kReset;
using detail::kYellow;
using detail::plural;

// A terse line ends after this many result characters, so that a console
// (or a line-buffered pipe) sees progress at a steady pace.
constexpr std::size_t kTerseColumns = 87;

class ConsoleReporter final : public Reporter {
 public:
  ConsoleReporter(const ReportConfig& config, ReportStream& out) : config_(config), out_(out) {}

  void run_started(std::size_t count, std::optional<std::uint64_t> shuffle_seed) override {
    total_ = count;
    // What the run was told to do beyond the plain run goes in one pair of
    // brackets: "running 3 tests (shuffle seed: 5, 200 trials each, stress seed: 7)".
    std::string notes;
    if (shuffle_seed) {
      notes = "shuffle seed: " + std::to_string(*shuffle_seed);
    }
    if (const auto& plan = config_.stress) {
      total_ = plan->planned_results;
      notes += notes.empty() ? "" : ", ";
      notes += plan->count
                   ? plural(*plan->count, "trial") + " each"
                   : "trials for " + std::to_string(plan->duration_seconds.value_or(0)) + "s";
      notes += ", stress seed: " + std::to_string(plan->seed);
      if (plan->shard) {
        notes += ", shard " + shard_text(*plan->shard);
        if (!plan->shard->source.empty()) {
          notes += " from " + plan->shard->source;
        }
      }
      if (plan->replay) {
        notes += ", replaying schedule " + *plan->replay;
      }
    }
    std::string line = "\nrunning " + plural(count, "test");
    if (!notes.empty()) {
      line += " (" + notes + ")";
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
    keep(Entry{test.name, 0, test.name, outcome.output}, outcome.status);
  }

  void trial_finished(const Trial& trial, const CaseOutcome& outcome) override {
    const TestDescriptor& test = *trial.test;
    const std::string title = display_name(test) + " [" + trial_tag(trial) + "]";
    if (terse()) {
      write_terse_result(title, outcome.status);
    } else {
      write_result_line(title, test, outcome, true);
    }
    if (outcome.status == CaseOutcome::Status::failed &&
        kept_trial_failures_ >= config_.failure_reports_kept) {
      ++left_out_[trial.label];
      return;
    }
    if (outcome.status == CaseOutcome::Status::failed) {
      ++kept_trial_failures_;
    }
    keep(Entry{test.name, trial.index, std::string(test.name) + " [" + trial_tag(trial) + "]",
               outcome.output},
         outcome.status);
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
    if (totals.stress) {
      out_.write(stress_summary_text(totals, left_out_, config_.failure_reports_kept));
    }
    out_.write(test_result_text(totals, config_.colour));
  }

 private:
  // A case (or trial) kept for the successes or failures section, with
  // its name, its trial (0: not a trial) and its heading.
  struct Entry {
    std::string name;
    std::uint64_t trial;
    std::string title;
    std::string output;
  };

  void keep(Entry entry, CaseOutcome::Status status) {
    if (status == CaseOutcome::Status::failed) {
      failures_.push_back(std::move(entry));
    } else if (status == CaseOutcome::Status::ok && config_.show_output) {
      successes_.push_back(std::move(entry));
    }
  }

  [[nodiscard]] bool terse() const { return config_.format == Format::terse; }

  [[nodiscard]] std::string coloured(std::string_view word, std::string_view colour) const {
    if (!config_.colour) {
      return std::string(word);
    }
    return std::string(colour) + std::string(word) + std::string(kReset);
  }

  void write_line(const TestDescriptor& test, const CaseOutcome& outcome) {
    write_result_line(display_name(test), test, outcome, !config_.single_thread);
  }

  // The result of `title` (a case or a trial), after "test <title> ... "
  // when `with_title` (a single worker thread wrote that when the case
  // started).
  void write_result_line(const std::string& title, const TestDescriptor& test,
                         const CaseOutcome& outcome, bool with_title) {
    std::string line;
    if (with_title) {
      line = "test " + title + " ... ";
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
    const TimeLimits limits = limits_for(config_.time_limits, test.test_kind);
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
    write_terse_result(display_name(test), outcome.status);
  }

  void write_terse_result(const std::string& title, CaseOutcome::Status status) {
    if (status == CaseOutcome::Status::failed) {
      end_terse_line();
      ++done_;
      out_.write(title + " --- " + coloured("FAILED", kRed) + "\n");
      return;
    }
    out_.write(status == CaseOutcome::Status::ok ? coloured(".", kGreen) : coloured("i", kYellow));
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
    // A stress run bounded by time has no total to show.
    if (!config_.stress || total_ != 0) {
      progress += '/';
      progress += std::to_string(total_);
    }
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
    for (const auto& entry : entries) {
      if (!entry.output.empty()) {
        blocks +=
            "---- " + entry.title + " stdout ----\n" + text::decode_lenient(entry.output) + "\n";
      }
    }
    if (!blocks.empty()) {
      out_.write("\n" + blocks);
    }
    out_.write(heading);
    // By name, and a case's trials in their order (not as text: 10 after 9).
    std::vector<const Entry*> sorted;
    sorted.reserve(entries.size());
    for (const auto& entry : entries) {
      sorted.push_back(&entry);
    }
    std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) {
      return std::tie(a->name, a->trial) < std::tie(b->name, b->trial);
    });
    for (const Entry* entry : sorted) {
      out_.write("    " + entry->title + "\n");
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
  // Stress mode: failed trials kept in failures_, and those left out.
  std::size_t kept_trial_failures_ = 0;
  LeftOutReports left_out_;
};

}  // namespace

std::unique_ptr<Reporter> detail::make_console_reporter(const ReportConfig& config,
                                                        ReportStream& out) {
  return std::make_unique<ConsoleReporter>(config, out);
}

}  // namespace runner
