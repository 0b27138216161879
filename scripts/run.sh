#!/usr/bin/env bash
# Installs what is needed, builds, and runs the backend from build/dist/,
# serving its web user interface at http://127.0.0.1:8080/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Only what running the backend needs: `main` and its folder build/dist/.
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target tovo_dist
exec build/dist/main
