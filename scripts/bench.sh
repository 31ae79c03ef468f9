#!/usr/bin/env bash
# Builds the benchmarks (Linux, release, RACE_BENCH=ON) in build/bench, runs
# them and judges their figures against the bounds below: one result line per
# benchmark. Exits 1 when a bound is missed, 2 when a benchmark itself fails.
#
#   RACE_BENCH_BYTES    bytes poured through each pipe (default 256 MiB;
#                       a multiple of 64)
#   RACE_BENCH_RUNS     runs of each measurement; the median counts
#                       (default 5)
#   RACE_BENCH_STARTUP_ROUNDS
#                       rounds of the start-up measurement, each one start
#                       of the race program and one of /bin/true (default 500)
set -euo pipefail
cd "$(dirname "$0")/.."

bytes=${RACE_BENCH_BYTES:-268435456}
runs=${RACE_BENCH_RUNS:-5}
startup_rounds=${RACE_BENCH_STARTUP_ROUNDS:-500}
dir=build/bench

scripts/install-deps.sh
cmake --preset linux-release -B "$dir" -DRACE_BENCH=ON >/dev/null
cmake --build "$dir" -j2 --target race_bench_gen bench_collector bench_hook_check \
  bench_race_cost bench_race_memory bench_startup race_bench_trace stream_hook_race drovel \
  >/dev/null

gen="$PWD/$dir/bench/race_bench_gen"
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Runs one benchmark, shows its table and keeps its FIGURE lines in $log.
measure() {
  if ! "$@" | tee -a "$log"; then
    echo "benchmark failed: $*" >&2
    exit 2
  fi
}

measure "$dir/bench/bench_collector" "$gen" "$bytes" "$runs"
measure "$dir/bench/bench_hook_check" "$gen" "$bytes" "$runs"
measure "$dir/bench/bench_race_cost" "$PWD/$dir/tests/stream_hook_race/stream_hook_race" \
  "$PWD/$dir/bench/librace_bench_trace.so" "$runs"
measure "$dir/bench/bench_race_memory" "$PWD/$dir/tests/stream_hook_race/stream_hook_race" \
  "$bytes" "$runs"
measure "$dir/bench/bench_startup" "$PWD/$dir/tests/stream_hook_race/stream_hook_race" \
  "$startup_rounds"

figure() {
  local value
  value=$(awk -v name="$1" '$1 == "FIGURE" && $2 == name { print $3 }' "$log")
  if [[ -z "$value" ]]; then
    echo "no figure $1" >&2
    exit 2
  fi
  echo "$value"
}

status=0
# judge <label> <figure> <ge|le> <bound> <unit>
judge() {
  local value verdict
  value=$(figure "$2")
  if awk -v v="$value" -v b="$4" -v op="$3" \
       'BEGIN { exit !((op == "ge" && v >= b) || (op == "le" && v <= b)) }'; then
    verdict=ok
  else
    verdict=MISSED
    status=1
  fi
  local sign='>='
  [[ "$3" == le ]] && sign='<='
  printf '%-58s %10.3f %-6s (bound %s %s) %s\n' "$1" "$value" "$5" "$sign" "$4" "$verdict"
}

echo
echo "results (median of $runs runs, $((bytes / 1048576)) MiB per pipe; start-up: median of" \
  "$startup_rounds rounds; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)):"
judge "collector ingestion: throughput / keeping reader's" collector_vs_keeping_ratio ge 0.8 ""
judge "collector ingestion: throughput / 8 KiB keeping reader's" collector_vs_keeping_8k_ratio ge \
  0.8 ""
judge "run_hook_check_at stderr drain: throughput / cat's" hook_check_ratio ge 0.5 ""
judge "race program: wall time beyond sleeps and product time" race_excess_ms le 20 ms
judge "race program: own CPU time (user+system, no children)" race_cpu_ms le 20 ms
judge "race program: --list wall time / /bin/true's" startup_ratio le 1.2 ""
judge "race program: peak memory while the listener prints $((bytes / 1048576)) MiB" race_peak_mib le \
  "$((3 * bytes / 1048576 + 16))" MiB
exit $status
