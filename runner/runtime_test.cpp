// The runtime: failure report text, the backtrace note, unwinding on failure,
// threads started by a case, the poisoning lock and the process start.
#include "runner/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runner/check.h"
#include "platform/thread.h"
#include "runner/test.h"

namespace {

// Installs a fresh capture buffer on the calling thread for one test and
// restores the previous one afterwards.
class ScopedCapture {
 public:
  // Both members are initialised before the body runs, so the old capture is already saved when
  // the new one replaces it. Reading previous_ any later would save the fresh buffer and lose the
  // old one.
  ScopedCapture() : previous_(runner::thread_capture()) {
    runner::set_thread_capture(capture_);
  }
  // The capture belongs to a thread, so the object must end on the thread that made it. Scopes
  // that nest restore correctly because the inner one ends first.
  ~ScopedCapture() { runner::set_thread_capture(previous_); }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  [[nodiscard]] std::string text() const { return capture_->contents(); }

 private:
  std::shared_ptr<runner::Capture> capture_ = std::make_shared<runner::Capture>();
  std::shared_ptr<runner::Capture> previous_;
};

// Sets or removes the backtrace variable for one test.
class ScopedBacktraceVar {
 public:
  explicit ScopedBacktraceVar(std::optional<std::string> value) { set(value); }
  // The variable is removed at the end, not put back to an earlier value, so code that runs
  // afterwards finds it unset even if the environment had it at the start.
  ~ScopedBacktraceVar() { set(std::nullopt); }
  ScopedBacktraceVar(const ScopedBacktraceVar&) = delete;
  ScopedBacktraceVar& operator=(const ScopedBacktraceVar&) = delete;

