// The --report-html reporter: the run's events into the renderer's model,
// the model into one file. Kept apart from the other reporters so that the
// page's wiring stays in one place.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "html_report/page.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "runner/report_html.h"
#include "runner/rerun.h"

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;

html_report::Tenths tenths(std::chrono::nanoseconds at) { return tenths_of_ms(at); }

// Without a program's lens: every event a tick on one lane, so that the
// page still shows when things happened.
html_report::Timeline plain_lanes(const CaseTimeline& timeline) {
  html_report::Timeline out;
  out.summary = timeline.summary;
  // A timeline without events keeps its summary but gets no lane, so nothing is drawn for it.
  if (timeline.events.empty()) {
    return out;
  }
  html_report::Lane lane;
  lane.name = "events";
  lane.tick_name = "event";
  // The lane starts at zero and not at the first event, so a wait before that event shows as a
  // gap. Events at 1.5 ms and 4.0 ms become ticks 15 and 40 on a lane from 0 to 40.
  lane.start = 0;
  for (const TimedEvent& event : timeline.events) {
    lane.ticks.push_back(tenths(event.at));
    // Taking the largest time, not that of the last element, means the events need not arrive in
    // time order.
    out.last = std::max(out.last, tenths(event.at));
  }
  lane.end = out.last;
  out.lanes.push_back(std::move(lane));
  return out;
}

// Without a program's lens: a trial passed or failed.
constexpr std::uint16_t kPassed = 0;
// These numbers follow the order of the categories in plain_key, 0 for passed and 1 for failed.
// Reordering that list means changing them too, or trials would be marked with the wrong category.
constexpr std::uint16_t kFailed = 1;

html_report::MapKey plain_key() {
  html_report::MapKey key;
  key.categories = {{"passed", "trial-passed", "#2da44e", false},
                    {"failed", "trial-failed", "#cf222e", true}};
  key.passing = "passing trial";
  return key;
}

// The line for the platform's shell that runs `program` with `args` under
// the run's shaping variables.
std::string command_line(const HtmlRunInfo& info, std::vector<std::string> args) {
  return shell_line(Command{info.program, std::move(args), info.environment}, native_shell());
}

}  // namespace

// The preprocessor picks the names, so the text tells what the program was built for and not what
// it runs on. A target that is neither Windows nor Apple reports Linux, and a processor other than
// the two tested for adds no suffix.
std::string build_platform() {
#ifdef _WIN32
  std::string out = "Windows";
#elif defined(__APPLE__)
  std::string out = "macOS";
#else
  std::string out = "Linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  out += " x86_64";
#elif defined(__aarch64__)
  out += " aarch64";
#endif
  return out;
}

// The build may define RACE_BUILD_ID as a string; without it the description is empty.
std::string build_description() {
#ifdef RACE_BUILD_ID
  return RACE_BUILD_ID;
#else
  return {};
#endif
}

// Splits the time into a calendar day and the time within that day. Both steps round down, not
// towards zero, so a time before 1970 still lands on the right day: -1 ns gives 1969-12-31
// 23:59:59 UTC.
std::string utc_time_text(std::int64_t ns_since_epoch) {
  using namespace std::chrono;
  const sys_time<nanoseconds> at{nanoseconds(ns_since_epoch)};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{floor<seconds>(at - day)};
  // A 64-bit count of nanoseconds stays within four-digit years, so the text takes 23 characters
  // and fits. The casts give each argument exactly the type its format names, since the library's
  // own count types differ between platforms.
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld UTC",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long long>(time.hours().count()),
                static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return text;
}

