#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) in build/fuzz and runs each for SECONDS seconds (default 60) on
# a scratch copy of its checked-in seed corpus, so the corpus in the tree
# never changes. Exits non-zero when a target crashes or fails a check; the
# input that did it is kept as build/fuzz/artifacts/<target>-crash-<hash>.
#
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: $0 [SECONDS]   (a positive whole number of seconds per target)" >&2
  exit 2
fi
build="$root/build/fuzz"
targets=(fuzz_utf8 fuzz_quoted fuzz_line_reader fuzz_registration_record)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DRACE_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only the fuzz targets: the rest of the project need not build with clang.
cmake --build "$build" --target "${targets[@]}" -j2

mkdir -p "$build/artifacts"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

failed=()
for target in "${targets[@]}"; do
  corpus="$scratch/$target"
  mkdir -p "$corpus"
  cp "$root/fuzz/corpus/$target/"* "$corpus/"
  echo "=== $target: ${seconds}s"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$target-" "$corpus"; then
    failed+=("$target")
  fi
done

if ((${#failed[@]} > 0)); then
  echo "=== fuzzing failed: ${failed[*]} (inputs in $build/artifacts)" >&2
  exit 1
fi
echo "=== fuzzing passed: ${targets[*]}"