 private:
  static void set(const std::optional<std::string>& value) {
#ifdef _WIN32
    _putenv_s(runner::kBacktraceVar, value ? value->c_str() : "");
#else
    if (value) {
      // The last argument, 1, lets setenv replace a value that is already there. The environment
      // belongs to the whole process, so threads started while this object lives see the value
      // too.
      setenv(runner::kBacktraceVar, value->c_str(), 1);
    } else {
      unsetenv(runner::kBacktraceVar);
    }
#endif
  }
};

// Thread ids differ from run to run; reports are compared with "(ID)".
std::string normalise_ids(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    // The quote that closes the thread's name, a space and an open parenthesis mark where an id
    // may follow.
    const std::size_t open = text.find("' (", pos);
    if (open == std::string::npos) {
      break;
    }
    // Those three characters are skipped, so `digits` starts at the first character inside the
    // parenthesis.
    std::size_t digits = open + 3;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      ++digits;
    }
    // At least one digit must be present, and 13 is the length of ") panicked at". So "thread
    // 'main' (4711) panicked at" becomes "thread 'main' (ID) panicked at", while "'x' (12) items"
    // in a message keeps its number.
    const bool is_id = digits > open + 3 && text.compare(digits, 13, ") panicked at") == 0;
    out.append(text, pos, open + 3 - pos);
    out += is_id ? "ID" : text.substr(open + 3, digits - open - 3);
    // The search goes on after the digits. This is at least three characters past `open`, so the
    // loop moves forward even when no digit followed.
    pos = digits;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Gives the file name in the form the expected reports use. On Windows forward slashes become
// backslashes, while other systems keep the compiler's spelling.
std::string source_path(const std::source_location& loc) {
  std::string path = loc.file_name();
#ifdef _WIN32
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
#endif
  return path;
}

// Holds the whole line with its newline, so tests can append it to an expected report or look for
// it at the very end of the captured text.
constexpr const char* kNote =
    "note: run with `RACE_TEST_BACKTRACE=1` environment variable to display a backtrace\n";

// Contains the literal "(ID)", so it can be compared only with text that has gone through
// normalise_ids. The report opens with an empty line and puts the message on a line of its own
// below the location.
std::string expected_report(const std::string& thread, const std::source_location& loc,
                            const std::string& message) {
  return "\nthread '" + thread + "' (ID) panicked at " + source_path(loc) + ":" +
         std::to_string(loc.line()) + ":" + std::to_string(loc.column()) + ":\n" + message + "\n";
}

// Runs `body` on a named thread under a fresh capture; returns whether the
// thread ended by a failure and what it left in the capture.
struct ThreadRun {
  // Takes join()'s result as it is: true means that the body ended by a failed check or an escaped
  // exception, false that it returned.
  bool failed;
  std::string captured;
};

// The new thread inherits the capture that is installed here on the caller, which is how its
// output becomes readable. The text is copied out only after join(), when the thread has finished
// writing, and before the capture goes out of scope.
ThreadRun run_in_thread(std::function<void()> body, const char* name = "case_thread") {
  ScopedCapture capture;
  runner::JoinHandle handle = runner::spawn_named(name, std::move(body));
  const bool failed = handle.join();
  return {failed, capture.text()};
}

TEST(FailureReport, EachMessageFormIsReportedExactly) {
  // Without the variable a report ends in the note instead of a stack trace, which makes the full
  // text predictable.
  ScopedBacktraceVar unset(std::nullopt);
  using Check = void (*)(std::source_location);
  // A plain function pointer is enough because the lambdas in the table capture nothing; the
  // location reaches them as an argument.
  struct Case {
    const char* form;
    Check check;
    std::string message;
  };
  const Case cases[] = {
      {"equality with a message",
       [](std::source_location loc) { runner::assert_eq(3, 4, "counts differ", loc); },
       "assertion `left == right` failed: counts differ\n  left: 3\n right: 4"},
      {"equality without a message",
       [](std::source_location loc) {
         // The left value holds a quote and a newline, so the expected text shows both escaped and
         // the string quoted. The right value shows that an ordinary string gets quotes too.
         runner::assert_eq(std::string("a\"b\n"), std::string("ab"), loc);
       },
       "assertion `left == right` failed\n  left: \"a\\\"b\\n\"\n right: \"ab\""},
      {"value required to be present",
       [](std::source_location loc) {
         (void)runner::expect_present(std::optional<int>{}, "stream child stdout missing", loc);
       },
       "stream child stdout missing"},
      {"pointer required to be non-null",
       [](std::source_location loc) {
         (void)runner::expect_present(static_cast<const int*>(nullptr), "no trial", loc);
       },
       "no trial"},
      {"operation required to succeed, with a message",
       [](std::source_location loc) {
         platform::Result<int> r = platform::Error::custom(platform::ErrorKind::NotFound, "gone");
         (void)runner::expect_ok(std::move(r), "info.json missing", loc);
       },
       "info.json missing: NotFound: gone"},
      {"operation required to succeed, without a message",
       [](std::source_location loc) {
         platform::Result<int> r = platform::Error::custom(platform::ErrorKind::TimedOut, "late");
         (void)runner::unwrap_ok(std::move(r), loc);
       },
       std::string(runner::kUnwrapText) + ": TimedOut: late"},
  };
  for (const Case& c : cases) {
    // Each case must count as the first report, since the expected text ends with the note and a
    // later report leaves it out.
    runner::detail::reset_first_report();
    // Taken once and handed to the check as its location, so the report and the expected text
    // agree on line and column without a number written into the test.
    const std::source_location loc = std::source_location::current();
    const ThreadRun run = run_in_thread([&c, loc] { c.check(loc); });
    EXPECT_TRUE(run.failed) << c.form;
    EXPECT_EQ(normalise_ids(run.captured), expected_report("case_thread", loc, c.message) + kNote)
        << c.form;
  }
}

TEST(FailureReport, ChecksThatHoldReportNothing) {
  const ThreadRun run = run_in_thread([] {
    // The two sides have different types, a std::string and a literal, so the check must compare
    // their text and not require equal types.
    runner::assert_eq(std::string("same"), "same");
    runner::assert_eq(5U, 5U, "equal counts");
    EXPECT_EQ(runner::expect_present(std::optional<int>(9), "absent"), 9);
    int seven = 7;
    // Comparing addresses shows that the pointer form returns a reference to the pointee itself
    // and not to a copy.
    EXPECT_EQ(&runner::expect_present(&seven, "absent"), &seven);
    EXPECT_EQ(runner::unwrap_ok(platform::Result<int>(4)), 4);
  });
  EXPECT_FALSE(run.failed);
  EXPECT_EQ(run.captured, "");
}

TEST(FailureReport, DefaultLocationIsTheFailingCall) {
  // Written by the spawned thread and read after run_in_thread has joined it, so the two accesses
  // cannot overlap.
  std::source_location here;
  const ThreadRun run = run_in_thread([&here] {
    // Both on one line, so that `here` names the failing call's line.
    // clang-format off
    here = std::source_location::current(); runner::fail("boom");
    // clang-format on
  });
  const std::string captured = normalise_ids(run.captured);
  const std::string head = "\nthread 'case_thread' (ID) panicked at " + source_path(here) + ":" +
                           std::to_string(here.line()) + ":";
  // The comparison stops after the line number. current() and fail() stand on the same line but at
  // different columns, so the reported column cannot match the one in `here`.
  EXPECT_EQ(captured.substr(0, head.size()), head) << captured;
  EXPECT_NE(captured.find(":\nboom\n"), std::string::npos) << captured;
}

TEST(FailureReport, ThreadIdIsTheOsIdInDecimal) {
  std::uint64_t id = 0;
  const ThreadRun run = run_in_thread([&id] {
    // Asked for on the failing thread itself, because the report must show that thread's id and
    // not the test's.
    id = platform::current_thread_id();
    runner::fail("x");
  });
  // The raw text is searched here; normalise_ids would replace the very number under test.
  EXPECT_NE(run.captured.find("'case_thread' (" + std::to_string(id) + ") panicked"),
            std::string::npos)
      << run.captured;
}

TEST(FailureReport, BacktraceNoteFollowsOnlyTheFirstReport) {
  ScopedBacktraceVar unset(std::nullopt);
  // Whether a report was already made is remembered beyond a single thread: the two failures below
  // run on different threads, yet the second gets no note. Without this reset an earlier test's
  // failure would have used up the note.
  runner::detail::reset_first_report();
  const ThreadRun first = run_in_thread([] { runner::fail("one"); });
  const ThreadRun second = run_in_thread([] { runner::fail("two"); });
  EXPECT_TRUE(first.captured.ends_with("\none\n" + std::string(kNote))) << first.captured;
  EXPECT_TRUE(second.captured.ends_with("\ntwo\n")) << second.captured;
}

TEST(FailureReport, BacktraceVariableChoosesTraceOrNote) {
  struct Case {
    std::optional<std::string> value;
    bool trace;
  };
  const Case cases[] = {{std::nullopt, false}, {"0", false}, {"1", true}, {"full", true}};
  for (const Case& c : cases) {
    ScopedBacktraceVar var(c.value);
    // Starts the count again for each value, so report 0 is a first report in every round.
    runner::detail::reset_first_report();
    // Two reports: the trace comes every time, the note only once.
    for (int i = 0; i < 2; ++i) {
      const ThreadRun run = run_in_thread([] { runner::fail("m"); });
      const std::string label = c.value.value_or("(unset)") + " report " + std::to_string(i);
      // The trace must follow the message directly and begin with frame 0, so a trace in another
      // place does not count.
      const std::size_t trace = run.captured.find("\nm\nstack backtrace:\n  0: ");
      EXPECT_EQ(trace != std::string::npos, c.trace) << label << run.captured;
      // With the variable unset or "0", report 0 ends with the note and report 1 does not. With
      // "1" or "full" neither does, since the trace takes its place.
      EXPECT_EQ(run.captured.ends_with(kNote), !c.trace && i == 0) << label << run.captured;
    }
  }
}

TEST(FailureReport, EscapedExceptionsAreReportedWithTheirText) {
  struct Case {
    const char* label;
    void (*body)();
    std::string message;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("disk on fire"); },
       "unhandled exception: disk on fire"},
      {"anything else", [] { throw 42; }, "unhandled exception of unknown type"},
  };
  for (const Case& c : cases) {
    const ThreadRun run = run_in_thread(c.body);
    EXPECT_TRUE(run.failed) << c.label;
    const std::string captured = normalise_ids(run.captured);
    // rfind with position 0 can match only at the start of the text, so this tests a prefix. The
    // location after it is left unchecked; the next check picks up at the end of that line.
    EXPECT_EQ(captured.rfind("\nthread 'case_thread' (ID) panicked at ", 0), 0U) << captured;
    EXPECT_NE(captured.find(":\n" + c.message + "\n"), std::string::npos) << captured;
  }
}

