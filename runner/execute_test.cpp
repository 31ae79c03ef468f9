// Case execution: expected failures, threads named after their case, capture
// per case, the worker limit, ignored cases, --fail-fast and the slow-case
// warning.
#include "runner/execute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/path.h"
#include "runner/check.h"
#include "runner/runtime.h"

namespace runner {
namespace {

using namespace std::chrono_literals;

TestResult pass() { return TestResult::success(); }

TestDescriptor make(const char* name, TestFunction fn) {
  return TestDescriptor{name,  false, nullptr, "runner/execute_test.cpp", 10, 5, 10, 9, {},
                        false, false, TestKind::unit, fn};
}

// The function is only a placeholder here: the Judge tests hand judge() a finished CaseRun, so
// pass is not what decides their outcome. `text` stays null for the kinds that compare no text.
TestDescriptor expecting(ExpectedFailure::Kind kind, const char* text = nullptr) {
  TestDescriptor d = make("expects_failure", pass);
  d.expected_failure = ExpectedFailure{kind, text};
  return d;
}

// Gives every failed run the same earlier output, so a test can tell what the case printed from
// what judge() adds after it. With `returned` set, the run stands for a failure text that nothing
// has reported yet.
CaseRun failed_run(std::string message, bool returned = false) {
  CaseRun run;
  run.failed = true;
  run.returned_failure = returned;
  run.message = std::move(message);
  run.output = "printed\n";
  return run;
}

// Each row pairs an expected-failure kind with a way of ending. The same failed run is a failure
// under Kind::none and a pass under Kind::any, while a clean run turns into a failure as soon as
// one was expected.
TEST(Judge, ExpectedFailureDecidesTheOutcome) {
  using Kind = ExpectedFailure::Kind;
  using Status = CaseOutcome::Status;
  struct Case {
    const char* label;
    Kind kind;
    const char* text;
    CaseRun run;
    Status status;
    // Substring of the note that the output must end with; empty: no note.
    std::string note;
  };
  // The "any, passed" row builds its path with the platform's separator, because the note shows
  // the descriptor's "runner/execute_test.cpp" in native form. The rows for Kind::containing check
  // just the tail of their note, which leaves the wording before it free to change.
  const std::vector<Case> cases = {
      {"plain pass", Kind::none, nullptr, CaseRun{}, Status::ok, ""},
      {"plain failure", Kind::none, nullptr, failed_run("boom"), Status::failed, ""},
      {"returned failure", Kind::none, nullptr, failed_run("said no", true), Status::failed,
       "note: said no\n"},
      {"any, failed", Kind::any, nullptr, failed_run("boom"), Status::ok, ""},
      {"any, returned failure", Kind::any, nullptr, failed_run("no", true), Status::ok, ""},
      {"any, passed", Kind::any, nullptr, CaseRun{}, Status::failed,
       "note: test did not fail as expected at runner" + std::string(1, platform::kPathSeparator) +
           "execute_test.cpp:10:5\n"},
      {"containing, match", Kind::containing, "token", failed_run("no token here"), Status::ok,
       ""},
      {"containing, mismatch", Kind::containing, "token", failed_run("crashed"), Status::failed,
       "expected text: \"token\"\n"},
      {"containing, passed", Kind::containing, "token", CaseRun{}, Status::failed,
       "execute_test.cpp:10:5\n"},
  };
  for (const auto& c : cases) {
    const TestDescriptor test = expecting(c.kind, c.text);
    const CaseOutcome out = judge(test, c.run);
    EXPECT_EQ(out.status, c.status) << c.label;
    // No expected note means the output must come through unchanged, not merely lack a note at its
    // end.
    if (c.note.empty()) {
      EXPECT_EQ(out.output, c.run.output) << c.label;
    } else {
      // Guards the subtraction in the next check. If the 8 characters of "printed\n" came back
      // without the 14-character "note: said no\n", 8 - 14 would wrap around and substr would
      // throw instead of reporting the row.
      ASSERT_GE(out.output.size(), c.note.size()) << c.label;
      EXPECT_EQ(out.output.substr(out.output.size() - c.note.size()), c.note)
          << c.label << ": " << out.output;
      // rfind with position 0 can match only at the very start, so this is a "starts with" test:
      // the note has to follow the case's own output, not replace it.
      EXPECT_EQ(out.output.rfind(c.run.output, 0), 0U) << c.label << ": output kept first";
    }
  }
}

// A mismatch has to be diagnosable from the output alone, so both the actual and the expected text
// must appear there in quotes; the message must carry at least the actual one.
TEST(Judge, MismatchNoteShowsBothTexts) {
  const CaseOutcome out =
      judge(expecting(ExpectedFailure::Kind::containing, "token missing"), failed_run("crashed"));
  EXPECT_NE(out.output.find("\"crashed\""), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("\"token missing\""), std::string::npos) << out.output;
  EXPECT_NE(out.message.find("\"crashed\""), std::string::npos) << out.message;
}

// One duration of 150 ms is judged against two limits: 100 ms turns the pass into a failure and
// 200 ms leaves it alone. A case that had already failed keeps its own reason, so
// time_limit_exceeded stays false even though 150 ms is over the limit.
TEST(Judge, CriticalTimeFailsOnlyAPassingCase) {
  CaseRun slow;
  slow.duration = 150ms;
  const TestDescriptor test = make("timed", pass);
  const CaseOutcome over = judge(test, slow, 100ms);
  EXPECT_EQ(over.status, CaseOutcome::Status::failed);
  EXPECT_TRUE(over.time_limit_exceeded);
  const CaseOutcome under = judge(test, slow, 200ms);
  EXPECT_EQ(under.status, CaseOutcome::Status::ok);
  EXPECT_FALSE(under.time_limit_exceeded);
  CaseRun failed = failed_run("boom");
  failed.duration = 150ms;
  const CaseOutcome failure = judge(test, failed, 100ms);
  EXPECT_EQ(failure.status, CaseOutcome::Status::failed);
  EXPECT_FALSE(failure.time_limit_exceeded);
}

// Records every event; lets a case wait until its slow warning has arrived.
class Recorder final : public Reporter {
 public:
  void run_started(std::size_t, std::optional<std::uint64_t>) override {}
  void case_started(const TestDescriptor& test) override {
    // The lock is needed although events arrive on the runner's thread: a case may be inside
    // wait_for_slow() on its own thread at the same moment.
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("start " + std::string(test.name));
  }
  void case_slow(const TestDescriptor& test, std::uint64_t) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back("slow " + std::string(test.name));
      ++slow_count_;
    }
    // Notified after the inner block has released the mutex, so the woken case does not at once
    // block on it again.
    changed_.notify_all();
  }
  void case_finished(const TestDescriptor& test, const CaseOutcome& outcome) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("end " + std::string(test.name));
    // Keyed by name, so cases in one run need distinct names; a second outcome under the same name
    // would overwrite the first.
    outcomes_[test.name] = outcome;
  }
  void trial_finished(const Trial& trial, const CaseOutcome& outcome) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("trial " + std::string(trial.test->name) + " " + std::to_string(trial.index) +
                      (outcome.status == CaseOutcome::Status::ok ? " ok" : " failed"));
    trials_.emplace_back(trial, outcome);
  }
  void run_finished(const RunTotals&) override {}

  // Returns a copy made under the lock, as events() and outcomes() do, so the caller can read it
  // without holding the mutex.
  std::vector<std::pair<Trial, CaseOutcome>> trials() {
    std::lock_guard<std::mutex> lock(mutex_);
    return trials_;
  }

  // Waits (at most `limit`) for a slow warning; true when one came.
  bool wait_for_slow(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a warning that arrived before the wait began, as well as spurious
    // wakeups. The count is never reset, so once a warning has come later calls return true
    // immediately.
    return changed_.wait_for(lock, limit, [this] { return slow_count_ > 0; });
  }

  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::map<std::string, CaseOutcome> outcomes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_;
  }

 private:
  // Guards every member below it; the condition variable is waited on with this same mutex.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::map<std::string, CaseOutcome> outcomes_;
  std::vector<std::pair<Trial, CaseOutcome>> trials_;
  int slow_count_ = 0;
};

