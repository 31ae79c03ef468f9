// Trials of stress mode: the order and number of trials, the stop after a
// failed trial and --stress-keep-going, the worker limit, what each trial's
// case sees and what the reporter is told.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runner/check.h"
#include "runner/execute.h"
#include "runner/rerun.h"
#include "runner/runtime.h"
#include "runner/shard.h"
#include "runner/trial.h"

namespace runner {
namespace {

using namespace std::chrono_literals;

TestDescriptor make(const char* name, TestFunction fn) {
  return TestDescriptor{
      name,  false,          nullptr, "runner/execute_trials_test.cpp", 1, 1, 1, 1, {}, false,
      false, TestKind::unit, fn};
}

// Records the trials as the runner's thread reports them, and lets a case
// wait until a given trial has been reported.
class TrialRecorder final : public Reporter {
 public:
  void run_started(std::size_t, std::optional<std::uint64_t>) override {}
  void case_started(const TestDescriptor& test) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("start " + std::string(test.name));
  }
  void case_slow(const TestDescriptor&, std::uint64_t) override {}
  void case_finished(const TestDescriptor& test, const CaseOutcome& outcome) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::string(test.name) +
                      (outcome.status == CaseOutcome::Status::ignored ? " ignored" : " ended"));
  }
  void trial_finished(const Trial& trial, const CaseOutcome& outcome) override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::string(trial.test->name) + " " + std::to_string(trial.index) +
                        (outcome.status == CaseOutcome::Status::ok ? " ok" : " failed"));
      trials_.emplace_back(trial, outcome);
    }
    changed_.notify_all();
  }
  void run_finished(const RunTotals&) override {}

  // Waits until `count` trials have been reported (false after `limit`, a
  // bound that only a broken runner reaches).
  bool wait_for_trials(std::size_t count, std::chrono::milliseconds limit = 20s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return trials_.size() >= count; });
  }
  std::vector<std::string> events() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::pair<Trial, CaseOutcome>> trials() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return trials_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::pair<Trial, CaseOutcome>> trials_;
};

// What the cases below share with their test; a case is a plain function.
struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  int active = 0;
  int peak = 0;
  bool released = false;
  int limit = 0;
  TrialRecorder* recorder = nullptr;
  std::vector<Trial> seen;
  std::vector<std::size_t> schedules;
};
Shared* g_shared = nullptr;

class ExecuteTrials : public testing::Test {
 protected:
  void SetUp() override { g_shared = &shared_; }
  void TearDown() override { g_shared = nullptr; }
  Shared shared_;
};

Trial this_trial() { return expect_present(current_trial(), "the case runs without a trial"); }

// Records its trial; fails on trial 3 with a label and a detail.
TestResult fails_on_third() {
  const Trial trial = this_trial();
  {
    const std::lock_guard<std::mutex> lock(g_shared->mutex);
    g_shared->seen.push_back(trial);
  }
  set_trial_detail("pause " + std::to_string(trial.index) + " ms");
  if (trial.index == 3) {
    set_trial_label("exactly-once violation");
    fail("delivered twice");
  }
  set_trial_label(trial.index % 2 == 0 ? "stream" : "hook check");
  return TestResult::success();
}

// Counts the trials running at once and holds each until `limit` of them
// have run at the same time, so that a runner that runs fewer at once than
// it may never lets them go.
TestResult meets_the_others() {
  std::unique_lock<std::mutex> lock(g_shared->mutex);
  ++g_shared->active;
  g_shared->peak = std::max(g_shared->peak, g_shared->active);
  if (g_shared->active >= g_shared->limit) {
    g_shared->released = true;
    g_shared->changed.notify_all();
  }
  const bool met = g_shared->changed.wait_for(lock, 20s, [] { return g_shared->released; });
  --g_shared->active;
  lock.unlock();
  assert_eq(met, true, "fewer trials than allowed ran at once");
  return TestResult::success();
}

