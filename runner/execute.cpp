// Case execution: worker threads, the result queue, expected failures and
// the slow-case warning.
#include "runner/execute.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/path.h"
#include "runner/runtime.h"
#include "runner/selection.h"
#include "runner/trial.h"
#include "text/quoted.h"

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;

// Finished cases (or trials) on their way from the worker threads to the
// runner's thread.
template <class Result>
class BasicResultQueue {
 public:
  void push(std::size_t id, Result run) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.emplace_back(id, std::move(run));
    }
    ready_.notify_one();
  }

  // Waits until a result is there or `deadline` has passed (no deadline:
  // without a time limit) and takes every result that is there.
  std::deque<std::pair<std::size_t, Result>> take(std::optional<Clock::time_point> deadline) {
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
  std::deque<std::pair<std::size_t, Result>> done_;
};

using ResultQueue = BasicResultQueue<CaseRun>;

struct Running {
  const TestDescriptor* test;
  Clock::time_point started;
  bool warned = false;
  JoinHandle handle;
};

void append_note(std::string& output, std::string_view note) {
  if (!output.empty() && output.back() != '\n') {
    output += '\n';
  }
  output += "note: ";
  output += note;
  output += '\n';
}

// Runs `test` on the runner's own thread, as its worker would: under the
// case's name, restored afterwards.
CaseRun run_in_place(const TestDescriptor& test, bool capture) {
  const std::string previous = current_thread_name();
  set_current_thread_name(test.name);
  CaseRun run = run_case(test, capture);
  set_current_thread_name(previous);
  return run;
}

// The critical limit of `test` under --ensure-time, if it applies.
std::optional<std::chrono::milliseconds> critical_limit(const TestDescriptor& test,
                                                        const ExecConfig& config) {
  if (!config.ensure_time) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(limits_for(config.time_limits, test.test_kind).critical_ms);
}

// A trial's run with what its case said about it.
struct TrialRun {
  CaseRun run;
  std::string label;
  std::string detail;
};

// Runs one trial of `test` on the calling thread, bound to `context`.
TrialRun run_trial(const TestDescriptor& test, bool capture, TrialContext context) {
  TrialRecord record;
  record.context = context;
  TrialRecord* previous = bind_thread_trial(&record);
  TrialRun out;
  out.run = run_case(test, capture);
  bind_thread_trial(previous);
  out.label = std::move(record.label);
  out.detail = std::move(record.detail);
  return out;
}

struct RunningTrial {
  const TestDescriptor* test;
  TrialContext context;
  Clock::time_point started;
  bool warned = false;
  JoinHandle handle;
};

// The earliest moment at which a running case or trial not yet reported as
// slow becomes slow; absent when every one has been reported.
template <class Entries>
std::optional<Clock::time_point> next_slow_moment(const Entries& running,
                                                  const ExecConfig& config) {
  std::optional<Clock::time_point> deadline;
  for (const auto& [id, entry] : running) {
    if (!entry.warned) {
      const auto due = entry.started + config.slow_after;
      deadline = deadline ? std::min(*deadline, due) : due;
    }
  }
  return deadline;
}

// Reports, once each, the running cases or trials that have become slow.
template <class Entries>
void report_slow(Entries& running, const ExecConfig& config, Reporter& reporter) {
  const auto now = Clock::now();
  for (auto& [id, entry] : running) {
    if (!entry.warned && now >= entry.started + config.slow_after) {
      entry.warned = true;
      reporter.case_slow(
          *entry.test,
          static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(config.slow_after).count()));
    }
  }
}

}  // namespace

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
  const auto run_start = Clock::now();
  RunTotals totals;
  const std::size_t threads = config.threads == 0 ? 1 : config.threads;
  // Shared with the workers: a worker that outlives this call (the run ended
  // by a failure of the runner) still has somewhere to put its result.
  auto queue = std::make_shared<ResultQueue>();
  std::map<std::size_t, Running> running;
  std::size_t next = 0;
  bool stopping = false;

  auto finish = [&](std::size_t id, CaseRun run) {
    auto it = running.find(id);
    Running& entry = it->second;
    if (entry.handle.joinable()) {
      entry.handle.join();
    }
    const CaseOutcome outcome =
        judge(*entry.test, std::move(run), critical_limit(*entry.test, config));
    if (outcome.status == CaseOutcome::Status::ok) {
      ++totals.passed;
    } else {
      ++totals.failed;
      stopping = stopping || config.fail_fast;
    }
    reporter.case_finished(*entry.test, outcome);
    running.erase(it);
  };

  while (true) {
    while (!stopping && running.size() < threads && next < cases.size()) {
      const std::size_t id = next++;
      const TestDescriptor* test = cases[id];
      reporter.case_started(*test);
      if (skipped_as_ignored(*test, config.ignored)) {
        CaseOutcome ignored;
        ignored.status = CaseOutcome::Status::ignored;
        ++totals.ignored;
        reporter.case_finished(*test, ignored);
        continue;
      }
      running.emplace(id, Running{test, Clock::now(), false, JoinHandle{}});
      const bool capture = config.capture;
      auto spawned = config.spawn(ThreadOptions{std::string(test->name), config.stack_size},
                                  [queue, test, capture, id] {
                                    queue->push(id, run_case(*test, capture));
                                  });
      if (spawned) {
        running.at(id).handle = std::move(spawned).value();
      } else if (spawned.error().kind() == platform::ErrorKind::WouldBlock) {
        queue->push(id, run_in_place(*test, capture));
      } else {
        panic("failed to spawn thread to run test: " + spawned.error().render());
      }
    }
    if (running.empty()) {
      break;
    }
    std::optional<Clock::time_point> deadline;
    if (threads > 1) {
      deadline = next_slow_moment(running, config);
    }
    auto done = queue->take(deadline);
    if (done.empty()) {
      report_slow(running, config, reporter);
      continue;
    }
    for (auto& [id, run] : done) {
      finish(id, std::move(run));
    }
  }
  totals.duration = Clock::now() - run_start;
  return totals;
}