// Each case prints the name of the thread that runs it.
TestResult print_thread_name() {
  print_out("on " + current_thread_name() + "\n");
  return TestResult::success();
}
TestResult fails_by_check() {
  // Printed before the failure so that the test can check that the failure report comes after the
  // case's own output.
  print_out("before\n");
  fail("checked and failed");
}
TestResult throws_runtime_error() { throw std::runtime_error("kaput"); }
TestResult returns_failure() { return TestResult::failed("returned no"); }
// Fails if it is ever entered, so the totals show whether an ignored case was skipped or run.
TestResult ignored_body() { fail("an ignored case ran"); }

TEST(ExecuteCases, EachCaseOnAThreadNamedAfterItWithItsOwnCapture) {
  const std::string runner_thread = current_thread_name();
  // Four cases outnumber both limits, 1 and 3, so the later ones can start only once earlier ones
  // have ended. That would expose a name or buffer carried over from one case to the next.
  for (std::size_t threads : {1U, 3U}) {
    const TestDescriptor a = make("case_a", print_thread_name);
    const TestDescriptor b = make("case_b", print_thread_name);
    const TestDescriptor c = make("case_c", print_thread_name);
    const TestDescriptor d = make("case_d", print_thread_name);
    ExecConfig config;
    config.threads = threads;
    Recorder recorder;
    const RunTotals totals = execute_cases({&a, &b, &c, &d}, config, recorder);
    EXPECT_EQ(totals.passed, 4U);
    EXPECT_EQ(totals.failed, 0U);
    for (const char* name : {"case_a", "case_b", "case_c", "case_d"}) {
      // Copied by value because outcomes() returns a temporary map; a reference into it would
      // dangle after this statement.
      const CaseOutcome outcome = recorder.outcomes().at(name);
      EXPECT_EQ(outcome.status, CaseOutcome::Status::ok) << name;
      // Equality rather than a search: a line from another case in this buffer would fail the
      // check too.
      EXPECT_EQ(outcome.output, "on " + std::string(name) + "\n") << threads << " threads";
    }
    EXPECT_EQ(current_thread_name(), runner_thread);
  }
}