TEST(FailureReport, EscapedCaseAbortIsNotReportedTwice) {
  ScopedCapture capture;
  std::string returned;
  try {
    // Runs on the test's own thread, so the report is written to the capture above before
    // CaseAbort is thrown.
    runner::fail("once");
  } catch (const runner::CaseAbort&) {
    // For a CaseAbort the function hands back the message without writing again, because fail()
    // has already reported it.
    returned = runner::report_escaped_exception(std::current_exception());
  }
  EXPECT_EQ(returned, "once");
  const std::string text = capture.text();
  // The first and the last occurrence are at the same place when the word appears once; a second
  // report would move the last one further on.
  EXPECT_EQ(text.find("panicked"), text.rfind("panicked")) << text;
}

TEST(FailureReport, WithoutCaptureItGoesToStandardError) {
  // The test depends on this thread having no capture. With one installed, the report would go
  // into the buffer and standard error would stay empty.
  ASSERT_EQ(runner::thread_capture(), nullptr);
  testing::internal::CaptureStderr();
  try {
    runner::fail("to stderr");
  } catch (const runner::CaseAbort&) {
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("panicked at "), std::string::npos) << err;
  EXPECT_NE(err.find(":\nto stderr\n"), std::string::npos) << err;
}

TEST(Failure, CaseAbortIsNotCaughtAsStdException) {
  ScopedCapture capture;
  bool swallowed = false;
  std::string aborted;
  try {
    try {
      // The inner handler stands for code under test that catches std::exception. Were CaseAbort
      // derived from that class, such code could swallow a failed check and the case would go on
      // as if nothing had happened.
      runner::fail("must escape");
    } catch (const std::exception&) {
      swallowed = true;
    }
  } catch (const runner::CaseAbort& abort) {
    aborted = abort.message;
  }
  EXPECT_FALSE(swallowed);
  EXPECT_EQ(aborted, "must escape");
}

