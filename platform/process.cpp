// Child processes: the parts shared by both systems, among them every
// member of Child that does not touch the system itself. Process creation,
// pipe I/O and the native wait, termination and exit-status read live in
// Unix/process.inc and Windows/process.inc.
#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/system.h"
#include "platform/tail.h"

namespace platform {

// What one hold records of itself, under its tree's HoldState::mutex. It
// outlives the hold's freeze, so that a hold can still say what thawed it
// after the tree is frozen again by another.
struct Child::HoldRecord {
  TreeHold::Thaw thaw = TreeHold::Thaw::not_yet;
  std::chrono::steady_clock::time_point frozen_at;
  std::chrono::steady_clock::time_point deadline;  // of the bound
  // When release_at() asked for the thaw, if it did; the bound's thread
  // thaws at the earlier of this and the deadline.
  std::optional<std::chrono::steady_clock::time_point> release_at;
  std::optional<std::chrono::steady_clock::time_point> thawed_at;
  std::optional<Error> error;  // of the thaw that ended the hold
  // The bound's thread starts before the freeze, so that the freeze is the
  // last thing freeze() does; it waits for one of these first.
  bool armed = false;      // the tree is frozen and `deadline` set
  bool abandoned = false;  // the freeze failed; there is nothing to bound
};

// Shared by a tree's Child::Process, which makes it at the spawn, and every
// hold of that tree: they may live on different threads (the bound's), and a
// hold may outlive the Child.
struct Child::HoldState {
  explicit HoldState(std::intptr_t tree) : native(tree) {}
  // POSIX: the process group id (the leader's pid); Windows: the job's
  // HANDLE, owned by the Process. Used only under `mutex` and while not
  // `gone`, since the release frees it.
  std::intptr_t native;
  std::mutex mutex;
  // Notified whenever `current` changes, so that a bound thread whose hold
  // has been thawed stops waiting.
  std::condition_variable changed;
  bool gone = false;
  // The hold that has the tree frozen; null while it runs.
  std::shared_ptr<HoldRecord> current;
  // Windows: the process handles that the freeze suspended, to resume.
  std::vector<std::intptr_t> suspended;
};

namespace {

// Process creation as stop_process_creation() ends it: spawns pass while it
// is open, and the stop waits for those passing to leave.
struct CreationGate {
  std::mutex mutex;
  std::condition_variable left;
  std::size_t passing = 0;
  bool closed = false;
};

CreationGate& creation_gate() {
  static CreationGate* gate = new CreationGate;  // never destroyed: an interrupt may use it at exit
  return *gate;
}

// How long end_process_tree() waits for a tree's root to have ended once it
// has been told to end, which takes it well under a millisecond unless the
// machine is stalled; the bound keeps a root stuck in the kernel from
// holding up its caller.
constexpr std::chrono::seconds kRootEndLimit{2};

// How long stop_process_creation() waits for the spawns under way. A spawn
// returns within milliseconds (a few hundred under Wine with many at once);
// the bound only keeps a stuck one from holding up the program's end.
constexpr std::chrono::seconds kCreationStopLimit{10};

// One spawn's passage through the gate, from its first step to its return;
// false when creation has stopped.
class CreationPass {
 public:
  CreationPass() {
    CreationGate& gate = creation_gate();
    const std::lock_guard<std::mutex> lock(gate.mutex);
    if (!gate.closed) {
      ++gate.passing;
      passing_ = true;
    }
  }
  CreationPass(const CreationPass&) = delete;
  CreationPass& operator=(const CreationPass&) = delete;
  ~CreationPass() {
    if (passing_) {
      CreationGate& gate = creation_gate();
      const std::lock_guard<std::mutex> lock(gate.mutex);
      --gate.passing;
      gate.left.notify_all();
    }
  }
  explicit operator bool() const { return passing_; }

 private:
  bool passing_ = false;
};

Error creation_stopped(const std::string& program) {
  return Error::custom(ErrorKind::Interrupted,
                       "process creation has stopped: the program is ending")
      .with_context(program);
}

}  // namespace

void stop_process_creation() {
  CreationGate& gate = creation_gate();
  std::unique_lock<std::mutex> lock(gate.mutex);
  gate.closed = true;
  gate.left.wait_for(lock, kCreationStopLimit, [&gate] { return gate.passing == 0; });
}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    close();
    native_ = std::exchange(other.native_, kInvalid);
  }
  return *this;
}

