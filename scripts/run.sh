#!/usr/bin/env bash
# Installs what is missing, builds the program and opens its window. The tunnel host is started
# here when none answers (a fresh machine or a container may have no systemd to start it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNV_TESTS=OFF -DNV_BENCH=OFF >/dev/null
cmake --build build/release -j"$(nproc)"
host=build/release/clients/linux/Tunnel/neravel-tunnel
if ! "$host" --answers; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO sh -c "nohup '$host' >build/release/neravel-tunnel.log 2>&1 &"
  for _ in $(seq 50); do "$host" --answers && break; sleep 0.2; done
fi
exec build/release/clients/linux/App/entry/neravel "$@"
