#!/usr/bin/env bash
# Fails when any binary or shared library we built would load OpenSSL next to BoringSSL:
# both export the same unversioned names and bind to each other at load.
set -u
build=${1:?build directory}
bad=0
checked=0
while IFS= read -r -d '' f; do
  cmp -s -n 4 "$f" <(printf '\177ELF') || continue
  checked=$((checked + 1))
  if ldd "$f" 2>/dev/null | grep -E 'lib(ssl|crypto)\.so\.3' >/dev/null; then
    echo "OpenSSL linked into $f:"
    ldd "$f" | grep -E 'lib(ssl|crypto)\.so\.3'
    bad=1
  fi
done < <(find "$build" -type f \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) -not -path '*/CMakeFiles/*' -print0)
echo "checked $checked binaries"
[ "$checked" -gt 0 ] || { echo "no binaries found in $build"; exit 1; }
exit $bad
