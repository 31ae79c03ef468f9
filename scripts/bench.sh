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
#
# scripts/bench.sh stress [--windows] [--plain-runs N] [--stress-runs M]
#                         [--seconds S] [--gaps "G..."] [--build-dir DIR]
#                         [--threads T] [--no-build]
# measures stress mode instead, against the stand-in: for each claim gap G
# (default "2 5 10 20" ms; --gaps "" skips them) the share of N plain runs
# (default 50) and of M stress runs of S seconds each (default 10 runs of
# 60 s) that find the double delivery; then, against the correct stand-in,
# one S-second stress run at the default parallelism (or T trials at once):
# its trials per minute and the program's own CPU time per trial (user and
# system, its product processes not counted); and, for S seconds, plain
# runs back to back, as many at once as the stress run's trials, to give
# the ratio of the two rates. The Linux release build lands in build/bench;
# --windows builds the windows preset and runs the program under Wine.
# Exits 1 when a goal is missed: a 5 ms gap found by at least 9 in 10
# stress runs, at least 300 trials per minute, a stress rate at least 6
# times the plain rate on Linux and 3 times under Wine.
#
# scripts/bench.sh steering [--windows] [--runs M] [--seconds S] [--faults "F..."]
#                           [--claim-windows "W..."] [--window-runs N]
#                           [--correct-runs K] [--baseline-rev REV]
#                           [--baseline-runs M] [--baseline-seconds S]
#                           [--baseline-window-runs N]
#                           [--baseline-correct-runs K] [--no-build]
# sets the steered schedule of today's build beside the pause-only schedule
# of REV (default 6bce923, the last build before steering), both against
# their own stand-in: for each fault switch F (default "claim-split
# claim-gap=1 claim-gap=5") the share of M stress runs of S seconds (default
# 10 of 60 s; default parallelism, no keep-going, so a run stops at its
# first failed trial) that find the double delivery, and the median time
# to find it; the same for N stress runs of S seconds (default 10) against
# each exact claim window of W microseconds (the stand-in's claim-window=W,
# default "1 5 20 100 1000"; "" skips them), which fails a trial exactly when
# the two sides' looks fall less than W apart (REV's stand-in has no such
# switch: for these rows REV's program runs against today's stand-in, put in
# place of its own for as long as they take); then K runs of S seconds
# against the correct stand-in (default
# 3, with keep-going, so that every false failure is counted): the share of
# passing trials that each side delivered, trials per minute and the false
# failures. The --baseline-* options give the baseline smaller sizes when
# time is short. Today's build lands in build/bench-steered (--windows:
# build/bench-steered-windows), REV's in build/bench-baseline/<linux|windows>,
# configured from a git worktree of REV that is removed again after the
# build; each run's output stays in build/logs/bench-steering-<platform>/.
# Exits 1 when a goal of the steered build is missed: each side delivers at
# least 30% of the passing trials against the correct stand-in; claim-split
# (Linux) or claim-gap=5 (Wine) found in at least 9 in 10 runs; a 1 us
# window (Linux) or a 20 us one (Wine) found in at least 9 in 10 runs; no
# false failure in at least 2,000 trials (Linux) or 500 (Wine).
set -euo pipefail
cd "$(dirname "$0")/.."

