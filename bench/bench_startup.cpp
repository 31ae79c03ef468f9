// The race program's start-up: the wall time of "<race program> --list"
// beside that of /bin/true, each started the same way (the process service,
// every stream on the null device) and timed from the spawn call to the wait
// that sees it end. The two alternate, in an order that flips every round, so
// that neither always runs on a warmer machine; a few rounds first warm the
// page cache and are not counted. The figure is the ratio of the medians.
//
// A program that does nothing but exist costs /bin/true's time: exec, the
// dynamic loader and libc. What the race program spends beyond that is
// loading its own libraries, relocating, running static initialisers, the
// runtime start and the runner's command line and listing.
//
//   bench_startup <race program> [rounds = 500]
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/process.h"
#include "runner/check.h"
#include "runner/test.h"

namespace {

constexpr const char* kTrue = "/bin/true";
constexpr std::uint64_t kWarmUpRounds = 20;

// Seconds from the spawn call to the reap of `program` with `args`, which
// must exit 0.
double time_run(const std::string& program, const std::vector<std::string>& args) {
  platform::Command command;
  command.program = program;
  command.args = args;
  command.in = platform::Stdio::null;
  command.out = platform::Stdio::null;
  command.err = platform::Stdio::null;
  const double started = bench::now_seconds();
  platform::Child child = runner::expect_ok(platform::spawn(command), "spawn " + program);
  const platform::ExitStatus status = runner::expect_ok(child.wait(), "wait " + program);
  const double seconds = bench::now_seconds() - started;
  runner::assert_eq(status.code, 0, program + " must exit 0");
  return seconds;
}

// The race program must list its case, or the timing would be of an error.
void check_listing(const std::string& race) {
  platform::Command command;
  command.program = race;
  command.args = {"--list"};
  command.in = platform::Stdio::null;
  command.out = platform::Stdio::pipe;
  command.err = platform::Stdio::null;
  platform::Child child = runner::expect_ok(platform::spawn(command), "spawn " + race);
  std::optional<platform::Pipe> out = child.take_stdout();
  auto [listing, unused] =
      runner::unwrap_ok(platform::read_both_to_end(out ? &*out : nullptr, nullptr));
  (void)unused;
  runner::assert_eq(runner::unwrap_ok(child.wait()).code, 0, race + " --list must exit 0");
  runner::assert_eq(listing,
                    std::string("stream_and_hook_check_deliver_exactly_once: test\n\n"
                                "1 test, 0 benchmarks\n"),
                    "the race program's listing");
}

void main_routine() {
  const auto args = runner::command_line_args();
  if (args.empty() || args.size() > 2) {
    runner::fail("usage: bench_startup <race program> [rounds]");
  }
  const std::string race = args[0];
  const std::uint64_t rounds = args.size() > 1 ? bench::parse_count(args[1], "rounds") : 500;
  if (rounds == 0) {
    runner::fail("rounds must be positive");
  }
  check_listing(race);
  const std::vector<std::string> list = {"--list"};
  std::vector<double> race_s;
  std::vector<double> true_s;
  for (std::uint64_t round = 0; round < kWarmUpRounds + rounds; ++round) {
    double r = 0;
    double t = 0;
    if (round % 2 == 0) {
      r = time_run(race, list);
      t = time_run(kTrue, {});
    } else {
      t = time_run(kTrue, {});
      r = time_run(race, list);
    }
    if (round >= kWarmUpRounds) {
      race_s.push_back(r);
      true_s.push_back(t);
    }
  }
  const double race_ms = bench::median(race_s) * 1000.0;
  const double true_ms = bench::median(true_s) * 1000.0;
  std::printf("start-up, median of %llu rounds: %s --list %.3f ms, %s %.3f ms, ratio %.3f\n",
              static_cast<unsigned long long>(rounds), race.c_str(), race_ms, kTrue, true_ms,
              race_ms / true_ms);
  bench::print_figure("startup_race_ms", race_ms);
  bench::print_figure("startup_true_ms", true_ms);
  bench::print_figure("startup_ratio", race_ms / true_ms);
}

}  // namespace

int main(int argc, char** argv) { return runner::runtime_start(argc, argv, main_routine); }
