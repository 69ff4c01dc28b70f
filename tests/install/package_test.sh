#!/usr/bin/env bash
# The Debian package: its files stay in the install folder and the desktop places, its
# desktop entry validates, and its dependencies are the packages of the libraries it links.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; exit 1; }
deb=$(ls "$tmp"/out/*.deb)
echo "package: $(basename "$deb")"

dpkg-deb -c "$deb" >"$tmp/contents"
entries=$(awk '{print $6 ($7 ? " " $7 " " $8 : "")}' "$tmp/contents")
for f in ./opt/karvesta/karvesta ./opt/karvesta/libcef.so ./opt/karvesta/karvesta-launch ./opt/karvesta/karvesta.png \
         ./usr/share/applications/karvesta.desktop ./usr/share/icons/hicolor/48x48/apps/karvesta.png \
         ./usr/share/icons/hicolor/scalable/apps/karvesta.svg "./usr/bin/karvesta -> /opt/karvesta/karvesta-launch"; do
  grep -qxF -- "$f" <<<"$entries" || fail "not in the package: $f"
done
# Nothing beyond the install folder, the command and the desktop's places.
while read -r path; do
  case $path in
    ./ | ./opt/ | ./usr/ | ./usr/bin/ | ./usr/share/ | ./usr/share/applications/ | ./usr/share/icons/*) ;;
    ./opt/karvesta/* | ./usr/share/applications/karvesta.desktop | ./usr/share/doc/karvesta/* | "./usr/bin/karvesta -> "*) ;;
    *) fail "unexpected path in the package: $path" ;;
  esac
done <<<"$entries"
grep -q ' root/root ' "$tmp/contents" || fail "files not owned by root"

mkdir "$tmp/x"
dpkg-deb -x "$deb" "$tmp/x"
desktop-file-validate "$tmp/x/usr/share/applications/karvesta.desktop" || fail "desktop entry does not validate"
grep -qx "Exec=/opt/karvesta/karvesta-launch" "$tmp/x/usr/share/applications/karvesta.desktop" || fail "desktop entry does not start /opt/karvesta/karvesta-launch"

# Dependencies: each package that owns a library the client or the engine module links is a
# dependency, and each dependency owns one of them.
depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
# The package that owns a library file; with merged /usr a file is known under one of two paths.
owner() {
  local real c o
  real=$(readlink -f "$1")
  for c in "$1" "$real" "${real/#\/usr\/lib\//\/lib\/}" "${real/#\/lib\//\/usr\/lib\/}"; do
    o=$(dpkg -S "$c" 2>/dev/null | grep -v '^diversion' | head -n1 | cut -d: -f1) || true
    [[ -n $o ]] && { echo "$o"; return 0; }
  done
  return 1
}
dep_names=$(tr ',' '\n' <<<"$depends" | sed -E 's/^ *//; s/[ (].*//; s/:.*//' | sort -u)
needed_pkgs=$(
  for elf in "$tmp/x/opt/karvesta/karvesta" "$tmp/x/opt/karvesta/libcef.so"; do
    for lib in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      path=$(ldd "$build/$(basename "$elf")" | awk -v l="$lib" '$1 == l {print $3}')
      [[ -n $path ]] || { echo "unresolved:$lib"; continue; }
      owner "$path" || echo "unowned:$path"
    done
  done | sort -u)
for p in $needed_pkgs; do
  [[ $p == unresolved:* ]] && { fail "library not found: ${p#unresolved:}"; continue; }
  [[ $p == unowned:* ]] && { fail "library of no package: ${p#unowned:}"; continue; }
  grep -qx "$p" <<<"$dep_names" || fail "missing dependency: $p"
done
for d in $dep_names; do
  grep -qx "$d" <<<"$needed_pkgs" || fail "dependency not needed by any linked library: $d"
  [[ $d == *-dev ]] && fail "a development package as dependency: $d"
done
# The engine's helper process comes with its core library's package.
helper_pkg=$(dpkg -S "$(find /usr/lib -name QtWebEngineProcess -type f | head -n1)" | cut -d: -f1)
grep -qx "$helper_pkg" <<<"$dep_names" || fail "the engine's helper process ($helper_pkg) is not a dependency"

((failures == 0)) || exit 1
echo "package: all checks passed"
