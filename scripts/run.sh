#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNV_TESTS=OFF -DNV_BENCH=OFF >/dev/null
cmake --build build/release -j"$(nproc)"
exec build/release/core/cmd/neravel/neravel-probe "$@"