TEST(ExecuteCases, SingleThreadReportsInOrderStartBeforeEnd) {
  const TestDescriptor a = make("first", pass);
  TestDescriptor skipped = make("second", ignored_body);
  skipped.ignore = true;
  const TestDescriptor c = make("third", pass);
  ExecConfig config;
  Recorder recorder;
  const RunTotals totals = execute_cases({&a, &skipped, &c}, config, recorder);
  // The default config has one thread, which makes the order exact. The ignored case still gets
  // its start and end events, in its place in the list, without its body being run.
  EXPECT_EQ(recorder.events(), (std::vector<std::string>{"start first", "end first",
                                                          "start second", "end second",
                                                          "start third", "end third"}));
  EXPECT_EQ(totals.passed, 2U);
  EXPECT_EQ(totals.ignored, 1U);
  EXPECT_EQ(recorder.outcomes().at("second").status, CaseOutcome::Status::ignored);
}

TEST(ExecuteCases, IgnoredCasesRunWhenAsked) {
  TestDescriptor skipped = make("ignored_case", ignored_body);
  skipped.ignore = true;
  for (IgnoredMode mode : {IgnoredMode::only, IgnoredMode::include}) {
    ExecConfig config;
    config.ignored = mode;
    Recorder recorder;
    const RunTotals totals = execute_cases({&skipped}, config, recorder);
    // The body fails whenever it runs, so one failure and no ignored case prove that both modes
    // really called it.
    EXPECT_EQ(totals.failed, 1U);
    EXPECT_EQ(totals.ignored, 0U);
  }
}

