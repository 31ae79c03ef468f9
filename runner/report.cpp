// What report.h declares beside the reporters themselves: the stream, the
// texts that several report forms share, the listing and the choice of
// reporter.
#include "runner/report.h"

#include <cstdio>
#include <map>
#include <string>

namespace runner {

using detail::kGreen;
using detail::kRed;
using detail::kReset;
using detail::plural;

// An empty text returns before the sink is called, so it can neither fail nor count as a write.
// Once error_ is set nothing here clears it, so whatever the sink took before the failure is all
// it gets.
void ReportStream::write(std::string_view text) {
  if (error_ || text.empty()) {
    return;
  }
  auto status = sink_(text);
  if (!status) {
    error_ = std::move(status).error();
  }
}

std::string trial_tag(const Trial& trial) {
  std::string out = "trial " + std::to_string(trial.index);
  // A planned count of 0 means there is no total to show, so the tag carries the index alone.
  if (trial.planned != 0) {
    out += '/';
    out += std::to_string(trial.planned);
  }
  if (!trial.detail.empty()) {
    out += ", ";
    out += trial.detail;
  }
  return out;
}

// Passed and failed trials both count as run: 80 passed and 10 failed in 45 s is 90 / 0.75 = 120
// per minute.
double trials_per_minute(const RunTotals& totals) {
  if (!totals.stress) {
    return 0.0;
  }
  const double minutes = std::chrono::duration<double>(totals.stress->elapsed).count() / 60.0;
  // An elapsed time of zero would divide by zero, so it gives 0 instead.
  return minutes > 0 ? static_cast<double>(totals.passed + totals.failed) / minutes : 0.0;
}

namespace {

// "hook check 78, stream 120, unlabelled 1": by label, the unlabelled last.
std::string label_counts(const std::map<std::string, std::uint64_t>& counts) {
  std::string out;
  const auto add = [&out](std::string_view label, std::uint64_t count) {
    if (!out.empty()) {
      out += ", ";
    }
    out += std::string(label) + " " + std::to_string(count);
  };
  // The map is sorted, which puts the empty label first; the loop skips it so that it can be added
  // at the end.
  for (const auto& [label, count] : counts) {
    if (!label.empty()) {
      add(label, count);
    }
  }
  if (auto it = counts.find(""); it != counts.end()) {
    add("unlabelled", it->second);
  }
  return out;
}

}  // namespace

std::string test_result_text(const RunTotals& totals, bool colour) {
  // An interrupted run ends with 101 whatever its trials did.
  const bool ok = totals.failed == 0 && !(totals.stress && totals.stress->interrupted);
  std::string verdict = ok ? "ok" : "FAILED";
  if (colour) {
    verdict = std::string(ok ? kGreen : kRed) + verdict + std::string(kReset);
  }
  return "\ntest result: " + verdict + ". " + std::to_string(totals.passed) + " passed; " +
         std::to_string(totals.failed) + " failed; " + std::to_string(totals.ignored) +
         " ignored; " + std::to_string(totals.measured) + " measured; " +
         std::to_string(totals.filtered_out) + " filtered out; finished in " +
         detail::format_seconds(totals.duration, 2) + "s\n\n";
}

// The trial counts come from `run`, the label counts and everything else from its stress part,
// which is dereferenced unchecked. Lines whose total is zero or unset are left out, while the
// opening line and the seed line are always written.
std::string stress_summary_text(const RunTotals& run, const LeftOutReports& left_out,
                                std::size_t kept) {
  const StressTotals& totals = *run.stress;
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.1f", trials_per_minute(run));
  std::string out = "\nstress: " + plural(run.passed + run.failed, "trial") +
                    " run: " + std::to_string(run.passed) + " passed, " +
                    std::to_string(run.failed) + " failed; in " +
                    detail::format_seconds(totals.elapsed, 2) + "s, " + rate +
                    " trials per minute\n";
  if (run.passed != 0) {
    out += "    passed by: " + label_counts(totals.passed_by) + "\n";
  }
  if (run.failed != 0) {
    out += "    failed as: " + label_counts(totals.failed_by) + "\n";
  }
  // Equal bounds print one number; 4 and 12 print "4 to 12". A most of 0 means no limit was
  // recorded, and the line is dropped.
  if (totals.at_once_most != 0) {
    out += "    trials at once: " + std::to_string(totals.at_once_least);
    if (totals.at_once_most != totals.at_once_least) {
      out += " to " + std::to_string(totals.at_once_most);
    }
    out += totals.at_once_by_rate ? " (chosen by the machine's rate)\n" : " (fixed)\n";
  }
  // With the default empty map the sum stays 0, so `kept` is never printed.
  std::uint64_t left_out_count = 0;
  for (const auto& [label, count] : left_out) {
    left_out_count += count;
  }
  if (left_out_count != 0) {
    out += "    reports left out: " + plural(left_out_count, "failed trial") + " after the first " +
           std::to_string(kept) + " (" + label_counts(left_out) + ")\n";
  }
  // The program's text is indented line by line: "a\nb" and "a\nb\n" both give two lines, and an
  // empty line inside it is kept as bare indentation.
  std::string_view section = totals.program_summary;
  while (!section.empty()) {
    const std::size_t end = section.find('\n');
    const std::string_view line = section.substr(0, end);
    out += "    ";
    out += line;
    out += '\n';
    // Without a last newline `end` is npos, and npos + 1 wraps to 0: nothing would be removed and
    // the loop would never end. Hence the whole remainder is dropped in that case.
    section.remove_prefix(end == std::string_view::npos ? section.size() : end + 1);
  }
  if (totals.assurance) {
    out += "    " + totals.assurance->statement + "\n";
  }
  if (totals.until_window) {
    out += totals.reached_window
               ? "    stopped once the window was ruled out (--stress-until-window " +
                     *totals.until_window + ")\n"
               : "    the window of --stress-until-window " + *totals.until_window +
                     " was not ruled out before the run ended\n";
  }
  if (totals.interrupted) {
    out += "    interrupted: the trials still running were stopped\n";
  }
  if (totals.stopped_after_failure) {
    out += "    stopped after the first failed trial (--stress-keep-going runs them all)\n";
  }
  out += "    stress seed: " + std::to_string(totals.seed) +
         " (-Z unstable-options --stress-seed " + std::to_string(totals.seed) +
         " gives every trial the same seed again)\n";
  return out;
}

std::string display_name(const TestDescriptor& test) {
  std::string out = test.name;
  // The expected failure is tested first, so it wins when both flags are set.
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
      // Both console formats leave the switch for the shared return below.
      break;
  }
  return detail::make_console_reporter(config, out);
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
  // The blank line separates names from the count, so an empty listing is just "0 tests, 0
  // benchmarks".
  if (!cases.empty()) {
    out += "\n";
  }
  out += plural(cases.size(), "test") + ", 0 benchmarks\n";
  return out;
}

namespace detail {

// Only an "s" is ever appended, so `noun` must form its plural that way; 0 takes the plural too.
std::string plural(std::size_t count, std::string_view noun) {
  std::string out = std::to_string(count) + " " + std::string(noun);
  if (count != 1) {
    out += "s";
  }
  return out;
}

// The value is rounded to `decimals` places: 1234 ms with 2 gives "1.23". The unit is left to the
// caller.
std::string format_seconds(std::chrono::nanoseconds duration, int decimals) {
  const double seconds = std::chrono::duration<double>(duration).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, seconds);
  return buf;
}

}  // namespace detail
}  // namespace runner
