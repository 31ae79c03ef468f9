// The test runtime: failure reports, output capture, threads started by a
// test case (one kind with a bounded join), what a scope does when a failure
// leaves it, and a lock that remembers a holder's failure.
//
// A failed check (see check.h) calls panic(): the report
//   "\nthread '<name>' (<os thread id>) panicked at <file>:<line>:<col>:\n<message>\n"
// is written first, to the calling thread's capture buffer when it has one and
// to standard error otherwise, followed once per process by the backtrace note
// (or a stack trace when the backtrace variable is set). Then a CaseAbort is
// thrown; it unwinds every scope of the case, which releases what it owns in
// reverse order of creation, and is caught by the runner or by the thread
// wrapper below. CaseAbort is not a std::exception, so that a test body's
// `catch (const std::exception&)` cannot swallow a failure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace runner {

// Name of the runtime's backtrace environment variable.
inline constexpr const char* kBacktraceVar = "RACE_TEST_BACKTRACE";

// Thrown after a failure report has been written. Carries the message so that
// the runner can judge expected failures. Catch it only to end a thread.
struct CaseAbort {
  std::string message;
};

// Writes the failure report for `message` at `loc` and throws CaseAbort.
[[noreturn]] void panic(std::string_view message,
                        std::source_location loc = std::source_location::current());

// Writes the report for an exception that escaped a case or a thread and is
// not a CaseAbort; returns the message that was reported ("unhandled
// exception: <what>"). Used by the runner and the thread wrapper, which have
// no source location of the failure: the report names `loc`, where it was
// caught. Given a CaseAbort (already reported) it writes nothing and returns
// its message.
std::string report_escaped_exception(std::exception_ptr error,
                                     std::source_location loc = std::source_location::current());

// The program's printing routines: text goes to the calling thread's capture
// buffer when capture is on, else straight to the console stream.
void print_out(std::string_view text);
void print_err(std::string_view text);

// One entry of a case's timeline: when it happened, counted from the case's
// own start, and what happened, in a few words.
struct TimedEvent {
  std::chrono::nanoseconds at{0};
  std::string what;
};

// A case's own typed record of one run, in the case's terms. The runner
// reads nothing of it but what it renders: a stress trial's label and
// detail (test.h), taken when the trial has ended. The program's own code
// (its TrialSummary, its report lens) reads its fields with a cast to its
// type.
class TrialFacts {
 public:
  virtual ~TrialFacts() = default;
  // How the run went, as the stress summary counts it ("stream").
  [[nodiscard]] virtual std::string label() const = 0;
  // A short text about the run ("pause 23 ms").
  [[nodiscard]] virtual std::string detail() const = 0;
};

// The course of one run of a case as the case tells it: its events in order
// of time and one closing line that sums them up (may be empty), and the
// typed record they were rendered from, when the case keeps one. The runner
// hands it to the reports; it never reads meaning into the events.
struct CaseTimeline {
  std::vector<TimedEvent> events;
  std::string summary;
  std::shared_ptr<const TrialFacts> facts = nullptr;
};

// Hands the calling case's timeline to the runner, replacing one handed
// earlier in the same run. Call it on the case's own thread; on any other
// thread, and outside a case, it does nothing.
void publish_timeline(CaseTimeline timeline);

// A timeline as the reports show it: one line per event, "  51.2 ms  what"
// (milliseconds with one decimal, right-aligned, at least two spaces before
// them), then the summary line if there is one.
std::string timeline_text(const CaseTimeline& timeline);

// Tenths of a millisecond, rounded to the nearest: the precision in which
// timelines show times.
std::int64_t tenths_of_ms(std::chrono::nanoseconds duration);

// Whether the text of a time marks a time that is not negative with '+'.
enum class Sign { when_negative, always };

// Tenths of a millisecond as milliseconds with one decimal, the one form in
// which every report prints a time: "51.2" and "-0.3", or with Sign::always
// "+51.2" and "+0.0" (for offsets, where the side is the point).
std::string tenths_text(std::int64_t tenths, Sign sign = Sign::when_negative);

// One case's captured output. Shared by the case's thread and every thread
// that it starts through spawn(); safe to append from several threads.
class Capture {
 public:
  void append(std::string_view text);
  // Everything appended so far (raw bytes; decode leniently to show).
  [[nodiscard]] std::string contents() const;

 private:
  mutable std::mutex mutex_;
  std::string bytes_;
};

// The calling thread's capture buffer (null when capture is off) and its
// replacement; the runner sets a fresh buffer on each case's thread.
std::shared_ptr<Capture> thread_capture();
void set_thread_capture(std::shared_ptr<Capture> capture);

// The calling thread's name in reports: "main" for the main thread, the case's
// name on a case's thread, "<unnamed>" for a thread started without one.
std::string current_thread_name();
// Names the calling thread for reports and, where the OS allows, for
// debuggers.
void set_current_thread_name(std::string name);

