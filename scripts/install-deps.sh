#!/usr/bin/env bash
# Installs the Debian 12 packages that the build and the tests need; skips
# what is already there. Run as root (or with sudo available).
set -euo pipefail

# python3-html5lib checks the HTML report's validity; chromium renders it in the
# end-to-end test of the page.
packages=(cmake ninja-build g++ googletest nlohmann-json3-dev unicode-data python3-html5lib chromium)
if [[ "${1:-}" == "--windows" || "${1:-}" == "--all" ]]; then
  packages+=(g++-mingw-w64-x86-64-posix wine64 wine)
fi
if [[ "${1:-}" == "--all" ]]; then
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
