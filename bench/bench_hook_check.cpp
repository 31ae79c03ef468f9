// Throughput of the hook check's draining beside cat: the launcher's
// hook_check starts the generator as a hook check that reads its input record, pours
// the bytes onto standard error (which the launcher drains and discards) and
// then reports on standard output how much it wrote. The baseline pipes the
// generator's standard error into `cat > /dev/null`. Runs alternate which
// side goes first; the figure is the median of the per-run ratios. The
// launcher keeps standard error until the child ends, so each run also times
// a plain reader that keeps every byte, to tell its cost from storing's.
//
//   bench_hook_check <generator> [bytes = 256 MiB] [runs = 5]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "runner/check.h"
#include "runner/test.h"
#include "support/product/product.h"

namespace {

// Seconds of one hook check. Requires exit 0 and the generator's own
// word that it wrote every byte, which it can only give once standard error
// has been drained to the last byte.
double time_hook_check(const std::string& generator, const std::string& home,
                       std::uint64_t bytes) {
  const double started = bench::now_seconds();
  // The race program's own bound: far above what a working product needs.
  const product::Launcher launcher({generator, std::chrono::seconds(60)}, home);
  const product::HookCheckResult result = launcher.hook_check("bench-session");
  const double elapsed = bench::now_seconds() - started;
  runner::assert_eq(result.exit_code, 0, "the generator's exit code");
  runner::assert_eq(result.stdout_text, "wrote " + std::to_string(bytes) + "\n",
                    "the generator's standard output");
  return elapsed;
}

void main_routine() {
  const bench::PipeArgs args = bench::parse_pipe_args("bench_hook_check");
  const std::uint64_t bytes = args.bytes;
  // The hook check's children inherit this process's environment under the
  // isolated variables; the generator reads its size from there.
  if (::setenv("RACE_BENCH_GEN_BYTES", std::to_string(bytes).c_str(), 1) != 0) {
    runner::fail("setenv failed");
  }
  // Only handed to the child as HOME and friends; the generator never looks.
  const std::string home = std::filesystem::temp_directory_path().string();

  std::printf("the hook check draining %.0f MiB of standard error\n",
              static_cast<double>(bytes) / bench::kMiB);
  std::printf("%4s %10s %12s %17s %8s %12s\n", "run", "cat MiB/s", "keep MiB/s",
              "hook check MiB/s", "ratio", "vs keeping");
  std::vector<double> cat_rates;
  std::vector<double> keep_rates;
  std::vector<double> hook_rates;
  std::vector<double> ratios;
  std::vector<double> keep_ratios;
  for (std::uint64_t run = 0; run < args.runs; ++run) {
    const bench::PipeTimes times = bench::time_beside_cat(
        args, 2, run, [&] { return time_hook_check(args.generator, home, bytes); });
    const double cat_s = times.cat_s;
    const double keep_s = times.keep_s;
    const double hook_s = times.subject_s;
    const double mib = static_cast<double>(bytes) / bench::kMiB;
    cat_rates.push_back(mib / cat_s);
    keep_rates.push_back(mib / keep_s);
    hook_rates.push_back(mib / hook_s);
    ratios.push_back(cat_s / hook_s);
    keep_ratios.push_back(keep_s / hook_s);
    std::printf("%4llu %10.1f %12.1f %17.1f %8.3f %12.3f\n",
                static_cast<unsigned long long>(run + 1), cat_rates.back(), keep_rates.back(),
                hook_rates.back(), ratios.back(), keep_ratios.back());
    std::fflush(stdout);
  }
  bench::print_figure("cat_stderr_mib_per_s", bench::median(cat_rates));
  bench::print_figure("keeping_reader_stderr_mib_per_s", bench::median(keep_rates));
  bench::print_figure("hook_check_mib_per_s", bench::median(hook_rates));
  bench::print_figure("hook_check_ratio", bench::median(ratios));
  bench::print_figure("hook_check_vs_keeping_ratio", bench::median(keep_ratios));
}

}  // namespace

int main(int argc, char** argv) { return runner::runtime_start(argc, argv, main_routine); }
