// Throughput of the stream collector beside cat: the generator writes short
// lines to its standard output, once into a pipe that the collector drains
// as the race case drains the listener's (collect_stream_output on a bounded
// thread, with the case's marker counted, the arrival log, the line signal
// and the end note), once into `cat > /dev/null`. Each run times both, cat first on even runs and
// second on odd ones, so that a slow spell of the shared machine falls on
// both sides alike; the figure is the median of the per-run ratios. Each run
// also times a plain reader that keeps every byte in one string: the ratio to
// it separates the collector's own work from the cost of storing the stream,
// which on a machine with slow first-touch page faults dwarfs cat's. The
// keeping reader reads 64 KiB at a time; a second one reads 8 KiB, the
// collector's own buffer, so that the ratio to it leaves out what the
// smaller reads cost (eight times the system calls and the switches between
// writer and reader). A last column runs the same collector thread on the
// same lines handed out from memory in reads of the reader's 8 KiB, and one
// more drains the pipe into the bounded text of a stress trial.
//
//   bench_collector <generator> [bytes = 256 MiB] [runs = 5]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/process.h"
#include "runner/check.h"
#include "runner/test.h"
#include "support/product/kept_text.h"
#include "support/stream_collector/arrivals.h"
#include "support/stream_collector/line_reader.h"
#include "support/stream_collector/stream_collector.h"

