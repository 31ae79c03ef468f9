// The race program's peak memory while the listener prints a large amount.
//
// Each run starts the race program against the stand-in with the switches
// flood=<bytes> (the listener prints that many bytes of short lines once it
// has registered) and deliver=stream (only the listener delivers, after the
// flood), so a passing run proves that the collector read the whole flood:
// the token line comes after it. The peak is the race process's own maximum
// resident set size as wait4 reports it (children are not in it).
//
//   bench_race_memory <race program> <bytes> [runs = 3]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "runner/check.h"
#include "runner/test.h"

extern char** environ;

namespace {

struct Run {
  double wall_s;
  double peak_mib;
  int status;
};

Run run_once(const std::string& race, std::uint64_t bytes) {
  // The caller's environment with the stand-in's switches in place of any
  // it had.
  const std::string faults =
      "DROVEL_STANDIN_FAULTS=flood=" + std::to_string(bytes) + ",deliver=stream";
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "DROVEL_STANDIN_FAULTS=", 22) != 0) {
      envp.push_back(*entry);
    }
  }
  std::string faults_entry = faults;
  envp.push_back(faults_entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = race;
  char* argv[] = {program.data(), nullptr};

  const double started = bench::now_seconds();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, race.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    runner::fail("cannot start " + race + ": " + std::strerror(rc));
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      runner::fail(std::string("wait4: ") + std::strerror(errno));
    }
  }
  const double wall = bench::now_seconds() - started;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // ru_maxrss is in KiB on Linux.
  return Run{wall, static_cast<double>(usage.ru_maxrss) / 1024.0, code};
}

void main_routine() {
  const auto args = runner::command_line_args();
  if (args.size() < 2 || args.size() > 3) {
    runner::fail("usage: bench_race_memory <race program> <bytes> [runs]");
  }
  const std::uint64_t bytes = bench::parse_count(args[1], "bytes");
  const std::uint64_t runs = args.size() > 2 ? bench::parse_count(args[2], "runs") : 3;
  if (runs == 0) {
    runner::fail("runs must be positive");
  }
  std::printf("race program with the listener printing %.0f MiB\n",
              static_cast<double>(bytes) / bench::kMiB);
  std::printf("%4s %8s %10s %7s\n", "run", "wall s", "peak MiB", "status");
  std::vector<double> peaks;
  for (std::uint64_t run = 0; run < runs; ++run) {
    const Run r = run_once(args[0], bytes);
    std::printf("%4llu %8.2f %10.1f %7d\n", static_cast<unsigned long long>(run + 1), r.wall_s,
                r.peak_mib, r.status);
    std::fflush(stdout);
    // A failing run may have stopped reading before the flood's end, so its
    // peak would say nothing about the whole output.
    runner::assert_eq(r.status, 0, "the race program must pass (the token follows the flood)");
    peaks.push_back(r.peak_mib);
  }
  bench::print_figure("race_peak_mib", bench::median(peaks));
  bench::print_figure("race_peak_max_mib", *std::max_element(peaks.begin(), peaks.end()));
}

}  // namespace

int main(int argc, char** argv) { return runner::runtime_start(argc, argv, main_routine); }
