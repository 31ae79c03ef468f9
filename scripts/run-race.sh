#!/usr/bin/env bash
# Builds the race program against the product path of the build (the stand-in
# unless PRODUCT_EXE is given) and runs it; every other argument goes to the
# program's test runner. Exits with the program's status.
#
#   scripts/run-race.sh [--windows] [RUNNER OPTIONS] [FILTERS...]
#
# --windows builds the Windows program (mingw-w64) and runs it under Wine;
# the default is the Linux release build.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=linux-release
if [[ "${1:-}" == "--windows" ]]; then
  preset=windows
  shift
  scripts/install-deps.sh --windows
else
  scripts/install-deps.sh
fi

cmake --preset "$preset" ${PRODUCT_EXE:+-DPRODUCT_EXE="$PRODUCT_EXE"} >/dev/null
cmake --build --preset "$preset" --target stream_hook_race drovel >/dev/null
if [[ "$preset" == windows ]]; then
  export WINEDEBUG=-all
  # Without address space randomisation, as the tests run it: Debian's Wine
  # then never fails a start on a heap placed over its shared user data
  # (cmake/mingw-w64-x86_64.cmake says more).
  wine=(wine)
  if setarch -R true 2>/dev/null; then
    wine=(setarch -R wine)
  fi
  exec "${wine[@]}" "build/$preset/tests/stream_hook_race/stream_hook_race.exe" "$@"
fi
exec "build/$preset/tests/stream_hook_race/stream_hook_race" "$@"
