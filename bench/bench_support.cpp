// The shared helpers; the cat pipeline is built with posix_spawn directly,
// because the process service hands the parent both pipe ends and cannot join
// two children to each other.
#include "bench/bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

#include "runner/check.h"
#include "runner/test.h"

// Measures how long a generator takes to push a given number of bytes through a pipe, into cat or
// into a reader in this process that keeps them, and gives the benchmarks their clock, median,
// figure output and argument parsing. Both timings take the same path: make a pipe, start the
// generator on its write end, drain the read end, reap, then read the clock. The parent must drop
// its write end before it waits for the end of the stream. Failures go to runner::fail.
extern char** environ;

namespace bench {
namespace {

// One posix_spawn file-action list, destroyed with the object.
struct FileActions {
  posix_spawn_file_actions_t actions{};
  FileActions() { posix_spawn_file_actions_init(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Starts `argv` (searched on PATH) with `actions` and the default SIGPIPE
// disposition, which the benchmark itself ignores.
pid_t start(const FileActions& actions, std::vector<std::string> args) {
  // The pointers refer into `args`, taken by value so that the strings are writable and outlive
  // the spawn call.
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without this flag the signal set above has no effect, and an ignored SIGPIPE would stay
  // ignored across exec.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // The error comes back as the return value, so the message uses `rc` and not errno.
  const int rc = posix_spawnp(&pid, argv[0], &actions.actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    runner::fail("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  return pid;
}

// Death by a signal counts as failure, just as a nonzero exit code does.
void reap_ok(pid_t pid, std::string_view what) {
  int raw = 0;
  pid_t rc = 0;
  do {
    rc = ::waitpid(pid, &raw, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc != pid || !WIFEXITED(raw) || WEXITSTATUS(raw) != 0) {
    runner::fail(std::string(what) + " did not exit 0");
  }
}

// A new close-on-exec pipe, as (read end, write end).
std::pair<int, int> make_pipe() {
  int ends[2];
  // Close-on-exec keeps stray pipe ends out of the children: a cat holding its own write end would
  // never see end of file.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    runner::fail(std::string("pipe2: ") + std::strerror(errno));
  }
  return {ends[0], ends[1]};
}

// Starts "<generator> <fd> <bytes>" with its descriptor `fd` on `write_end`,
// its other output stream and its input on the null device.
pid_t start_generator(const std::string& generator, int fd, std::uint64_t bytes, int write_end) {
  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
  // Silences the stream not measured: fd 1 sends 2 to the null device, fd 2 sends 1.
  posix_spawn_file_actions_addopen(&actions.actions, fd == 1 ? 2 : 1, "/dev/null", O_WRONLY, 0);
  // The duplicate loses close-on-exec, so it alone survives into the generator.
  posix_spawn_file_actions_adddup2(&actions.actions, write_end, fd);
  return start(actions, {generator, std::to_string(fd), std::to_string(bytes)});
}

}  // namespace

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Needs at least one value. Sorts its own copy: {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

void print_figure(std::string_view name, double value) {
  // The precision bounds the read, since a string_view need not end in a null byte.
  std::printf("FIGURE %.*s %.6g\n", static_cast<int>(name.size()), name.data(), value);
  std::fflush(stdout);
}

double time_cat_pipeline(const std::string& generator, int fd, std::uint64_t bytes) {
  const double started = now_seconds();
  const auto [read_end, write_end] = make_pipe();
  const pid_t writer = start_generator(generator, fd, bytes, write_end);
  pid_t reader = -1;
  {
    FileActions actions;
    posix_spawn_file_actions_adddup2(&actions.actions, read_end, 0);
    posix_spawn_file_actions_addopen(&actions.actions, 1, "/dev/null", O_WRONLY, 0);
    reader = start(actions, {"cat"});
  }
  ::close(read_end);
  ::close(write_end);
  // With the parent's ends closed, cat reaches end of file once the generator exits.
  reap_ok(writer, "the generator");
  reap_ok(reader, "cat");
  return now_seconds() - started;
}

double time_keeping_reader(const std::string& generator, int fd, std::uint64_t bytes,
                           std::size_t block_size) {
  const double started = now_seconds();
  const auto [read_end, write_end] = make_pipe();
  const pid_t writer = start_generator(generator, fd, bytes, write_end);
  ::close(write_end);
  std::string kept;
  // `block_size` must be positive, because a zero-length read returns 0 and would pass for the
  // end.
  std::vector<char> block(block_size);
  for (;;) {
    const ssize_t n = ::read(read_end, block.data(), block.size());
    if (n == 0) {
      break;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      runner::fail(std::string("read: ") + std::strerror(errno));
    }
    // Growing the string is part of the measured time.
    kept.append(block.data(), static_cast<std::size_t>(n));
  }
  ::close(read_end);
  reap_ok(writer, "the generator");
  const double elapsed = now_seconds() - started;
  runner::assert_eq(static_cast<std::uint64_t>(kept.size()), bytes, "bytes kept");
  return elapsed;
}

std::uint64_t parse_count(std::string_view text, std::string_view what) {
  std::uint64_t value = 0;
  // Stops at the first non-digit, so "12x" fails the end test; empty or overflowing text sets
  // `ec`.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    runner::fail(std::string(what) + " must be a whole number, not \"" + std::string(text) + "\"");
  }
  return value;
}

PipeArgs parse_pipe_args(std::string_view program) {
  const auto args = runner::command_line_args();
  if (args.empty() || args.size() > 3) {
    runner::fail("usage: " + std::string(program) + " <generator> [bytes] [runs]");
  }
  PipeArgs parsed;
  parsed.generator = args[0];
  parsed.bytes = args.size() > 1 ? parse_count(args[1], "bytes") : 256ULL << 20;
  parsed.runs = args.size() > 2 ? parse_count(args[2], "runs") : 5;
  // Zero runs would leave the medians without values.
  if (parsed.runs == 0 || parsed.bytes == 0 || parsed.bytes % 64 != 0) {
    runner::fail("runs must be positive and bytes a positive multiple of 64");
  }
  return parsed;
}

}  // namespace bench