// Fills the parts of the page that are known before a test runs; create does the first write. The
// lens is kept as a plain pointer, so it must outlive the reporter, and null selects plain_key,
// plain_lanes and empty counts throughout.
HtmlReporter::HtmlReporter(std::string path, HtmlRunInfo info, const TimelineLens* lens)
    : path_(std::move(path)), info_(std::move(info)), lens_(lens), started_(Clock::now()) {
  html_report::Header& h = report_.header;
  const std::string& program = info_.program;
  // Both separators are looked for on every platform, so "out\bin/tests" gives "tests". A name
  // without a separator is used whole.
  const auto slash = program.find_last_of("/\\");
  h.program = slash == std::string::npos ? program : program.substr(slash + 1);
  h.product = lens_ != nullptr ? lens_->product() : std::string();
  report_.key = lens_ != nullptr ? lens_->map_key() : plain_key();
  h.platform = info_.platform;
  h.wine = info_.wine;
  h.build = info_.build;
  h.parallelism = info_.parallelism;
  // The shown start time comes from the wall clock, while started_ uses the steady clock, so a
  // clock change during the run cannot distort the elapsed time.
  h.started = utc_time_text(static_cast<std::int64_t>(platform::wall_clock_ns()));
  for (const EnvAssignment& set : info_.environment) {
    h.environment.emplace_back(set.name, set.value);
  }
  h.stress_seed = info_.stress_seed;
  h.shuffle_seed = info_.shuffle_seed;
  // Having a stress seed is what makes this a stress run. The flag later keeps case_finished from
  // adding sections and makes interrupted work out a trial rate.
  report_.stress = info_.stress_seed.has_value();
  std::vector<std::string> again = info_.args;
  // A seed is appended only when the run has one that was not given, so that the rerun line
  // repeats the same run without naming an option twice. A seed of 42 that was not given adds
  // "--stress-seed 42".
  if (info_.stress_seed && !info_.stress_seed_given) {
    again.insert(again.end(), {"--stress-seed", std::to_string(*info_.stress_seed)});
  }
  if (info_.shuffle_seed && !info_.shuffle_seed_given) {
    again.insert(again.end(), {"--shuffle-seed", std::to_string(*info_.shuffle_seed)});
  }
  h.rerun = command_line(info_, std::move(again));
}

// Writes the page once before handing the reporter out, so a path that cannot be written is
// reported here and not after a long run. On failure the caller gets the error and the reporter is
// destroyed.
platform::Result<std::unique_ptr<HtmlReporter>> HtmlReporter::create(std::string path,
                                                                     HtmlRunInfo info,
                                                                     const TimelineLens* lens) {
  std::unique_ptr<HtmlReporter> reporter(new HtmlReporter(std::move(path), std::move(info), lens));
  // The lock is declared after the reporter, so on the error path it is released before the mutex
  // it refers to is destroyed.
  const std::lock_guard<std::mutex> lock(reporter->mutex_);
  if (auto status = reporter->write_locked(); !status) {
    return std::move(status).error();
  }
  return reporter;
}

// The caller must hold mutex_, since this reads report_ and sets error_. The whole page is
// rendered anew each time, and a later write that succeeds clears the error of an earlier one.
platform::Status HtmlReporter::write_locked() {
  auto status = platform::write_file(path_, html_report::render_page(report_));
  if (!status) {
    error_ = status.error();
  } else {
    error_.reset();
  }
  return status;
}

// Keeps the failures ahead of the passes and holds at most kSectionsShown failures. A failure
// beyond that only raises failures_left_out; passing sections do not count towards the limit.
void HtmlReporter::add_section(html_report::Section section) {
  std::size_t failed = 0;
  for (const html_report::Section& kept : report_.sections) {
    failed += kept.failed ? 1 : 0;
  }
  if (section.failed && failed >= html_report::kSectionsShown) {
    ++report_.failures_left_out;
    return;
  }
  // Failures first: a passing plain case goes after every one of them.
  if (section.failed) {
    // Inserting before the first pass keeps the failures in order of arrival: with F1, F2, P1
    // held, F3 goes between F2 and P1. If no pass is held, the search returns the end and the
    // insert appends.
    const auto first_passed = std::find_if(report_.sections.begin(), report_.sections.end(),
                                           [](const html_report::Section& s) { return !s.failed; });
    report_.sections.insert(first_passed, std::move(section));
  } else {
    report_.sections.push_back(std::move(section));
  }
}

// Adds a row for a failure even when add_section then leaves its section out, so the table still
// lists it. The id is the same number that the section holds in its row field.
void HtmlReporter::add_row(std::uint64_t id, std::string name, std::string schedule,
                           std::string counts, const std::string& message, std::string replay) {
  html_report::FailureRow row;
  row.id = id;
  row.name = std::move(name);
  row.schedule = std::move(schedule);
  row.counts = std::move(counts);
  // The table shows the first line; a long message need not be kept whole.
  row.message = message.substr(0, std::min<std::size_t>(message.size(), 1024));
  row.replay = std::move(replay);
  report_.failure_rows.push_back(std::move(row));
}

