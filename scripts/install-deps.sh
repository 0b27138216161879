#!/usr/bin/env bash
# install-deps.sh [--tests]: installs the Debian 12 packages the project
# builds and runs with; with --tests also what the browser test drives
# (Debian's chromium, and playwright-core from npm).
set -euo pipefail
with_tests=0
[ "${1:-}" = "--tests" ] && with_tests=1
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.74-dev libboost-thread1.74-dev libboost-system1.74-dev
  libcivetweb-dev
  libgtest-dev libgmock-dev googletest
  iproute2 util-linux python3
)
[ "$with_tests" -eq 1 ] && packages+=(chromium)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

[ "$with_tests" -eq 1 ] || exit 0
# The browser test drives Debian's chromium with playwright-core from npm.
if ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm </dev/null
fi
(cd "$(dirname "$0")/../tests/web" && npm ci --no-audit --no-fund --loglevel=error)
