#!/usr/bin/env bash
# Builds everything and runs every test: Linux (debug, AddressSanitizer +
# UndefinedBehaviorSanitizer, ThreadSanitizer) and Windows (mingw-w64, tests
# under Wine), then the fuzz targets for 60 s each (scripts/fuzz.sh). Stops at
# the first leg that fails. Pass leg names (preset names, or fuzz) to run only
# those legs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --all

legs=("$@")
if ((${#legs[@]} == 0)); then
  legs=(linux-debug linux-asan linux-tsan windows fuzz)
fi

export WINEDEBUG=-all
for leg in "${legs[@]}"; do
  if [[ "$leg" == fuzz ]]; then
    echo "=== fuzz: 60 s per target"
    scripts/fuzz.sh 60
    continue
  fi
  echo "=== $leg: configure and build"
  if [[ "$leg" == windows ]]; then
    # The first start of Wine creates its prefix; do it once, outside the tests.
    timeout 300 wine cmd /c exit >/dev/null 2>&1 || true
  fi
  cmake --preset "$leg" >/dev/null
  cmake --build --preset "$leg"
  echo "=== $leg: test"
  ctest --preset "$leg" -j2
done
echo "=== all legs passed: ${legs[*]}"