// Trial 1 fails at once; trial 2 ends only after the runner has reported
// trial 1, so the run must wait for it after the failure.
TestResult first_fails_second_lingers() {
  const Trial trial = this_trial();
  if (trial.index == 1) {
    fail("the first trial failed");
  }
  assert_eq(g_shared->recorder->wait_for_trials(1), true, "trial 1 was never reported");
  set_trial_label("finished after the failure");
  return TestResult::success();
}

TestResult plain_pass() {
  (void)this_trial();
  return TestResult::success();
}

// States that it rules out a window of 10 µs once it has been told of
// `enough` trials, narrower ones never; and a statement once the run ends.
class WindowSummary final : public TrialSummary {
 public:
  explicit WindowSummary(std::size_t enough) : enough_(enough) {}
  void add(const Trial& trial) override {
    (void)trial;
    ++told_;
  }
  [[nodiscard]] std::string text() const override { return ""; }
  [[nodiscard]] bool states_window() const override { return true; }
  [[nodiscard]] bool rules_out(std::chrono::nanoseconds window) const override {
    return told_ >= enough_ && window >= std::chrono::microseconds(10);
  }
  [[nodiscard]] std::optional<Assurance> assurance() const override {
    return Assurance{"rules out: " + std::to_string(told_) + " trials' worth", {}};
  }
  std::size_t told_ = 0;

 private:
  std::size_t enough_;
};

// --stress-until-window: no trial starts once the window is ruled out;
// a count bounds the run as well, and a failure ends it with no statement.
TEST_F(ExecuteTrials, UntilAWindowTrialsGoOnUntilItIsRuledOutOrTheBoundComesFirst) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> count;
    std::chrono::nanoseconds window;
    bool fails;
    std::size_t trials;
    bool reached;
  };
  const Case cases[] = {
      {"reached without a bound", std::nullopt, std::chrono::microseconds(20), false, 7, true},
      {"reached within the count", 50, std::chrono::microseconds(10), false, 7, true},
      {"the count first", 5, std::chrono::microseconds(10), false, 5, false},
      {"never reached: the count ends it", 12, std::chrono::microseconds(5), false, 12, false},
      {"a failure first", std::nullopt, std::chrono::microseconds(20), true, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestDescriptor test = make("window", c.fails ? fails_on_third : plain_pass);
    StressPlan stress;
    stress.count = c.count;
    stress.until_window = c.window;
    stress.until_window_text = "W";
    WindowSummary summary(7);
    stress.summary = &summary;
    TrialRecorder recorder;
    // One worker, so that no trial is already running when the window is
    // reached.
    ExecConfig config;
    config.threads = 1;
    const RunTotals totals = execute_trials({&test}, config, stress, recorder);
    ASSERT_TRUE(totals.stress.has_value());
    EXPECT_EQ(totals.passed + totals.failed, c.trials);
    EXPECT_EQ(totals.stress->reached_window, c.reached);
    EXPECT_EQ(totals.stress->until_window, std::optional<std::string>("W"));
    EXPECT_EQ(totals.stress->assurance.has_value(), !c.fails);
    const std::string text = stress_summary_text(totals);
    EXPECT_NE(
        text.find(c.reached ? "stopped once the window was ruled out (--stress-until-window W)"
                            : "the window of --stress-until-window W was not ruled out"),
        std::string::npos)
        << text;
    if (!c.fails) {
      EXPECT_NE(text.find("    rules out: " + std::to_string(c.trials) + " trials' worth\n"),
                std::string::npos)
          << text;
    }
  }
}