void HtmlReporter::run_started(std::size_t, std::optional<std::uint64_t>) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Restarts the clock set by the constructor, so that an interrupted run's elapsed time leaves
  // out the setup before the first test.
  started_ = Clock::now();
}

void HtmlReporter::case_started(const TestDescriptor&) {}
void HtmlReporter::case_slow(const TestDescriptor&, std::uint64_t) {}

void HtmlReporter::case_finished(const TestDescriptor& test, const CaseOutcome& outcome) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Once run_finished or interrupted has closed the page, late results are dropped, so the counts
  // stay as they were written.
  if (closed_) {
    return;
  }
  html_report::Header& h = report_.header;
  if (outcome.status == CaseOutcome::Status::ignored) {
    ++h.ignored;
    return;
  }
  const bool failed = outcome.status == CaseOutcome::Status::failed;
  ++(failed ? h.failed : h.passed);
  if (report_.stress) {
    // A stress run's passing cases are its trials, on the map.
    return;
  }
  html_report::Section section;
  section.title = display_name(test);
  section.failed = failed;
  section.message = outcome.message;
  section.output = outcome.output;
  section.reruns.push_back({"replay", command_line(info_, {"--exact", test.name})});
  section.timeline =
      lens_ != nullptr ? lens_->lanes(outcome.timeline) : plain_lanes(outcome.timeline);
  if (failed) {
    // Ids start at 1, as the row is not yet added when the size is read. The section and its row
    // share the id.
    const std::uint64_t id = report_.failure_rows.size() + 1;
    section.row = id;
    // This must come before add_section, which moves the section away while its title and replay
    // command are still needed here. The list of reruns has an entry, pushed above.
    add_row(id, section.title, std::string(),
            lens_ != nullptr ? lens_->counts(outcome.timeline) : std::string(), outcome.message,
            section.reruns.front().command);
  }
  add_section(std::move(section));
}

// Each trial that arrives before closing is counted and leaves a mark; a failed one also gets a
// section and a table row.
void HtmlReporter::trial_finished(const Trial& trial, const CaseOutcome& outcome) {
  const TestDescriptor& test = *trial.test;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) {
    return;
  }
  const bool failed = outcome.status == CaseOutcome::Status::failed;
  ++(failed ? report_.header.failed : report_.header.passed);
  html_report::TrialMark mark;
  if (lens_ != nullptr) {
    mark = lens_->mark(trial, !failed, trial.timeline);
  } else {
    mark.category = failed ? kFailed : kPassed;
  }
  // Set after the lens has returned its mark, so the index is the trial's own whatever the lens
  // put there.
  mark.index = trial.index;
  report_.trials.push_back(mark);
  if (!failed) {
    return;
  }
  html_report::Section section;
  section.title = display_name(test) + " [" + trial_tag(trial) + "]";
  section.failed = true;
  section.message = outcome.message;
  section.output = outcome.output;
  if (const auto& rerun = outcome.rerun) {
    // The exact schedule first: with a program that plans schedules from
    // the trials before, the seed form may run another.
    if (rerun->exact) {
      section.reruns.push_back(
          {"replay (exact schedule, " + std::to_string(kReplayTrials) + " trials)",
           shell_line(*rerun->exact, native_shell())});
    }
    if (rerun->seed) {
      section.reruns.push_back(
          {"seed form: " + seed_form_gives(rerun->index, rerun->exact.has_value()),
           shell_line(*rerun->seed, native_shell())});
    }
  }
  section.timeline = lens_ != nullptr ? lens_->lanes(trial.timeline) : plain_lanes(trial.timeline);
  // The trial's number serves as the id, where case_finished counts rows, so the mark, the section
  // and the row all carry the same number.
  section.row = trial.index;
  add_row(trial.index, "trial " + std::to_string(trial.index), trial.detail,
          lens_ != nullptr ? lens_->counts(trial.timeline) : std::string(), outcome.message,
          section.reruns.empty() ? std::string() : section.reruns.front().command);
  add_section(std::move(section));
}

