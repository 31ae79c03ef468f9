// The HTML report of a run (--report-html): a reporter that fills the
// renderer's model (html_report/model.h) from the run's events and writes
// the page (html_report/page.h) into one file.
//
// The runner carries a program's timelines without reading meaning into
// them; what they mean for the page (which events are a process's start and
// end, where a trial lies on the map, what kind of trial it was and what the
// kinds and axes are called) the program tells through a TimelineLens.
// Without one each timeline is one lane of ticks, trials are passed or
// failed, and the map has nowhere to place a trial.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "html_report/model.h"
#include "platform/error.h"
#include "runner/report.h"
#include "runner/rerun.h"
#include "runner/runtime.h"

namespace runner {

// What a program's timelines mean on the HTML report. Called on the
// runner's thread only.
class TimelineLens {
 public:
  virtual ~TimelineLens() = default;
  // The product the program drives, for the header; empty when none.
  [[nodiscard]] virtual std::string product() const = 0;
  // One run of a case as lanes on one time axis.
  [[nodiscard]] virtual html_report::Timeline lanes(const CaseTimeline& timeline) const = 0;
  // The words and colours of the schedule map, which the marks' categories
  // and ways across index.
  [[nodiscard]] virtual html_report::MapKey map_key() const = 0;
  // One trial's mark on the schedule map (its index is filled in after).
  [[nodiscard]] virtual html_report::TrialMark mark(const Trial& trial, bool passed,
                                                    const CaseTimeline& timeline) const = 0;
  // What a failed case or trial counted (for the failures table); empty
  // when the lens knows nothing to count.
  [[nodiscard]] virtual std::string counts(const CaseTimeline& timeline) const {
    (void)timeline;
    return {};
  }
  // The zoom panel that the program's findings at the run's end give, and
  // the lines they draw on the schedule map; none by default.
  [[nodiscard]] virtual std::optional<html_report::Zoom> zoom(const Findings& findings) const {
    (void)findings;
    return std::nullopt;
  }
  [[nodiscard]] virtual std::vector<html_report::MapLine> map_lines(
      const Findings& findings) const {
    (void)findings;
    return {};
  }
};

// What the page's header says besides the events.
struct HtmlRunInfo {
  // The program as started and its arguments, for the command lines that
  // run it again.
  std::string program;
  std::vector<std::string> args;
  // The variables that shaped the run, which those command lines set.
  std::vector<EnvAssignment> environment;
  std::string platform;
  // The Wine version the program runs under, if it does.
  std::optional<std::string> wine;
  // The program's build (version or commit), if the build knows it.
  std::string build;
  // How many cases or trials run at once.
  std::optional<std::uint64_t> parallelism;
  // Stress mode's seed; the shuffle seed of a run in random order.
  std::optional<std::uint64_t> stress_seed;
  std::optional<std::uint64_t> shuffle_seed;
  // The run's seeds were given on its command line (else the rerun command
  // adds them).
  bool stress_seed_given = false;
  bool shuffle_seed_given = false;
};

// "Linux x86_64", "Windows x86_64": what the program was built for.
std::string build_platform();

// The program's build as the build system described it ("v1.2-3-gabc1234",
// a commit), empty when it did not know.
std::string build_description();

// `ns` since the Unix epoch as "2027-01-01 08:30:00 UTC".
std::string utc_time_text(std::int64_t ns_since_epoch);

// The reporter behind --report-html. Safe to call from two threads: the
// runner's, with the events, and an interrupt's clean-up, which writes the
// page of what has ended once and makes every later write do nothing.
class HtmlReporter final : public Reporter {
 public:
  // Creates (or empties) the file at `path` and writes into it the page of
  // a run that has not finished yet, so that a run that is killed leaves a
  // page that says so. `lens` may be null; it must outlive the reporter.
  static platform::Result<std::unique_ptr<HtmlReporter>> create(std::string path, HtmlRunInfo info,
                                                                const TimelineLens* lens);

  void run_started(std::size_t count, std::optional<std::uint64_t> shuffle_seed) override;
  void case_started(const TestDescriptor& test) override;
  void case_slow(const TestDescriptor& test, std::uint64_t limit_seconds) override;
  void case_finished(const TestDescriptor& test, const CaseOutcome& outcome) override;
  void trial_finished(const Trial& trial, const CaseOutcome& outcome) override;
  // Writes the finished page; its error, if any, is kept for error().
  void run_finished(const RunTotals& totals) override;

  // For the interrupt's clean-up: writes the page of the cases and trials
  // that ended, `filtered_out` counted aside, as an interrupted run.
  void interrupted(std::uint64_t filtered_out);

  // The error of the last write of the page, if it failed.
  [[nodiscard]] std::optional<platform::Error> error() const;

 private:
  HtmlReporter(std::string path, HtmlRunInfo info, const TimelineLens* lens);
  // Writes the page of report_ as it stands; mutex_ held.
  platform::Status write_locked();
  // A failed case or trial gets a section while fewer than kSectionsShown
  // have one; later ones are counted.
  void add_section(html_report::Section section);
  // Every failed case or trial gets a row.
  void add_row(std::uint64_t id, std::string name, std::string schedule, std::string counts,
               const std::string& message, std::string replay);

  mutable std::mutex mutex_;
  std::string path_;
  HtmlRunInfo info_;
  const TimelineLens* lens_;
  html_report::RunReport report_;
  std::chrono::steady_clock::time_point started_;
  bool closed_ = false;
  std::optional<platform::Error> error_;
};

// A reporter that hands every event to `first`, then to `second`.
std::unique_ptr<Reporter> make_tee_reporter(std::unique_ptr<Reporter> first, Reporter& second);

}  // namespace runner