TEST(Failure, ScopesReleaseInReverseOrderAfterTheReport) {
  std::vector<std::string> log;
  struct Owner {
    std::vector<std::string>* log;
    const char* name;
    ~Owner() {
      // The destructor runs on the failing thread, whose inherited capture shows whether the
      // report had been written by the time this scope was released.
      const auto capture = runner::thread_capture();
      const bool reported = capture && capture->contents().find("panicked") != std::string::npos;
      log->push_back(std::string(name) + (reported ? " after report" : " before report"));
    }
  };
  bool reached_end = false;
  const ThreadRun run = run_in_thread([&] {
    Owner home{&log, "home"};
    Owner listener{&log, "listener"};
    {
      // Sits in an inner block, so unwinding releases it first. `listener` and `home` follow in
      // reverse order of their construction, which gives the order in `expected`.
      Owner reader{&log, "reader"};
      runner::assert_eq(1, 2, "stops here");
    }
    // Reached only if assert_eq returns after a mismatch, so the flag shows that a failed check
    // really leaves the body.
    reached_end = true;
  });
  EXPECT_TRUE(run.failed);
  EXPECT_FALSE(reached_end);
  const std::vector<std::string> expected = {"reader after report", "listener after report",
                                             "home after report"};
  EXPECT_EQ(log, expected);
}

TEST(Spawn, NamedAndUnnamedThreadsInheritTheCapture) {
  struct Case {
    std::optional<std::string> name;
    std::string shown;
  };
  const Case cases[] = {{std::nullopt, "<unnamed>"}, {"collector", "collector"}};
  for (const Case& c : cases) {
    ScopedCapture capture;
    auto body = [] {
      runner::print_out("out line\n");
      runner::print_err("err line\n");
      runner::fail("inner failure");
    };
    runner::JoinHandle handle =
        c.name ? runner::spawn_named(*c.name, body) : runner::spawn(body);
    EXPECT_TRUE(handle.join()) << c.shown;
    const std::string text = normalise_ids(capture.text());
    // Both print functions write to one buffer in the order of the calls. The empty line before
    // "thread" is the report's own leading newline, not a part of the printed lines.
    EXPECT_EQ(text.rfind("out line\nerr line\n\nthread '" + c.shown + "' (ID) panicked at ", 0), 0U)
        << text;
  }
}

TEST(Spawn, GrandchildThreadsInheritTheCaptureToo) {
  const ThreadRun run = run_in_thread([] {
    // The capture has to pass through two spawns here, from the test to the case thread and from
    // there to this one, which installs nothing itself.
    runner::JoinHandle inner = runner::spawn([] { runner::print_out("from the grandchild\n"); });
    // join() returns false when the thread ended normally, so false is the good result. A failure
    // in the inner thread becomes a failure of the outer one only through this check.
    runner::assert_eq(inner.join(), false, "grandchild failed");
  });
  EXPECT_FALSE(run.failed);
  EXPECT_EQ(run.captured, "from the grandchild\n");
}

