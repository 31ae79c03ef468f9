// Case execution: one worker pool that runs jobs (a case, or one trial of a
// case) on threads of their own and hands their results back to the
// runner's thread; the two sources that feed it, expected failures and the
// slow-job warning.
#include "runner/execute.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/path.h"
#include "runner/rate_control.h"
#include "runner/rerun.h"
#include "runner/runtime.h"
#include "runner/selection.h"
#include "runner/shard.h"
#include "runner/trial.h"
#include "text/quoted.h"

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;

// One job of the pool: a case to run, as itself or as one trial of it.
struct Job {
  const TestDescriptor* test = nullptr;
  // The trial it runs as, bound to the thread that runs it so that the case
  // sees it and fills it in; null for a plain case. Shared with the worker,
  // which may outlive the pool when a failure of the runner ends the run.
  std::shared_ptr<Trial> trial;
};

// Where the pool's jobs come from, and who hears of their ends. The pool
// calls it on the runner's thread only.
class JobSource {
 public:
  JobSource() = default;
  JobSource(const JobSource&) = delete;
  JobSource& operator=(const JobSource&) = delete;
  virtual ~JobSource() = default;
  // The next job to start; none when no job may start now. With nothing
  // running, none ends the pool.
  virtual std::optional<Job> next() = 0;
  // `job` has ended with `run`; its thread has been joined.
  virtual void finished(Job job, CaseRun run) = 0;
  // How long the pool may wait for an end before it calls tick(); absent:
  // as long as it takes.
  [[nodiscard]] virtual std::optional<Clock::time_point> next_tick() const { return std::nullopt; }
  virtual void tick() {}
  // How many jobs may run at once now, where the configuration says
  // `configured`.
  [[nodiscard]] virtual std::size_t capacity(std::size_t configured) const { return configured; }
};

// Finished jobs on their way from the worker threads to the runner's thread.
class ResultQueue {
 public:
  void push(std::size_t id, CaseRun run) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.emplace_back(id, std::move(run));
    }
    ready_.notify_one();
  }

  // Waits until a result is there or `deadline` has passed (no deadline:
  // without a time limit) and takes every result that is there.
  std::deque<std::pair<std::size_t, CaseRun>> take(std::optional<Clock::time_point> deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto has_result = [this] { return !done_.empty(); };
    if (deadline) {
      ready_.wait_until(lock, *deadline, has_result);
    } else {
      ready_.wait(lock, has_result);
    }
    return std::exchange(done_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<std::size_t, CaseRun>> done_;
};

void append_note(std::string& output, std::string_view note) {
  if (!output.empty() && output.back() != '\n') {
    output += '\n';
  }
  output += "note: ";
  output += note;
  output += '\n';
}

// Appends `lines`, each ending with a line feed, on a line of their own.
void append_lines(std::string& output, std::string_view lines) {
  if (!output.empty() && output.back() != '\n') {
    output += '\n';
  }
  output += lines;
}

// The critical limit of `test` under --ensure-time, if it applies.
std::optional<std::chrono::milliseconds> critical_limit(const TestDescriptor& test,
                                                        const ExecConfig& config) {
  if (!config.ensure_time) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(limits_for(config.time_limits, test.test_kind).critical_ms);
}

// Runs `job` on the calling thread, bound to its trial if it has one.
CaseRun run_job(const Job& job, bool capture) {
  Trial* previous = bind_thread_trial(job.trial.get());
  CaseRun run = run_case(*job.test, capture);
  bind_thread_trial(previous);
  return run;
}

// Runs the jobs of `source`, each on a thread of its own named after its
// case, at most config.threads at once. A job refused a thread at the thread
// limit runs on the calling thread, under its case's name for the time. A
// job running longer than config.slow_after is reported once as slow, which
// with one thread only a wait for the source's tick can notice. The source
// may lower or raise the limit as jobs end; jobs above a lowered limit run
// on to their end.
void run_pool(JobSource& source, const ExecConfig& config, Reporter& reporter) {
  struct Running {
    Job job;
    Clock::time_point started;
    bool warned = false;
    JoinHandle handle;
  };
  const std::size_t threads = config.threads == 0 ? 1 : config.threads;
  // Shared with the workers: a worker that outlives this call (the run ended
  // by a failure of the runner) still has somewhere to put its result.
  auto queue = std::make_shared<ResultQueue>();
  std::map<std::size_t, Running> running;
  std::size_t next_id = 0;
  const auto slow_seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(config.slow_after).count());

  while (true) {
    while (running.size() < source.capacity(threads)) {
      std::optional<Job> job = source.next();
      if (!job) {
        break;
      }
      const std::size_t id = next_id++;
      Running& entry =
          running.emplace(id, Running{std::move(*job), Clock::now(), false, JoinHandle{}})
              .first->second;
      const bool capture = config.capture;
      auto spawned = config.spawn(
          ThreadOptions{std::string(entry.job.test->name), config.stack_size},
          [queue, job = entry.job, capture, id] { queue->push(id, run_job(job, capture)); });
      if (spawned) {
        entry.handle = std::move(spawned).value();
      } else if (spawned.error().kind() == platform::ErrorKind::WouldBlock) {
        const std::string previous = current_thread_name();
        set_current_thread_name(entry.job.test->name);
        queue->push(id, run_job(entry.job, capture));
        set_current_thread_name(previous);
      } else {
        panic("failed to spawn thread to run test: " + spawned.error().render());
      }
    }
    if (running.empty()) {
      break;
    }
    // The earliest moment at which a job not yet reported as slow becomes
    // slow, and the source's own.
    std::optional<Clock::time_point> deadline;
    if (threads > 1) {
      for (const auto& [id, entry] : running) {
        if (!entry.warned) {
          const auto due = entry.started + config.slow_after;
          deadline = deadline ? std::min(*deadline, due) : due;
        }
      }
    }
    if (const auto tick = source.next_tick()) {
      deadline = deadline ? std::min(*deadline, *tick) : *tick;
    }
    auto done = queue->take(deadline);
    if (done.empty()) {
      const auto now = Clock::now();
      for (auto& [id, entry] : running) {
        if (!entry.warned && now >= entry.started + config.slow_after) {
          entry.warned = true;
          reporter.case_slow(*entry.job.test, slow_seconds);
        }
      }
      source.tick();
      continue;
    }
    for (auto& [id, run] : done) {
      auto it = running.find(id);
      if (it->second.handle.joinable()) {
        it->second.handle.join();
      }
      Job job = std::move(it->second.job);
      running.erase(it);
      source.finished(std::move(job), std::move(run));
    }
  }
}