TEST_F(ExecuteTrials, StopsStartingTrialsAfterTheFirstFailureUnlessKeepGoing) {
  const TestDescriptor test = make("racy", fails_on_third);
  for (const bool keep_going : {false, true}) {
    shared_.seen.clear();
    ExecConfig config;
    StressPlan stress;
    stress.count = 10;
    stress.seed = 42;
    stress.keep_going = keep_going;
    TrialRecorder recorder;
    const RunTotals totals = execute_trials({&test}, config, stress, recorder);
    const std::size_t expected_runs = keep_going ? 10 : 3;
    ASSERT_TRUE(totals.stress.has_value());
    const StressTotals& summary = *totals.stress;
    EXPECT_EQ(totals.passed + totals.failed, expected_runs) << keep_going;
    EXPECT_EQ(totals.passed, expected_runs - 1);
    EXPECT_EQ(totals.failed, 1U);
    EXPECT_EQ(summary.stopped_after_failure, !keep_going);
    EXPECT_EQ(summary.seed, 42U);
    EXPECT_EQ(summary.failed_by,
              (std::map<std::string, std::uint64_t>{{"exactly-once violation", 1}}));
    const std::uint64_t hook = keep_going ? 4 : 1;  // the odd trials but 3
    EXPECT_EQ(summary.passed_by, (std::map<std::string, std::uint64_t>{
                                     {"hook check", hook}, {"stream", expected_runs - 1 - hook}}));
    ASSERT_EQ(shared_.seen.size(), expected_runs);
    for (std::size_t i = 0; i < expected_runs; ++i) {
      // With one worker the trials run in their order, each with its seed.
      EXPECT_EQ(shared_.seen[i].index, i + 1);
      EXPECT_EQ(shared_.seen[i].planned, 10U);
      EXPECT_EQ(shared_.seen[i].seed, trial_seed(42, i + 1));
    }
    const auto trials = recorder.trials();
    ASSERT_EQ(trials.size(), expected_runs);
    const auto& [third, outcome] = trials[2];
    EXPECT_EQ(third.index, 3U);
    EXPECT_EQ(third.planned, 10U);
    EXPECT_EQ(third.seed, trial_seed(42, 3));
    EXPECT_EQ(third.label, "exactly-once violation");
    EXPECT_EQ(third.detail, "pause 3 ms");
    EXPECT_EQ(outcome.status, CaseOutcome::Status::failed);
    EXPECT_EQ(outcome.message, "delivered twice");
    EXPECT_NE(outcome.output.find("note: trial 3 of 10 (pause 3 ms) failed; trial seed " +
                                  std::to_string(trial_seed(42, 3)) + ", stress seed 42"),
              std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.output.find("--stress-seed 42"), std::string::npos);
    EXPECT_EQ(trials[0].second.output.find("note: trial"), std::string::npos)
        << "a passing trial gets no replay note";
  }
  // Outside a trial the case sees none.
  EXPECT_EQ(current_trial(), nullptr);
}

// A shard runs its own trials: they are numbered and planned as the
// shard's, with the seeds of their places in the whole run, and a failed
// one's seed form names the shard.
TEST_F(ExecuteTrials, AShardDrawsTheSeedsOfItsPlacesInTheRun) {
  const TestDescriptor test = make("racy", fails_on_third);
  ExecConfig config;
  StressPlan stress;
  stress.count = 4;
  stress.seed = 42;
  stress.keep_going = true;
  stress.shard = Shard{2, 3, {}};
  TrialRecorder recorder;
  const RunTotals totals = execute_trials({&test}, config, stress, recorder);
  EXPECT_EQ(totals.passed + totals.failed, 4U);
  ASSERT_EQ(shared_.seen.size(), 4U);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(shared_.seen[i].index, i + 1);
    EXPECT_EQ(shared_.seen[i].planned, 4U);
    EXPECT_EQ(shared_.seen[i].seed, trial_seed(42, i * 3 + 2)) << i;
  }
  const auto trials = recorder.trials();
  ASSERT_EQ(trials.size(), 4U);
  const CaseOutcome& failed = trials[2].second;
  ASSERT_TRUE(failed.rerun && failed.rerun->seed);
  EXPECT_NE(shell_line(*failed.rerun->seed, Shell::posix)
                .find("--stress-count 3 --stress-keep-going --stress-seed 42 --stress-shard 2/3"),
            std::string::npos);
}