RunTotals execute_trials(const std::vector<const TestDescriptor*>& cases, const ExecConfig& config,
                         const StressConfig& stress, Reporter& reporter) {
  const auto run_start = Clock::now();
  RunTotals totals;
  StressTotals summary;
  summary.seed = stress.seed;
  const std::size_t threads = config.threads == 0 ? 1 : config.threads;
  auto queue = std::make_shared<BasicResultQueue<TrialRun>>();

  // Ignored cases are told once; the others run as trials.
  std::vector<const TestDescriptor*> runnable;
  for (const TestDescriptor* test : cases) {
    if (skipped_as_ignored(*test, config.ignored)) {
      reporter.case_started(*test);
      CaseOutcome ignored;
      ignored.status = CaseOutcome::Status::ignored;
      ++totals.ignored;
      reporter.case_finished(*test, ignored);
    } else {
      runnable.push_back(test);
    }
  }

  std::map<std::size_t, RunningTrial> running;
  std::size_t next_id = 0;
  std::uint64_t next_index = 1;
  std::size_t next_case = 0;
  bool stopping = false;
  const std::uint64_t planned = stress.count.value_or(0);

  const auto may_start = [&] {
    if (stopping || runnable.empty()) {
      return false;
    }
    if (stress.count) {
      return next_index <= *stress.count;
    }
    return Clock::now() - run_start < stress.duration;
  };

  const auto tell_progress = [&] {
    if (stress.progress) {
      summary.elapsed = Clock::now() - run_start;
      stress.progress(summary);
    }
  };

  const auto finish = [&](std::size_t id, TrialRun done) {
    auto it = running.find(id);
    RunningTrial& entry = it->second;
    if (entry.handle.joinable()) {
      entry.handle.join();
    }
    CaseOutcome outcome =
        judge(*entry.test, std::move(done.run), critical_limit(*entry.test, config));
    TrialInfo info;
    info.index = entry.context.index;
    info.planned = entry.context.planned;
    info.seed = entry.context.seed;
    info.label = std::move(done.label);
    info.detail = std::move(done.detail);
    ++summary.run;
    if (stress.summary != nullptr) {
      stress.summary->add(TrialEnd{*entry.test, outcome.status == CaseOutcome::Status::ok,
                                   info.label, outcome.timeline});
      summary.program_summary = stress.summary->text();
    }
    if (outcome.status == CaseOutcome::Status::ok) {
      ++totals.passed;
      ++summary.passed;
      ++summary.passed_by[info.label];
    } else {
      ++totals.failed;
      ++summary.failed;
      ++summary.failed_by[info.label];
      if (!stress.keep_going && !stopping) {
        // Said in the summary only when trials were really left out.
        summary.stopped_after_failure = may_start();
        stopping = true;
      }
      std::string note = "trial " + std::to_string(info.index);
      if (info.planned != 0) {
        note += " of " + std::to_string(info.planned);
      }
      if (!info.detail.empty()) {
        note += " (" + info.detail + ")";
      }
      note += " failed; trial seed " + std::to_string(info.seed) + ", stress seed " +
              std::to_string(stress.seed) + "; rerun with -Z unstable-options --stress-seed " +
              std::to_string(stress.seed) + " to give trial " + std::to_string(info.index) +
              " the same seed again";
      append_note(outcome.output, note);
    }
    reporter.trial_finished(*entry.test, info, outcome);
    running.erase(it);
    tell_progress();
  };

  tell_progress();
  while (true) {
    while (running.size() < threads && may_start()) {
      const std::size_t id = next_id++;
      const TestDescriptor* test = runnable[next_case];
      const TrialContext context{next_index, planned, trial_seed(stress.seed, next_index)};
      if (++next_case == runnable.size()) {
        next_case = 0;
        ++next_index;
      }
      running.emplace(id, RunningTrial{test, context, Clock::now(), false, JoinHandle{}});
      const bool capture = config.capture;
      auto spawned = config.spawn(ThreadOptions{std::string(test->name), config.stack_size},
                                  [queue, test, capture, id, context] {
                                    queue->push(id, run_trial(*test, capture, context));
                                  });
      if (spawned) {
        running.at(id).handle = std::move(spawned).value();
      } else if (spawned.error().kind() == platform::ErrorKind::WouldBlock) {
        const std::string previous = current_thread_name();
        set_current_thread_name(test->name);
        queue->push(id, run_trial(*test, capture, context));
        set_current_thread_name(previous);
      } else {
        panic("failed to spawn thread to run test: " + spawned.error().render());
      }
    }
    if (running.empty()) {
      break;
    }
    std::optional<Clock::time_point> deadline;
    if (threads > 1) {
      deadline = next_slow_moment(running, config);
    }
    if (stress.progress) {
      const auto tick = Clock::now() + stress.progress_every;
      deadline = deadline ? std::min(*deadline, tick) : tick;
    }
    auto done = queue->take(deadline);
    if (done.empty()) {
      report_slow(running, config, reporter);
      tell_progress();
      continue;
    }
    for (auto& [id, run] : done) {
      finish(id, std::move(run));
    }
  }
  totals.duration = Clock::now() - run_start;
  summary.elapsed = totals.duration;
  totals.stress = std::move(summary);
  return totals;
}

}  // namespace runner
