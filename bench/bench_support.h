// Helpers shared by the benchmarks: a monotonic clock, medians, the figure
// lines that scripts/bench.sh reads and judges, and the "generator | cat"
// pipeline that every throughput is compared with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// Seconds on the monotonic clock since an arbitrary start.
double now_seconds();

// The median of `values` (the mean of the middle two for an even count).
// Requires a non-empty vector.
double median(std::vector<double> values);

// Prints "FIGURE <name> <value>" on a line of its own: the one form of a
// measured figure that scripts/bench.sh parses.
void print_figure(std::string_view name, double value);

// Whole bytes in one mebibyte, for throughput columns.
inline constexpr double kMiB = 1024.0 * 1024.0;

// Runs "<generator> <fd> <bytes>" with its descriptor `fd` (1 or 2) connected
// through a pipe to a `cat` child whose standard output is the null device,
// and returns the seconds from the first start to both children reaped. The
// generator's other output stream and both standard inputs are the null
// device. Fails the calling routine when a child cannot start or does not
// exit 0.
double time_cat_pipeline(const std::string& generator, int fd, std::uint64_t bytes);

// Runs "<generator> <fd> <bytes>" with its descriptor `fd` (1 or 2) in a
// pipe that this process reads in blocks of `block_size` bytes and keeps,
// all of it, in one growing std::string, as any reader that stores the
// stream must; returns the seconds from the start to the child reaped. Not a
// bound, a reference: beside cat it shows what storing the bytes costs on
// this machine (fresh memory's page faults), apart from the collector's own
// work. Fails like time_cat_pipeline, and when fewer bytes arrive.
double time_keeping_reader(const std::string& generator, int fd, std::uint64_t bytes,
                           std::size_t block_size = 64 * 1024);

// The numeric argument `text`, or a failure naming `what`.
std::uint64_t parse_count(std::string_view text, std::string_view what);

// The command line of a pipe benchmark: "<generator> [bytes] [runs]", with
// 256 MiB and 5 runs by default.
struct PipeArgs {
  std::string generator;
  std::uint64_t bytes = 0;
  std::uint64_t runs = 0;
};

// Reads the program's arguments as a pipe benchmark named `program`; fails
// with its usage on a wrong count, and unless runs and bytes are positive and
// bytes a multiple of 64 (the generator's line length).
PipeArgs parse_pipe_args(std::string_view program);

// The seconds of one run of a measured reader and of its two references on
// the same bytes.
struct PipeTimes {
  double cat_s = 0;
  double keep_s = 0;
  double subject_s = 0;
};

// Times `subject` (a function returning its own seconds) and the cat pipeline
// on descriptor `fd`, in an order that alternates with `run` so that neither
// always goes first on a warm or cold machine, and then the keeping reader.
template <class Subject>
PipeTimes time_beside_cat(const PipeArgs& args, int fd, std::uint64_t run, Subject subject) {
  PipeTimes times;
  if (run % 2 == 0) {
    times.cat_s = time_cat_pipeline(args.generator, fd, args.bytes);
    times.subject_s = subject();
  } else {
    times.subject_s = subject();
    times.cat_s = time_cat_pipeline(args.generator, fd, args.bytes);
  }
  times.keep_s = time_keeping_reader(args.generator, fd, args.bytes);
  return times;
}

}  // namespace bench
