// Child processes: start a program by absolute path with an argument vector
// and added environment variables, connect its standard streams to pipes, the
// null device or the parent's own streams, feed and drain those pipes, and
// wait for, poll or terminate the process. Waiting and draining come with and
// without a deadline, so that a child that never ends cannot hold its caller.
//
// POSIX (Linux) starts children with clone and exec, as posix_spawn does,
// with one step of its own before the exec (Unix/spawn_child.h); every pipe
// is created close-on-exec so that no child holds a pipe end meant for
// another, and SIGPIPE is reset to its default in every child. Windows
// starts them with CreateProcessW, passing each child only the handles meant
// for it. Texts (program path, arguments,
// environment) are UTF-8 at this interface on both systems.
//
// A child may be made the root of a process tree that its Child owns
// (Command::own_process_tree): then whatever it starts in turn is ended with
// it, by terminate() and when the Child is destroyed. One facility ends such
// a tree (end_process_tree): the Child's terminate(), its release, the
// interrupt's clean-ups (through a ProcessTree, a copy of the tree's name)
// and, on POSIX, the watchdog that outlives this process all end a tree the
// same way. Such a tree can also be frozen for a short while and thawed
// again (TreeHold, at the end).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/thread.h"

namespace platform {

// Where one standard stream of a child goes.
struct Stdio {
  enum Kind {
    inherit,  // the parent's own stream of the same number
    null,     // the null device: reads see end of file, writes vanish
    pipe,     // a new pipe whose other end the parent receives in the Child
  };
};

// A description of a process to start.
struct Command {
  // Absolute path of the executable; used as given, never searched for.
  std::string program;
  // Arguments after the program, in order. On Windows they are quoted into one
  // command line by the rules that CommandLineToArgvW and the C runtime read
  // back, so each reaches the child as one argument. NUL is not allowed.
  std::vector<std::string> args;
  // Variables set on top of the parent's environment, in order: a later
  // setting of a name replaces an earlier one and any inherited value. Names
  // compare as the platform does (exactly on POSIX, without regard to case on
  // Windows). A name must be non-empty and hold no '=' after its first
  // character; neither names nor values may hold NUL.
  std::vector<std::pair<std::string, std::string>> env;
  Stdio::Kind in = Stdio::inherit;
  Stdio::Kind out = Stdio::inherit;
  Stdio::Kind err = Stdio::inherit;
  // When true, the child and every process it starts, directly or further
  // down, form a tree that the Child owns: terminate() ends all of them, and
  // destroying the Child (releasing it) ends all of them too, whether or not
  // the child itself has ended by then. Left false, the child's descendants
  // are not tracked and destroying the Child neither stops nor waits for it.
  //   POSIX: the child leads a new process group of its own, which the Child
  //   signals with SIGKILL. A descendant that leaves the group (setsid,
  //   setpgid) escapes. Being outside the terminal's foreground group, the
  //   child gets no terminal signals (Ctrl-C), and a read from an inherited
  //   terminal stops it. Its id is kept from reuse: wait() and try_wait()
  //   leave it a zombie, and only the release reaps it. A watchdog process,
  //   forked at the first such spawn, holds the only other end of a socket
  //   from this process and kills every group not yet released when that
  //   socket closes, so the tree also ends when this process ends by any
  //   means, SIGKILL and crashes included. The child names its group to the
  //   watchdog before its exec, so there is no moment at which the program
  //   runs unwatched, however the spawn and this process's death meet. The
  //   watchdog is a child of this process that holds none of its other
  //   descriptors, ignores terminating signals and exits right after this
  //   process; when it cannot be forked, only that last guarantee is lost.
  //   Windows: the child is created suspended, put into a new job object that
  //   kills its processes when its last handle closes, and then resumed;
  //   whatever it starts joins the job, unless it is created with
  //   CREATE_BREAKAWAY_FROM_JOB, which escapes. If the job cannot take it
  //   (nested jobs on systems before Windows 8), the child is terminated and
  //   spawn fails.
  //   The job's handle is this process's only one, so the tree also ends
  //   when this process ends by any means.
  bool own_process_tree = false;
};

// Move-only owner of one end of an anonymous pipe; closes it when destroyed.
// The end is never inheritable by children other than the one it was made
// for. On POSIX the program must ignore SIGPIPE (the runtime does): a write to
// a pipe whose reader is gone then fails with BrokenPipe instead of ending the
// process.
class Pipe {
 public:
  // An empty object that owns nothing.
  Pipe() = default;
  // Takes ownership of an open OS pipe end: a file descriptor on POSIX, a
  // HANDLE value on Windows. Used by the process service and by tests.
  explicit Pipe(std::intptr_t native) : native_(native) {}
  Pipe(Pipe&& other) noexcept : native_(std::exchange(other.native_, kInvalid)) {}
  Pipe& operator=(Pipe&& other) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { close(); }

