#!/usr/bin/env bash
# Builds the race program against the product path of the build (the stand-in
# unless PRODUCT_EXE is given) and runs it; every other argument goes to the
# program's test runner. Exits with the program's status.
#
#   scripts/run-race.sh [--windows] [RUNNER OPTIONS] [FILTERS...]
#
# --windows builds the Windows program (mingw-w64) and runs it under Wine;
# the default is the Linux release build. Each stage before the run says what
# it does in one line on standard error and keeps its output in
# build/logs/ (named when the stage fails); standard output is the race
# program's report alone.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/steps.sh

preset=linux-release
if [[ "${1:-}" == "--windows" ]]; then
  preset=windows
  shift
  scripts/install-deps.sh --windows
else
  scripts/install-deps.sh
fi

step "configuring $preset${PRODUCT_EXE:+ against $PRODUCT_EXE}" "$preset-configure" \
  cmake --preset "$preset" ${PRODUCT_EXE:+-DPRODUCT_EXE="$PRODUCT_EXE"}
step "building stream_hook_race and the stand-in drovel" "$preset-build" \
  cmake --build --preset "$preset" --target stream_hook_race drovel
program="build/$preset/tests/stream_hook_race/stream_hook_race"
if [[ "$preset" == windows ]]; then
  export WINEDEBUG=-all
  # Without address space randomisation, as the tests run it: Debian's Wine
  # then never fails a start on a heap placed over its shared user data
  # (cmake/mingw-w64-x86_64.cmake says more).
  wine=(wine)
  if setarch -R true 2>/dev/null; then
    wine=(setarch -R wine)
  fi
  # The first start of Wine creates its prefix and has much to say about it.
  step "starting Wine (its first start creates the prefix)" wine-prefix \
    timeout 300 "${wine[@]}" cmd /c exit
  step_say "running $program.exe under Wine${*:+ with: $*}"
  exec "${wine[@]}" "$program.exe" "$@"
fi
step_say "running $program${*:+ with: $*}"
exec "$program" "$@"
