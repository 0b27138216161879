#!/usr/bin/env bash
# Installs what is needed, builds, and runs the desktop front end TOVO from
# build/dist/; TOVO starts the backend `main` beside it and stops it at quit.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DTOVO_BENCH=OFF
exec build/dist/TOVO
