// A library that bench_race_cost preloads (LD_PRELOAD) into the race program
// to see where its time goes without touching its code. It wraps the C
// library's sleeps, posix_spawn, waitpid and waitid and appends one line per event to
// the file named by RACE_BENCH_TRACE:
//
//   start <monotonic ns when this library is loaded>
//   sleep <requested ns> <slept ns>
//   spawn <pid> <monotonic ns before the call> <first argument or "-">
//   reap <pid> <monotonic ns after the call>   (a wait that saw the child
//                                              end; with WNOWAIT the same
//                                              child is reported again later)
//   exit <own user+system us> <reaped children's user+system us> <monotonic ns>
//
// The last line is written when the program ends normally (a failed run ends
// through _Exit and has none). At load it removes LD_PRELOAD and
// RACE_BENCH_TRACE from the environment, so the product children that the
// program starts run untraced.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int g_log = -1;

std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::int64_t to_ns(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::int64_t cpu_us(const rusage& usage) {
  return (static_cast<std::int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000 +
         usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

// Appends one formatted line; a single write with O_APPEND keeps lines from
// two threads apart. errno is kept, since the wrapped call's caller reads it.
template <class... Args>
void log_line(const char* format, Args... args) {
  if (g_log < 0) {
    return;
  }
  const int saved = errno;
  char line[256];
  const int n = std::snprintf(line, sizeof line, format, args...);
  if (n > 0) {
    (void)!::write(g_log, line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1);
  }
  errno = saved;
}

// The next definition of `name` after this library: the C library's own.
template <class Fn>
Fn next(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  Fn fn = nullptr;
  static_assert(sizeof fn == sizeof found);
  std::memcpy(&fn, &found, sizeof fn);
  if (fn == nullptr) {
    std::fprintf(stderr, "race_bench_trace: no %s to wrap\n", name);
    std::abort();
  }
  return fn;
}

__attribute__((constructor)) void start_trace() {
  const char* path = std::getenv("RACE_BENCH_TRACE");
  if (path != nullptr) {
    g_log = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  }
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("RACE_BENCH_TRACE");
  log_line("start %lld\n", static_cast<long long>(monotonic_ns()));
}

__attribute__((destructor)) void end_trace() {
  rusage self{};
  rusage children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  log_line("exit %lld %lld %lld\n", static_cast<long long>(cpu_us(self)),
           static_cast<long long>(cpu_us(children)), static_cast<long long>(monotonic_ns()));
}

}  // namespace

extern "C" {

int nanosleep(const struct timespec* requested, struct timespec* remaining) {
  using Fn = int (*)(const struct timespec*, struct timespec*);
  static const Fn real = next<Fn>("nanosleep");
  const std::int64_t before = monotonic_ns();
  const int rc = real(requested, remaining);
  const std::int64_t after = monotonic_ns();
  log_line("sleep %lld %lld\n", static_cast<long long>(to_ns(*requested)),
           static_cast<long long>(after - before));
  return rc;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* requested,
                    struct timespec* remaining) {
  using Fn = int (*)(clockid_t, int, const struct timespec*, struct timespec*);
  static const Fn real = next<Fn>("clock_nanosleep");
  const std::int64_t before = monotonic_ns();
  std::int64_t wanted = to_ns(*requested);
  if ((flags & TIMER_ABSTIME) != 0) {
    timespec now{};
    clock_gettime(clock, &now);
    wanted -= to_ns(now);
  }
  const int rc = real(clock, flags, requested, remaining);
  const std::int64_t after = monotonic_ns();
  log_line("sleep %lld %lld\n", static_cast<long long>(wanted),
           static_cast<long long>(after - before));
  return rc;
}

int posix_spawn(pid_t* __restrict pid, const char* __restrict path,
                const posix_spawn_file_actions_t* __restrict actions,
                const posix_spawnattr_t* __restrict attributes, char* const argv[],
                char* const envp[]) {
  using Fn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                     const posix_spawnattr_t*, char* const[], char* const[]);
  static const Fn real = next<Fn>("posix_spawn");
  const std::int64_t before = monotonic_ns();
  const int rc = real(pid, path, actions, attributes, argv, envp);
  if (rc == 0) {
    const char* first = argv[0] != nullptr && argv[1] != nullptr ? argv[1] : "-";
    log_line("spawn %d %lld %.64s\n", static_cast<int>(*pid), static_cast<long long>(before), first);
  }
  return rc;
}

pid_t waitpid(pid_t pid, int* status, int options) {
  using Fn = pid_t (*)(pid_t, int*, int);
  static const Fn real = next<Fn>("waitpid");
  const pid_t rc = real(pid, status, options);
  if (rc > 0) {
    log_line("reap %d %lld\n", static_cast<int>(rc), static_cast<long long>(monotonic_ns()));
  }
  return rc;
}

int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
  using Fn = int (*)(idtype_t, id_t, siginfo_t*, int);
  static const Fn real = next<Fn>("waitid");
  const int rc = real(type, id, info, options);
  if (rc == 0 && info != nullptr && info->si_pid != 0) {
    log_line("reap %d %lld\n", static_cast<int>(info->si_pid),
             static_cast<long long>(monotonic_ns()));
  }
  return rc;
}

}  // extern "C"