TEST(ExecuteCases, EveryKindOfFailureFailsTheCase) {
  const TestDescriptor check = make("by_check", fails_by_check);
  const TestDescriptor thrown = make("by_exception", throws_runtime_error);
  const TestDescriptor returned = make("by_return", returns_failure);
  ExecConfig config;
  config.threads = 2;
  Recorder recorder;
  const RunTotals totals = execute_cases({&check, &thrown, &returned}, config, recorder);
  EXPECT_EQ(totals.failed, 3U);
  EXPECT_EQ(totals.passed, 0U);
  // Holds the map for the rest of the test, so the references taken from it below stay valid.
  const auto outcomes = recorder.outcomes();
  const CaseOutcome& c = outcomes.at("by_check");
  EXPECT_EQ(c.message, "checked and failed");
  // The prefix stops at the opening parenthesis, leaving what follows the thread's name unchecked.
  // The blank line separates the case's output from the failure report.
  EXPECT_EQ(c.output.rfind("before\n\nthread 'by_check' (", 0), 0U) << c.output;
  EXPECT_NE(c.output.find("checked and failed\n"), std::string::npos) << c.output;
  const CaseOutcome& t = outcomes.at("by_exception");
  EXPECT_NE(t.message.find("kaput"), std::string::npos) << t.message;
  EXPECT_NE(t.output.find("thread 'by_exception' ("), std::string::npos) << t.output;
  // This case printed nothing and its failure was returned rather than reported, so the note is
  // the entire output.
  EXPECT_EQ(outcomes.at("by_return").output, "note: returned no\n");
}

TestResult publishes_twice() {
  // The second call must replace this timeline as a whole, events and summary alike, not append to
  // it.
  publish_timeline({{{1ms, "dropped"}}, "replaced"});
  publish_timeline({{{2ms, "first"}, {3ms, "second"}}, "summed up"});
  return TestResult::success();
}
TestResult publishes_then_fails() {
  publish_timeline({{{5ms, "went wrong"}}, ""});
  fail("after publishing");
}
TestResult publishes_from_another_thread() {
  // Joined before the case returns, so the attempt to publish has surely been made while the case
  // was still running. An empty timeline then shows that it was not accepted, not that it came too
  // late.
  JoinHandle other = spawn([] { publish_timeline({{{1ms, "from elsewhere"}}, ""}); });
  (void)other.join();
  return TestResult::success();
}

// The latest timeline a case published reaches its outcome, pass or fail,
// with capture on or off; only the case's own thread can publish, and what
// one case publishes never shows in another's.
TEST(ExecuteCases, APublishedTimelineTravelsWithTheOutcome) {
  for (const bool capture : {true, false}) {
    const TestDescriptor twice = make("twice", publishes_twice);
    const TestDescriptor failing = make("failing", publishes_then_fails);
    const TestDescriptor elsewhere = make("elsewhere", publishes_from_another_thread);
    const TestDescriptor silent = make("silent", pass);
    ExecConfig config;
    config.threads = 2;
    config.capture = capture;
    Recorder recorder;
    (void)execute_cases({&twice, &failing, &elsewhere, &silent}, config, recorder);
    const auto outcomes = recorder.outcomes();
    const CaseTimeline& published = outcomes.at("twice").timeline;
    // Stops the test here on a wrong size, since the lines below index both events; the streamed
    // value tells which capture setting failed.
    ASSERT_EQ(published.events.size(), 2U) << capture;
    EXPECT_EQ(published.events[0].at, 2ms);
    EXPECT_EQ(published.events[0].what, "first");
    EXPECT_EQ(published.events[1].what, "second");
    EXPECT_EQ(published.summary, "summed up");
    EXPECT_EQ(outcomes.at("failing").status, CaseOutcome::Status::failed);
    ASSERT_EQ(outcomes.at("failing").timeline.events.size(), 1U);
    EXPECT_EQ(outcomes.at("failing").timeline.events[0].what, "went wrong");
    EXPECT_TRUE(outcomes.at("elsewhere").timeline.events.empty());
    EXPECT_TRUE(outcomes.at("silent").timeline.events.empty());
    EXPECT_EQ(outcomes.at("silent").timeline.summary, "");
  }
  // Outside a case nothing is kept to leak into the next one.
  publish_timeline({{{1ms, "outside"}}, ""});
  // This case publishes nothing, so an event in its outcome could only have come from the call
  // made outside any case.
  const TestDescriptor after = make("after", pass);
  Recorder recorder;
  (void)execute_cases({&after}, ExecConfig{}, recorder);
  EXPECT_TRUE(recorder.outcomes().at("after").timeline.events.empty());
}

