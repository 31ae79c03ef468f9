#!/usr/bin/env bash
# Runs one preset's whole test suite again and again, optionally beside busy
# loops that compete for the cores, and reports every test that failed in
# any run: how many runs it failed in, and the text of its first failure.
# A suite that never fails here can be trusted not to cry wolf in CI.
#
#   scripts/soak.sh [OPTIONS] PRESET
#
#   --runs N          runs of the suite (default 50)
#   --busy K          busy loops started beside the suite and stopped at the
#                     end (default 0)
#   --gtest-repeat M  each GoogleTest program repeats its tests M times per
#                     run (GTEST_REPEAT), in a fresh random order every time
#                     (GTEST_SHUFFLE; default 1)
#   -j J              tests run at once, as CI runs them (default 2)
#   -R REGEX          only the tests that ctest selects with -R
#   --no-build        use the preset's build tree as it is
#
# Every run's full log is kept in build/<preset>/soak/run-<n>.log. A failing
# GoogleTest program is counted per test case ("<program>: <Suite.Case>", out
# of runs x M), everything else per CTest test (out of runs); a program that
# ends without naming a failed case (a crash, a time-out) counts as itself.
# Exits 0 when no run failed, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=50
busy=0
gtest_repeat=1
jobs=2
regex=""
build=1
preset=""
usage() {
  sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while (($#)); do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --busy) busy=$2; shift 2 ;;
    --gtest-repeat) gtest_repeat=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    -R) regex=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) usage ;;
    -*) echo "soak: unknown option $1" >&2; usage ;;
    *) [[ -z "$preset" ]] || usage; preset=$1; shift ;;
  esac
done
[[ -n "$preset" ]] || usage
for n in "$runs" "$busy" "$gtest_repeat" "$jobs"; do
  [[ "$n" =~ ^[0-9]+$ ]] || { echo "soak: not a number: $n" >&2; exit 2; }
done
((runs > 0 && gtest_repeat > 0 && jobs > 0)) || { echo "soak: counts must be positive" >&2; exit 2; }

if ((build)); then
  if [[ "$preset" == windows ]]; then
    scripts/install-deps.sh --windows
    timeout 300 wine cmd /c exit >/dev/null 2>&1 || true
  else
    scripts/install-deps.sh
  fi
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" >/dev/null
fi

out=build/$preset/soak
rm -rf "$out"
mkdir -p "$out/first"
: >"$out/failures"

busy_pids=()
stop_busy() {
  if ((${#busy_pids[@]})); then
    kill "${busy_pids[@]}" 2>/dev/null || true
    wait "${busy_pids[@]}" 2>/dev/null || true
  fi
  busy_pids=()
}
trap stop_busy EXIT
for ((i = 0; i < busy; i++)); do
  sh -c 'while :; do :; done' &
  busy_pids+=($!)
done

# Reads one run's ctest log; prints a line "<key>" per failure and keeps the
# first failure text of each key in $out/first/. A failed test's output
# follows its result line until the next result or start line (ctest
# --output-on-failure).
collect() {
  awk -v first="$out/first" '
    function keyfile(key,   k) { k = key; gsub(/[^A-Za-z0-9_.-]/, "_", k); return first "/" k }
    function keep(key, text,   f) {
      print key
      f = keyfile(key)
      if ((getline line < f) < 0) { printf "%s\n%s", key, text > f; close(f) } else close(f)
    }
    function finish(   n, i, lines, cases, t, name, inside, caseText) {
      if (current == "") return
      n = split(block, lines, "\n")
      cases = 0
      inside = ""
      for (i = 1; i <= n; i++) {
        t = lines[i]
        if (t ~ /^\[ RUN      \] /) { inside = substr(t, 14); caseText = "" }
        if (inside != "") caseText = caseText t "\n"
        if (t ~ /^\[  FAILED  \] [^ ]+ \([0-9]+ ms\)$/) {
          name = substr(t, 14); sub(/ \([0-9]+ ms\)$/, "", name)
          keep(current ": " name, caseText)
          cases++
          inside = ""
        }
        if (t ~ /^\[       OK \] /) inside = ""
      }
      if (cases == 0) keep(current, status "\n" block)
      current = ""
    }
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      finish()
      if ($0 ~ /\*\*\*/) {
        current = $0; sub(/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /, "", current); sub(/ .*/, "", current)
        status = $0; sub(/^.*\*\*\*/, "", status)
        block = ""
      }
      next
    }
    /^ *Start +[0-9]+: / || /^[0-9]+% tests passed/ || /^The following tests/ { finish(); next }
    current != "" { block = block $0 "\n" }
    END { finish() }
  ' "$1"
}

echo "soak: $preset, $runs runs, $busy busy loops, GoogleTest programs repeating $gtest_repeat times a run, -j $jobs"
failed_runs=0
started=$SECONDS
for ((run = 1; run <= runs; run++)); do
  log=$out/run-$run.log
  status=0
  GTEST_REPEAT=$gtest_repeat GTEST_SHUFFLE=1 GTEST_RANDOM_SEED=$(((RANDOM % 99999) + 1)) \
    ctest --preset "$preset" -j "$jobs" --output-on-failure ${regex:+-R "$regex"} >"$log" 2>&1 ||
    status=$?
  found=$(collect "$log")
  if ((status != 0)) && [[ -z "$found" ]]; then
    found="ctest (status $status, no failing test named; see $log)"
    printf 'ctest\nctest ended with status %s\n' "$status" >"$out/first/ctest"
  fi
  if [[ -n "$found" ]]; then
    ((++failed_runs))
    printf '%s\n' "$found" >>"$out/failures"
    printf 'run %d/%d: failed: %s\n' "$run" "$runs" "$(printf '%s\n' "$found" | sort -u | paste -sd, -)"
  else
    printf 'run %d/%d: passed (%ds so far)\n' "$run" "$runs" "$((SECONDS - started))"
  fi
done
stop_busy

echo
echo "soak: $preset: $failed_runs of $runs runs failed ($busy busy loops, $((SECONDS - started)) s)"
if ((failed_runs == 0)); then
  exit 0
fi
echo "failures per test (of its runs: a GoogleTest case runs --gtest-repeat times a suite run):"
sort "$out/failures" | uniq -c | sort -rn | while read -r count key; do
  total=$runs
  [[ "$key" == *": "* ]] && total=$((runs * gtest_repeat))
  printf '  %d/%d  %s\n' "$count" "$total" "$key"
done
for f in "$out"/first/*; do
  echo
  echo "---- first failure: $(head -n 1 "$f") ----"
  tail -n +2 "$f" | head -n 60
done
exit 1