// Reports `test` as ignored, as every run reports such a case: once, with a
// start and an end.
void report_ignored(const TestDescriptor& test, Reporter& reporter, RunTotals& totals) {
  reporter.case_started(test);
  CaseOutcome ignored;
  ignored.status = CaseOutcome::Status::ignored;
  ++totals.ignored;
  reporter.case_finished(test, ignored);
}

// The selected cases in their order, each once.
class CaseSource final : public JobSource {
 public:
  CaseSource(const std::vector<const TestDescriptor*>& cases, const ExecConfig& config,
             Reporter& reporter, RunTotals& totals)
      : cases_(cases), config_(config), reporter_(reporter), totals_(totals) {}

  std::optional<Job> next() override {
    while (!stopping_ && next_ < cases_.size()) {
      const TestDescriptor* test = cases_[next_++];
      if (skipped_as_ignored(*test, config_.ignored)) {
        report_ignored(*test, reporter_, totals_);
        continue;
      }
      reporter_.case_started(*test);
      return Job{test, nullptr};
    }
    return std::nullopt;
  }

  void finished(Job job, CaseRun run) override {
    const CaseOutcome outcome =
        judge(*job.test, std::move(run), critical_limit(*job.test, config_));
    if (outcome.status == CaseOutcome::Status::ok) {
      ++totals_.passed;
    } else {
      ++totals_.failed;
      stopping_ = stopping_ || config_.fail_fast;
    }
    reporter_.case_finished(*job.test, outcome);
  }

 private:
  const std::vector<const TestDescriptor*>& cases_;
  const ExecConfig& config_;
  Reporter& reporter_;
  RunTotals& totals_;
  std::size_t next_ = 0;
  bool stopping_ = false;
};