Child::Child(std::unique_ptr<Process> process, std::optional<Pipe> in, std::optional<Pipe> out,
             std::optional<Pipe> err)
    : process_(std::move(process)),
      stdin_(std::move(in)),
      stdout_(std::move(out)),
      stderr_(std::move(err)) {}

Child::Child(Child&& other) noexcept = default;
Child& Child::operator=(Child&& other) noexcept = default;
Child::~Child() = default;

namespace {

std::optional<Pipe> take(std::optional<Pipe>& slot) {
  std::optional<Pipe> out = std::move(slot);
  slot.reset();
  return out;
}

// Rejects what no process-creation call can carry, before any OS resource is
// made: an embedded NUL would silently cut an argument or variable short, and
// a name with '=' would be split differently by the child.
Status check_command(const Command& command) {
  const auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (command.program.empty() || has_nul(command.program)) {
    return Error::custom(ErrorKind::InvalidInput, "program path is empty or holds NUL");
  }
  for (const std::string& arg : command.args) {
    if (has_nul(arg)) {
      return Error::custom(ErrorKind::InvalidInput, "argument holds NUL");
    }
  }
  for (const auto& [name, value] : command.env) {
    // Windows keeps per-drive directories in names that begin with '=', so a
    // leading '=' is part of the name; any later '=' would end it early.
    if (name.empty() || name.find('=', 1) != std::string::npos || has_nul(name) || has_nul(value)) {
      return Error::custom(ErrorKind::InvalidInput,
                           "environment variable name is empty or holds '=' or NUL");
    }
  }
  return ok_status();
}

// The time from now to `deadline` in whole milliseconds, rounded up so that a
// wait never ends before its deadline, and at most `cap`.
std::int64_t millis_until(std::chrono::steady_clock::time_point deadline, std::int64_t cap) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    return 0;
  }
  return std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), cap);
}

// Reads both streams to their end, or until `deadline` when there is one;
// each system's process.inc defines it.
Result<Drained> drain_both(Pipe* out, Pipe* err,
                           std::optional<std::chrono::steady_clock::time_point> deadline, Keep keep,
                           const ExtendDeadline& extend);

// Freezing and thawing, defined by each system's process.inc; both require
// `state.mutex` held and the state not gone. A freeze that fails leaves
// nothing frozen. A thaw carries on past a failure and reports the first.
Status freeze_native(Child::HoldState& state);
Status thaw_native(Child::HoldState& state);
// The state that holds of a tree share; null for a plain child. Defined
// below the system's part, which defines Process.
std::shared_ptr<Child::HoldState> hold_state_of(const Child::Process& process);

// Ends the current hold, if any, as `cause` says, and thaws the tree.
// Requires `state.mutex` held.
Status thaw_locked(Child::HoldState& state, TreeHold::Thaw cause) {
  if (!state.current) {
    return ok_status();
  }
  const std::shared_ptr<Child::HoldRecord> record = std::move(state.current);
  state.current.reset();
  record->thaw = cause;
  record->thawed_at = std::chrono::steady_clock::now();
  Status thawed = thaw_native(state);
  if (!thawed) {
    record->error = thawed.error();
  }
  state.changed.notify_all();
  return thawed;
}

// Called by the Child before it waits on or ends its tree (`state` null for
// a plain child), and by the release with `releasing` set, after which no
// hold touches the tree's ids again.
Status thaw_for_child(Child::HoldState* state, bool releasing) {
  if (state == nullptr) {
    return ok_status();
  }
  const std::lock_guard<std::mutex> lock(state->mutex);
  Status thawed = thaw_locked(*state, TreeHold::Thaw::child);
  if (releasing) {
    state->gone = true;
  }
  return thawed;
}

