#!/usr/bin/env bash
# `cmake --install` of the build into a temporary prefix: the application, the engine library,
# the tunnel host with its unit naming it, the desktop entry and the icon, and programs that find
# their libraries where they were put.
set -u
build=${1:?build directory}
prefix=$(mktemp -d /tmp/nv-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; rm -f "$prefix.log"; exit 1; }
rm -f "$prefix.log"
bad=0
for f in bin/neravel lib/libneravel.so sbin/neravel-tunnel lib/systemd/system/neravel-tunnel.service \
         share/applications/neravel.desktop share/icons/hicolor/scalable/apps/neravel.svg; do
  [ -f "$prefix/$f" ] || { echo "missing: $f"; bad=1; }
done
grep -qx "ExecStart=$prefix/sbin/neravel-tunnel" "$prefix/lib/systemd/system/neravel-tunnel.service" ||
  { echo "the unit does not name the installed host"; bad=1; }
grep -qx "Exec=neravel" "$prefix/share/applications/neravel.desktop" || { echo "desktop entry without Exec"; bad=1; }
for p in bin/neravel sbin/neravel-tunnel; do
  out=$(ldd "$prefix/$p")
  if echo "$out" | grep -q "not found"; then echo "$p: $(echo "$out" | grep 'not found')"; bad=1; fi
  echo "$out" | grep -q "libneravel.so => $prefix/" || { echo "$p does not load the installed engine library"; bad=1; }
done
[ $bad -eq 0 ] && echo "installed and complete"
exit $bad