TEST(Spawn, JoinTellsFailureFromSuccess) {
  struct Case {
    const char* label;
    void (*body)();
    bool failed;
  };
  const Case cases[] = {
      {"returns", [] {}, false},
      {"prints and returns", [] { runner::print_out("fine\n"); }, false},
      {"fails a check", [] { runner::assert_eq(1, 0); }, true},
      {"throws", [] { throw std::logic_error("bad"); }, true},
  };
  for (const Case& c : cases) {
    // An exception that escapes the body is turned into a true result from join(); it does not end
    // the process as it would in a bare std::thread.
    EXPECT_EQ(run_in_thread(c.body).failed, c.failed) << c.label;
  }
}

TEST(Spawn, UnjoinedHandleDetachesAndTheThreadFinishes) {
  // Shared ownership keeps the flag alive for the detached thread, which may still be inside its
  // body when this test returns.
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    runner::JoinHandle handle = runner::spawn([done] { done->store(true); });
    EXPECT_TRUE(handle.joinable());
  }
  // Nothing can be joined any more, so the flag is the one sign that the thread ran on after its
  // handle was destroyed.
  while (!done->load()) {
  }
}

TEST(Spawn, JoinSeesTheBodysCapturesReleased) {
  auto held = std::make_shared<int>(1);
  // Taken before the move below, which leaves the closure as the sole owner of the value.
  std::weak_ptr<int> watch = held;
  runner::JoinHandle handle = runner::spawn([held = std::move(held)] { (void)*held; });
  EXPECT_FALSE(handle.join());
  // The value can be gone only if the closure itself was destroyed before join() returned. Callers
  // may therefore rely on what a body owned being released once they have joined it.
  EXPECT_TRUE(watch.expired());
}

// The thread's name and a capture it installed itself are released as the
// thread ends, not left to its thread storage (see runtime.cpp); a state
// left behind shows as a leak under AddressSanitizer.
TEST(Spawn, AThreadsEndReleasesTheCaptureItInstalledAndItsName) {
  const std::optional<std::string> names[] = {std::nullopt,
                                              "a name longer than a short string keeps in place"};
  for (const std::optional<std::string>& name : names) {
    auto own = std::make_shared<runner::Capture>();
    std::weak_ptr<runner::Capture> watch = own;
    // `mutable` is needed because the body moves `own` out of its closure. From then on the
    // thread's installed capture is what keeps the object alive.
    auto body = [own = std::move(own), expected = name.value_or("<unnamed>")]() mutable {
      runner::set_thread_capture(std::move(own));
      runner::print_out("on " + runner::current_thread_name() + "\n");
      // Reads back through the thread's own capture, which proves both that the new buffer
      // replaced the inherited one and that the thread knows its name.
      runner::assert_eq(runner::thread_capture()->contents(), "on " + expected + "\n");
    };
    runner::JoinHandle handle =
        name ? runner::spawn_named(*name, std::move(body)) : runner::spawn(std::move(body));
    EXPECT_FALSE(handle.join()) << name.value_or("<unnamed>");
    // Checked right after join(), so the release must be complete by then and not merely happen at
    // some later time.
    EXPECT_TRUE(watch.expired()) << name.value_or("<unnamed>");
  }
}

// 12 MiB, or 12,582,912 bytes.
constexpr std::size_t kStackUse = 12U << 20;

// Kept out of line so that the large array has a frame of its own and takes stack only while this
// function runs.
[[gnu::noinline]] std::size_t use_stack() {
  // `volatile` forces the writes and reads below to happen; otherwise the compiler could drop the
  // array and no stack would be touched.
  volatile unsigned char block[kStackUse];
  // One write in every 4096 bytes touches the whole block without filling it. The second loop adds
  // the ones up again, which gives 3072 for 12 MiB.
  for (std::size_t i = 0; i < kStackUse; i += 4096) {
    block[i] = 1;
  }
  std::size_t pages = 0;
  for (std::size_t i = 0; i < kStackUse; i += 4096) {
    pages += block[i];
  }
  return pages;
}

