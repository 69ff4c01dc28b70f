#!/usr/bin/env bash
# `sudo make install` in a player's source tree: what root wrote into build/ (objects it
# compiled, the install's own lists) goes back to the tree's owner, so that the player's
# `make clean` still works afterwards. Runs the install script of this tree on a build
# folder of a tree owned by another user. Needs root.
set -euo pipefail
source_dir=$1
if ((EUID != 0)); then
  echo "SKIP: needs root (an install as root into a tree of another user)"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

player=nobody
tree=$tmp/tree
mkdir -p "$tree/scripts" "$tree/build/src"
cp "$source_dir/Makefile" "$tree/"
cp "$source_dir/scripts/install.sh" "$tree/scripts/"
# A configured build folder whose install puts one file into the prefix.
prefix=$tmp/prefix
echo "program" >"$tree/build/karvesta"
cat >"$tree/build/CMakeCache.txt" <<EOF
CMAKE_INSTALL_PREFIX:PATH=$prefix
EOF
cat >"$tree/build/cmake_install.cmake" <<'EOF'
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}" TYPE FILE FILES "${CMAKE_CURRENT_LIST_DIR}/karvesta")
string(REPLACE ";" "\n" manifest "${CMAKE_INSTALL_MANIFEST_FILES}")
file(WRITE "${CMAKE_CURRENT_LIST_DIR}/install_manifest.txt" "${manifest}")
EOF
chown -R "$player" "$tree"
# What a build as root leaves: files and a folder of root's.
mkdir "$tree/build/src/compiled-by-root"
touch "$tree/build/src/compiled-by-root/main.o" "$tree/build/src/root.o"
ln -s main.o "$tree/build/src/compiled-by-root/link"

out=$("$tree/scripts/install.sh" "$tree/build" 2>&1) || fail "the install failed: $out"
[[ -f $prefix/karvesta && -f $prefix/install_manifest.txt ]] || fail "nothing installed: $out"
left=$(find "$tree" -uid 0)
[[ -z $left ]] || fail "files of root left in the tree: $left"
out=$(runuser -u "$player" -- make -C "$tree" clean 2>&1) || fail "make clean as the tree's owner failed: $out"
[[ ! -e $tree/build ]] || fail "make clean left build/: $(find "$tree/build")"

((failures == 0)) || exit 1
echo "install owner: all checks passed"
