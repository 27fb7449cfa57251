#!/usr/bin/env bash
# Router throughput beside the physical floor of a TUN path and the wireguard-go anchor, all
# measured in this one run on this machine. Needs root, iperf3, nginx, wireguard-go, wg, cc.
#   BIN   the nv_router_bench of a Release build (default: build/release/bench/router/nv_router_bench)
#   ANCHORS  the folder holding tunwire-floor.sh and wireguard-go-anchor.sh
#   T     seconds per iperf3 run (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${BIN:-$root/build/release/bench/router/nv_router_bench}
ANCHORS=${ANCHORS:-/work/shared/anchors}
export T=${T:-5}

floor() { MTU=$1 "$ANCHORS/tunwire-floor.sh" | sed -n 's/.*TUN wire \([0-9.]*\) Gbit\/s.*/\1/p'; }
figure() { sed -n 's/^[a-z0-9]* [0-9]*\( down\)\{0,1\}: \([0-9.-]*\) Gbit\/s.*/\2/p'; }
ratio() { python3 -c "import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print(f'{a/b:.3f}' if b > 0 else '-')" "$1" "$2"; }

declare -A fl
for m in 1280 1500 9000; do fl[$m]=$(floor $m); done
wg=$("$ANCHORS/wireguard-go-anchor.sh" | sed -n 's/.*wireguard-go \([0-9.]*\) Gbit\/s.*/\1/p')

printf '%-28s %10s %8s\n' "path" "Gbit/s" "floor x"
for m in 1280 1500 9000; do printf '%-28s %10s %8s\n' "floor (TUN wire) mtu $m" "${fl[$m]}" "1.000"; done
printf '%-28s %10s %8s\n' "wireguard-go mtu 1420" "$wg" "$(ratio "$wg" "${fl[1500]}")"
for spec in direct:1500 direct:9000 h2:1500 h2:9000 connectip:1280 h2:1500:down connectip:1280:down; do
  line=$("$BIN" --seconds "$T" "$spec")
  g=$(echo "$line" | figure)
  m=${spec#*:}
  dir=; [ "${m#*:}" = down ] && dir=" down"
  m=${m%%:*}
  printf '%-28s %10s %8s   %s\n' "${spec%%:*} mtu $m$dir" "$g" "$(ratio "${g:-0}" "${fl[$m]}")" "${line#*Gbit/s}"
done
"$BIN" --seconds "$T" mem:h2 mem:direct
"$BIN" --seconds "$T" loss:1280