TEST(Spawn, StackSizeIsHonoured) {
  // 12 MiB is more than either system gives a thread by default.
  std::size_t pages = 0;
  runner::ThreadOptions options;
  // 16 MiB leaves 4 MiB beyond the test block for the thread's other frames.
  options.stack_size = 16U << 20;
  auto started = runner::try_spawn(options, [&pages] { pages = use_stack(); });
  ASSERT_TRUE(started.ok()) << started.error().render();
  // The handle is moved out of the result so that it can be joined; `pages` may be read only after
  // that.
  EXPECT_FALSE(std::move(started).value().join());
  EXPECT_EQ(pages, kStackUse / 4096);
}

TEST(Spawn, RefusedThreadIsAnErrorWithTheOsCode) {
  // A stack larger than the whole address space cannot be had anywhere.
  runner::ThreadOptions options;
  // The shift is done in std::size_t because it would overflow an int. The value is 2 to the power
  // of 60 bytes.
  options.stack_size = std::size_t{1} << 60;
  bool ran = false;
  auto started = runner::try_spawn(options, [&ran] { ran = true; });
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(started.error().os_code().has_value()) << started.error().render();
  // A refused start must not run the body, neither on another thread nor on the caller's.
  EXPECT_FALSE(ran);
}

TEST(PoisonMutex, HolderThatFailsPoisonsTheLock) {
  runner::PoisonMutex<std::string> shared("start");
  const ThreadRun run = run_in_thread([&shared] {
    // The guard is still alive when fail() throws, so the unwinding destroys it, and that is what
    // marks the lock as poisoned.
    auto guard = runner::unwrap_ok(shared.lock());
    guard->append(" changed");
    runner::fail("failed while holding");
  });
  EXPECT_TRUE(run.failed);
  EXPECT_TRUE(shared.is_poisoned());
  auto again = shared.lock();
  EXPECT_FALSE(again.ok());
  // Poisoned for good: every later lock reports it.
  EXPECT_FALSE(shared.lock().ok());

  // And a check on it fails with the lock's own rendering.
  const ThreadRun check = run_in_thread([&shared] {
    (void)runner::expect_ok(shared.lock(), "stream_output lock");
  });
  EXPECT_TRUE(check.failed);
  EXPECT_NE(check.captured.find(
                "\nstream_output lock: poisoned lock: another thread failed while holding it\n"),
            std::string::npos)
      << check.captured;
}

TEST(PoisonMutex, NormalHoldersLeaveItClean) {
  runner::PoisonMutex<int> counter(0);
  std::vector<runner::JoinHandle> handles;
  for (int t = 0; t < 4; ++t) {
    handles.push_back(runner::spawn([&counter] {
      for (int i = 0; i < 1000; ++i) {
        // The guard is released at the end of each pass, so the four threads can take turns. Their
        // 4 times 1000 increments must add up to 4000 if the lock really excludes the others.
        auto guard = runner::unwrap_ok(counter.lock());
        ++*guard;
      }
    }));
  }
  // The joins must come before `counter` is read or destroyed: the threads hold a reference to it,
  // and a handle that is dropped without a join lets its thread run on.
  for (auto& h : handles) {
    EXPECT_FALSE(h.join());
  }
  EXPECT_FALSE(counter.is_poisoned());
  auto guard = counter.lock();
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ(*guard.value(), 4000);
}

TEST(PoisonMutex, FailureAfterTheGuardIsGoneDoesNotPoison) {
  runner::PoisonMutex<int> value(1);
  const ThreadRun run = run_in_thread([&value] {
    {
      // The inner block ends this guard before the failure below, so the unwinding meets no held
      // lock. The value written under it, 2, must still be there afterwards.
      auto guard = runner::unwrap_ok(value.lock());
      *guard = 2;
    }
    runner::fail("later");
  });
  EXPECT_TRUE(run.failed);
  EXPECT_FALSE(value.is_poisoned());
  auto guard = value.lock();
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ(*guard.value(), 2);
}

// Reads its watch when its scope ends.
class Probe {
 public:
  explicit Probe(bool& seen) : seen_(seen) {}
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  // The members are still alive while the destructor's body runs, so watch_ can be asked here. The
  // answer goes to the caller's variable because the probe itself is about to disappear.
  ~Probe() { seen_ = watch_.unwinding(); }

 private:
  bool& seen_;
  runner::UnwindWatch watch_;
};

// Runs a probe's whole scope inside its own destructor.
class ProbeInDestructor {
 public:
  explicit ProbeInDestructor(bool& seen) : seen_(seen) {}
  ProbeInDestructor(const ProbeInDestructor&) = delete;
  ProbeInDestructor& operator=(const ProbeInDestructor&) = delete;
  // When this runs during unwinding, the inner probe is created with an exception already in
  // flight. Its own scope still ends normally, so it must report false; a plain test for an
  // exception in flight would say true.
  ~ProbeInDestructor() { const Probe inner(seen_); }