# The stress benchmark; its arguments are those after "stress".
stress_bench() {
  local windows=0 plain_runs=50 stress_runs=10 seconds=60 gaps="2 5 10 20" dir="" build=1
  local threads=()
  while (($#)); do
    case "$1" in
      --windows) windows=1 ;;
      --plain-runs) plain_runs=$2; shift ;;
      --stress-runs) stress_runs=$2; shift ;;
      --seconds) seconds=$2; shift ;;
      --gaps) gaps=$2; shift ;;
      --build-dir) dir=$2; shift ;;
      --threads) threads=(--test-threads "$2"); shift ;;
      --no-build) build=0 ;;
      *) echo "bench.sh stress: unknown argument '$1'" >&2; exit 2 ;;
    esac
    shift
  done
  local program
  if ((windows)); then
    dir=${dir:-build/windows}
    if ((build)); then
      scripts/install-deps.sh --windows
      cmake --preset windows -B "$dir" >/dev/null
      cmake --build "$dir" --target stream_hook_race drovel >/dev/null
    fi
    export WINEDEBUG=-all
    # As the tests run it (cmake/mingw-w64-x86_64.cmake).
    program=(wine "$dir/tests/stream_hook_race/stream_hook_race.exe")
    if setarch -R true 2>/dev/null; then
      program=(setarch -R "${program[@]}")
    fi
  else
    dir=${dir:-build/bench}
    if ((build)); then
      scripts/install-deps.sh
      cmake --preset linux-release -B "$dir" -DRACE_BENCH=ON >/dev/null
      cmake --build "$dir" -j2 --target stream_hook_race drovel >/dev/null
    fi
    program=("$dir/tests/stream_hook_race/stream_hook_race")
  fi
  # The runner's settings of the caller would change what is measured.
  # Every runner variable (all start with RACE_TEST_; cmake/RunnerVariables.cmake).
  unset "${!RACE_TEST_@}"
  unset DROVEL_STANDIN_FAULTS
  local out
  out=$(mktemp)
  trap 'rm -f "$out"' RETURN

  # run <faults> <runner args...>: one run of the program; sets $verdict to
  # pass, violation (the exactly-once verdict failed) or other.
  local verdict
  run() {
    local faults=$1 status=0
    shift
    DROVEL_STANDIN_FAULTS=$faults "${program[@]}" "$@" >"$out" 2>&1 || status=$?
    if ((status == 0)); then
      verdict=pass
    elif grep -q 'exactly-once invariant violated' "$out"; then
      verdict=violation
    else
      verdict=other
    fi
  }

  local status=0 gap i found other
  echo "stress benchmark ($([[ $windows == 1 ]] && echo "Windows under Wine" || echo Linux)," \
    "$(nproc) logical processors, ${threads[1]:-default} trials at once)"
  printf '%-10s %-28s %-36s %s\n' "claim gap" "plain runs found it" \
    "${seconds} s stress runs found it" "load average"
  for gap in $gaps; do
    found=0 other=0
    for ((i = 0; i < plain_runs; ++i)); do
      run "claim-gap=$gap" -q
      [[ $verdict == violation ]] && found=$((found + 1))
      [[ $verdict == other ]] && other=$((other + 1))
    done
    local plain="$found/$plain_runs (other failures $other)"
    found=0 other=0
    for ((i = 0; i < stress_runs; ++i)); do
      run "claim-gap=$gap" -q -Z unstable-options --stress-duration "$seconds" "${threads[@]}"
      # A stress run stops at its first failed trial: the summary names its kind.
      if grep -q '^    failed as: .*exactly-once violation' "$out"; then
        found=$((found + 1))
      elif [[ $verdict != pass ]]; then
        other=$((other + 1))
      fi
    done
    printf '%-10s %-28s %-36s %s\n' "$gap ms" "$plain" "$found/$stress_runs (other failures $other)" \
      "$(cut -d' ' -f1-3 /proc/loadavg)"
    if [[ $gap == 5 ]] && ((stress_runs > 0 && found * 10 < 9 * stress_runs)); then
      echo "MISSED: a 5 ms gap was found by fewer than 9 in 10 stress runs" >&2
      status=1
    fi
  done

  # The stress run against the correct stand-in, its own CPU time read off
  # /proc while it runs (the last reading before its end counts; the ticks
  # of its product processes go to their own entries).
  local pid ticks=0 stat_line fields
  DROVEL_STANDIN_FAULTS="" "${program[@]}" -q -Z unstable-options --stress-duration "$seconds" \
    "${threads[@]}" >"$out" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    if stat_line=$(cat "/proc/$pid/stat" 2>/dev/null); then
      # Fields after the name, which may hold blanks: state is field 3, so
      # utime and stime (14 and 15) are the 12th and 13th after it.
      read -r -a fields <<<"${stat_line##*) }"
      ticks=$((fields[11] + fields[12]))
    fi
    sleep 0.1
  done
  local run_status=0
  wait "$pid" || run_status=$?
  verdict=pass
  ((run_status == 0)) || verdict=other
  local summary rate
  summary=$(grep '^stress: ' "$out" || true)
  rate=$(sed -n 's/^stress: .*, \([0-9.]*\) trials per minute$/\1/p' "$out")
  if [[ -z "$rate" ]]; then
    echo "no stress summary in the run against the correct stand-in:" >&2
    cat "$out" >&2
    exit 2
  fi
  echo "correct stand-in, ${threads[1]:-default} trials at once, ${seconds} s: $summary (load average" \
    "$(cut -d' ' -f1-3 /proc/loadavg))"
  if [[ $verdict != pass ]]; then
    echo "MISSED: the run against the correct stand-in failed" >&2
    grep -A3 '^stress: ' "$out" >&2
    status=1
  fi
  local trials cpu_ms
  trials=$(sed -n 's/^stress: \([0-9]*\) trials\{0,1\} run: .*/\1/p' "$out")
  cpu_ms=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v n="$trials" \
    'BEGIN { printf "%.2f", (n > 0 ? t * 1000 / hz / n : 0) }')
  echo "the program's own CPU time: $cpu_ms ms per trial (user+system, $trials trials)"

  # Plain runs back to back, as many at once as the stress run had trials.
  local at_once=${threads[1]:-$(nproc)} plain_out
  plain_out=$(mktemp -d)
  local started=$SECONDS w
  for ((w = 0; w < at_once; ++w)); do
    (
      n=0
      while ((SECONDS - started < seconds)); do
        DROVEL_STANDIN_FAULTS="" "${program[@]}" -q >/dev/null 2>&1 && n=$((n + 1))
      done
      echo "$n" >"$plain_out/$w"
    ) &
  done
  wait
  local plain_total plain_rate ratio
  plain_total=$(cat "$plain_out"/* | awk '{ s += $1 } END { print s + 0 }')
  plain_rate=$(awk -v n="$plain_total" -v s="$((SECONDS - started))" \
    'BEGIN { printf "%.1f", (s > 0 ? n * 60 / s : 0) }')
  rm -rf "$plain_out"
  ratio=$(awk -v a="$rate" -v b="$plain_rate" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  echo "plain runs back to back, $at_once at once, ${seconds} s: $plain_total passed," \
    "$plain_rate per minute; stress / plain: $ratio (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  local goal=6
  ((windows)) && goal=3
  if awk -v r="$ratio" -v g="$goal" 'BEGIN { exit !(r < g) }'; then
    echo "MISSED: stress mode ran $ratio times as many trials as plain runs, fewer than $goal" >&2
    status=1
  fi
  if awk -v r="$rate" 'BEGIN { exit !(r < 300) }'; then
    echo "MISSED: $rate trials per minute, fewer than 300" >&2
    status=1
  fi
  return $status
}

# The steering benchmark; its arguments are those after "steering".
steering_bench() {
  local windows=0 runs=10 seconds=60 faults="claim-split claim-gap=1 claim-gap=5" correct_runs=3
  local rev=6bce923 build=1 base_runs="" base_seconds="" base_correct_runs=""
  local windows_us="1 5 20 100 1000" window_runs=10 base_window_runs=""
  while (($#)); do
    case "$1" in
      --windows) windows=1 ;;
      --runs) runs=$2; shift ;;
      --seconds) seconds=$2; shift ;;
      --faults) faults=$2; shift ;;
      --correct-runs) correct_runs=$2; shift ;;
      --claim-windows) windows_us=$2; shift ;;
      --window-runs) window_runs=$2; shift ;;
      --baseline-window-runs) base_window_runs=$2; shift ;;
      --baseline-rev) rev=$2; shift ;;
      --baseline-runs) base_runs=$2; shift ;;
      --baseline-seconds) base_seconds=$2; shift ;;
      --baseline-correct-runs) base_correct_runs=$2; shift ;;
      --no-build) build=0 ;;
      *) echo "bench.sh steering: unknown argument '$1'" >&2; exit 2 ;;
    esac
    shift
  done
  base_runs=${base_runs:-$runs}
  base_seconds=${base_seconds:-$seconds}
  base_correct_runs=${base_correct_runs:-$correct_runs}
  base_window_runs=${base_window_runs:-$window_runs}
  local window_faults="" w
  for w in $windows_us; do window_faults+="claim-window=$w "; done
  local preset=linux-release tag=linux platform=Linux exe=stream_hook_race
  local cur_dir=build/bench-steered
  if ((windows)); then
    preset=windows tag=windows platform=Wine exe=stream_hook_race.exe
    cur_dir=build/bench-steered-windows
  fi
  local base_dir=build/bench-baseline/$tag src=build/bench-baseline/src-$tag
  local rev_id
  rev_id=$(git rev-parse --short "$rev^{commit}")
  if ((build)); then
    if ((windows)); then scripts/install-deps.sh --windows; else scripts/install-deps.sh; fi
    cmake --preset "$preset" -B "$cur_dir" >/dev/null
    cmake --build "$cur_dir" -j4 --target stream_hook_race drovel >/dev/null
    # REV from its own sources: its schedule and its stand-in as they were.
    if [[ -e "$src" ]]; then git worktree remove --force "$src"; fi
    git worktree add --detach "$src" "$rev_id" >/dev/null 2>&1
    rm -rf "$base_dir"
    (cd "$src" && cmake --preset "$preset" -B "$PWD/../$tag" >/dev/null &&
      cmake --build "$PWD/../$tag" -j4 --target stream_hook_race drovel >/dev/null)
    git worktree remove --force "$src"
  fi
  unset "${!RACE_TEST_@}"
  unset DROVEL_STANDIN_FAULTS
  local logs=build/logs/bench-steering-$tag
  rm -rf "$logs"
  mkdir -p "$logs"

  # program_of <build dir>: sets $program to the way the tests run it.
  local program=()
  program_of() {
    program=("$1/tests/stream_hook_race/$exe")
    if ((windows)); then
      export WINEDEBUG=-all
      program=(wine "${program[@]}")
      if setarch -R true 2>/dev/null; then
        program=(setarch -R "${program[@]}")
      fi
    fi
    # A first start outside the figures: Wine sets up its prefix on it.
    if ! "${program[@]}" --list >/dev/null 2>&1; then
      echo "bench.sh steering: ${program[*]} --list failed" >&2
      exit 2
    fi
  }

  # run <log> <faults> <runner args...>: one stress run into <log>; sets
  # $status, $elapsed (the summary's "in X s") and $trials/$passed/$failed.
  local status elapsed trials passed failed
  run() {
    local log=$1 faults=$2
    shift 2
    status=0
    DROVEL_STANDIN_FAULTS=$faults "${program[@]}" -q -Z unstable-options "$@" >"$log" 2>&1 ||
      status=$?
    local line
    line=$(grep '^stress: ' "$log" || true)
    if [[ -z "$line" ]]; then
      echo "no stress summary in $log:" >&2
      tail -n 20 "$log" >&2
      exit 2
    fi
    elapsed=$(sed -n 's/^stress: .*; in \([0-9.]*\)s, .*/\1/p' <<<"$line")
    trials=$(sed -n 's/^stress: \([0-9]*\) trials\{0,1\} run: .*/\1/p' <<<"$line")
    passed=$(sed -n 's/^stress: .* run: \([0-9]*\) passed, .*/\1/p' <<<"$line")
    failed=$(sed -n 's/^stress: .* passed, \([0-9]*\) failed;.*/\1/p' <<<"$line")
  }

  median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-";
    else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

  local goal_status=0
  # faults_of <build name> <runs> <seconds> [<fault switches>]: the switches
  # default to --faults.
  faults_of() {
    local name=$1 n=$2 s=$3 list=${4-$faults} fault i found other times key=${1// /-}
    for fault in $list; do
      found=0 other=0 times=""
      for ((i = 1; i <= n; ++i)); do
        run "$logs/$key-$fault-$i.txt" "$fault" --stress-duration "$s"
        if grep -q '^    failed as: .*exactly-once violation' "$logs/$key-$fault-$i.txt"; then
          found=$((found + 1))
          times+="$elapsed"$'\n'
        elif ((status != 0)); then
          other=$((other + 1))
        fi
      done
      printf '%-5s %-24s %-17s found in %2d of %2d runs of %3d s (other failures %d), median time to find %s s (load average %s)\n' \
        "$platform" "$name" "$fault" "$found" "$n" "$s" "$other" \
        "$(printf '%s' "$times" | median)" "$(cut -d' ' -f1-3 /proc/loadavg)"
      if [[ $name == steered* ]] && { { ((windows)) && [[ $fault == claim-gap=5 ]]; } ||
           { ((!windows)) && [[ $fault == claim-split ]]; } ||
           { ((windows)) && [[ $fault == claim-window=20 ]]; } ||
           { ((!windows)) && [[ $fault == claim-window=1 ]]; }; } && ((found * 10 < 9 * n)); then
        echo "MISSED: $fault was found in $found of $n runs of the steered build, fewer than 9 in 10" >&2
        goal_status=1
      fi
    done
  }

  # correct_of <build name> <runs> <seconds>
  correct_of() {
    local name=$1 n=$2 s=$3 i all=0 ok=0 bad=0 time=0 hook=0 stream=0 by key=${1// /-}
    for ((i = 1; i <= n; ++i)); do
      run "$logs/$key-correct-$i.txt" "" --stress-duration "$s" --stress-keep-going
      all=$((all + trials)) ok=$((ok + passed)) bad=$((bad + failed))
      time=$(awk -v a="$time" -v b="$elapsed" 'BEGIN { print a + b }')
      by=$(grep '^    passed by: ' "$logs/$key-correct-$i.txt" || true)
      hook=$((hook + $(sed -n 's/.*hook check \([0-9]*\).*/\1/p' <<<"$by" | grep . || echo 0)))
      stream=$((stream + $(sed -n 's/.*stream \([0-9]*\).*/\1/p' <<<"$by" | grep . || echo 0)))
      if ((failed > 0)); then
        echo "false failure in $logs/$key-correct-$i.txt:" >&2
        grep '^    failed as: ' "$logs/$key-correct-$i.txt" >&2 || true
      fi
    done
    local share_hook share_stream rate
    share_hook=$(awk -v a="$hook" -v b="$ok" 'BEGIN { printf "%.1f", (b > 0 ? 100 * a / b : 0) }')
    share_stream=$(awk -v a="$stream" -v b="$ok" 'BEGIN { printf "%.1f", (b > 0 ? 100 * a / b : 0) }')
    rate=$(awk -v a="$all" -v t="$time" 'BEGIN { printf "%.1f", (t > 0 ? 60 * a / t : 0) }')
    printf '%-5s %-24s correct stand-in, %d runs of %d s: %d trials, %d passed: by hook check %d (%s%%), by stream %d (%s%%); %s trials per minute; false failures %d (load average %s)\n' \
      "$platform" "$name" "$n" "$s" "$all" "$ok" "$hook" "$share_hook" "$stream" "$share_stream" \
      "$rate" "$bad" "$(cut -d' ' -f1-3 /proc/loadavg)"
    [[ $name == steered* ]] || return 0
    if awk -v h="$share_hook" -v s="$share_stream" 'BEGIN { exit !(h < 30 || s < 30) }'; then
      echo "MISSED: against the correct stand-in the hook check delivered $share_hook% and the" \
        "stream $share_stream% of the passing trials; each needs at least 30%" >&2
      goal_status=1
    fi
    local need=2000
    ((windows)) && need=500
    if ((bad > 0)); then
      echo "MISSED: $bad false failures in $all trials against the correct stand-in" >&2
      goal_status=1
    elif ((all < need)); then
      echo "MISSED: no false failure, but in $all trials, fewer than the $need the goal needs" >&2
      goal_status=1
    fi
  }

  echo "steering benchmark ($platform, $(nproc) logical processors, default trials at once;" \
    "baseline $rev_id, steered $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- . ':!docs' || echo '+changes'))"
  # The correct stand-in first: its runs take K times S seconds, while a fault
  # that is never found takes M times S.
  local steered
  steered="steered $(git rev-parse --short HEAD)"
  # part <runs> <build dir> <correct_of|faults_of> <build name> <seconds>
  # [<fault switches>]: one part of the benchmark; 0 runs skip it, and the
  # start of its program.
  part() {
    (($1 > 0)) || return 0
    program_of "$2"
    "$3" "$4" "$1" "$5" "${@:6}"
  }
  part "$base_correct_runs" "$base_dir" correct_of "baseline $rev_id" "$base_seconds"
  part "$correct_runs" "$cur_dir" correct_of "$steered" "$seconds"
  part "$base_runs" "$base_dir" faults_of "baseline $rev_id" "$base_seconds"
  part "$runs" "$cur_dir" faults_of "$steered" "$seconds"
  if [[ -n "${window_faults// /}" ]]; then
    # REV's program starts the stand-in at the path it was built with: today's
    # stand-in stands there for the window rows, and REV's own is put back
    # after them, also when the script ends early.
    local stand_in=standin/drovel${exe#stream_hook_race}
    if ((base_window_runs > 0)); then
      mv "$base_dir/$stand_in" "$base_dir/$stand_in.own"
      trap 'mv -f "$base_dir/$stand_in.own" "$base_dir/$stand_in"' EXIT
      cp "$cur_dir/$stand_in" "$base_dir/$stand_in"
      part "$base_window_runs" "$base_dir" faults_of "baseline $rev_id" "$base_seconds" \
        "$window_faults"
      mv -f "$base_dir/$stand_in.own" "$base_dir/$stand_in"
      trap - EXIT
    fi
    part "$window_runs" "$cur_dir" faults_of "$steered" "$seconds" "$window_faults"
  fi
  return $goal_status
}

if [[ "${1:-}" == steering ]]; then
  shift
  steering_bench "$@"
  exit $?
fi

# scripts/bench.sh assurance [--windows] [--seconds S] [--runs N] [--no-build]
# checks what a passing run rules out (scripts/lib/assurance_bench.py): one
# S-second run (default 60) against the correct stand-in states a window W,
# then N runs (default 10) of S seconds against claim windows of W/2, W and
# 2W. Exits 1 when 2W is found in fewer than 9 in 10 runs or W misses its
# goal (2 us on Linux, 50 us under Wine).
if [[ "${1:-}" == assurance ]]; then
  shift
  assurance_args=() assurance_windows=0 assurance_build=1
  for arg in "$@"; do
    case "$arg" in
      --windows) assurance_windows=1; assurance_args+=("$arg") ;;
      --no-build) assurance_build=0 ;;
      *) assurance_args+=("$arg") ;;
    esac
  done
  preset=linux-release dir=build/bench-assurance exe=stream_hook_race
  if ((assurance_windows)); then
    preset=windows dir=build/bench-assurance-windows exe=stream_hook_race.exe
  fi
  if ((assurance_build)); then
    if ((assurance_windows)); then scripts/install-deps.sh --windows; else scripts/install-deps.sh; fi
    cmake --preset "$preset" -B "$dir" >/dev/null
    cmake --build "$dir" -j4 --target stream_hook_race drovel >/dev/null
  fi
  exec python3 scripts/lib/assurance_bench.py "${assurance_args[@]}" \
    "$dir/tests/stream_hook_race/$exe"
fi

if [[ "${1:-}" == stress ]]; then
  shift
  stress_bench "$@"
  exit $?
fi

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
judge "hook check's stderr drain: throughput / cat's" hook_check_ratio ge 0.5 ""
judge "race program: wall time beyond sleeps and product time" race_excess_ms le 20 ms
judge "race program: own CPU time (user+system, no children)" race_cpu_ms le 20 ms
judge "race program: --list wall time / /bin/true's" startup_ratio le 1.2 ""
judge "race program: peak memory while the listener prints $((bytes / 1048576)) MiB" race_peak_mib le \
  "$((3 * bytes / 1048576 + 16))" MiB
exit $status
