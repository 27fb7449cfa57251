#!/usr/bin/env bash
# Installs every Debian package the project builds, tests or runs with.
# Idempotent: packages already present are left alone and apt runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-14 libclang-rt-14-dev
  android-libboringssl-dev
  libboost1.81-dev libboost-url1.81-dev
  libnghttp2-dev libngtcp2-dev libnghttp3-dev
  nlohmann-json3-dev libsqlite3-dev libicu-dev libplist-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libnl-route-3-dev
  iproute2 binutils
  nginx-light openssl
  knot-dnsutils dnsmasq-base unbound
  iperf3 curl wireguard-go wireguard-tools iputils-ping
  locales
  nftables xdg-utils libglib2.0-bin
  qt6-declarative-dev qt6-svg-dev
  qml6-module-qtquick qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtquick-layouts
  qml6-module-qtqml-workerscript qml6-module-qttest
  qml6-module-qtquick-controls qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel qml6-module-qtqml-models
  libxcb1-dev
  fonts-dejavu-core famfamfam-flag-png xvfb
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  # Test peers (nginx, dnsmasq, unbound) are started by the tests themselves, never as system
  # services: keep the packages from starting theirs while they install.
  policy=/usr/sbin/policy-rc.d
  made_policy=
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null && $SUDO chmod +x "$policy" && made_policy=1
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [ -n "$made_policy" ]; then $SUDO rm -f "$policy"; fi
fi

# The account tests parse HTTP dates after the process sets a Russian locale.
if ! locale -a 2>/dev/null | grep -qix 'ru_RU.utf8'; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO localedef -i ru_RU -c -f UTF-8 -A /usr/share/locale/locale.alias ru_RU.UTF-8
fi

# The tunnel host's systemd unit, where systemd runs. It is installed, not enabled: enabling it
# is the user's approval of the tunnel host.
if [ -d /run/systemd/system ]; then
  root=$(cd "$(dirname "$0")/.." && pwd)
  unit=/etc/systemd/system/neravel-tunnel.service
  want=$(sed "s|@PROGRAM@|$root/build/release/clients/linux/Tunnel/neravel-tunnel|" "$root/clients/linux/Tunnel/neravel-tunnel.service")
  if [ ! -f "$unit" ] || [ "$(cat "$unit")" != "$want" ]; then
    if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
    printf '%s\n' "$want" | $SUDO tee "$unit" >/dev/null
    $SUDO systemctl daemon-reload || true
  fi
fi