// The whole life of a hold's bound thread.
void keep_bound(const std::shared_ptr<Child::HoldState>& state,
                const std::shared_ptr<Child::HoldRecord>& record) {
  std::unique_lock<std::mutex> lock(state->mutex);
  state->changed.wait(lock, [&] { return record->armed || record->abandoned; });
  if (record->abandoned) {
    return;
  }
  // release_at() may bring the thaw forward while this waits, so the wait
  // starts again whenever it does.
  for (;;) {
    const auto until =
        record->release_at ? std::min(*record->release_at, record->deadline) : record->deadline;
    const bool woken = state->changed.wait_until(lock, until, [&] {
      return state->current != record || (record->release_at && *record->release_at < until);
    });
    if (!woken) {
      break;
    }
    if (state->current != record) {
      return;
    }
  }
  if (state->current == record) {
    const bool asked = record->release_at && *record->release_at < record->deadline;
    // The record keeps the thaw's error.
    (void)thaw_locked(*state, asked ? TreeHold::Thaw::scheduled : TreeHold::Thaw::bound);
  }
}

}  // namespace

std::optional<Pipe> Child::take_stdin() { return take(stdin_); }
std::optional<Pipe> Child::take_stdout() { return take(stdout_); }
std::optional<Pipe> Child::take_stderr() { return take(stderr_); }

Result<std::pair<std::string, std::string>> read_both_to_end(Pipe* out, Pipe* err, Keep keep) {
  Result<Drained> drained = drain_both(out, err, std::nullopt, keep, nullptr);
  if (!drained) {
    return std::move(drained).error();
  }
  return std::make_pair(std::move(drained.value().out), std::move(drained.value().err));
}

Result<Drained> read_both_until(Pipe* out, Pipe* err,
                                std::chrono::steady_clock::time_point deadline, Keep keep,
                                const ExtendDeadline& extend) {
  return drain_both(out, err, deadline, keep, extend);
}

Result<Child> spawn(const Command& command) {
  return spawn(command, [](const Child&) {});
}

namespace {

// Read and counted apart, without a lock: a reader may see a start counted
// whose time is not yet added, which the next reading makes up for.
std::atomic<std::uint64_t> g_starts{0};
std::atomic<std::int64_t> g_start_ns{0};

}  // namespace

StartTotals start_totals() {
  StartTotals totals;
  totals.starts = g_starts.load(std::memory_order_relaxed);
  totals.took = std::chrono::nanoseconds(g_start_ns.load(std::memory_order_relaxed));
  return totals;
}

Result<Child> spawn(const Command& command, const std::function<void(const Child&)>& started) {
  const auto begun = std::chrono::steady_clock::now();
  const CreationPass pass;
  if (!pass) {
    return creation_stopped(command.program);
  }
  if (Status valid = check_command(command); !valid) {
    return std::move(valid).error().with_context(command.program);
  }
  Result<Child> child = Child::spawn_native(command);
  if (child) {
    g_start_ns.fetch_add((std::chrono::steady_clock::now() - begun) / std::chrono::nanoseconds(1),
                         std::memory_order_relaxed);
    g_starts.fetch_add(1, std::memory_order_relaxed);
    started(child.value());
  }
  return child;
}

// A frozen tree is thawed before the Child waits on it or ends it (see
// Child in process.h), and its hold then says that the Child thawed it.
Result<ExitStatus> Child::wait() {
  if (Status thawed = thaw_for_child(hold_state_of(*process_).get(), false); !thawed) {
    return std::move(thawed).error();
  }
  return wait_native();
}

// A look that leaves a frozen tree frozen; a deadline already past asks
// the system once.
Result<std::optional<ExitStatus>> Child::try_wait() {
  return wait_native_until(std::chrono::steady_clock::now());
}

Result<std::optional<ExitStatus>> Child::wait_until(
    std::chrono::steady_clock::time_point deadline) {
  if (Status thawed = thaw_for_child(hold_state_of(*process_).get(), false); !thawed) {
    return std::move(thawed).error();
  }
  return wait_native_until(deadline);
}

Status Child::terminate() {
  if (Status thawed = thaw_for_child(hold_state_of(*process_).get(), false); !thawed) {
    return thawed;
  }
  return terminate_native();
}