// The final totals replace the counts kept while running, and closed_ is set before the last write
// so that nothing can alter the model afterwards.
void HtmlReporter::run_finished(const RunTotals& totals) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) {
    return;
  }
  closed_ = true;
  html_report::Header& h = report_.header;
  h.passed = totals.passed;
  h.failed = totals.failed;
  h.ignored = totals.ignored;
  h.filtered_out = totals.filtered_out;
  // An interruption outranks failures: a stress run stopped early with three failures gets the
  // verdict interrupted, not failed.
  const bool interrupted = totals.stress && totals.stress->interrupted;
  h.verdict = interrupted         ? html_report::Verdict::interrupted
              : totals.failed > 0 ? html_report::Verdict::failed
                                  : html_report::Verdict::ok;
  if (totals.stress) {
    h.trials_per_minute = trials_per_minute(totals);
    if (lens_ != nullptr) {
      report_.zoom = lens_->zoom(totals.stress->program_findings);
      report_.map_lines = lens_->map_lines(totals.stress->program_findings);
    }
    // What the run rules out stands with the trials that it rests on.
    if (report_.zoom && totals.stress->assurance) {
      report_.zoom->assurance = totals.stress->assurance->statement;
    }
  }
  // The whole run's time, as the console's closing line counts it.
  h.elapsed = totals.duration;
  (void)write_locked();
}

// Ends the page without final totals, so the passed, failed and ignored counts are those gathered
// so far. Whichever of this and run_finished comes first closes the page, and the other then does
// nothing.
void HtmlReporter::interrupted(std::uint64_t filtered_out) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) {
    return;
  }
  closed_ = true;
  report_.header.verdict = html_report::Verdict::interrupted;
  report_.header.filtered_out = filtered_out;
  report_.header.elapsed = Clock::now() - started_;
  if (report_.stress) {
    // trials_per_minute takes totals, so a small set is built with the counts and the elapsed
    // time; emplace creates the stress part that holds the latter.
    RunTotals so_far;
    so_far.passed = report_.header.passed;
    so_far.failed = report_.header.failed;
    so_far.stress.emplace().elapsed = report_.header.elapsed;
    report_.header.trials_per_minute = trials_per_minute(so_far);
  }
  (void)write_locked();
}

// The closing calls return nothing and drop the write's status, so this is where a caller learns
// that the last write failed. Empty means that it succeeded.
std::optional<platform::Error> HtmlReporter::error() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

namespace {

// Passes each event to both reporters, the first one before the second. It owns the first but only
// refers to the second, which must outlive it. The calls interrupted and error are not passed on
// and must be made on the HtmlReporter itself.
class TeeReporter final : public Reporter {
 public:
  TeeReporter(std::unique_ptr<Reporter> first, Reporter& second)
      : first_(std::move(first)), second_(second) {}
  void run_started(std::size_t count, std::optional<std::uint64_t> seed) override {
    first_->run_started(count, seed);
    second_.run_started(count, seed);
  }
  void case_started(const TestDescriptor& test) override {
    first_->case_started(test);
    second_.case_started(test);
  }
  void case_slow(const TestDescriptor& test, std::uint64_t limit) override {
    first_->case_slow(test, limit);
    second_.case_slow(test, limit);
  }
  void case_finished(const TestDescriptor& test, const CaseOutcome& outcome) override {
    first_->case_finished(test, outcome);
    second_.case_finished(test, outcome);
  }
  void trial_finished(const Trial& trial, const CaseOutcome& outcome) override {
    first_->trial_finished(trial, outcome);
    second_.trial_finished(trial, outcome);
  }
  void run_finished(const RunTotals& totals) override {
    first_->run_finished(totals);
    second_.run_finished(totals);
  }

 private:
  std::unique_ptr<Reporter> first_;
  Reporter& second_;
};

}  // namespace

std::unique_ptr<Reporter> make_tee_reporter(std::unique_ptr<Reporter> first, Reporter& second) {
  return std::make_unique<TeeReporter>(std::move(first), second);
}

}  // namespace runner
