#!/usr/bin/env bash
# Builds the race program (release, Linux) against the product path of the
# build (the stand-in unless PRODUCT_EXE is given) and runs it; every argument
# goes to the program's test runner. Exits with the program's status.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset linux-release ${PRODUCT_EXE:+-DPRODUCT_EXE="$PRODUCT_EXE"} >/dev/null
cmake --build --preset linux-release --target stream_hook_race drovel >/dev/null
exec build/linux-release/tests/stream_hook_race/stream_hook_race "$@"