TEST(ExecuteCases, WithoutCaptureNothingIsCollected) {
  const TestDescriptor a = make("quiet_case", pass);
  ExecConfig config;
  config.capture = false;
  Recorder recorder;
  (void)execute_cases({&a}, config, recorder);
  EXPECT_EQ(recorder.outcomes().at("quiet_case").output, "");
}

// Globals because a case is a plain function without captures, and atomic because cases on
// different threads update them at once.
std::atomic<int> g_active{0};
std::atomic<int> g_most_active{0};
TestResult count_active() {
  const int now = ++g_active;
  int seen = g_most_active.load();
  // Raises the recorded peak without ever lowering it. When the exchange fails, `seen` is
  // reloaded: if one thread holds 1 and another has just stored 2, the first sees 2, finds 1 > 2
  // false and stops.
  while (now > seen && !g_most_active.compare_exchange_weak(seen, now)) {
  }
  // Keeps the case active long enough for others to overlap with it; without the pause a broken
  // limit could go unnoticed.
  std::this_thread::sleep_for(5ms);
  --g_active;
  return TestResult::success();
}

TEST(ExecuteCases, NeverMoreCasesAtOnceThanThreads) {
  std::vector<TestDescriptor> tests;
  std::vector<std::string> names;
  names.reserve(8);
  for (int i = 0; i < 8; ++i) {
    names.push_back("parallel_" + std::to_string(i));
  }
  // Runs only after all names are in place, because a growing vector may move its strings and
  // invalidate c_str() pointers taken earlier. The list of addresses below likewise waits until
  // `tests` has stopped growing.
  for (const auto& name : names) {
    tests.push_back(make(name.c_str(), count_active));
  }
  std::vector<const TestDescriptor*> list;
  for (const auto& t : tests) {
    list.push_back(&t);
  }
  ExecConfig config;
  config.threads = 2;
  Recorder recorder;
  // The peak outlives a single run, so it is cleared here to measure this one alone.
  g_most_active = 0;
  const RunTotals totals = execute_cases(list, config, recorder);
  EXPECT_EQ(totals.passed, 8U);
  // Only 1 is demanded from below, as the scheduler need not let two cases overlap; the upper
  // bound of 2 is the rule under test.
  EXPECT_GE(g_most_active.load(), 1);
  EXPECT_LE(g_most_active.load(), 2);
}

// With the default single thread, the second case cannot already be running when the first one
// fails. It therefore leaves no start event and counts in neither total.
TEST(ExecuteCases, FailFastStartsNothingAfterAFailure) {
  const TestDescriptor a = make("fails_first", returns_failure);
  const TestDescriptor b = make("never_started", pass);
  ExecConfig config;
  config.fail_fast = true;
  Recorder recorder;
  const RunTotals totals = execute_cases({&a, &b}, config, recorder);
  EXPECT_EQ(totals.failed, 1U);
  EXPECT_EQ(totals.passed, 0U);
  EXPECT_EQ(recorder.events(), (std::vector<std::string>{"start fails_first", "end fails_first"}));
}

// Lets the plain case function reach its test's recorder; it must be set before execute_cases
// starts the case.
Recorder* g_slow_recorder = nullptr;
std::atomic<bool> g_saw_warning{false};
// Runs until its warning has come (or a generous safety limit has passed),
// then long enough for several more limits to pass.
TestResult wait_for_warning() {
  g_saw_warning = g_slow_recorder->wait_for_slow(30s);
  // Over seven times the 20 ms limit its test sets, so a warning that repeated itself would show
  // up as an extra event.
  std::this_thread::sleep_for(150ms);
  return TestResult::success();
}
TestResult sleep_briefly() {
  std::this_thread::sleep_for(150ms);
  return TestResult::success();
}

