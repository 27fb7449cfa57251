#!/usr/bin/env bash
# Throughput through neravel-tunnel beside the router benchmark (the engine behind a TUN of the
# rig's own), the TUN floor and the wireguard-go anchor, all in this one run. Needs root, a
# Release build with tests (-DNV_TESTS=ON -DNV_BENCH=ON), iperf3, nginx, unbound, wireguard-go.
#   BUILD    the build directory (default: build/release)
#   ANCHORS  the folder holding tunwire-floor.sh and wireguard-go-anchor.sh
#   T        seconds per iperf3 run (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$root/build/release}
ANCHORS=${ANCHORS:-/work/shared/anchors}
export T=${T:-5}
HOST=$BUILD/bench/tunnel_host/nv_tunnel_host_bench
ROUTER=$BUILD/bench/router/nv_router_bench

floor() { MTU=$1 "$ANCHORS/tunwire-floor.sh" | sed -n 's/.*TUN wire \([0-9.]*\) Gbit\/s.*/\1/p'; }
figure() { sed -n 's/^[a-z0-9]* [0-9]*: \([0-9.-]*\) Gbit\/s.*/\1/p'; }
ratio() { python3 -c "import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print(f'{a/b:.3f}' if b > 0 else '-')" "$1" "$2"; }

declare -A fl
for m in 1280 1500; do fl[$m]=$(floor $m); done
wg=$("$ANCHORS/wireguard-go-anchor.sh" | sed -n 's/.*wireguard-go \([0-9.]*\) Gbit\/s.*/\1/p')

printf '%-34s %10s %8s\n' "path" "Gbit/s" "floor x"
for m in 1280 1500; do printf '%-34s %10s %8s\n' "floor (TUN wire) mtu $m" "${fl[$m]}" "1.000"; done
printf '%-34s %10s %8s\n' "wireguard-go mtu 1420" "$wg" "$(ratio "$wg" "${fl[1500]}")"
for spec in connectip:1280 h2:1500; do
  line=$("$ROUTER" --seconds "$T" "$spec")
  g=$(echo "$line" | figure)
  m=${spec#*:}
  printf '%-34s %10s %8s\n' "router ${spec%%:*} mtu $m" "$g" "$(ratio "${g:-0}" "${fl[$m]}")"
done
for spec in h3:1280 h2:1500; do
  line=$("$HOST" --seconds "$T" "$spec")
  g=$(echo "$line" | figure)
  m=${spec#*:}
  printf '%-34s %10s %8s   %s\n' "neravel-tunnel ${spec%%:*} mtu $m" "$g" "$(ratio "${g:-0}" "${fl[$m]}")" "${line#*Gbit/s}"
done
