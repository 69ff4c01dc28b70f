#!/usr/bin/env bash
# The Debian package: its files stay in the install folder and the desktop places, its
# desktop entry and metadata validate, it carries its copyright, changelog and manual,
# its programs are hardened, lintian finds nothing but the install folder under /opt, and
# its dependencies are the packages of the libraries it links.
set -euo pipefail
build=$1
source_dir=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; exit 1; }
deb=$(ls "$tmp"/out/*.deb)
# Its size and the size installed, as the README gives them.
echo "package: $(basename "$deb"), $(($(stat -c %s "$deb") / 1048576)) MiB, installed $(($(dpkg-deb -f "$deb" Installed-Size) / 1024)) MiB"

dpkg-deb -c "$deb" >"$tmp/contents"
entries=$(awk '{print $6 ($7 ? " " $7 " " $8 : "")}' "$tmp/contents")
for f in ./opt/karvesta/karvesta ./opt/karvesta/libcef.so ./opt/karvesta/karvesta-flash-probe ./opt/karvesta/karvesta-launch ./opt/karvesta/karvesta.png \
         ./opt/karvesta/ruffle/ruffle.js ./opt/karvesta/ruffle/LICENSE_MIT ./opt/karvesta/ruffle/LICENSE_APACHE ./opt/karvesta/ruffle/karvesta-h264.wasm ./opt/karvesta/ruffle/NOTICE.h264 \
         ./usr/share/applications/com.karvesta.Karvesta.desktop ./usr/share/metainfo/com.karvesta.Karvesta.metainfo.xml \
         ./usr/share/icons/hicolor/48x48/apps/karvesta.png ./usr/share/icons/hicolor/scalable/apps/karvesta.svg \
         ./usr/share/man/man6/karvesta.6.gz ./usr/share/doc/karvesta/copyright ./usr/share/doc/karvesta/changelog.gz \
         "./usr/games/karvesta -> /opt/karvesta/karvesta-launch"; do
  grep -qxF -- "$f" <<<"$entries" || fail "not in the package: $f"
done
# Nothing beyond the install folder, the command and the desktop's places.
while read -r path; do
  case $path in
    ./ | ./opt/ | ./usr/ | ./usr/games/ | ./usr/share/ | ./usr/share/applications/ | ./usr/share/icons/*) ;;
    ./usr/share/metainfo/ | ./usr/share/man/ | ./usr/share/man/man6/ | ./usr/share/doc/ | ./usr/share/doc/karvesta/) ;;
    ./opt/karvesta/* | ./usr/share/applications/com.karvesta.Karvesta.desktop | ./usr/share/doc/karvesta/*) ;;
    ./usr/share/metainfo/com.karvesta.Karvesta.metainfo.xml | ./usr/share/man/man6/karvesta.6.gz | "./usr/games/karvesta -> "*) ;;
    *) fail "unexpected path in the package: $path" ;;
  esac
done <<<"$entries"
grep -q ' root/root ' "$tmp/contents" || fail "files not owned by root"

mkdir "$tmp/x"
dpkg-deb -x "$deb" "$tmp/x"
desktop=$tmp/x/usr/share/applications/com.karvesta.Karvesta.desktop
desktop-file-validate "$desktop" || fail "desktop entry does not validate"
grep -qx "Exec=/opt/karvesta/karvesta-launch" "$desktop" || fail "desktop entry does not start /opt/karvesta/karvesta-launch"
grep -q '^Keywords=..*;$' "$desktop" || fail "desktop entry has no Keywords"
metainfo=$tmp/x/usr/share/metainfo/com.karvesta.Karvesta.metainfo.xml
appstreamcli validate --no-net --pedantic "$metainfo" >"$tmp/as.log" 2>&1 || fail "metainfo does not validate: $(cat "$tmp/as.log")"
grep -q '<launchable type="desktop-id">com.karvesta.Karvesta.desktop</launchable>' "$metainfo" || fail "metainfo does not name the desktop entry"
[[ $(dpkg-deb -f "$deb" Section) == games ]] || fail "section is not games"
# The manual is a page of section 6 that man can format without complaint.
warnings=$(zcat "$tmp/x/usr/share/man/man6/karvesta.6.gz" | LC_ALL=C.UTF-8 MANROFFSEQ='' groff -man -Tutf8 -ww -z 2>&1) || true
[[ -z $warnings ]] || fail "the manual has faults: $warnings"
copyright=$tmp/x/usr/share/doc/karvesta/copyright
head -n1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' || fail "copyright is not machine-readable"
grep -qx 'Files: ruffle/\*' "$copyright" && grep -qx 'License: Expat or Apache-2.0' "$copyright" || fail "copyright does not cover the emulator"
zcat "$tmp/x/usr/share/doc/karvesta/changelog.gz" | head -n1 | grep -q "^karvesta ($(dpkg-deb -f "$deb" Version))" || fail "changelog does not start with this version"
# One version everywhere: the project's, as the package, the program, the manual and the metadata give it.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version $(dpkg-deb -f "$deb" Version), project $version"
[[ $("$tmp/x/opt/karvesta/karvesta" --version) == "karvesta $version" ]] || fail "--version: $("$tmp/x/opt/karvesta/karvesta" --version)"
zcat "$tmp/x/usr/share/man/man6/karvesta.6.gz" | head -n1 | grep -q "\"karvesta $version\"" || fail "the manual names another version"
grep -q "<release version=\"$version\" date=\"[0-9-]*\"/>" "$metainfo" || fail "the metadata names another release: $(grep '<release' "$metainfo")"
# A changelog whose top entry is another version: the package step refuses it and says why.
{ echo "karvesta (9.9.9) stable; urgency=medium"; echo; echo "  * Another release."; echo
  echo " -- Karvesta client developers <client@karvesta.com>  Mon, 04 Jan 2027 12:00:00 +0000"; echo
  cat "$source_dir/packaging/debian/changelog"; } >"$tmp/changelog"
if cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/refused" -D CPACK_KARVESTA_CHANGELOG="$tmp/changelog" \
  >"$tmp/refused.log" 2>&1; then
  fail "a changelog of version 9.9.9 was packaged as $version"
fi
tr -s ' \n' ' ' <"$tmp/refused.log" | grep -qF "top entry is version 9.9.9, the project's version (CMakeLists.txt) is $version" ||
  fail "no reason for the refused changelog: $(tail -5 "$tmp/refused.log")"
! ls "$tmp"/refused/*.deb >/dev/null 2>&1 || fail "a package was made from the refused changelog"

# Hardened like a distribution build: full RELRO with bind-now, stack protector, fortify.
for elf in karvesta libcef.so; do
  f=$tmp/x/opt/karvesta/$elf
  headers=$(readelf -lW "$f") dynamic=$(readelf -dW "$f") symbols=$(readelf -W --dyn-syms "$f")
  grep -q GNU_RELRO <<<"$headers" || fail "$elf: no RELRO"
  grep -qE 'BIND_NOW|FLAGS.*NOW' <<<"$dynamic" || fail "$elf: no bind-now"
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$elf: no stack protector"
  grep -qE '__[a-z_]+_chk@' <<<"$symbols" || fail "$elf: no fortified calls"
done

# lintian: nothing but the decided layout, the program's folder under /opt.
lintian --no-tag-display-limit "$deb" >"$tmp/lintian.log" 2>&1 || true
if grep -E '^[EW]: ' "$tmp/lintian.log" | grep -vE '^E: karvesta: dir-or-file-in-opt ' >"$tmp/lintian.bad"; then
  fail "lintian: $(cat "$tmp/lintian.bad")"
fi

# Dependencies: each package that owns a library the client or the engine module links is a
# dependency, and each dependency owns one of them.
[[ $(dpkg-deb -f "$deb" Suggests) == libnotify-bin ]] || fail "no Suggests: libnotify-bin (notify-send says a failed start)"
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
helper=${3:?usage: package_test.sh BUILD SOURCE HELPER_PROGRAM}
if [[ ! -x $helper ]]; then
  fail "the engine's helper program is not at $helper"
else
  helper_pkg=$(dpkg -S "$helper" | cut -d: -f1)
  grep -qx "$helper_pkg" <<<"$dep_names" || fail "the engine's helper process ($helper_pkg) is not a dependency"
fi

((failures == 0)) || exit 1
echo "package: all checks passed"