TEST(ExecuteCases, SlowCaseIsReportedExactlyOnceWithSeveralThreads) {
  const TestDescriptor slow = make("slow_one", wait_for_warning);
  ExecConfig config;
  // There is just one case, but slow warnings are given only when more than one thread is allowed.
  config.threads = 2;
  config.slow_after = 20ms;
  Recorder recorder;
  g_slow_recorder = &recorder;
  const RunTotals totals = execute_cases({&slow}, config, recorder);
  EXPECT_TRUE(g_saw_warning.load());
  EXPECT_EQ(totals.passed, 1U);
  EXPECT_EQ(recorder.events(),
            (std::vector<std::string>{"start slow_one", "slow slow_one", "end slow_one"}));
}

// The case sleeps 150 ms against a limit of 10 ms, so the single thread is what keeps the warning
// away, not a case that ended too soon.
TEST(ExecuteCases, NoSlowWarningWithOneThread) {
  const TestDescriptor slow = make("slow_alone", sleep_briefly);
  ExecConfig config;
  config.threads = 1;
  config.slow_after = 10ms;
  Recorder recorder;
  (void)execute_cases({&slow}, config, recorder);
  EXPECT_EQ(recorder.events(), (std::vector<std::string>{"start slow_alone", "end slow_alone"}));
}

TEST(ExecuteCases, AtTheThreadLimitTheCaseRunsOnTheRunnersThread) {
  const TestDescriptor a = make("limited_case", print_thread_name);
  std::vector<std::pair<std::string, std::size_t>> asked;
  ExecConfig config;
  config.stack_size = 123456;
  // Records what was asked for, then refuses as if the thread limit had been reached. The function
  // it is given is dropped, so the case can run only if the runner calls it on its own thread.
  config.spawn = [&asked](ThreadOptions options,
                          std::function<void()>) -> platform::Result<JoinHandle> {
    asked.emplace_back(options.name.value_or("<none>"), options.stack_size);
    return platform::Error::custom(platform::ErrorKind::WouldBlock, "thread limit reached");
  };
  const std::string runner_thread = current_thread_name();
  Recorder recorder;
  const RunTotals totals = execute_cases({&a}, config, recorder);
  EXPECT_EQ(totals.passed, 1U);
  // The runner's thread bears the case's name while the case runs; the check after this one makes
  // sure that its own name is back afterwards.
  EXPECT_EQ(recorder.outcomes().at("limited_case").output, "on limited_case\n");
  EXPECT_EQ(current_thread_name(), runner_thread);
  // Exactly one entry: the runner asked once, with the case's name and the configured stack size,
  // and did not retry after the refusal.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::size_t>>{{"limited_case", 123456}}));
}

TEST(ExecuteCases, AnyOtherRefusalIsAFailureOfTheRunner) {
  const TestDescriptor a = make("refused_case", pass);
  const platform::Error refusal =
      platform::Error::custom(platform::ErrorKind::OutOfMemory, "no room for a stack");
  ExecConfig config;
  // Any error kind other than WouldBlock will do here; it must end the run instead of falling back
  // to the runner's thread.
  config.spawn = [&refusal](ThreadOptions, std::function<void()>) -> platform::Result<JoinHandle> {
    return refusal;
  };
  // The report goes to a capture buffer of this test, not to the console.
  auto previous = thread_capture();
  auto buffer = std::make_shared<Capture>();
  set_thread_capture(buffer);
  // Stays empty if execute_cases returns normally, which tells a missing abort apart from one with
  // an empty message.
  std::optional<std::string> message;
  Recorder recorder;
  try {
    (void)execute_cases({&a}, config, recorder);
  } catch (const CaseAbort& abort) {
    message = abort.message;
  }
  // Restored before the assertions, because a failing ASSERT_TRUE leaves the function at once and
  // would keep this test's buffer installed on the thread.
  set_thread_capture(previous);
  ASSERT_TRUE(message.has_value()) << "the run went on after the refusal";
  EXPECT_EQ(*message, "failed to spawn thread to run test: " + refusal.render());
  EXPECT_NE(buffer->contents().find(*message), std::string::npos) << buffer->contents();
  // The refused case never ran, so no outcome may have been reported for it.
  EXPECT_TRUE(recorder.outcomes().empty());
}

}  // namespace
}  // namespace runner
