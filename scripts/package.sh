#!/usr/bin/env bash
# Builds the Debian package of a built client and says where it is.
# Usage: scripts/package.sh BUILD
set -euo pipefail
build=$1
echo "package: making the Debian package (CPack)"
if ! (cd "$build" && cpack -G DEB) >"$build/package.log" 2>&1; then
  cat "$build/package.log" >&2
  exit 1
fi
deb=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' "$build/package.log" | tail -n1)
[[ -n $deb && -f $deb ]] || { cat "$build/package.log" >&2; echo "package: cpack named no package" >&2; exit 1; }
# As the player types it: apt takes a local file only with a path.
shown=$deb
[[ $build == /* ]] || shown=./$build/$(basename "$deb")
echo "package: $shown ($(du -h "$deb" | cut -f1))"
echo "package: install it with: sudo apt install $shown"
