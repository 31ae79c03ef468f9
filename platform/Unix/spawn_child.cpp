// Linux only: the child's side of a process start (see spawn_child.h). Built
// without sanitizers: the child shares this process's memory and thread
// pointer, so an instrumented access or intercepted call would change the
// spawning thread's sanitizer state, or the program's signal table, from
// another process.
#include "platform/Unix/spawn_child.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// glibc's own name of clone(). ThreadSanitizer intercepts clone() and, in
// the child, resets its state as after a fork; in a child that shares this
// process's memory that would reset the spawning process's own state.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace platform::unix_spawn {
namespace {

// The kernel's own layout of a signal action, which rt_sigaction takes; the
// C library's struct sigaction differs from it.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

constexpr int kKernelSignals = 64;
constexpr std::size_t kStackBytes = 64 * 1024;

// What the child reports back through the shared memory; the parent reads
// it once the child has run exec or ended.
struct Shared {
  const ChildPlan* plan;
  int error;
  bool registered;
};

long raw(long result) { return result < 0 ? -errno : result; }

bool is_default_signal(const ChildPlan& plan, int signo) {
  for (const int s : plan.default_signals) {
    if (s == signo) {
      return true;
    }
  }
  return false;
}

// Puts `fd` in the place of standard stream `target`, open across exec.
long place(int fd, int target) {
  if (fd == target) {
    return raw(::syscall(SYS_fcntl, fd, F_SETFD, 0));
  }
  return raw(::syscall(SYS_dup3, fd, target, 0));
}

[[noreturn]] void fail(Shared& shared, long error) {
  shared.error = static_cast<int>(-error);
  for (;;) {
    ::syscall(SYS_exit, 127);
  }
}

int child_main(void* arg) {
  Shared& shared = *static_cast<Shared*>(arg);
  const ChildPlan& plan = *shared.plan;

  // Every signal is blocked (the parent blocked them before the clone). A
  // handler of this process would run here on its memory, so each caught
  // signal gets its default back before the mask opens.
  for (int signo = 1; signo <= kKernelSignals; ++signo) {
    if (signo == SIGKILL || signo == SIGSTOP) {
      continue;
    }
    KernelSigaction old{};
    if (::syscall(SYS_rt_sigaction, signo, nullptr, &old, sizeof old.mask) != 0) {
      continue;  // a number the kernel does not have
    }
    const bool caught = old.handler != SIG_DFL && old.handler != SIG_IGN;
    if (caught || is_default_signal(plan, signo)) {
      KernelSigaction dfl{};
      dfl.handler = SIG_DFL;
      (void)::syscall(SYS_rt_sigaction, signo, &dfl, nullptr, sizeof dfl.mask);
    }
  }

  if (plan.new_group) {
    if (const long rc = raw(::syscall(SYS_setpgid, 0, 0)); rc < 0) {
      fail(shared, rc);
    }
    if (plan.watchdog_fd >= 0) {
      const auto self = static_cast<std::int32_t>(::syscall(SYS_getpid));
      if (::syscall(SYS_sendto, plan.watchdog_fd, &self, sizeof self, MSG_NOSIGNAL, nullptr, 0) ==
          static_cast<long>(sizeof self)) {
        shared.registered = true;
      }
    }
  }

  for (int target = 0; target < 3; ++target) {
    const StreamPlan& stream = plan.streams[target];
    long rc = 0;
    if (stream.kind == StreamPlan::from_fd) {
      rc = place(stream.fd, target);
    } else if (stream.kind == StreamPlan::null_device) {
      const long fd =
          raw(::syscall(SYS_openat, AT_FDCWD, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY));
      if (fd < 0) {
        fail(shared, fd);
      }
      rc = place(static_cast<int>(fd), target);
      if (fd != target) {
        (void)::syscall(SYS_close, fd);
      }
    }
    if (rc < 0) {
      fail(shared, rc);
    }
  }

  const std::uint64_t none = 0;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  fail(shared, raw(::syscall(SYS_execve, plan.program, plan.argv, plan.envp)));
}

}  // namespace

Started start_child(const ChildPlan& plan) {
  Started started;
  void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    started.error = errno;
    return started;
  }
  Shared shared{&plan, 0, false};
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  (void)::pthread_sigmask(SIG_SETMASK, &all, &before);
  char* top = static_cast<char*>(stack) + kStackBytes;
  const int pid = ::__clone(child_main, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &shared);
  const int clone_error = errno;
  (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  (void)::munmap(stack, kStackBytes);
  if (pid < 0) {
    started.error = clone_error;
    return started;
  }
  started.pid = pid;
  started.error = shared.error;
  started.registered = shared.registered;
  return started;
}

}  // namespace platform::unix_spawn
