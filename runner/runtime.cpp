// Failure reports, output capture and the threads a test case starts.
#include "runner/runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "platform/backtrace.h"
#include "platform/console.h"
#include "platform/path.h"
#include "platform/thread.h"

namespace runner {
namespace {

// Per-thread runtime state. A thread without a name reports "<unnamed>".
struct ThreadState {
  std::shared_ptr<Capture> capture;
  std::optional<std::string> name;
};

// Thread storage holds only a pointer to it, freed by hand: with the Windows
// toolchain (GCC's emulated thread storage over winpthreads' keys) a thread
// frees its thread_local objects' storage first and runs their destructors
// after, on memory that another thread may have taken meanwhile. A shared_ptr
// or a string kept there would release someone else's block and corrupt the
// heap far from the cause, in whatever next uses that block. So no
// thread_local of this program has a destructor (platform/thread.h).
thread_local ThreadState* t_state = nullptr;
thread_local CaseTimeline* t_timeline = nullptr;
static_assert(std::is_trivially_destructible_v<decltype(t_state)> &&
              std::is_trivially_destructible_v<decltype(t_timeline)>);

const std::shared_ptr<Capture>& current_capture() {
  static const std::shared_ptr<Capture> none;
  return t_state != nullptr ? t_state->capture : none;
}

ThreadState& own_state() {
  if (t_state == nullptr) {
    t_state = new ThreadState;
  }
  return *t_state;
}

// A state left empty goes at once, so that a thread which only set and
// cleared a capture keeps nothing.
void drop_state_if_empty() {
  if (t_state != nullptr && !t_state->capture && !t_state->name) {
    delete std::exchange(t_state, nullptr);
  }
}

// Called by each thread that the runtime starts as its last step. Another
// thread that keeps a name or a capture to its end (the main thread) leaves
// its state unfreed.
void release_state() { delete std::exchange(t_state, nullptr); }

// Cleared by the first report of the process, which alone carries the
// backtrace note.
std::atomic<bool> g_first_report{true};

bool backtrace_requested() {
  const char* value = std::getenv(kBacktraceVar);
  return value != nullptr && std::string_view(value) != "0";
}

void emit(std::string_view text, const std::shared_ptr<Capture>& capture) {
  if (capture) {
    capture->append(text);
  } else {
    // Nothing better is left to do with a report that cannot be written.
    (void)platform::console::write_stderr(text);
  }
}

void write_report(std::string_view message, const std::source_location& loc) {
  std::string text = "\nthread '";
  text += current_thread_name();
  text += "' (";
  text += std::to_string(platform::current_thread_id());
  text += ") panicked at ";
  // Source paths arrive with '/' (the build maps them relative to the
  // project root).
  text += platform::with_native_separators(loc.file_name());
  text += ':';
  text += std::to_string(loc.line());
  text += ':';
  text += std::to_string(loc.column());
  text += ":\n";
  text += message;
  text += '\n';
  if (backtrace_requested()) {
    text += "stack backtrace:\n";
    // Leaves out write_report and its caller inside the runtime.
    text += platform::capture_backtrace(2);
  } else if (g_first_report.exchange(false)) {
    text += "note: run with `";
    text += kBacktraceVar;
    text += "=1` environment variable to display a backtrace\n";
  }
  emit(text, current_capture());
}

void print_to(std::string_view text, bool to_stdout) {
  if (const std::shared_ptr<Capture>& capture = current_capture()) {
    capture->append(text);
  } else if (to_stdout) {
    (void)platform::console::write_stdout(text);
  } else {
    (void)platform::console::write_stderr(text);
  }
}

}  // namespace

namespace detail {
void set_thread_timeline(CaseTimeline* slot) { t_timeline = slot; }

void reset_first_report() { g_first_report.store(true); }
}  // namespace detail

void panic(std::string_view message, std::source_location loc) {
  write_report(message, loc);
  throw CaseAbort{std::string(message)};
}

std::string report_escaped_exception(std::exception_ptr error, std::source_location loc) {
  std::string message;
  try {
    std::rethrow_exception(std::move(error));
  } catch (const CaseAbort& abort) {
    return abort.message;
  } catch (const std::exception& e) {
    message = "unhandled exception: ";
    message += e.what();
  } catch (...) {
    message = "unhandled exception of unknown type";
  }
  write_report(message, loc);
  return message;
}

void print_out(std::string_view text) { print_to(text, true); }
void print_err(std::string_view text) { print_to(text, false); }

void Capture::append(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  bytes_.append(text);
}

std::string Capture::contents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

void publish_timeline(CaseTimeline timeline) {
  if (t_timeline != nullptr) {
    *t_timeline = std::move(timeline);
  }
}

std::int64_t tenths_of_ms(std::chrono::nanoseconds duration) {
  // Half away from zero, so that a time and its negation show alike.
  const std::int64_t ns = duration.count();
  return ns >= 0 ? (ns + 50'000) / 100'000 : -((-ns + 50'000) / 100'000);
}

std::string tenths_text(std::int64_t tenths, Sign sign) {
  // The magnitude as unsigned, so that the most negative count has one too.
  const std::uint64_t magnitude =
      tenths < 0 ? 0 - static_cast<std::uint64_t>(tenths) : static_cast<std::uint64_t>(tenths);
  std::string out = tenths < 0 ? "-" : sign == Sign::always ? "+" : "";
  out += std::to_string(magnitude / 10);
  out += '.';
  out += static_cast<char>('0' + magnitude % 10);
  return out;
}

std::string timeline_text(const CaseTimeline& timeline) {
  auto shown = [](std::chrono::nanoseconds at) { return tenths_text(tenths_of_ms(at)); };
  // Right-aligned to the widest time, and never narrower than "1234.5", so
  // that the times of one short run stay in one column.
  std::size_t width = 6;
  for (const TimedEvent& event : timeline.events) {
    width = std::max(width, shown(event.at).size());
  }
  std::string out;
  for (const TimedEvent& event : timeline.events) {
    const std::string time = shown(event.at);
    out += "  ";
    out.append(width - time.size(), ' ');
    out += time;
    out += " ms  ";
    out += event.what;
    out += '\n';
  }
  if (!timeline.summary.empty()) {
    out += timeline.summary;
    out += '\n';
  }
  return out;
}

std::shared_ptr<Capture> thread_capture() { return current_capture(); }

void set_thread_capture(std::shared_ptr<Capture> capture) {
  if (capture) {
    own_state().capture = std::move(capture);
  } else if (t_state != nullptr) {
    t_state->capture = nullptr;
    drop_state_if_empty();
  }
}

std::string current_thread_name() {
  return t_state != nullptr && t_state->name ? *t_state->name : std::string("<unnamed>");
}

void set_current_thread_name(std::string name) {
  platform::set_os_thread_name(name);
  own_state().name = std::move(name);
}

namespace detail {
// Names the thread in reports only; used for the main thread, whose OS name
// is the process's name in listings and stays as it is.
void set_report_name(std::string name) { own_state().name = std::move(name); }
}  // namespace detail

struct JoinHandle::State {
  platform::NativeThread thread;
  // Written by the thread before it ends, read by join() after it ended.
  bool failed = false;
};

JoinHandle::JoinHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
JoinHandle::JoinHandle(JoinHandle&&) noexcept = default;

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
  if (this != &other) {
    if (joinable()) {
      state_->thread.detach();
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

JoinHandle::~JoinHandle() {
  if (joinable()) {
    state_->thread.detach();
  }
}

bool JoinHandle::joinable() const { return state_ != nullptr && state_->thread.joinable(); }

bool JoinHandle::join() {
  // A failed wait leaves nothing sensible to report; the thread's own record
  // is all there is.
  (void)state_->thread.join();
  return state_->failed;
}

platform::Result<JoinHandle> try_spawn(ThreadOptions options, std::function<void()> body) {
  auto state = std::make_shared<JoinHandle::State>();
  auto wrapper = [state, capture = thread_capture(), name = std::move(options.name),
                  body = std::move(body)]() mutable noexcept {
    set_thread_capture(std::move(capture));
    if (name) {
      set_current_thread_name(std::move(*name));
    }
    try {
      body();
    } catch (const CaseAbort&) {
      state->failed = true;  // panic() has reported it
    } catch (...) {
      report_escaped_exception(std::current_exception());
      state->failed = true;
    }
    // What the body captured goes before the thread ends, so a joiner sees
    // it released, and so does the thread's state (see ThreadState).
    body = nullptr;
    release_state();
  };
  auto started = platform::start_thread(options.stack_size, std::move(wrapper));
  if (!started) {
    return std::move(started).error();
  }
  // The thread reads only `failed` through its own copy of the pointer, so
  // storing the handle after it started is safe.
  state->thread = std::move(started).value();
  return JoinHandle(std::move(state));
}

OnFailure::OnFailure(std::function<void()> action) : action_(std::move(action)) {}

OnFailure::~OnFailure() {
  if (!watch_.unwinding()) {
    return;
  }
  try {
    action_();
  } catch (...) {
    // A second failure while the first unwinds would end the process.
  }
}

BoundedThread::BoundedThread(std::function<void()> body, std::source_location loc)
    : done_(std::make_shared<Done>()) {
  handle_ = spawn(
      [done = done_, body = std::move(body)] {
        // Signals the end however the body leaves, a failure included.
        struct SignalOnExit {
          Done& done;
          ~SignalOnExit() {
            const std::lock_guard<std::mutex> lock(done.mutex);
            done.done = true;
            done.changed.notify_all();
          }
        } signal{*done};
        body();
      },
      loc);
}

bool BoundedThread::join_within(std::chrono::milliseconds limit) {
  {
    std::unique_lock<std::mutex> lock(done_->mutex);
    if (!done_->changed.wait_for(lock, limit, [this] { return done_->done; })) {
      return false;
    }
  }
  if (handle_.joinable()) {
    (void)handle_.join();
  }
  return true;
}

JoinHandle spawn(std::function<void()> body, std::source_location loc) {
  return spawn_named(std::nullopt, std::move(body), loc);
}

JoinHandle spawn_named(std::optional<std::string> name, std::function<void()> body,
                       std::source_location loc) {
  ThreadOptions options;
  options.name = std::move(name);
  auto started = try_spawn(std::move(options), std::move(body));
  if (!started) {
    panic("failed to spawn thread: " + started.error().render(), loc);
  }
  return std::move(started).value();
}

}  // namespace runner