// Trials of every runnable case: trial n of each case in order, then trial
// n + 1, until the plan's count or duration is reached or a trial failed.
// The ignored cases are reported once, before any trial.
class TrialSource final : public JobSource {
 public:
  TrialSource(const std::vector<const TestDescriptor*>& cases, const ExecConfig& config,
              const StressPlan& plan, Reporter& reporter, RunTotals& totals)
      : config_(config),
        plan_(plan),
        reporter_(reporter),
        totals_(totals),
        started_(Clock::now()),
        // Past about 290 years the clock's range ends; no run gets that far.
        duration_(std::chrono::seconds(
            std::min<std::uint64_t>(plan.duration_seconds.value_or(0), 9'000'000'000ULL))) {
    totals_.stress = StressTotals{};
    totals_.stress->seed = plan.seed;
    totals_.stress->until_window = plan.until_window_text;
    const std::size_t threads = config.threads == 0 ? 1 : config.threads;
    if (config.threads_by_rate) {
      rate_.emplace(threads, config.threads_most);
      period_start_ = started_;
      period_reading_ = config.machine();
    }
    totals_.stress->at_once_by_rate = rate_.has_value();
    totals_.stress->at_once_least = rate_ ? rate_->least() : threads;
    totals_.stress->at_once_most = rate_ ? rate_->most_reached() : threads;
    for (const TestDescriptor* test : cases) {
      if (skipped_as_ignored(*test, config.ignored)) {
        report_ignored(*test, reporter, totals);
      } else {
        runnable_.push_back(test);
      }
    }
    tell_progress();
  }

  std::optional<Job> next() override {
    if (!may_start()) {
      return std::nullopt;
    }
    auto trial = std::make_shared<Trial>();
    trial->test = runnable_[next_case_];
    trial->index = next_index_;
    trial->planned = plan_.count.value_or(0);
    trial->seed = trial_seed(plan_.seed, shard_trial_number(next_index_, plan_.shard));
    if (++next_case_ == runnable_.size()) {
      next_case_ = 0;
      ++next_index_;
    }
    if (plan_.summary != nullptr) {
      plan_.summary->plan(*trial);
    }
    return Job{trial->test, std::move(trial)};
  }

  void finished(Job job, CaseRun run) override {
    Trial& trial = *job.trial;
    CaseOutcome outcome = judge(*trial.test, std::move(run), critical_limit(*trial.test, config_));
    trial.timeline = std::exchange(outcome.timeline, {});
    if (const std::shared_ptr<const TrialFacts>& facts = trial.timeline.facts) {
      trial.label = facts->label();
      trial.detail = facts->detail();
    }
    trial.passed = outcome.status == CaseOutcome::Status::ok;
    StressTotals& stress = *totals_.stress;
    if (plan_.summary != nullptr) {
      plan_.summary->add(trial);
      stress.program_summary = plan_.summary->text();
      stress.program_findings = plan_.summary->findings();
      if (plan_.until_window && !stress.reached_window &&
          plan_.summary->rules_out(*plan_.until_window)) {
        stress.reached_window = true;
      }
    }
    if (trial.passed) {
      ++totals_.passed;
      ++stress.passed_by[trial.label];
    } else {
      ++totals_.failed;
      ++stress.failed_by[trial.label];
      if (!plan_.keep_going && !stopping_) {
        // Said in the summary only when trials were really left out.
        stress.stopped_after_failure = may_start();
        stopping_ = true;
      }
      const std::optional<std::string> argument =
          plan_.summary != nullptr ? plan_.summary->replay_argument(trial) : std::nullopt;
      outcome.rerun = trial_rerun(plan_.program, plan_.environment, trial, plan_.seed, argument,
                                  plan_.replay.has_value(), plan_.shard);
      append_lines(outcome.output, rerun_note(trial, *outcome.rerun));
    }
    reporter_.trial_finished(trial, outcome);
    follow_rate(trial.passed);
    tell_progress();
  }

  [[nodiscard]] std::optional<Clock::time_point> next_tick() const override {
    if (!plan_.progress) {
      return std::nullopt;
    }
    return Clock::now() + plan_.progress_every;
  }

  void tick() override { tell_progress(); }

  [[nodiscard]] std::size_t capacity(std::size_t configured) const override {
    return rate_ ? rate_->limit() : configured;
  }

  // Since the first trial could start.
  [[nodiscard]] Clock::time_point started() const { return started_; }

 private:
  [[nodiscard]] bool may_start() const {
    if (stopping_ || runnable_.empty() || totals_.stress->reached_window) {
      return false;
    }
    if (plan_.count) {
      return next_index_ <= *plan_.count;
    }
    if (!plan_.duration_seconds && plan_.until_window) {
      return true;
    }
    return Clock::now() - started_ < duration_;
  }

  // Counts an ended trial into the period of the rate, and once the period
  // is long enough, tells the controller what it measured.
  void follow_rate(bool passed) {
    if (!rate_) {
      return;
    }
    ++period_ended_;
    period_passed_ += passed ? 1 : 0;
    const Clock::time_point now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - period_start_).count();
    if (!rate_->sample_due(period_ended_, seconds)) {
      return;
    }
    const MachineReading reading = config_.machine();
    RateSample sample;
    sample.passed = period_passed_;
    sample.seconds = seconds;
    if (reading.cpu && period_reading_.cpu) {
      sample.cpu_busy = platform::busy_share(*period_reading_.cpu, *reading.cpu);
    }
    const platform::StartTotals& before = period_reading_.starts;
    if (reading.starts.starts > before.starts && reading.starts.took >= before.took) {
      sample.start_ms =
          std::chrono::duration<double, std::milli>(reading.starts.took - before.took).count() /
          static_cast<double>(reading.starts.starts - before.starts);
    }
    rate_->observe(sample);
    period_start_ = now;
    period_reading_ = reading;
    period_ended_ = 0;
    period_passed_ = 0;
    totals_.stress->at_once_least = rate_->least();
    totals_.stress->at_once_most = rate_->most_reached();
  }

  void tell_progress() {
    if (plan_.progress) {
      totals_.stress->elapsed = Clock::now() - started_;
      plan_.progress(totals_);
    }
  }

  const ExecConfig& config_;
  const StressPlan& plan_;
  Reporter& reporter_;
  RunTotals& totals_;
  const Clock::time_point started_;
  const Clock::duration duration_;
  std::vector<const TestDescriptor*> runnable_;
  std::size_t next_case_ = 0;
  std::uint64_t next_index_ = 1;
  bool stopping_ = false;
  // With the number at once left to the machine's rate: its controller and
  // the period being measured.
  std::optional<RateController> rate_;
  Clock::time_point period_start_;
  MachineReading period_reading_;
  std::uint64_t period_ended_ = 0;
  std::uint64_t period_passed_ = 0;
};

}  // namespace

