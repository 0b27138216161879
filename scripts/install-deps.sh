#!/usr/bin/env bash
# install-deps.sh [--tests] [--bench]: installs the Debian 12 packages the
# project builds and runs with; with --tests also what the browser tests drive
# (Debian's chromium and playwright-core from npm; Xvfb and ImageMagick for the
# desktop front end's window tests; clang-format 14 for the format check);
# with --bench also wrk and nginx for the web benchmark, leaving no nginx
# service running.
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
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxtst-dev
  iproute2 util-linux python3
)
# The test command also checks that every source is formatted as Debian 12's
# clang-format 14 formats it.
[ "$with_tests" -eq 1 ] && packages+=(chromium xvfb imagemagick clang-format-14)
[ "$with_bench" -eq 1 ] && packages+=(wrk)
install_missing "${packages[@]}"

# Debian's nginx package starts a system-wide server on port 80 as it is
# installed. The web benchmark starts its own nginx (by its absolute path, on
# a port of its own), so the package's service is kept from starting while it
# installs and is disabled afterwards: the script leaves no service running.
if [ "$with_bench" -eq 1 ] &&
  ! dpkg-query -W -f='${Status}' nginx-light 2>/dev/null | grep -q "install ok installed"; then
  guard=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    guard=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\n# Installing packages for the Tovo benchmarks: start no service.\nexit 101\n' |
      $SUDO tee "$guard" >/dev/null
    $SUDO chmod 755 "$guard"
  fi
  install_missing nginx-light || status=$?
  [ -z "$guard" ] || $SUDO rm -f "$guard"
  [ -z "${status:-}" ] || exit "$status"
  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now nginx.service >/dev/null 2>&1 || true
  else
    $SUDO service nginx stop >/dev/null 2>&1 || true
    $SUDO update-rc.d nginx disable >/dev/null 2>&1 || true
  fi
fi

[ "$with_tests" -eq 1 ] || exit 0
# The browser test drives Debian's chromium with playwright-core from npm,
# installed again only when it is missing or the lock file changed.
command -v npm >/dev/null 2>&1 || install_missing nodejs npm
web_tests="$(dirname "$0")/../tests/web"
stamp="$web_tests/node_modules/.installed-from-lock"
lock_sum="$(sha256sum "$web_tests/package-lock.json" | cut -d' ' -f1)"
if [ ! -d "$web_tests/node_modules" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$lock_sum" ]; then
  (cd "$web_tests" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" >"$stamp"
fi