TreeHold::TreeHold(std::shared_ptr<Child::HoldState> state,
                   std::shared_ptr<Child::HoldRecord> record, NativeThread bound)
    : state_(std::move(state)), record_(std::move(record)), bound_(std::move(bound)) {}

TreeHold::TreeHold(TreeHold&& other) noexcept = default;

TreeHold& TreeHold::operator=(TreeHold&& other) noexcept {
  if (this != &other) {
    (void)release();
    if (bound_.joinable()) {
      (void)bound_.join();
    }
    state_ = std::move(other.state_);
    record_ = std::move(other.record_);
    bound_ = std::move(other.bound_);
  }
  return *this;
}

TreeHold::~TreeHold() {
  (void)release();
  if (bound_.joinable()) {
    (void)bound_.join();
  }
}

Result<TreeHold> TreeHold::freeze(Child& child, std::chrono::milliseconds bound) {
  std::shared_ptr<Child::HoldState> state = hold_state_of(*child.process_);
  if (!state) {
    return Error::custom(ErrorKind::InvalidInput,
                         "only a child started as the root of its own process tree can be frozen");
  }
  bound = std::clamp(bound, std::chrono::milliseconds(0), kMaxHold);
  const auto held_already = [] {
    return Error::custom(ErrorKind::AlreadyExists, "the process tree is frozen already");
  };
  {
    const std::lock_guard<std::mutex> lock(state->mutex);
    if (state->current) {
      return held_already();
    }
  }
  auto record = std::make_shared<Child::HoldRecord>();
  // A native thread, as the pipe readers' are (see Windows/process.inc).
  Result<NativeThread> started = start_thread(0, [state, record] { keep_bound(state, record); });
  if (!started) {
    return std::move(started).error().with_context("cannot start the thread that bounds a freeze");
  }
  NativeThread thread = std::move(started).value();
  std::optional<Error> failed;
  {
    const std::lock_guard<std::mutex> lock(state->mutex);
    if (state->current) {
      failed = held_already();  // by another thread since the look above
    } else {
      record->frozen_at = std::chrono::steady_clock::now();
      record->deadline = record->frozen_at + bound;
      if (Status frozen = freeze_native(*state); !frozen) {
        failed = std::move(frozen).error();
      }
    }
    if (failed) {
      record->abandoned = true;
    } else {
      state->current = record;
      record->armed = true;
    }
    state->changed.notify_all();
  }
  if (failed) {
    (void)thread.join();
    return std::move(*failed);
  }
  return TreeHold(std::move(state), std::move(record), std::move(thread));
}

// The bound's thread is not joined here, so that a release returns as soon
// as the tree is thawed; it ends by itself and the destructor joins it.
Status TreeHold::release() {
  if (!state_) {
    return ok_status();
  }
  const std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->current == record_) {
    return thaw_locked(*state_, Thaw::released);
  }
  if (record_->error) {
    return *record_->error;
  }
  return ok_status();
}

Status TreeHold::release_at(std::chrono::steady_clock::time_point when) {
  if (!state_) {
    return ok_status();
  }
  {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->current == record_) {
      if (when > std::chrono::steady_clock::now()) {
        if (!record_->release_at || when < *record_->release_at) {
          record_->release_at = when;
          state_->changed.notify_all();
        }
        return ok_status();
      }
      return thaw_locked(*state_, Thaw::scheduled);
    }
  }
  return release();
}

TreeHold::Thaw TreeHold::thawed_by() const {
  if (!state_) {
    return Thaw::not_yet;
  }
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return record_->thaw;
}

std::chrono::steady_clock::time_point TreeHold::frozen_at() const {
  if (!state_) {
    return {};
  }
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return record_->frozen_at;
}

std::optional<std::chrono::steady_clock::time_point> TreeHold::thawed_at() const {
  if (!state_) {
    return std::nullopt;
  }
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return record_->thawed_at;
}

}  // namespace platform

#ifdef _WIN32
#include "platform/Windows/process.inc"
#else
#include "platform/Unix/process.inc"
#endif

namespace platform {
namespace {

std::shared_ptr<Child::HoldState> hold_state_of(const Child::Process& process) {
  return process.hold;
}

}  // namespace
}  // namespace platform