MachineReading read_machine() {
  return MachineReading{platform::machine_cpu_times(), platform::start_totals()};
}

CaseRun run_case(const TestDescriptor& test, bool capture) {
  CaseRun run;
  auto previous = thread_capture();
  auto buffer = capture ? std::make_shared<Capture>() : nullptr;
  set_thread_capture(buffer);
  detail::set_thread_timeline(&run.timeline);
  const auto start = Clock::now();
  try {
    TestResult result = test.test_function();
    if (result.failure) {
      run.failed = true;
      run.returned_failure = true;
      run.message = std::move(*result.failure);
    }
  } catch (...) {
    // A CaseAbort has been reported already; anything else is reported here.
    run.failed = true;
    run.message = report_escaped_exception(std::current_exception());
  }
  run.duration = Clock::now() - start;
  detail::set_thread_timeline(nullptr);
  set_thread_capture(previous);
  if (buffer) {
    run.output = buffer->contents();
  }
  return run;
}

CaseOutcome judge(const TestDescriptor& test, CaseRun run,
                  std::optional<std::chrono::milliseconds> critical) {
  CaseOutcome out;
  out.duration = run.duration;
  out.output = std::move(run.output);
  out.timeline = std::move(run.timeline);
  out.message = run.message;
  const ExpectedFailure& expected = test.expected_failure;
  switch (expected.kind) {
    case ExpectedFailure::Kind::none:
      out.status = run.failed ? CaseOutcome::Status::failed : CaseOutcome::Status::ok;
      if (run.returned_failure) {
        append_note(out.output, run.message);
      }
      break;
    case ExpectedFailure::Kind::any:
    case ExpectedFailure::Kind::containing: {
      if (!run.failed) {
        out.status = CaseOutcome::Status::failed;
        out.message = "test did not fail as expected at " +
                      platform::with_native_separators(test.source_path) + ":" +
                      std::to_string(test.start_line) + ":" + std::to_string(test.start_col);
        append_note(out.output, out.message);
        break;
      }
      const std::string_view wanted = expected.text != nullptr ? expected.text : "";
      if (expected.kind == ExpectedFailure::Kind::any ||
          run.message.find(wanted) != std::string::npos) {
        out.status = CaseOutcome::Status::ok;
        out.message.clear();
        break;
      }
      out.status = CaseOutcome::Status::failed;
      out.message = "the failure message did not contain the expected text\n  failure message: " +
                    text::quoted(run.message) + "\n    expected text: " + text::quoted(wanted);
      append_note(out.output, out.message);
      break;
    }
  }
  if (critical && out.status == CaseOutcome::Status::ok && out.duration >= *critical) {
    out.status = CaseOutcome::Status::failed;
    out.time_limit_exceeded = true;
    out.message = "time limit exceeded";
    append_note(out.output, "test ran for " + detail::format_seconds(out.duration, 3) +
                                "s, longer than its critical limit of " +
                                detail::format_seconds(*critical, 3) + "s");
  }
  return out;
}

RunTotals execute_cases(const std::vector<const TestDescriptor*>& cases, const ExecConfig& config,
                        Reporter& reporter) {
  const auto start = Clock::now();
  RunTotals totals;
  CaseSource source(cases, config, reporter, totals);
  run_pool(source, config, reporter);
  totals.duration = Clock::now() - start;
  return totals;
}

RunTotals execute_trials(const std::vector<const TestDescriptor*>& cases, const ExecConfig& config,
                         const StressPlan& plan, Reporter& reporter) {
  RunTotals totals;
  TrialSource source(cases, config, plan, reporter, totals);
  run_pool(source, config, reporter);
  totals.duration = Clock::now() - source.started();
  totals.stress->elapsed = totals.duration;
  if (plan.summary != nullptr && totals.failed == 0) {
    totals.stress->assurance = plan.summary->assurance();
  }
  return totals;
}

}  // namespace runner
