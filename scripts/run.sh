#!/usr/bin/env bash
# Installs what is needed, builds, and runs the backend from build/dist/,
# serving its web user interface at http://127.0.0.1:8080/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DTOVO_BENCH=OFF
exec build/dist/main
