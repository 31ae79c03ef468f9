// Linux only, internal to the process service: starts a child that leads a
// process group of its own and has told the tree watchdog about that group
// before it runs a single instruction of its program.
//
// posix_spawn returns only once the child has run exec, so the parent could
// name the new group to the watchdog only after the product had started: a
// program killed in between left that product running with nothing to end
// it. Here the child itself sends its id to the watchdog before its exec,
// on a socket it inherited for that moment only (close-on-exec), so the
// watchdog knows the group from before the product exists; should this
// process die meanwhile, the watchdog still sees the child's record before
// the end of its socket, which only the child's exec brings.
//
// The child runs in this process's memory, on a stack of its own, while the
// spawning thread waits (clone with CLONE_VM | CLONE_VFORK, as glibc's
// posix_spawn does). It makes nothing but raw system calls: no C library
// state, no sanitizer interceptor, no signal handler of this process is
// touched, since any of them would be this process's own. Its source is
// compiled without sanitizers for the same reason.
#pragma once

#include <sys/types.h>

namespace platform::unix_spawn {

// One standard stream of the child.
struct StreamPlan {
  enum Kind { keep, null_device, from_fd };
  Kind kind = keep;
  int fd = -1;  // for from_fd: the descriptor to put in the stream's place
};

// Everything the child needs, prepared by the parent; nothing here may be
// allocated or changed while the child runs.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  StreamPlan streams[3];
  // Lead a new process group (the child's id becomes the group's).
  bool new_group = false;
  // The watchdog's socket (a sequenced-packet socket, so a record is never
  // torn), or -1: the child sends its id there once it leads its group.
  int watchdog_fd = -1;
  // Every signal whose default the child restores besides the caught ones
  // (the program ignores SIGPIPE, and ignoring survives exec).
  int default_signals[4] = {0, 0, 0, 0};
};

// The outcome of start_child().
struct Started {
  pid_t pid = -1;  // the child's id, or -1 when no child was made
  int error = 0;   // errno of the step that failed, 0 when the program runs
  // True when the child sent its id to the watchdog: the watchdog must be
  // told to forget it before a failed child is reaped.
  bool registered = false;
};

// Starts the child that `plan` describes and returns once it runs its
// program or has failed to. On failure a child may exist (pid set): it has
// ended, and the caller reaps it. Blocks every signal of the calling thread
// for the short while it takes.
Started start_child(const ChildPlan& plan);

}  // namespace platform::unix_spawn