TEST_F(ExecuteTrials, RunsAsManyTrialsAtOnceAsItMayAndNoMore) {
  for (const int threads : {2, 3}) {
    shared_.active = 0;
    shared_.peak = 0;
    shared_.released = false;
    shared_.limit = threads;
    const TestDescriptor test = make("meeting", meets_the_others);
    ExecConfig config;
    config.threads = static_cast<std::size_t>(threads);
    StressPlan stress;
    stress.count = 12;
    TrialRecorder recorder;
    const RunTotals totals = execute_trials({&test}, config, stress, recorder);
    EXPECT_EQ(totals.passed, 12U) << threads;
    EXPECT_EQ(totals.failed, 0U) << threads;
    EXPECT_EQ(shared_.peak, threads);
    ASSERT_TRUE(totals.stress.has_value());
    EXPECT_EQ(totals.stress->at_once_least, config.threads);
    EXPECT_EQ(totals.stress->at_once_most, config.threads);
    EXPECT_FALSE(totals.stress->at_once_by_rate);
  }
}

// The machine as a trial run by rate reads it: CPU times that grow by a
// tenth busy (idle) or all busy (saturated), and how often it was read.
struct FakeMachine {
  std::atomic<int> readings{0};
  bool saturated = false;
  MachineReading read() {
    const int n = ++readings;
    const auto ticks = static_cast<std::uint64_t>(n) * 1000;
    return MachineReading{platform::CpuTimes{saturated ? ticks : ticks / 10, ticks}, {}};
  }
};
FakeMachine* g_machine = nullptr;

// Once the idle machine has been read three times (at the start, after the
// ramp, after the first measured period, which steps up), the first two
// trials hold each other until both run: a pool that kept to its first
// limit never lets them go.
TestResult pairs_up_once_the_limit_grew() {
  if (g_machine->saturated || g_machine->readings < 3) {
    return TestResult::success();
  }
  std::unique_lock<std::mutex> lock(g_shared->mutex);
  if (g_shared->released || g_shared->active >= 2) {
    return TestResult::success();
  }
  ++g_shared->active;
  g_shared->peak = std::max(g_shared->peak, g_shared->active);
  if (g_shared->active == 2) {
    g_shared->released = true;
    g_shared->changed.notify_all();
  }
  const bool met = g_shared->changed.wait_for(lock, 20s, [] { return g_shared->released; });
  --g_shared->active;
  lock.unlock();
  assert_eq(met, true, "the second trial never came");
  return TestResult::success();
}

TEST_F(ExecuteTrials, TheMachinesRateChoosesHowManyRunAtOnce) {
  for (const bool saturated : {false, true}) {
    SCOPED_TRACE(saturated ? "saturated" : "idle");
    shared_.active = 0;
    shared_.peak = 0;
    shared_.released = false;
    FakeMachine machine;
    machine.saturated = saturated;
    g_machine = &machine;
    const TestDescriptor test = make("pairing", pairs_up_once_the_limit_grew);
    ExecConfig config;
    config.threads = 1;
    config.threads_by_rate = true;
    config.threads_most = 8;
    config.machine = [&machine] { return machine.read(); };
    StressPlan stress;
    // Two periods of a second each, the first step and time to spare.
    stress.duration_seconds = 4;
    TrialRecorder recorder;
    const RunTotals totals = execute_trials({&test}, config, stress, recorder);
    g_machine = nullptr;
    EXPECT_EQ(totals.failed, 0U);
    ASSERT_TRUE(totals.stress.has_value());
    EXPECT_TRUE(totals.stress->at_once_by_rate);
    EXPECT_EQ(totals.stress->at_once_least, 1U);
    EXPECT_GE(machine.readings, 3);
    if (saturated) {
      // The first measured period found the CPU saturated: no step.
      EXPECT_EQ(totals.stress->at_once_most, 1U);
    } else {
      EXPECT_GE(totals.stress->at_once_most, 2U);
      EXPECT_EQ(shared_.peak, 2);
    }
  }
}