  // Reads up to `len` bytes into `buf`, blocking until at least one byte is
  // there or the write end is closed everywhere. Returns the number of bytes
  // read; 0 means end of file (also for len 0). Interrupted reads are
  // repeated. Requires is_open().
  Result<std::size_t> read(char* buf, std::size_t len);
  // Writes every byte of `bytes`, repeating partial and interrupted writes. A
  // write that accepts zero bytes fails with kind WriteZero; a pipe without a
  // reader fails with kind BrokenPipe. Requires is_open().
  Status write_all(std::string_view bytes);
  // Closes the end now; afterwards the object is empty. Safe to repeat.
  void close();
  // True while the object owns an open end.
  [[nodiscard]] bool is_open() const { return native_ != kInvalid; }
  // The OS pipe end (fd or HANDLE value), or -1 when empty. Still owned here.
  [[nodiscard]] std::intptr_t native() const { return native_; }

 private:
  static constexpr std::intptr_t kInvalid = -1;
  std::intptr_t native_ = kInvalid;
};

// Both ends of a new anonymous pipe, neither of them inheritable.
struct PipePair {
  Pipe read_end;
  Pipe write_end;
};

// Creates an anonymous pipe whose ends only this process holds (for tests of
// code that reads a Pipe, and for the process service itself).
Result<PipePair> create_pipe();

// How a child ended.
struct ExitStatus {
  // The exit code as a signed 32-bit value: on Windows the 32-bit code
  // reinterpreted (2^31 and above are negative), on POSIX 0..255; -1 when the
  // platform reports no code (a POSIX child ended by a signal).
  std::int32_t code = -1;
  // True when the child exited with code 0.
  [[nodiscard]] bool success() const { return code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// The name of a process tree that a Child owns, copied out of it for code
// that must end the tree without the Child: an interrupt's clean-up runs on
// a thread of its own while the Child's owner may be using it. The name is
// good only until the Child is released (destroyed): from then on its ids
// may name other processes, so a clean-up that holds one must be
// unregistered first.
class ProcessTree {
 public:
  ProcessTree() = default;

 private:
  friend class Child;
  friend Status end_process_tree(const ProcessTree& tree);
  ProcessTree(std::intptr_t root, std::intptr_t job) : root_(root), job_(job) {}
  // POSIX: the root's pid, which is also its process group's id. Windows:
  // the root's process handle, owned by the Child.
  std::intptr_t root_ = -1;
  // Windows: the handle of the job that holds the tree, owned by the Child.
  std::intptr_t job_ = -1;
};

// Ends every process of `tree` forcibly, its root included, whether or not
// the root has ended by then, and returns once the root has ended (or after
// two seconds, should it not end), so that the root writes nothing more
// after the call; its other processes are not waited for. POSIX: SIGKILL to the tree's process
// group, and to the root by its pid in case it left the group (a group without members is no
// error). Windows: the root with TerminateProcess and exit code 1, then the whole job
// (TerminateJobObject); the root goes first because Wine gives the processes that a job ends exit
// code 0 whatever code is asked for, and the root's code should say that it was ended; the job's
// outcome decides. Requires a name from a Child not yet released; a default
// ProcessTree names nothing and fails with InvalidInput.
Status end_process_tree(const ProcessTree& tree);

// Move-only owner of one started child process and of the parent's ends of
// its pipes. Destroying it closes every handle and pipe end that it still
// holds. A plain child is neither terminated nor waited for (on POSIX an
// unwaited child stays a zombie until this process ends). A child started with
// own_process_tree is released: its whole tree is killed, and on POSIX the
// child is then reaped, so destroying blocks until the kill has taken effect.
// Every member except the destructor and assignment requires an object that
// was not moved from. On POSIX nothing else in the program may reap this
// child (no waitpid(-1) or SIGCHLD set to SIG_IGN).
// A tree that a TreeHold holds frozen is thawed first by wait(), wait_until(),
// terminate() and the release, which would otherwise wait on or end a tree
// that cannot move; wait(), wait_until() and terminate() fail with the thaw's
// error when it cannot be thawed. try_wait() leaves a frozen tree frozen.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Hands the parent's end of the stdin / stdout / stderr pipe to the caller;
  // absent when that stream was not a pipe or was taken before.
  std::optional<Pipe> take_stdin();
  std::optional<Pipe> take_stdout();
  std::optional<Pipe> take_stderr();

  // Blocks without a time limit until the child has ended and returns how.
  // Once the child has been reaped the same status is returned again.
  Result<ExitStatus> wait();
  // Returns at once: the status when the child has ended, absent while it
  // still runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child has ended or `deadline` has passed, whichever is
  // first: the status, or absent when the child still runs at the deadline.
  // A deadline already past asks once, as try_wait() does.
  Result<std::optional<ExitStatus>> wait_until(std::chrono::steady_clock::time_point deadline);
  // Ends the child forcibly (POSIX: SIGKILL; Windows: TerminateProcess with
  // exit code 1). A child that has already ended, reaped or not, is left
  // alone and the call succeeds. With own_process_tree the whole tree is
  // ended, also after the child itself has ended and been waited for, by
  // end_process_tree().
  Status terminate();
  // The name of the tree this child owns, for end_process_tree(); absent for
  // a child started without own_process_tree.
  [[nodiscard]] std::optional<ProcessTree> tree() const;
  // The operating system's id of the child.
  [[nodiscard]] std::uint32_t pid() const;

  struct Process;
  // What a tree's Child and its holds share, and what one hold records of
  // itself (see TreeHold).
  struct HoldState;
  struct HoldRecord;

 private:
  friend Result<Child> spawn(const Command& command,
                             const std::function<void(const Child&)>& started);
  friend class TreeHold;
  Child(std::unique_ptr<Process> process, std::optional<Pipe> in, std::optional<Pipe> out,
        std::optional<Pipe> err);

  // Each system's own part (Unix/process.inc, Windows/process.inc) of the
  // members above, which check the command, pass the creation gate and thaw
  // a frozen tree before they call it. spawn_native() starts a command that
  // is known to be well formed; wait_native_until() with a deadline already
  // past asks the system once.
  static Result<Child> spawn_native(const Command& command);
  Result<ExitStatus> wait_native();
  Result<std::optional<ExitStatus>> wait_native_until(
      std::chrono::steady_clock::time_point deadline);
  Status terminate_native();

  std::unique_ptr<Process> process_;
  std::optional<Pipe> stdin_;
  std::optional<Pipe> stdout_;
  std::optional<Pipe> stderr_;
};

// Starts `command`. Every error comes back as a value: a missing executable
// has kind NotFound; arguments or variables that the platform cannot carry
// have kind InvalidInput; once stop_process_creation() has been called, kind
// Interrupted. The error's context names the program.
Result<Child> spawn(const Command& command);

// Starts `command` as spawn(command) does and, once it has started, calls
// `started` with it before process creation can stop. What `started`
// registers with an interrupt (the end of the child's tree) is therefore in
// place before an interrupt's cleanups run, which wait for the spawns under
// way: otherwise a child started just before the interrupt would run on
// through them and could write into a home that they have just removed.
// `started` must not spawn.
Result<Child> spawn(const Command& command, const std::function<void(const Child&)>& started);

// The spawns this program has made and the time they took together, each
// from the call to spawn() to its return, waits for process creation
// included; refused spawns do not count. A program that decides how many
// things to do at once reads it to see its starts slow down.
struct StartTotals {
  std::uint64_t starts = 0;
  std::chrono::nanoseconds took{0};
};
StartTotals start_totals();

// Ends process creation for the rest of this program's life: every later
// spawn fails, and this returns once the spawns already under way have
// returned (or after a few seconds, should one of them be stuck). An
// interrupt runs it before its cleanups (interrupt.h): a product process
// started while they run could recreate a home that they have just removed,
// and under Wine a process still being made when its parent ends is left
// half made, outside its job, holding the output that it inherited.
void stop_process_creation();

// Which of the two streams read_both_to_end keeps. A stream that is not kept
// is still read to its end, and its bytes are dropped as they arrive, so a
// child that writes a lot there costs no memory.
struct Keep {
  bool out = true;
  bool err = true;
  // Of a kept stream only its last this many bytes are returned (all of them
  // by default), so that a child with much to say costs bounded memory.
  std::size_t out_tail = std::numeric_limits<std::size_t>::max();
  std::size_t err_tail = std::numeric_limits<std::size_t>::max();
  // When set, every piece read from standard output is handed to it as it
  // arrives, in order, on the thread that read it (kept or not), so that a
  // caller can keep or count what it needs of an output of any size. It is
  // never called once the read has returned, also when that was at its
  // deadline.
  std::function<void(std::string_view)> out_sink = nullptr;
};

// Reads `out` and `err` to end of file at the same time (poll on POSIX, one
// reader thread per pipe on Windows), so that a child filling one pipe while
// the other is read cannot stall. Either may be null and then yields an empty
// text. Returns all bytes read from each stream that `keep` names, in the
// order (out, err); a stream not kept yields an empty text. The pipes stay
// open, at end of file; on an error, what was read is lost.
Result<std::pair<std::string, std::string>> read_both_to_end(Pipe* out, Pipe* err, Keep keep = {});

// What read_both_until read from the two streams.
struct Drained {
  // The kept bytes of each stream (its last Keep::out_tail / err_tail bytes);
  // empty for a stream that is not kept.
  std::string out;
  std::string err;
  // How many bytes were read from each stream, kept or not.
  std::uint64_t out_bytes = 0;
  std::uint64_t err_bytes = 0;
  // True when both streams reached end of file before the deadline.
  bool at_end = false;
};

// Asked by a bounded read or wait once its deadline has come: may move the
// deadline on (a later time) and return true for the wait to go on until
// then, or return false for it to end. Called on the waiting thread, with
// no lock of the wait held.
using ExtendDeadline = std::function<bool(std::chrono::steady_clock::time_point& deadline)>;

// As read_both_to_end, but gives up at `deadline` (as `extend`, when given,
// moves it): then at_end is false and the texts hold what had been read by
// then. The pipes stay open either way.
// A process that holds a write end without writing (a child that inherited
// it, say) cannot keep the call past its deadline. On Windows a reader that
// is still blocked at the deadline is left to finish on its own, on a handle
// of its own, once every writer has closed its end; what it reads then is
// dropped.
Result<Drained> read_both_until(Pipe* out, Pipe* err,
                                std::chrono::steady_clock::time_point deadline, Keep keep = {},
                                const ExtendDeadline& extend = nullptr);

// ---------------------------------------------------------------------------
// Holding a process tree still.
//
// A TreeHold freezes every process of a tree that a Child owns where it
// stands and thaws it again, so that a caller can hold one product process
// back while others run. The tree is thawed at the first of: release(); the
// hold's destruction, on any path out of its scope, unwinding included; the
// Child waiting on, terminating or releasing the tree (see Child); and the
// hold's bound, at most kMaxHold after the freeze whatever the caller does,
// since a frozen process may be what another one is waiting for. The bound is
// kept by a thread of the hold's own, so it is met give or take the moment
// that thread needs to wake. Whatever else waits on the tree (a read of its
// output to the end, a request to the product that it end) cannot be seen
// from here: the caller releases the hold before it, and the bound keeps
// such a wait from lasting longer than the bound if it does not.
//   POSIX: SIGSTOP and SIGCONT to the tree's process group (and to its
//   leader by pid, should it have left the group).
//   The freeze returns once the leader has stopped (or ended); the other
//   members have the signal pending by then and stop before they run another
//   instruction of their own. SIGKILL ends stopped processes as any other, so
//   the tree watchdog ends a frozen tree too when this process dies.
//   Windows: NtSuspendProcess and NtResumeProcess from ntdll, looked up at
//   run time, on every process of the tree's job (its process id list from
//   QueryInformationJobObject), each checked to be in the job once opened, so
//   that a reused id never freezes a stranger; a thaw resumes exactly the
//   processes that its freeze suspended. Closing the job kills suspended
//   processes as any other, so the kill-on-close job ends a frozen tree too
//   when this process dies.
// A descendant that has left the tree (see own_process_tree) is not frozen;
// nor, on Windows, is a process that joins the job after the freeze.
class TreeHold {
 public:
  // The longest a tree stays frozen. Long enough for a freeze that must
  // outlast two process starts (under Wine with many trials at once, about
  // 600 ms each); short enough that a product whose step waits on the frozen
  // process is only slowed down.
  static constexpr std::chrono::milliseconds kMaxHold{2000};