 private:
  bool& seen_;
};

TEST(UnwindWatch, TellsAScopeLeftByAFailureFromOneThatEndsWhileAnotherUnwinds) {
  // The three flags start at the opposite of the value expected at the end, so a probe that never
  // wrote its result would fail the test.
  bool normal = true;
  bool failing = false;
  bool inside_unwinding = true;
  { const Probe probe(normal); }
  try {
    const Probe probe(failing);
    throw std::runtime_error("leaves the probe's scope");
  } catch (const std::runtime_error&) {
  }
  try {
    // The inner probe's scope begins and ends normally within the unwinding.
    const ProbeInDestructor outer(inside_unwinding);
    throw std::runtime_error("unwinds the outer scope");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(normal);
  EXPECT_TRUE(failing);
  EXPECT_FALSE(inside_unwinding);
}

TEST(OnFailure, RunsItsActionOnlyWhenAFailureLeavesTheScopeAndDropsWhatItThrows) {
  int runs = 0;
  {
    // This scope ends without an exception, so the action must not run and the count stays 0.
    const runner::OnFailure guard([&runs] { ++runs; });
  }
  EXPECT_EQ(runs, 0);
  const ThreadRun run = run_in_thread([&runs] {
    const runner::OnFailure guard([&runs] { ++runs; });
    // Declared last, so it is destroyed first. Its exception has to be dropped inside the guard:
    // leaving a destructor during unwinding would end the process, and the first guard would never
    // get to count.
    const runner::OnFailure throwing([] { throw std::runtime_error("second failure"); });
    runner::fail("first failure");
  });
  EXPECT_TRUE(run.failed);
  EXPECT_EQ(runs, 1);
  EXPECT_NE(run.captured.find("first failure"), std::string::npos) << run.captured;
  // The dropped exception must not appear in the report, where it could hide the failure that came
  // first.
  EXPECT_EQ(run.captured.find("second failure"), std::string::npos) << run.captured;
}

TEST(BoundedThread, JoinsAFinishedBodyAndLeavesABlockedOneRunning) {
  // Both flags are declared outside the block because the body uses them by reference and must not
  // outlive them.
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  {
    runner::BoundedThread blocked([&] {
      while (!release.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      finished = true;
    });
    // `release` is still false, so the body cannot end and the wait has to run out after 20 ms.
    EXPECT_FALSE(blocked.join_within(std::chrono::milliseconds(20)));
    EXPECT_FALSE(finished.load());
    release = true;
    // The same object can be waited on again after a timeout. Ten seconds is a generous limit for
    // a body that looks at `release` about once per millisecond.
    EXPECT_TRUE(blocked.join_within(std::chrono::seconds(10)));
    EXPECT_TRUE(finished.load());
  }

  runner::BoundedThread quick([] {});
  EXPECT_TRUE(quick.join_within(std::chrono::seconds(10)));
}

TEST(BoundedThread, ABodyThatFailsStillCountsAsEnded) {
  runner::BoundedThread failing([] { throw std::runtime_error("boom"); });
  // The result tells whether the body has ended in time, not whether it succeeded, so a thrown
  // exception gives true as well.
  EXPECT_TRUE(failing.join_within(std::chrono::seconds(10)));
}

// Main routines for the process start, one per way of ending.
void returns_normally() { runner::print_out("ran\n"); }
void fails_a_check() { runner::fail("main failed"); }
void throws_an_exception() { throw std::runtime_error("escaped"); }

TEST(RuntimeStart, StatusAndReportByHowTheMainRoutineEnds) {
  struct Case {
    void (*routine)();
    int status;
    const char* report;  // a piece of the captured text
  };
  const Case cases[] = {
      {returns_normally, 0, "ran\n"},
      {fails_a_check, 101, "\nthread 'main' ("},
      {throws_an_exception, 101, ":\nunhandled exception: escaped\n"},
  };
  // Writable arrays, since argv is a `char**` as main receives it and a string literal does not
  // convert to `char*`. The closing null pointer follows the same convention.
  char arg0[] = "runner_test";
  char arg1[] = "--exact";
  char* argv[] = {arg0, arg1, nullptr};
  for (const Case& c : cases) {
    ScopedCapture capture;
    // A failed check and an escaped exception both give status 101, so the report text is what
    // tells them apart.
    EXPECT_EQ(runner::runtime_start(2, argv, c.routine), c.status) << c.report;
    EXPECT_NE(capture.text().find(c.report), std::string::npos) << capture.text();
  }
  // argv[0] becomes the program name and is left out of the arguments, which is why just one
  // argument remains below.
  EXPECT_NE(runner::program_name().find("runner_test"), std::string::npos);
#ifndef _WIN32
  // Windows reads the process's real command line instead of argv.
  ASSERT_EQ(runner::command_line_args().size(), 1U);
  EXPECT_EQ(runner::command_line_args()[0], "--exact");
#endif
}

}  // namespace

namespace runner {
namespace {

using namespace std::chrono_literals;

TEST(Timeline, TenthsOfAMillisecondRoundToTheNearest) {
  struct Row {
    std::chrono::nanoseconds at;
    std::int64_t tenths;
  };
  for (const Row& row :
       {Row{0ns, 0}, Row{49'999ns, 0}, Row{50'000ns, 1}, Row{149'999ns, 1}, Row{51'249'999ns, 512},
        Row{51'250'000ns, 513}, Row{-50'000ns, -1}, Row{-49'999ns, 0}, Row{-3'140'000ns, -31},
        Row{12'345'678'901ns, 123457}}) {
    // One tenth of a millisecond is 100,000 ns, and halves round away from zero: 51,250,000 ns is
    // 512.5 tenths and gives 513, while -50,000 ns gives -1. Integer division alone would cut both
    // towards zero.
    EXPECT_EQ(tenths_of_ms(row.at), row.tenths) << row.at.count() << " ns";
  }
}

TEST(Timeline, TenthsPrintAsMillisecondsWithOneDecimal) {
  struct Row {
    std::int64_t tenths;
    const char* plain;
    const char* signed_text;
  };
  // The row with -3 guards the sign when the whole part is 0, since -3 / 10 is 0 and carries no
  // minus. The row with INT64_MIN guards against negating a value that has no positive
  // counterpart.
  for (const Row& row :
       {Row{0, "0.0", "+0.0"}, Row{3, "0.3", "+0.3"}, Row{-3, "-0.3", "-0.3"},
        Row{10, "1.0", "+1.0"}, Row{512, "51.2", "+51.2"}, Row{-12345, "-1234.5", "-1234.5"},
        Row{INT64_MIN, "-922337203685477580.8", "-922337203685477580.8"},
        Row{INT64_MAX, "922337203685477580.7", "+922337203685477580.7"}}) {
    EXPECT_EQ(tenths_text(row.tenths), row.plain) << row.tenths;
    // Sign::always changes only values from zero upwards, which gain a plus; negative rows read
    // the same in both columns.
    EXPECT_EQ(tenths_text(row.tenths, Sign::always), row.signed_text) << row.tenths;
  }
}

TEST(Timeline, TextAlignsTheTimesAndEndsWithTheSummary) {
  CaseTimeline timeline;
  // With neither events nor a summary the text is empty, without even a newline.
  EXPECT_EQ(timeline_text(timeline), "");
  timeline.events = {
      {400us, "home ready"}, {51'240us, "hook check started"}, {1'234'560us, "stop started"}};
  // The times are right-aligned to the widest one, with two spaces in front. "1234.6" is six
  // characters wide, so "0.4" gets five spaces. The values are rounded too: 1,234,560 us prints as
  // 1234.6.
  EXPECT_EQ(timeline_text(timeline),
            "     0.4 ms  home ready\n"
            "    51.2 ms  hook check started\n"
            "  1234.6 ms  stop started\n");
  timeline.summary = "all told";
  // This time is seven characters wide, so every other line must move one column to the right.
  timeline.events.push_back({12'345'670us, "stop ended"});
  // Lines keep the order in which events were added and are not sorted by time, so this negative
  // time stays last.
  timeline.events.push_back({-2ms, "before the start"});
  EXPECT_EQ(timeline_text(timeline),
            "      0.4 ms  home ready\n"
            "     51.2 ms  hook check started\n"
            "   1234.6 ms  stop started\n"
            "  12345.7 ms  stop ended\n"
            "     -2.0 ms  before the start\n"
            "all told\n");
}

}  // namespace
}  // namespace runner