TEST_F(ExecuteTrials, AfterAFailureTheRunningTrialsStillEndAndAreReported) {
  const TestDescriptor test = make("lingering", first_fails_second_lingers);
  TrialRecorder recorder;
  shared_.recorder = &recorder;
  ExecConfig config;
  config.threads = 2;
  StressPlan stress;
  stress.count = 50;
  const RunTotals totals = execute_trials({&test}, config, stress, recorder);
  EXPECT_EQ(recorder.events(), (std::vector<std::string>{"lingering 1 failed", "lingering 2 ok"}));
  EXPECT_EQ(totals.failed, 1U);
  EXPECT_EQ(totals.passed, 1U);
  ASSERT_TRUE(totals.stress.has_value());
  EXPECT_TRUE(totals.stress->stopped_after_failure);
  EXPECT_EQ(totals.stress->passed_by,
            (std::map<std::string, std::uint64_t>{{"finished after the failure", 1}}));
}

TEST_F(ExecuteTrials, TrialNOfEveryCaseBeforeTrialNPlusOneAndIgnoredCasesOnce) {
  const TestDescriptor a = make("case_a", plain_pass);
  const TestDescriptor b = make("case_b", plain_pass);
  TestDescriptor skipped = make("case_skipped", plain_pass);
  skipped.ignore = true;
  ExecConfig config;
  StressPlan stress;
  stress.count = 2;
  std::vector<std::uint64_t> progress;
  stress.progress = [&progress](const RunTotals& so_far) {
    progress.push_back(so_far.passed + so_far.failed);
  };
  TrialRecorder recorder;
  const RunTotals totals = execute_trials({&a, &skipped, &b}, config, stress, recorder);
  EXPECT_EQ(recorder.events(),
            (std::vector<std::string>{"start case_skipped", "case_skipped ignored", "case_a 1 ok",
                                      "case_b 1 ok", "case_a 2 ok", "case_b 2 ok"}));
  EXPECT_EQ(totals.ignored, 1U);
  EXPECT_EQ(totals.passed, 4U);
  ASSERT_TRUE(totals.stress.has_value());
  EXPECT_FALSE(totals.stress->stopped_after_failure);
  EXPECT_EQ(totals.stress->passed_by, (std::map<std::string, std::uint64_t>{{"", 4}}));
  // Told at the start and after each trial (ticks between trials may add
  // repeats, never a step back).
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 0U);
  EXPECT_EQ(progress.back(), 4U);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  for (std::uint64_t run = 0; run <= 4; ++run) {
    EXPECT_NE(std::find(progress.begin(), progress.end(), run), progress.end()) << run;
  }
}

TEST_F(ExecuteTrials, ByDurationTheTrialsHaveNoPlannedCount) {
  // A duration no test reaches; the failure on trial 3 ends the run.
  const TestDescriptor test = make("timed", fails_on_third);
  ExecConfig config;
  StressPlan stress;
  stress.duration_seconds = 3600;
  stress.seed = 5;
  TrialRecorder recorder;
  const RunTotals totals = execute_trials({&test}, config, stress, recorder);
  ASSERT_EQ(shared_.seen.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(shared_.seen[i].index, i + 1);
    EXPECT_EQ(shared_.seen[i].planned, 0U);
    EXPECT_EQ(shared_.seen[i].seed, trial_seed(5, i + 1));
  }
  const auto trials = recorder.trials();
  ASSERT_EQ(trials.size(), 3U);
  EXPECT_NE(trials[2].second.output.find("note: trial 3 (pause 3 ms) failed"), std::string::npos)
      << trials[2].second.output;
  EXPECT_EQ(totals.failed, 1U);
}

// Publishes a timeline naming its trial, then fails trial 2 unlabelled.
TestResult publishes_its_trial() {
  const Trial trial = this_trial();
  publish_timeline(CaseTimeline{{TimedEvent{std::chrono::milliseconds(trial.index), "looked"}},
                                "trial " + std::to_string(trial.index)});
  if (trial.index == 2) {
    fail("trial two fails");
  }
  set_trial_label("stream");
  return TestResult::success();
}

