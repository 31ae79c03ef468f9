// The race program's own cost in a passing run against the stand-in: wall
// time beyond the scenario's sleeps and the product's own time, and the CPU
// time of the race process itself.
//
// Each run starts the race program with race_bench_trace preloaded, which
// logs every sleep it asks for, every child it starts and reaps, and its
// resource usage at exit (see trace_preload.cpp). From that log:
//   sleeps    the sum of the requested sleeps (startup wait, pause after
//             send, delivery polls, exit polls), counted as they happen;
//   product   the lifetimes, start call to the first wait that sees the
//             end, of the product children the program waits for in line
//             (send, hook-check, stop); the
//             listener ("poll") runs beside the sleeps and is left out;
//   excess    wall - sleeps - product;
//   cpu       the race process's own user+system time over its whole life,
//             all threads, no children: this program's RUSAGE_CHILDREN growth
//             over the run (the race process and every child it reaped)
//             minus the race process's RUSAGE_CHILDREN in its exit hook
//             (every product child has been reaped by then). Shown beside
//             it, "self": getrusage(RUSAGE_SELF) in the exit hook, which
//             misses only the work after the hook, for comparison.
//
// Where the excess goes is shown beside it: "start" from the spawn call to
// the preloaded library's load (exec and dynamic linking), "setup" from
// there to the listener's start (runner start-up and the isolated home),
// "end" from the exit hook to the reap.
//
//   bench_race_cost <race program> <race_bench_trace.so> [runs = 5]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/process.h"
#include "runner/check.h"
#include "runner/test.h"

namespace {

std::int64_t children_cpu_us() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return (static_cast<std::int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000 +
         usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

struct Trace {
  std::int64_t requested_sleep_ns = 0;
  std::int64_t slept_ns = 0;
  std::string sleep_list;  // requested sleeps in ms, in order, joined by '+'
  std::int64_t product_ns = 0;
  std::int64_t listener_ns = 0;
  int product_children = 0;
  std::int64_t self_cpu_us = -1;
  std::int64_t children_cpu_us = -1;
  std::int64_t loaded_at = -1;    // monotonic ns
  std::int64_t listener_at = -1;  // monotonic ns of the listener's spawn call
  std::int64_t exit_at = -1;      // monotonic ns
};

Trace read_trace(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) {
    runner::fail("no trace at " + path.string() + ": was race_bench_trace preloaded?");
  }
  Trace trace;
  struct Start {
    std::int64_t at;
    std::string first_arg;
  };
  std::map<long, Start> started;
  std::set<long> ended;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "sleep") {
      std::int64_t requested = 0;
      std::int64_t slept = 0;
      fields >> requested >> slept;
      trace.requested_sleep_ns += requested;
      trace.slept_ns += slept;
      if (!trace.sleep_list.empty()) {
        trace.sleep_list += '+';
      }
      trace.sleep_list += std::to_string((requested + 500000) / 1000000);
    } else if (kind == "spawn") {
      long pid = 0;
      Start start{};
      fields >> pid >> start.at >> start.first_arg;
      if (start.first_arg == "poll" && trace.listener_at < 0) {
        trace.listener_at = start.at;
      }
      started[pid] = start;
    } else if (kind == "reap") {
      long pid = 0;
      std::int64_t at = 0;
      fields >> pid >> at;
      const auto found = started.find(pid);
      if (found == started.end() && ended.count(pid) != 0) {
        continue;  // a wait that left the child unreaped saw its end first
      }
      if (found == started.end()) {
        runner::fail("trace reaps pid " + std::to_string(pid) + " that it never started");
      }
      if (found->second.first_arg == "poll") {
        trace.listener_ns += at - found->second.at;
      } else {
        trace.product_ns += at - found->second.at;
        ++trace.product_children;
      }
      started.erase(found);
      ended.insert(pid);
    } else if (kind == "exit") {
      fields >> trace.self_cpu_us >> trace.children_cpu_us >> trace.exit_at;
    } else if (kind == "start") {
      fields >> trace.loaded_at;
    }
    if (!fields && !kind.empty()) {
      runner::fail("unreadable trace line: " + line);
    }
  }
  if (trace.self_cpu_us < 0) {
    runner::fail("the trace has no exit line: the race program did not end normally");
  }
  if (trace.loaded_at < 0 || trace.listener_at < 0) {
    runner::fail("the trace has no start line or no listener");
  }
  return trace;
}

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Run {
  double wall_ms;
  double start_ms;
  double setup_ms;
  double end_ms;
  Trace trace;
  double cpu_ms;
};

