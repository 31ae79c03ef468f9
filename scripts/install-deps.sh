#!/usr/bin/env bash
# Installs the Debian 12 packages that the build and the tests need, and says
# so in one line; what is already installed is skipped. The package manager's
# own output goes to build/logs/install-deps.log, named when it fails. Run as
# root (or with sudo available).
#
#   scripts/install-deps.sh [--windows | --all]
#
# --windows adds the mingw-w64 cross compiler and Wine; --all adds those,
# clang with its fuzzing runtime (scripts/fuzz.sh), and what the tests of the
# HTML report use: python3-html5lib checks the page's validity and chromium
# renders it, and python3-yaml, which reads the CI examples of
# docs/ci-shards.md (without them those tests are skipped, never passed).
set -euo pipefail
source "$(dirname "$0")/lib/steps.sh"

packages=(cmake ninja-build g++ googletest nlohmann-json3-dev unicode-data)
if [[ "${1:-}" == "--windows" || "${1:-}" == "--all" ]]; then
  packages+=(g++-mingw-w64-x86-64-posix wine64 wine)
fi
if [[ "${1:-}" == "--all" ]]; then
  packages+=(clang libclang-rt-14-dev python3-html5lib python3-yaml chromium)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  step_say "packages: all ${#packages[@]} installed"
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
step "installing packages: ${missing[*]}" install-deps \
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive bash -c '
    set -e
    apt-get update
    apt-get install -y --no-install-recommends "$@"' apt "${missing[@]}"