// Keeps what it is told of each trial; its text is the list so far.
class ListingSummary final : public TrialSummary {
 public:
  void add(const Trial& trial) override {
    ASSERT_EQ(trial.timeline.events.size(), 1U);
    lines_ += std::string(trial.test->name) + " " + (trial.passed ? "passed" : "failed") + " [" +
              std::string(trial.label) + "] " + trial.timeline.summary + " at " +
              std::to_string(tenths_of_ms(trial.timeline.events[0].at)) + "\n";
    ++added;
  }
  [[nodiscard]] std::string text() const override { return lines_; }
  int added = 0;

 private:
  std::string lines_;
};

TEST_F(ExecuteTrials, TheTrialSummaryIsToldOfEveryTrialAndItsTextJoinsTheTotals) {
  const TestDescriptor test = make("timed_trials", publishes_its_trial);
  ExecConfig config;
  StressPlan stress;
  stress.count = 3;
  stress.keep_going = true;
  ListingSummary summary;
  stress.summary = &summary;
  std::vector<std::string> seen_by_progress;
  stress.progress = [&seen_by_progress](const RunTotals& so_far) {
    seen_by_progress.push_back(so_far.stress->program_summary);
  };
  TrialRecorder recorder;
  const RunTotals totals = execute_trials({&test}, config, stress, recorder);
  EXPECT_EQ(summary.added, 3);
  const std::string expected =
      "timed_trials passed [stream] trial 1 at 10\n"
      "timed_trials failed [] trial 2 at 20\n"
      "timed_trials passed [stream] trial 3 at 30\n";
  ASSERT_TRUE(totals.stress.has_value());
  EXPECT_EQ(totals.stress->program_summary, expected);
  // The totals handed on after a trial already carry its part, so that an
  // interrupted run's summary shows the trials that ended.
  EXPECT_NE(std::find(seen_by_progress.begin(), seen_by_progress.end(),
                      "timed_trials passed [stream] trial 1 at 10\n"),
            seen_by_progress.end());
}

// A case's own record: its trial's index, and whether it was judged.
struct IndexFacts final : TrialFacts {
  IndexFacts(std::uint64_t i, bool j) : index(i), judged(j) {}
  [[nodiscard]] std::string label() const override {
    return judged ? "judged " + std::to_string(index) : "unjudged";
  }
  [[nodiscard]] std::string detail() const override { return "index " + std::to_string(index); }
  std::uint64_t index;
  bool judged;
};

// Labels itself early, then publishes a record that renders otherwise;
// trial 2 fails before it is judged.
TestResult publishes_its_record() {
  const Trial trial = this_trial();
  set_trial_label("set early");
  set_trial_detail("set early");
  const bool judged = trial.index != 2;
  publish_timeline(CaseTimeline{{}, "", std::make_shared<IndexFacts>(trial.index, judged)});
  if (!judged) {
    fail("ended before its verdict");
  }
  return TestResult::success();
}

// Counts the records it is told of, by their type, and gives the count as
// a finding.
class CountingSummary final : public TrialSummary {
 public:
  void add(const Trial& trial) override {
    if (const auto* facts = dynamic_cast<const IndexFacts*>(trial.timeline.facts.get())) {
      indexes.push_back(facts->index);
    }
  }
  [[nodiscard]] std::string text() const override { return "counted\n"; }
  [[nodiscard]] Findings findings() const override {
    return {{{"records", static_cast<std::int64_t>(indexes.size())}},
            {{"by index", {"index"}, {{std::int64_t{1}}}}}};
  }
  std::vector<std::uint64_t> indexes;
};

