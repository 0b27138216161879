#!/usr/bin/env bash
# install-deps.sh [--tests] [--bench]: installs the Debian 12 packages the
# project builds and runs with; with --tests also what the browser tests drive
# (Debian's chromium and playwright-core from npm; Xvfb and ImageMagick for the
# desktop front end's window tests); with --bench also wrk and
# nginx for the web benchmark.
set -euo pipefail
with_tests=0
with_bench=0
for arg in "$@"; do
  case "$arg" in
    --tests) with_tests=1 ;;
    --bench) with_bench=1 ;;
    *) echo "usage: install-deps.sh [--tests] [--bench]" >&2; exit 2 ;;
  esac
done
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Installs those of the named packages that are not installed yet.
install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
  fi
}

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.74-dev libboost-thread1.74-dev libboost-system1.74-dev librapidxml-dev
  libcivetweb-dev
  libgtest-dev libgmock-dev googletest
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev
  iproute2 util-linux python3
)
[ "$with_tests" -eq 1 ] && packages+=(chromium xvfb imagemagick)
[ "$with_bench" -eq 1 ] && packages+=(wrk nginx-light)
install_missing "${packages[@]}"

[ "$with_tests" -eq 1 ] || exit 0
# The browser test drives Debian's chromium with playwright-core from npm.
command -v npm >/dev/null 2>&1 || install_missing nodejs npm
(cd "$(dirname "$0")/../tests/web" && npm ci --no-audit --no-fund --loglevel=error)
