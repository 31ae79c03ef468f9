#!/usr/bin/env bash
# Builds everything and runs every test: Linux (debug, AddressSanitizer +
# UndefinedBehaviorSanitizer, ThreadSanitizer) and Windows (mingw-w64, tests
# under Wine), then the fuzz targets for 60 s each (scripts/fuzz.sh). Stops at
# the first leg that fails. Pass leg names (preset names, or fuzz) to run only
# those legs.
#
# Each stage says what it does in one line; its output (the package
# manager's, the build's, ctest's, the fuzzers') goes to build/logs/<leg>-
# <stage>.log, whose name and last lines are shown when the stage fails. A
# test leg ends with ctest's summary, and a failed one also shows the output
# of each failed test, so that a CI log can be read without the files.
set -euo pipefail
cd "$(dirname "$0")/.."
export STEP_FD=1
source scripts/lib/steps.sh

scripts/install-deps.sh --all

legs=("$@")
if ((${#legs[@]} == 0)); then
  legs=(linux-debug linux-asan linux-tsan windows fuzz)
fi

# ctest_summary <log>: the summary at the end of a ctest run, from its
# "% tests passed" line on.
ctest_summary() {
  sed -n '/% tests passed/,$p' "$1"
}

# ctest_failures <log>: the result line and output of each failed test (the
# preset has ctest print a failed test's output right after its result line).
ctest_failures() {
  awk '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { show = ($0 !~ /Passed +[0-9.]+ sec$/) }
    /^ *Start +[0-9]+: / || /% tests passed/ { show = 0 }
    show { print }
  ' "$1"
}

export WINEDEBUG=-all
started=$SECONDS
for leg in "${legs[@]}"; do
  if [[ "$leg" == fuzz ]]; then
    step "fuzz: building the targets with clang, then 60 s each" fuzz scripts/fuzz.sh 60
    grep '^=== fuzzing passed' "$(step_log fuzz)" >&"$STEP_FD" || true
    continue
  fi
  if [[ "$leg" == windows ]]; then
    # The first start of Wine creates its prefix; do it once, outside the tests.
    step "windows: starting Wine (its first start creates the prefix)" windows-wine-prefix \
      bash -c 'timeout 300 wine cmd /c exit || true'
  fi
  step "$leg: configuring" "$leg-configure" cmake --preset "$leg"
  step "$leg: building" "$leg-build" cmake --build --preset "$leg"
  # Two tests at a time, as CI has always run them (scripts/soak.sh's default
  # too, so that a soak repeats what CI does).
  log="$(step_log "$leg-test")"
  printf '%s: testing (ctest -j2) ... ' "$leg" >&"$STEP_FD"
  start=$SECONDS
  status=0
  ctest --preset "$leg" -j2 >"$log" 2>&1 </dev/null || status=$?
  if ((status == 0)); then
    printf 'done (%ds)\n' $((SECONDS - start))
    ctest_summary "$log" | sed 's/^./    &/'
    continue
  fi
  printf 'FAILED (status %d after %ds)\n' "$status" $((SECONDS - start))
  echo "--- the failed tests' output:"
  ctest_failures "$log"
  echo "--- the summary:"
  ctest_summary "$log"
  echo "--- the whole log: $log"
  exit "$status"
done
echo "all legs passed: ${legs[*]} (in $(((SECONDS - started) / 60)) min)"
