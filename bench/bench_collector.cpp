// Throughput of the stream collector beside cat: the generator writes short
// lines to its standard output, once into a pipe that start_collector drains
// into a fresh stream_output (as the race program drains the listener), once
// into `cat > /dev/null`. Each run times both, cat first on even runs and
// second on odd ones, so that a slow spell of the shared machine falls on
// both sides alike; the figure is the median of the per-run ratios. Each run
// also times a plain reader that keeps every byte in one string: the ratio to
// it separates the collector's own work from the cost of storing the stream,
// which on a machine with slow first-touch page faults dwarfs cat's. The
// keeping reader reads 64 KiB at a time; a second one reads 8 KiB, the
// collector's own buffer, so that the ratio to it leaves out what the
// smaller reads cost (eight times the system calls and the switches between
// writer and reader). A last column runs the same collector thread on the
// same lines handed out from memory in reads of the reader's 8 KiB.
//
//   bench_collector <generator> [bytes = 256 MiB] [runs = 5]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/process.h"
#include "runner/check.h"
#include "runner/test.h"
#include "support/stream_collector/line_reader.h"
#include "support/stream_collector/stream_collector.h"

namespace {

// Seconds from starting the generator to the collector thread joined and the
// generator reaped. Requires every byte to have arrived as whole lines.
double time_collector(const std::string& generator, std::uint64_t bytes) {
  platform::Command command;
  command.program = generator;
  command.args = {"1", std::to_string(bytes)};
  command.in = platform::Stdio::null;
  command.out = platform::Stdio::pipe;
  command.err = platform::Stdio::inherit;

  const double started = bench::now_seconds();
  platform::Child child = runner::expect_ok(platform::spawn(command), "spawn generator failed");
  const auto output = stream_collector::make_stream_output();
  runner::JoinHandle collector = stream_collector::start_collector(
      output, runner::expect_present(child.take_stdout(), "generator stdout missing"));
  const bool failed = collector.join();
  const platform::ExitStatus status = runner::expect_ok(child.wait(), "wait generator failed");
  const double elapsed = bench::now_seconds() - started;

  runner::assert_eq(failed, false, "the collector thread failed");
  runner::assert_eq(status.code, 0, "the generator failed");
  // Each 64-byte line is stored as its 63 bytes and one "\n": the same size.
  const std::uint64_t stored = runner::unwrap_ok(output->lock())->size();
  runner::assert_eq(stored, bytes, "bytes collected");
  return elapsed;
}

// Seconds for a collector thread to store `bytes` of the generator's kind of
// lines (64 bytes each, 63 printable and "\n") handed out from memory.
double time_collector_in_memory(std::uint64_t bytes) {
  std::string block;
  for (int i = 0; block.size() < 64 * 1024; ++i) {
    char line[65];
    std::snprintf(line, sizeof line, "line %04d abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                  i % 10000);
    line[63] = '\n';
    block.append(line, 64);
  }
  std::uint64_t sent = 0;
  stream_collector::ReadFn source = [&block, &sent, bytes](char* buf, std::size_t len)
      -> platform::Result<std::size_t> {
    const std::size_t offset = static_cast<std::size_t>(sent % block.size());
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({len, block.size() - offset, bytes - sent}));
    std::memcpy(buf, block.data() + offset, n);
    sent += n;
    return n;
  };
  const double started = bench::now_seconds();
  const auto output = stream_collector::make_stream_output();
  const bool failed = stream_collector::start_collector(output, std::move(source)).join();
  const double elapsed = bench::now_seconds() - started;
  runner::assert_eq(failed, false, "the collector thread failed");
  const std::uint64_t stored = runner::unwrap_ok(output->lock())->size();
  runner::assert_eq(stored, bytes, "bytes collected from memory");
  return elapsed;
}

void main_routine() {
  const bench::PipeArgs args = bench::parse_pipe_args("bench_collector");
  const std::uint64_t bytes = args.bytes;

  std::printf("collector ingestion of %.0f MiB of 64-byte lines through a pipe\n",
              static_cast<double>(bytes) / bench::kMiB);
  std::printf("%4s %10s %12s %14s %16s %8s %12s %10s %14s\n", "run", "cat MiB/s", "keep MiB/s",
              "keep 8K MiB/s", "collector MiB/s", "ratio", "vs keeping", "vs 8K", "memory MiB/s");
  std::vector<double> cat_rates;
  std::vector<double> keep_rates;
  std::vector<double> collector_rates;
  std::vector<double> ratios;
  std::vector<double> keep_ratios;
  std::vector<double> keep_small_rates;
  std::vector<double> keep_small_ratios;
  std::vector<double> memory_rates;
  for (std::uint64_t run = 0; run < args.runs; ++run) {
    const bench::PipeTimes times =
        bench::time_beside_cat(args, 1, run, [&] { return time_collector(args.generator, bytes); });
    const double cat_s = times.cat_s;
    const double keep_s = times.keep_s;
    const double collector_s = times.subject_s;
    const double keep_small_s = bench::time_keeping_reader(
        args.generator, 1, bytes, stream_collector::LineReader::kBufferSize);
    const double memory_s = time_collector_in_memory(bytes);
    const double mib = static_cast<double>(bytes) / bench::kMiB;
    cat_rates.push_back(mib / cat_s);
    keep_rates.push_back(mib / keep_s);
    collector_rates.push_back(mib / collector_s);
    ratios.push_back(cat_s / collector_s);
    keep_ratios.push_back(keep_s / collector_s);
    keep_small_rates.push_back(mib / keep_small_s);
    keep_small_ratios.push_back(keep_small_s / collector_s);
    memory_rates.push_back(mib / memory_s);
    std::printf("%4llu %10.1f %12.1f %14.1f %16.1f %8.3f %12.3f %10.3f %14.1f\n",
                static_cast<unsigned long long>(run + 1), cat_rates.back(), keep_rates.back(),
                keep_small_rates.back(), collector_rates.back(), ratios.back(), keep_ratios.back(),
                keep_small_ratios.back(), memory_rates.back());
    std::fflush(stdout);
  }
  bench::print_figure("cat_mib_per_s", bench::median(cat_rates));
  bench::print_figure("keeping_reader_mib_per_s", bench::median(keep_rates));
  bench::print_figure("collector_mib_per_s", bench::median(collector_rates));
  bench::print_figure("collector_ratio", bench::median(ratios));
  bench::print_figure("collector_vs_keeping_ratio", bench::median(keep_ratios));
  bench::print_figure("keeping_reader_8k_mib_per_s", bench::median(keep_small_rates));
  bench::print_figure("collector_vs_keeping_8k_ratio", bench::median(keep_small_ratios));
  bench::print_figure("collector_in_memory_mib_per_s", bench::median(memory_rates));
}

}  // namespace

int main(int argc, char** argv) { return runner::runtime_start(argc, argv, main_routine); }