namespace {

using namespace std::chrono_literals;

// A marker of the length that the case's ("RACE_TOKEN_" and a unique name),
// which the generator's lines never hold.
constexpr const char* kMarker = "RACE_TOKEN_body_12345_1767225600123456789";

// How the collection that collect_as_the_case() ran ended.
struct Collected {
  bool joined = false;
  std::optional<stream_collector::CollectorEnd> end;
  product::KeptText text;
};

// Drains `source` as the race case drains the listener's output: into a
// text kept within `bound` (whole without one) that counts the marker, with
// the arrival log, the line signal and the end note, on a bounded thread.
Collected collect_as_the_case(stream_collector::ReadFn source,
                              std::optional<product::KeepBound> bound) {
  const stream_collector::StreamOutput output =
      stream_collector::make_stream_output(bound, kMarker);
  const auto arrivals = std::make_shared<stream_collector::ArrivalLog>();
  const auto lines_stored = std::make_shared<stream_collector::LineSignal>();
  const auto end = std::make_shared<stream_collector::CollectorEndNote>();
  runner::BoundedThread collector(
      [output, arrivals, lines_stored, end, source = std::move(source)]() mutable {
        stream_collector::collect_stream_output(std::move(output), std::move(source),
                                                std::move(arrivals), std::move(lines_stored),
                                                std::move(end));
      });
  Collected out;
  // Far beyond any drain of the measured sizes; a hung collector fails the
  // run instead of stalling it.
  out.joined = collector.join_within(600'000ms);
  out.end = end->get();
  out.text = stream_collector::kept_snapshot(output);
  return out;
}

// Requires that the collection read all `bytes` as whole lines, kept them
// (all of them, or what `bound` keeps) and found no marker.
void check_collected(const Collected& collected, std::uint64_t bytes,
                     std::optional<product::KeepBound> bound, const char* what) {
  runner::assert_eq(collected.joined, true, std::string(what) + ": the collector ended");
  runner::assert_eq(collected.end.has_value() &&
                        collected.end->why == stream_collector::CollectorEnd::Why::end_of_input,
                    true, std::string(what) + ": the collector read to the input's end");
  // Each 64-byte line is stored as its 63 bytes and one "\n": the same size.
  runner::assert_eq(collected.text.size(), bytes, std::string(what) + ": bytes collected");
  runner::assert_eq(collected.end->line, bytes / 64, std::string(what) + ": lines collected");
  runner::assert_eq(collected.text.marker_count(), std::uint64_t{0},
                    std::string(what) + ": markers");
  const std::uint64_t kept = collected.text.head().size() + collected.text.tail().size();
  runner::assert_eq(kept, bound ? std::min<std::uint64_t>(bytes, bound->head + bound->tail) : bytes,
                    std::string(what) + ": bytes kept");
}

// Seconds from starting the generator to the collector thread's end and the
// generator reaped, for a text kept within `bound` (whole without one).
// Requires every byte to have arrived as whole lines.
double time_collector(const std::string& generator, std::uint64_t bytes,
                      std::optional<product::KeepBound> bound = std::nullopt) {
  platform::Command command;
  command.program = generator;
  command.args = {"1", std::to_string(bytes)};
  command.in = platform::Stdio::null;
  command.out = platform::Stdio::pipe;
  command.err = platform::Stdio::inherit;

  const double started = bench::now_seconds();
  platform::Child child = runner::expect_ok(platform::spawn(command), "spawn generator failed");
  const Collected collected =
      collect_as_the_case(stream_collector::read_from(runner::expect_present(
                              child.take_stdout(), "generator stdout missing")),
                          bound);
  const platform::ExitStatus status = runner::expect_ok(child.wait(), "wait generator failed");
  const double elapsed = bench::now_seconds() - started;

  runner::assert_eq(status.code, 0, "the generator failed");
  check_collected(collected, bytes, bound, bound ? "bounded, through a pipe" : "through a pipe");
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
  const Collected collected = collect_as_the_case(std::move(source), std::nullopt);
  const double elapsed = bench::now_seconds() - started;
  check_collected(collected, bytes, std::nullopt, "from memory");
  return elapsed;
}

void main_routine() {
  const bench::PipeArgs args = bench::parse_pipe_args("bench_collector");
  const std::uint64_t bytes = args.bytes;

  std::printf("collector ingestion of %.0f MiB of 64-byte lines through a pipe\n",
              static_cast<double>(bytes) / bench::kMiB);
  std::printf("%4s %10s %12s %14s %16s %8s %12s %10s %14s %15s\n", "run", "cat MiB/s", "keep MiB/s",
              "keep 8K MiB/s", "collector MiB/s", "ratio", "vs keeping", "vs 8K", "memory MiB/s",
              "bounded MiB/s");
  std::vector<double> cat_rates;
  std::vector<double> keep_rates;
  std::vector<double> collector_rates;
  std::vector<double> ratios;
  std::vector<double> keep_ratios;
  std::vector<double> keep_small_rates;
  std::vector<double> keep_small_ratios;
  std::vector<double> memory_rates;
  std::vector<double> bounded_rates;
  for (std::uint64_t run = 0; run < args.runs; ++run) {
    const bench::PipeTimes times =
        bench::time_beside_cat(args, 1, run, [&] { return time_collector(args.generator, bytes); });
    const double cat_s = times.cat_s;
    const double keep_s = times.keep_s;
    const double collector_s = times.subject_s;
    const double keep_small_s = bench::time_keeping_reader(
        args.generator, 1, bytes, stream_collector::LineReader::kBufferSize);
    const double memory_s = time_collector_in_memory(bytes);
    const double bounded_s = time_collector(args.generator, bytes, product::kStressKeepBound);
    const double mib = static_cast<double>(bytes) / bench::kMiB;
    cat_rates.push_back(mib / cat_s);
    keep_rates.push_back(mib / keep_s);
    collector_rates.push_back(mib / collector_s);
    ratios.push_back(cat_s / collector_s);
    keep_ratios.push_back(keep_s / collector_s);
    keep_small_rates.push_back(mib / keep_small_s);
    keep_small_ratios.push_back(keep_small_s / collector_s);
    memory_rates.push_back(mib / memory_s);
    bounded_rates.push_back(mib / bounded_s);
    std::printf("%4llu %10.1f %12.1f %14.1f %16.1f %8.3f %12.3f %10.3f %14.1f %15.1f\n",
                static_cast<unsigned long long>(run + 1), cat_rates.back(), keep_rates.back(),
                keep_small_rates.back(), collector_rates.back(), ratios.back(), keep_ratios.back(),
                keep_small_ratios.back(), memory_rates.back(), bounded_rates.back());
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
  bench::print_figure("collector_bounded_mib_per_s", bench::median(bounded_rates));
}

}  // namespace

int main(int argc, char** argv) { return runner::runtime_start(argc, argv, main_routine); }
