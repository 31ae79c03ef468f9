#!/usr/bin/env bash
# A long stress run of the race program, watched from outside: every minute
# its resident memory, its open descriptors and its threads; at the end
# whether every isolated home is gone and whether the summary's counts add
# up. A run that holds steady shows the same figures at minute 1 and at the
# last minute.
#
#   scripts/steady.sh [--windows] [--minutes M] [--faults F] [--no-build]
#                     [-- RUNNER ARGS...]
#
#   --windows    the windows build under Wine (default: linux-release in
#                build/bench)
#   --minutes M  the run's length (--stress-duration), default 10
#   --faults F   the stand-in's fault switches (DROVEL_STANDIN_FAULTS); with
#                faults that fail trials give --stress-keep-going after --
#   --no-build   use the build tree as it is
#
# The program's output is kept in <build>/steady.log (steady-<faults>.log
# with faults).
# Under Wine the figures are those of the Unix process that runs the
# program: its descriptors back the program's pipe and file handles (not its
# process and job handles), its threads are the program's threads. Exits 1
# when a home is left or the counts do not add up.
set -euo pipefail
cd "$(dirname "$0")/.."

windows=0
minutes=10
faults=""
build=1
extra=()
while (($#)); do
  case "$1" in
    --windows) windows=1; shift ;;
    --minutes) minutes=$2; shift 2 ;;
    --faults) faults=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    *) echo "steady: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
[[ "$minutes" =~ ^[1-9][0-9]*$ ]] || { echo "steady: not a positive number: $minutes" >&2; exit 2; }

# Every runner variable (all start with RACE_TEST_; cmake/RunnerVariables.cmake).
unset "${!RACE_TEST_@}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
args=(-q -Z unstable-options --stress-duration $((minutes * 60)) "${extra[@]}")
if ((windows)); then
  dir=build/windows
  out=$dir/steady${faults:+-$faults}.log
  if ((build)); then
    scripts/install-deps.sh --windows
    timeout 300 wine cmd /c exit >/dev/null 2>&1 || true
    cmake --preset windows >/dev/null
    cmake --build --preset windows --target stream_hook_race drovel >/dev/null
  fi
  export WINEDEBUG=-all
  exe=$(winepath -w "$dir/tests/stream_hook_race/stream_hook_race.exe")
  wtmp=$(winepath -w "$tmp")
  # Wine's own TMP and TEMP would win over the Unix ones; cmd sets them.
  DROVEL_STANDIN_FAULTS=$faults wine cmd /c \
    "set TMP=$wtmp&& set TEMP=$wtmp&& $exe ${args[*]}" >"$out" 2>&1 &
  runner=$!
  pid=""
  for _ in $(seq 100); do
    # The program's own process, not cmd's, whose command line names it too.
    for candidate in $(pgrep -f 'stream_hook_race\.exe' || true); do
      if [[ "$(cat "/proc/$candidate/comm" 2>/dev/null)" == stream_hook_rac* ]]; then
        pid=$candidate
      fi
    done
    [[ -n "$pid" ]] && break
    sleep 0.1
  done
else
  dir=build/bench
  out=$dir/steady${faults:+-$faults}.log
  if ((build)); then
    scripts/install-deps.sh
    cmake --preset linux-release -B "$dir" -DRACE_BENCH=ON >/dev/null
    cmake --build "$dir" -j2 --target stream_hook_race drovel >/dev/null
  fi
  TMPDIR=$tmp DROVEL_STANDIN_FAULTS=$faults "$dir/tests/stream_hook_race/stream_hook_race" \
    "${args[@]}" >"$out" 2>&1 &
  runner=$!
  pid=$runner
fi
[[ -n "$pid" ]] || { echo "steady: the program did not start" >&2; exit 2; }

echo "steady run ($([[ $windows == 1 ]] && echo "Windows under Wine" || echo Linux)," \
  "$minutes min, faults '${faults}', $(nproc) logical processors)"
printf '%-7s %-14s %-12s %-8s %s\n' minute "RSS (KiB)" descriptors threads "load average"
started=$SECONDS
for ((minute = 1; minute <= minutes; ++minute)); do
  while ((SECONDS - started < minute * 60 - 6)) && kill -0 "$pid" 2>/dev/null; do
    sleep 1
  done
  kill -0 "$pid" 2>/dev/null || break
  # Five looks a second apart: the figures move with the trials running at
  # that moment, so the least and the most of them are shown.
  samples=()
  for _ in 1 2 3 4 5; do
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
    threads=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
    fds=$( (find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null || true) | wc -l)
    samples+=("$rss $fds $threads")
    sleep 1
  done
  range() {
    printf '%s\n' "${samples[@]}" | awk -v k="$1" 'NR == 1 || $k < lo { lo = $k }
      NR == 1 || $k > hi { hi = $k } END { print (lo == hi ? lo : lo "-" hi) }'
  }
  printf '%-7s %-14s %-12s %-8s %s\n' "$minute" "$(range 1)" "$(range 2)" "$(range 3)" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
done
status=0
wait "$runner" || status=$?
bad=0

grep -E '^(stress|test result|    (passed by|failed as|reports left out)):? ' "$out" || true
echo "exit status $status; output $(wc -c <"$out") bytes"
# What the first failed trial said, if one failed.
grep -m 1 -A 1 ' panicked at ' "$out" | sed 's/^/first failure: /' || true
left=$(find "$tmp" -mindepth 1 -maxdepth 1 | wc -l)
echo "homes left: $left"
((left == 0)) || bad=1

# The summary's counts: run = passed + failed; the labels add up to each;
# test result counts the same trials.
python3 - "$out" <<'EOF' || bad=1
import re, sys
text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
head = re.search(r"^stress: (\d+) trials? run: (\d+) passed, (\d+) failed", text, re.M)
result = re.search(r"^test result: \w+\. (\d+) passed; (\d+) failed;", text, re.M)
if not head or not result:
    print("counts: no summary or no result line")
    sys.exit(1)
run, passed, failed = map(int, head.groups())
def labels(name):
    m = re.search(rf"^    {name}: (.*)$", text, re.M)
    return sum(int(n) for n in re.findall(r" (\d+)(?:,|$)", m.group(1))) if m else 0
left_out = re.search(r"^    reports left out: (\d+) failed trials? after the first (\d+)", text, re.M)
kept = len(re.findall(r"^---- .* \[trial \d+.*\] stdout ----$", text, re.M))
checks = {
    "run = passed + failed": run == passed + failed,
    "passed by adds up": labels("passed by") == passed,
    "failed as adds up": labels("failed as") == failed,
    "test result counts the trials": tuple(map(int, result.groups())) == (passed, failed),
    "reports kept + left out = failed": kept + (int(left_out.group(1)) if left_out else 0) == failed,
}
for name, ok in checks.items():
    print(f"counts: {name}: {'yes' if ok else 'NO'}")
sys.exit(0 if all(checks.values()) else 1)
EOF
exit $bad