Run run_once(const std::string& race, const std::string& preload, int index) {
  const std::filesystem::path trace_path =
      std::filesystem::temp_directory_path() /
      ("race_bench_trace_" + std::to_string(::getpid()) + "_" + std::to_string(index) + ".log");
  platform::Command command;
  command.program = race;
  command.env = {{"LD_PRELOAD", preload}, {"RACE_BENCH_TRACE", trace_path.string()}};
  command.in = platform::Stdio::null;
  command.out = platform::Stdio::pipe;
  command.err = platform::Stdio::pipe;

  const std::int64_t cpu_before = children_cpu_us();
  const double started = bench::now_seconds();
  const std::int64_t spawned_at = monotonic_ns();
  platform::Child child = runner::expect_ok(platform::spawn(command), "spawn race program failed");
  std::optional<platform::Pipe> out = child.take_stdout();
  std::optional<platform::Pipe> err = child.take_stderr();
  auto [out_bytes, err_bytes] = runner::unwrap_ok(
      platform::read_both_to_end(out ? &*out : nullptr, err ? &*err : nullptr));
  const platform::ExitStatus status = runner::expect_ok(child.wait(), "wait race program failed");
  const std::int64_t reaped_at = monotonic_ns();
  const double wall_ms = (bench::now_seconds() - started) * 1000.0;
  const std::int64_t cpu_after = children_cpu_us();

  runner::assert_eq(status.code, 0,
                    "the race program must pass; stdout:\n" + out_bytes + "\nstderr:\n" + err_bytes);
  Trace trace = read_trace(trace_path);
  std::filesystem::remove(trace_path);
  const double cpu_ms =
      static_cast<double>(cpu_after - cpu_before - trace.children_cpu_us) / 1000.0;
  const double start_ms = static_cast<double>(trace.loaded_at - spawned_at) / 1e6;
  const double setup_ms = static_cast<double>(trace.listener_at - trace.loaded_at) / 1e6;
  const double end_ms = static_cast<double>(reaped_at - trace.exit_at) / 1e6;
  return Run{wall_ms, start_ms, setup_ms, end_ms, std::move(trace), cpu_ms};
}

void main_routine() {
  const auto args = runner::command_line_args();
  if (args.size() < 2 || args.size() > 3) {
    runner::fail("usage: bench_race_cost <race program> <race_bench_trace.so> [runs]");
  }
  const std::uint64_t runs = args.size() > 2 ? bench::parse_count(args[2], "runs") : 5;
  if (runs == 0) {
    runner::fail("runs must be positive");
  }

  std::printf("passing runs of the race program against the stand-in (ms)\n");
  std::printf("%4s %7s %14s %7s %8s %8s %7s %6s %6s %5s %6s %7s %9s\n", "run", "wall",
              "sleeps", "slept", "product", "listener", "excess", "start", "setup", "end", "cpu",
              "self", "child cpu");
  std::vector<double> walls, sleeps, products, excesses, cpus;
  for (std::uint64_t run = 0; run < runs; ++run) {
    const Run r = run_once(args[0], args[1], static_cast<int>(run));
    const double sleep_ms = static_cast<double>(r.trace.requested_sleep_ns) / 1e6;
    const double product_ms = static_cast<double>(r.trace.product_ns) / 1e6;
    const double excess_ms = r.wall_ms - sleep_ms - product_ms;
    const double cpu_ms = r.cpu_ms;
    const double self_ms = static_cast<double>(r.trace.self_cpu_us) / 1000.0;
    walls.push_back(r.wall_ms);
    sleeps.push_back(sleep_ms);
    products.push_back(product_ms);
    excesses.push_back(excess_ms);
    cpus.push_back(cpu_ms);
    std::printf("%4llu %7.1f %14s %7.1f %8.1f %8.1f %7.1f %6.1f %6.1f %5.1f %6.1f %7.1f %9.1f\n",
                static_cast<unsigned long long>(run + 1), r.wall_ms, r.trace.sleep_list.c_str(),
                static_cast<double>(r.trace.slept_ns) / 1e6, product_ms,
                static_cast<double>(r.trace.listener_ns) / 1e6, excess_ms, r.start_ms, r.setup_ms,
                r.end_ms, cpu_ms, self_ms,
                static_cast<double>(r.trace.children_cpu_us) / 1000.0);
    std::fflush(stdout);
    runner::assert_eq(r.trace.product_children, 3, "product children waited for in line");
  }
  bench::print_figure("race_wall_ms", bench::median(walls));
  bench::print_figure("race_sleep_ms", bench::median(sleeps));
  bench::print_figure("race_product_ms", bench::median(products));
  bench::print_figure("race_excess_ms", bench::median(excesses));
  bench::print_figure("race_cpu_ms", bench::median(cpus));
}

}  // namespace

int main(int argc, char** argv) { return runner::runtime_start(argc, argv, main_routine); }
