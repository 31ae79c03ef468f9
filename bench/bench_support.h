// Helpers shared by the benchmarks: a monotonic clock, medians, the figure
// lines that scripts/bench.sh reads and judges, and the "generator | cat"
// pipeline that every throughput is compared with.
#pragma once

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
// pipe that this process reads in 64 KiB blocks and keeps, all of it, in one
// growing std::string, as any reader that stores the stream must; returns
// the seconds from the start to the child reaped. Not a bound, a reference:
// beside cat it shows what storing the bytes costs on this machine (fresh
// memory's page faults), apart from the collector's own work. Fails like
// time_cat_pipeline, and when fewer bytes arrive.
double time_keeping_reader(const std::string& generator, int fd, std::uint64_t bytes);

// The numeric argument `text`, or a failure naming `what`.
std::uint64_t parse_count(std::string_view text, std::string_view what);

}  // namespace bench
