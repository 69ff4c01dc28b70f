#!/usr/bin/env bash
# Installs a built client (make install), keeps the list of what it installed in the
# install folder for make uninstall, and gives the build folder back to the source
# tree's owner: an install as root must not leave files there that make clean cannot remove.
# Usage: scripts/install.sh BUILD [PREFIX]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1 prefix=${2:-}
[[ -f $build/CMakeCache.txt ]] || { echo "install: $build is not configured (make build)" >&2; exit 1; }
[[ -n $prefix ]] || prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")

give_back() {
  local owner
  owner=$(stat -c %u:%g "$root")
  [[ $(id -u) == 0 && $owner != 0:0 ]] || return 0
  find "$build" -uid 0 -exec chown -h "$owner" {} +
}
trap give_back EXIT

echo "install: installing into $prefix"
if ! cmake --install "$build" --strip --prefix "$prefix" >"$build/install.log" 2>&1; then
  cat "$build/install.log" >&2
  exit 1
fi
install -m 644 "$build/install_manifest.txt" "$prefix/install_manifest.txt"
if [[ $prefix == /opt/* ]]; then
  echo "install: done; start the client with the command karvesta or from the menu (Games, \"Karvesta\")"
else
  echo "install: done; start the client with $prefix/karvesta-launch"
fi
echo "install: make uninstall removes it again"
