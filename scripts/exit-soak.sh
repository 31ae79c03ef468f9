#!/usr/bin/env bash
# Runs the race program and the runner's stress demo again and again and
# counts the runs that did not end by themselves: a program that has printed
# its report must end, whatever its threads did. Each run has a time limit
# far above what it needs; one that reaches it is killed and counted as hung.
#
#   scripts/exit-soak.sh [OPTIONS]
#
#   --runs N        runs of each program line below (default 50)
#   --jobs J        runs of a line at once (default 1); a hung run's stacks
#                   then hold every running copy of its program
#   --limit S       seconds a run may take before it counts as hung
#                   (default 300); a hung run's thread stacks are kept
#                   beside its output, in <name>-<n>.log.stacks
#   --linux         the linux-debug build natively (default: the windows
#                   build under Wine, whose exit the soak is for)
#   --only NAME     only the program line NAME (stress, plain or demo)
#   --no-build      use the build tree as it is
#
# The program lines: "stress", the race program with 200 trials, all of
# them run even after a failed one (-Z unstable-options --stress-count 200
# --stress-keep-going -q); "plain", one plain run (-q); "demo", the runner's
# stress demo with 400 trials of its case that fails one in five. A run
# counts as ended well when it ended by itself, printed its report's last
# line (`test result: ok.` or `test result: FAILED.`) and exited with the
# status that line states (0 or 101): a machine so busy that a trial fails
# for being late still gives a run that ends well, and a program that stops
# in its middle, with any status, does not. Every run's output is kept in
# build/<preset>/exit-soak/<name>-<n>.log. Exits 0 when every run ended
# well, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=50
jobs=1
limit=300
preset=windows
only=""
build=1
while (($#)); do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    --linux) preset=linux-debug; shift ;;
    --only) only=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,30p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    *) echo "exit-soak: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
for n in "$runs" "$jobs" "$limit"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "exit-soak: not a positive number: $n" >&2; exit 2; }
done

dir=build/$preset
if ((build)); then
  if [[ $preset == windows ]]; then
    scripts/install-deps.sh --windows
    timeout 300 wine cmd /c exit >/dev/null 2>&1 || true
  else
    scripts/install-deps.sh
  fi
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target stream_hook_race runner_demo_stress drovel >/dev/null
fi

launcher=()
suffix=""
if [[ $preset == windows ]]; then
  export WINEDEBUG=-all
  suffix=.exe
  launcher=(wine)
  # As the tests run it (cmake/mingw-w64-x86_64.cmake).
  if setarch -R true 2>/dev/null; then
    launcher=(setarch -R wine)
  fi
fi
# Every runner variable (all start with RACE_TEST_; cmake/RunnerVariables.cmake).
unset "${!RACE_TEST_@}"
unset DROVEL_STANDIN_FAULTS

# name|program|arguments
lines=(
  "stress|$dir/tests/stream_hook_race/stream_hook_race$suffix|-Z unstable-options --stress-count 200 --stress-keep-going -q"
  "plain|$dir/tests/stream_hook_race/stream_hook_race$suffix|-q"
  "demo|$dir/runner/runner_demo_stress$suffix|-Z unstable-options --stress-count 400 --stress-keep-going --exact by_seed -q"
)

# Every thread's stack of each running Windows program named $1, from
# winedbg (Wine's debugger attaches to a running process and detaches
# again); on Linux, from gdb where it is installed.
dump_stacks() {
  if [[ $preset == windows ]]; then
    local pids
    pids=$(timeout 60 winedbg --command "info process" 2>/dev/null |
      awk -v name="'$1'" '$NF == name { sub(/^=/, "", $1); print $1 }')
    for wpid in $pids; do
      echo "--- process 0x$wpid"
      printf 'attach 0x%s\nbt all\ndetach\nquit\n' "$wpid" | timeout 120 winedbg
    done
  elif command -v gdb >/dev/null; then
    for upid in $(pgrep -f "$1"); do
      echo "--- process $upid"
      timeout 120 gdb -p "$upid" -batch -ex "thread apply all bt" </dev/null
    done
  fi
}

# The status that a log's last `test result` line states, or nothing when
# the log has none.
stated_status() {
  local verdict
  verdict=$(grep -a -o '^test result: [A-Za-z]*\.' "$1" | tail -n 1) || true
  case "$verdict" in
    "test result: ok.") echo 0 ;;
    "test result: FAILED.") echo 101 ;;
  esac
}

# Run $2 of line $1: program $3, arguments after it. Prints what went
# wrong, if anything, and leaves "<status> <hung 0|1> <unexpected 0|1>" in
# <log>.result.
one_run() {
  local name=$1 i=$2 program=$3
  shift 3
  local log=$out/$name-$i.log status=0 pid stated hung=0 unexpected=0
  "${launcher[@]}" "$program" "$@" >"$log" 2>&1 &
  pid=$!
  # tail ends as soon as the run does, or at the limit.
  timeout "$limit" tail --pid="$pid" -f /dev/null || true
  if kill -0 "$pid" 2>/dev/null; then
    # Still running: keep every thread's stack first, which says where
    # it stands, then end it.
    dump_stacks "$(basename "$program")" >"$log.stacks" 2>&1 || true
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" || status=$?
  stated=$(stated_status "$log")
  if ((status == 137)) && [[ -n "$stated" ]]; then
    hung=1
    echo "$name run $i: printed its report and was still running after $limit s; killed (its output: $log)"
  elif ((status == 137)); then
    hung=1
    echo "$name run $i: still running after $limit s, without its report; killed (its output: $log)"
  elif [[ -z "$stated" ]]; then
    unexpected=1
    echo "$name run $i: ended with status $status without its report (its output: $log)"
  elif [[ "$status" != "$stated" ]]; then
    unexpected=1
    echo "$name run $i: ended with status $status, its report states $stated (its output: $log)"
  fi
  echo "$status $hung $unexpected" >"$log.result"
}

out=$dir/exit-soak
rm -rf "$out"
mkdir -p "$out"
bad=0
started=$SECONDS
for line in "${lines[@]}"; do
  IFS='|' read -r name program args <<<"$line"
  [[ -z "$only" || "$only" == "$name" ]] || continue
  read -r -a argv <<<"$args"
  for ((i = 1; i <= runs; i++)); do
    # At most $jobs at once: wait for one to end before the next starts.
    while (($(jobs -rp | wc -l) >= jobs)); do
      wait -n || true
    done
    one_run "$name" "$i" "$program" "${argv[@]}" &
  done
  wait
  hung=0 unexpected=0
  declare -A statuses=()
  for ((i = 1; i <= runs; i++)); do
    read -r status h u <"$out/$name-$i.log.result"
    hung=$((hung + h))
    unexpected=$((unexpected + u))
    statuses[$status]=$((${statuses[$status]:-0} + 1))
  done
  summary=""
  for s in "${!statuses[@]}"; do
    summary+="${summary:+, }status $s: ${statuses[$s]}"
  done
  unset statuses
  echo "exit soak ($preset): $name: $runs runs, $jobs at once, $hung hung, $unexpected ended otherwise than" \
    "their report states ($summary; $((SECONDS - started)) s so far)"
  if ((hung + unexpected > 0)); then
    bad=1
  fi
done
exit $bad