struct ThreadOptions {
  // Absent: the thread is "<unnamed>" in reports.
  std::optional<std::string> name;
  // Stack size in bytes; 0 for the system's default.
  std::size_t stack_size = 0;
};

// Join handle of a thread started through spawn(). Destroying an unjoined
// handle detaches the thread, which then runs on by itself.
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept;
  JoinHandle& operator=(JoinHandle&&) noexcept;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle();

  // Waits without a time limit for the thread to end. Returns true when it
  // ended by a failure (a panic, or an exception that escaped its body).
  // Requires a handle that has not been joined yet.
  bool join();
  [[nodiscard]] bool joinable() const;

  struct State;

 private:
  friend platform::Result<JoinHandle> try_spawn(ThreadOptions, std::function<void()>);
  explicit JoinHandle(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Starts `body` on a new thread that inherits the caller's capture buffer. A
// failure that ends the body is reported (panic() already did, other
// exceptions are reported here) and recorded for join(). The error of a
// refused thread keeps the OS code; kind WouldBlock means the thread limit.
platform::Result<JoinHandle> try_spawn(ThreadOptions options, std::function<void()> body);

// As try_spawn, for test code: a refused thread fails the calling case. An
// absent name leaves the thread unnamed, as spawn() does.
JoinHandle spawn(std::function<void()> body,
                 std::source_location loc = std::source_location::current());
JoinHandle spawn_named(std::optional<std::string> name, std::function<void()> body,
                       std::source_location loc = std::source_location::current());

namespace detail {
// Where publish_timeline() puts what the calling thread hands it (null: it
// is not a case's thread); the runner sets it around each case's function.
void set_thread_timeline(CaseTimeline* slot);
// Test hook: makes the next report count as the process's first again, so
// that it carries the backtrace note.
void reset_first_report();
// Names the calling thread in reports only, leaving its OS-visible name; for
// the main thread, whose OS name is the process's name in listings.
void set_report_name(std::string name);
}  // namespace detail

// Tells whether the scope that holds it is being left by a failure. Made as
// the scope begins and asked in a destructor: a failure (panic(), or any
// exception) unwinds every scope of the case, and a keeper that must act
// only then, or otherwise then, asks this. Counting the exceptions in
// flight, rather than asking whether there is one, keeps a scope that runs
// inside another's unwinding (a destructor's locals) from counting as failed
// when it ends normally.
class UnwindWatch {
 public:
  UnwindWatch() noexcept : exceptions_at_start_(std::uncaught_exceptions()) {}
  // True while an exception thrown since this watch was made unwinds it.
  [[nodiscard]] bool unwinding() const noexcept {
    return std::uncaught_exceptions() > exceptions_at_start_;
  }

 private:
  int exceptions_at_start_;
};

// Runs `action` when the scope that holds it is left by a failure (and not
// otherwise). The action must not fail: anything it throws is dropped, as a
// second exception while the first unwinds would end the process.
class OnFailure {
 public:
  explicit OnFailure(std::function<void()> action);
  OnFailure(const OnFailure&) = delete;
  OnFailure& operator=(const OnFailure&) = delete;
  ~OnFailure();

 private:
  std::function<void()> action_;
  UnwindWatch watch_;
};

// A thread started through the runtime (spawn()) whose end can be awaited
// with a time limit, for a thread that a process outside the program can
// hold up (a reader of a pipe that another process inherited). Destroying it
// without a join leaves the thread running on its own.
class BoundedThread {
 public:
  // Starts `body` on an unnamed thread; a refused thread fails the case.
  explicit BoundedThread(std::function<void()> body,
                         std::source_location loc = std::source_location::current());

  // Waits up to `limit` for the body to end, however it ends (a failure
  // included); then joins and returns true, or returns false and leaves the
  // thread running.
  bool join_within(std::chrono::milliseconds limit);

 private:
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  std::shared_ptr<Done> done_;
  JoinHandle handle_;
};

// Error of a lock whose earlier holder failed while holding it.
struct PoisonError {
  // Rendering used after ": " in failure messages.
  [[nodiscard]] std::string render() const {
    return "poisoned lock: another thread failed while holding it";
  }
};

// A value guarded by a mutex. A holder that leaves its guard's scope through
// a failure (any exception in flight) marks the lock as poisoned, and every
// later lock() reports PoisonError instead of handing out the value.
template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          watch_(other.watch_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && watch_.unwinding()) {
        owner_->poisoned_ = true;
      }
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner) : owner_(owner), lock_(owner->mutex_) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    UnwindWatch watch_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}

  // Blocks until the lock is free; PoisonError when an earlier holder failed.
  platform::Result<Guard, PoisonError> lock() {
    Guard guard(this);
    if (poisoned_) {
      return PoisonError{};
    }
    return guard;
  }
  [[nodiscard]] bool is_poisoned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace runner