  // What thawed a hold's tree.
  enum class Thaw {
    not_yet,    // still frozen
    released,   // release() or the hold's destruction
    bound,      // the hold's bound ran out
    scheduled,  // the time that release_at() set came
    child,      // the Child waited on, terminated or released the tree
  };

  // An empty hold that holds nothing; release() on it succeeds.
  TreeHold() = default;
  // Freezes the tree of `child` for at most `bound` (kMaxHold when longer).
  // Requires a Child started with own_process_tree (else InvalidInput) whose
  // tree no other hold has frozen (else AlreadyExists). On an error nothing
  // stays frozen. Counts as a use of the Child: not at the same time as
  // another member of the Child on another thread.
  static Result<TreeHold> freeze(Child& child, std::chrono::milliseconds bound = kMaxHold);
  TreeHold(TreeHold&& other) noexcept;
  // Releases this hold first, then takes over `other`'s.
  TreeHold& operator=(TreeHold&& other) noexcept;
  TreeHold(const TreeHold&) = delete;
  TreeHold& operator=(const TreeHold&) = delete;
  // Releases the hold; an error of its thaw is dropped.
  ~TreeHold();

  // Thaws the tree now unless something has thawed it already. Returns the
  // error of whichever thaw ended this hold, if that one failed. Safe to
  // repeat.
  Status release();
  // Has the tree thawed at `when` (by the hold's own thread, as the bound
  // is kept) unless something thaws it before; a time already past thaws it
  // now. The earliest of several times wins, and a time beyond the bound
  // leaves the bound to thaw it. Returns the thaw's error when it thawed
  // the tree itself or the tree had been thawed with one. Safe to repeat.
  Status release_at(std::chrono::steady_clock::time_point when);
  // What has thawed the tree so far. Set before the thaw reaches the
  // system, so a process of the tree has done nothing since the freeze
  // while this still says not_yet.
  [[nodiscard]] Thaw thawed_by() const;
  // When the freeze began (freeze() returns as soon as it has reached the
  // system; the bound counts from here), and when the thaw began (absent
  // while frozen). Empty holds answer with the clock's epoch and absent.
  [[nodiscard]] std::chrono::steady_clock::time_point frozen_at() const;
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> thawed_at() const;

 private:
  TreeHold(std::shared_ptr<Child::HoldState> state, std::shared_ptr<Child::HoldRecord> record,
           NativeThread bound);

  std::shared_ptr<Child::HoldState> state_;
  std::shared_ptr<Child::HoldRecord> record_;
  // Thaws the tree at the bound unless something has before; joined by the
  // destructor and the assignment.
  NativeThread bound_;
};

}  // namespace platform