// The record a case publishes reaches the summary as its own type, and its
// rendering, not what the case said earlier, labels the trial in the totals
// and in the report; the summary's findings join the totals.
TEST_F(ExecuteTrials, APublishedRecordRendersTheTrialsLabelAndDetail) {
  const TestDescriptor test = make("recorded", publishes_its_record);
  StressPlan stress;
  stress.count = 3;
  stress.keep_going = true;
  CountingSummary summary;
  stress.summary = &summary;
  TrialRecorder recorder;
  const RunTotals totals = execute_trials({&test}, ExecConfig{}, stress, recorder);
  EXPECT_EQ(summary.indexes, (std::vector<std::uint64_t>{1, 2, 3}));
  ASSERT_TRUE(totals.stress.has_value());
  EXPECT_EQ(totals.stress->passed_by,
            (std::map<std::string, std::uint64_t>{{"judged 1", 1}, {"judged 3", 1}}));
  EXPECT_EQ(totals.stress->failed_by, (std::map<std::string, std::uint64_t>{{"unjudged", 1}}));
  const auto trials = recorder.trials();
  ASSERT_EQ(trials.size(), 3U);
  EXPECT_EQ(trials[1].first.label, "unjudged");
  EXPECT_EQ(trials[1].first.detail, "index 2");
  const Findings& found = totals.stress->program_findings;
  ASSERT_EQ(found.values.size(), 1U);
  EXPECT_EQ(found.values[0].first, "records");
  EXPECT_EQ(found.values[0].second, FindingValue(std::int64_t{3}));
  ASSERT_EQ(found.tables.size(), 1U);
  EXPECT_EQ(found.tables[0].name, "by index");
}

// A plan of the tests' own: a number, or a text.
template <typename T>
struct ValuePlan final : TrialPlan {
  explicit ValuePlan(T v) : value(std::move(v)) {}
  T value;
};

template <typename T>
const T* planned_value(const Trial& trial) {
  const auto* plan = dynamic_cast<const ValuePlan<T>*>(trial.plan.get());
  return plan != nullptr ? &plan->value : nullptr;
}

// Records the schedule its trial was planned with.
TestResult reads_its_schedule() {
  const Trial& trial = expect_present(current_trial(), "the case runs without a trial");
  const auto* schedule = planned_value<std::size_t>(trial);
  const std::size_t seen = expect_present(schedule, "the trial was not planned");
  const std::lock_guard<std::mutex> lock(g_shared->mutex);
  g_shared->schedules.push_back(seen);
  return TestResult::success();
}

// Plans each trial with the number of trials that had ended before it
// started, and keeps where it planned and what each end carried.
class PlanningSummary final : public TrialSummary {
 public:
  void plan(Trial& trial) override {
    planned_on.push_back(current_thread_name());
    planned_indexes.push_back(trial.index);
    trial.plan = std::make_shared<ValuePlan<std::size_t>>(ended_);
  }
  void add(const Trial& trial) override {
    const auto* schedule = planned_value<std::size_t>(trial);
    ended_with.push_back(schedule != nullptr ? *schedule : 999);
    ++ended_;
  }
  [[nodiscard]] std::string text() const override { return ""; }

  std::vector<std::string> planned_on;
  std::vector<std::uint64_t> planned_indexes;
  std::vector<std::size_t> ended_with;

 private:
  std::size_t ended_ = 0;
};

