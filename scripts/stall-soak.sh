#!/usr/bin/env bash
# Counts the false failures of a stress run whose platform is stalled now and
# then: runs the race program for N trials (--stress-keep-going, so that
# every failure counts) against the stand-in while, every P seconds, the
# program and every process below it (Linux: SIGSTOP, SIGCONT; the machine
# standing still for them all) or the wineserver of its Wine prefix
# (--windows) is stopped for S ms, optionally beside K busy loops.
# Prints the trials, the failures by label, the stalls injected and the
# summary's line on the waits the stalls extended.
#
# scripts/stall-soak.sh [--windows] [--trials N] [--every P] [--stall-ms S]
#                       [--busy K] [--faults F] [--threads T] [--build-dir DIR]
#
#   --trials N     trials of the run (default 5000)
#   --every P      seconds between two stalls (default 10; 0: no stall)
#   --stall-ms S   how long each stall lasts (default 800)
#   --busy K       busy loops beside the run (default 0)
#   --faults F     DROVEL_STANDIN_FAULTS of the run (default none), e.g.
#                  register-late=700 to see a late product still fail
#   --threads T    --test-threads of the run (default: the program's own)
#   --build-dir D  the build whose program runs (default build/linux-release,
#                  --windows: build/windows); it is not built here
#
# Under Wine the run uses a prefix of its own (build/stall-soak-prefix, made
# on the first run), so that the stalls stop no other Wine program of the
# machine. The run's output stays in build/logs/stall-soak-<platform>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

windows=0 trials=5000 every=10 stall_ms=800 busy=0 faults="" threads=() dir=""
while (($#)); do
  case "$1" in
    --windows) windows=1 ;;
    --trials) trials="$2"; shift ;;
    --every) every="$2"; shift ;;
    --stall-ms) stall_ms="$2"; shift ;;
    --busy) busy="$2"; shift ;;
    --faults) faults="$2"; shift ;;
    --threads) threads=(--test-threads "$2"); shift ;;
    --build-dir) dir="$2"; shift ;;
    *) echo "stall-soak.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

platform=linux
[[ $windows == 1 ]] && platform=windows
dir="${dir:-build/$([[ $windows == 1 ]] && echo windows || echo linux-release)}"
program="$dir/tests/stream_hook_race/stream_hook_race"
[[ $windows == 1 ]] && program+=".exe"
[[ -x $program || -f $program ]] || { echo "stall-soak.sh: no $program; build it first" >&2; exit 2; }
mkdir -p build/logs
log="$PWD/build/logs/stall-soak-$platform.log"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

for ((i = 0; i < busy; i++)); do
  (while :; do :; done) &
  pids+=($!)
done

args=(-q -Z unstable-options --stress-count "$trials" --stress-keep-going "${threads[@]}")
export DROVEL_STANDIN_FAULTS="$faults"
if [[ $windows == 1 ]]; then
  export WINEPREFIX="$PWD/build/stall-soak-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  tmp_native=$(setarch -R winepath -w "$work")
  prog_native=$(setarch -R winepath -w "$(realpath "$program")")
  setarch -R wine cmd /c "set TMP=$tmp_native&& set TEMP=$tmp_native&& $prog_native ${args[*]}" \
    >"$log" 2>&1 &
else
  TMPDIR="$work" "$program" "${args[@]}" >"$log" 2>&1 &
fi
run=$!

# The processes below $1, $1 first.
tree() {
  local c
  echo "$1"
  for c in $(ps -o pid= --ppid "$1" 2>/dev/null); do tree "$c"; done
}

# The processes to stop: the program and its tree, or the wineserver of the
# prefix, whose working directory is named by the prefix's device and inode.
target() {
  if [[ $windows == 0 ]]; then
    tree "$run"
    return
  fi
  local dev ino name p
  read -r dev ino < <(stat -c '%d %i' "$WINEPREFIX")
  name=$(printf 'server-%x-%x' "$dev" "$ino")
  for p in $(pgrep wineserver); do
    if [[ $(basename "$(readlink "/proc/$p/cwd" 2>/dev/null)") == "$name" ]]; then
      echo "$p"
      return
    fi
  done
}

stalls=0
if [[ $every != 0 ]]; then
  stall_s=$(awk -v ms="$stall_ms" 'BEGIN { printf "%.3f", ms / 1000 }')
  while kill -0 "$run" 2>/dev/null; do
    sleep "$every"
    kill -0 "$run" 2>/dev/null || break
    t=$(target)
    [[ -n $t ]] || continue
    # shellcheck disable=SC2086
    kill -STOP $t 2>/dev/null || true
    sleep "$stall_s"
    # shellcheck disable=SC2086
    kill -CONT $t 2>/dev/null || true
    stalls=$((stalls + 1))
  done
fi
status=0
wait "$run" || status=$?

echo "stall-soak ($platform): $trials trials, a stall of $stall_ms ms every ${every}s," \
  "$busy busy loops, faults '${faults}': status $status, $stalls stalls injected"
grep -E '^stress: |^ +(passed by|failed as|waits extended)' "$log" || true