TEST_F(ExecuteTrials, TheSummaryPlansEachTrialOnTheRunnersThreadFromTheEndsBeforeIt) {
  const TestDescriptor test = make("planned", reads_its_schedule);
  ExecConfig config;
  StressPlan stress;
  stress.count = 4;
  PlanningSummary summary;
  stress.summary = &summary;
  TrialRecorder recorder;
  const RunTotals totals = execute_trials({&test}, config, stress, recorder);
  EXPECT_EQ(totals.passed, 4U);
  // One worker: each trial starts after the one before it has ended and
  // been told, and the case, its end and the report all carry its plan.
  EXPECT_EQ(summary.planned_on, std::vector<std::string>(4, current_thread_name()));
  EXPECT_EQ(summary.planned_indexes, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(shared_.schedules, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(summary.ended_with, (std::vector<std::size_t>{0, 1, 2, 3}));
  const auto trials = recorder.trials();
  ASSERT_EQ(trials.size(), 4U);
  for (std::size_t i = 0; i < trials.size(); ++i) {
    const auto* schedule = planned_value<std::size_t>(trials[i].first);
    ASSERT_NE(schedule, nullptr) << i;
    EXPECT_EQ(*schedule, i);
    EXPECT_TRUE(trials[i].first.passed) << i;
  }
}

// Plans each trial "schedule <index>", or the one schedule of a replay, and
// gives the planned schedule as the trial's replay argument.
class ReplayingSummary final : public TrialSummary {
 public:
  void plan(Trial& trial) override {
    trial.plan = std::make_shared<ValuePlan<std::string>>(
        replayed_.value_or("schedule " + std::to_string(trial.index)));
  }
  std::optional<std::string> replay(std::string_view text) override {
    replayed_ = std::string(text);
    return std::nullopt;
  }
  [[nodiscard]] std::optional<std::string> replay_argument(const Trial& trial) const override {
    return expect_present(planned_value<std::string>(trial), "the trial was not planned");
  }
  void add(const Trial&) override {}
  [[nodiscard]] std::string text() const override { return ""; }

 private:
  std::optional<std::string> replayed_;
};

// A failed trial's report gives the command that runs its own schedule, in a
// replay run too, where a seed would draw another: there the seed form is
// left out. The variables of the plan go with every command.
TEST_F(ExecuteTrials, AFailedTrialsRerunReplaysItsOwnScheduleAlsoInAReplay) {
  const TestDescriptor test = make("racy", fails_on_third);
  for (const bool replay_run : {false, true}) {
    ReplayingSummary summary;
    StressPlan stress;
    stress.count = 4;
    stress.seed = 42;
    stress.keep_going = true;
    stress.summary = &summary;
    stress.program = "bin/racy";
    stress.environment = {{"DROVEL_STANDIN_FAULTS", "claim-gap=5"}};
    if (replay_run) {
      stress.replay = "pause=7,thaw=+3.2";
      ASSERT_EQ(summary.replay(*stress.replay), std::nullopt);
    }
    TrialRecorder recorder;
    (void)execute_trials({&test}, ExecConfig{}, stress, recorder);
    const auto trials = recorder.trials();
    ASSERT_EQ(trials.size(), 4U);
    for (const auto& [trial, outcome] : trials) {
      ASSERT_EQ(outcome.rerun.has_value(), !trial.passed) << trial.index;
    }
    const TrialRerun& rerun = *trials[2].second.rerun;
    ASSERT_TRUE(rerun.exact.has_value());
    EXPECT_EQ(rerun.exact->program, "bin/racy");
    EXPECT_EQ(rerun.exact->env, stress.environment);
    const std::string expected = replay_run ? "pause=7,thaw=+3.2" : "schedule 3";
    EXPECT_EQ(rerun.exact->args.back(), expected);
    EXPECT_EQ(rerun.exact->args.at(rerun.exact->args.size() - 2), "--stress-replay");
    EXPECT_EQ(rerun.seed.has_value(), !replay_run);
    const std::string& output = trials[2].second.output;
    EXPECT_NE(output.find(shell_line(*rerun.exact, native_shell()) + "\n"), std::string::npos)
        << output;
    EXPECT_EQ(output.find("--stress-seed") != std::string::npos, !replay_run) << output;
  }
}

TEST_F(ExecuteTrials, AtTheThreadLimitATrialRunsOnTheRunnersThreadWithItsTrial) {
  const TestDescriptor test = make("limited", fails_on_third);
  ExecConfig config;
  config.threads = 2;
  config.spawn = [](ThreadOptions, std::function<void()>) -> platform::Result<JoinHandle> {
    return platform::Error::custom(platform::ErrorKind::WouldBlock, "thread limit reached");
  };
  StressPlan stress;
  stress.count = 2;
  stress.seed = 9;
  const std::string runner_thread = current_thread_name();
  TrialRecorder recorder;
  const RunTotals totals = execute_trials({&test}, config, stress, recorder);
  EXPECT_EQ(totals.passed, 2U);
  ASSERT_EQ(shared_.seen.size(), 2U);
  EXPECT_EQ(shared_.seen[1].seed, trial_seed(9, 2));
  EXPECT_EQ(recorder.trials()[1].first.detail, "pause 2 ms");
  EXPECT_EQ(current_thread_name(), runner_thread);
  EXPECT_EQ(current_trial(), nullptr);
}

}  // namespace
}  // namespace runner
