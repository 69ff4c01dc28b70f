#!/usr/bin/env bash
# Removes what make install installed, by the list it kept in the install folder. Files
# that the install did not put there (a placed Flash plug-in) stay, and so does their folder.
# Usage: scripts/uninstall.sh BUILD [PREFIX]
set -euo pipefail
build=$1 prefix=${2:-}
if [[ -z $prefix ]]; then
  prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
  prefix=${prefix:-/opt/karvesta}
fi
prefix=${prefix%/}
manifest=$prefix/install_manifest.txt
if [[ ! -f $manifest ]]; then
  if [[ $(dpkg-query -W -f='${db:Status-Status}' karvesta 2>/dev/null || true) == installed && $prefix == /opt/karvesta ]]; then
    echo "uninstall: $prefix comes from the Debian package; remove it with: sudo apt remove karvesta" >&2
  else
    echo "uninstall: nothing that make install put into $prefix (no $manifest)" >&2
  fi
  exit 1
fi

# Only what an install of this client writes: its folder, the desktop's places, the command.
ours() {
  case $1 in
    "$prefix"/*) [[ $1 != *"/../"* ]] ;;
    /usr/share/applications/com.karvesta.Karvesta.desktop | /usr/share/metainfo/com.karvesta.Karvesta.metainfo.xml | \
    /usr/share/icons/hicolor/*/apps/karvesta.png | /usr/share/icons/hicolor/scalable/apps/karvesta.svg | \
    /usr/share/man/man6/karvesta.6.gz | /usr/share/doc/karvesta/* | /usr/games/karvesta) return 0 ;;
    *) return 1 ;;
  esac
}

echo "uninstall: removing the client from $prefix"
folders=()
# The list ends without a newline.
while IFS= read -r f || [[ -n $f ]]; do
  [[ -n $f ]] || continue
  if ! ours "$f"; then
    echo "uninstall: left alone, not a file of this client: $f" >&2
    continue
  fi
  if [[ -L $f || -f $f ]]; then rm -f -- "$f"; fi
  d=$(dirname -- "$f")
  while [[ $d == "$prefix"/* ]]; do folders+=("$d"); d=$(dirname -- "$d"); done
done <"$manifest"
rm -f -- "$manifest"
# Deepest first; a folder that still holds something stays.
printf '%s\n' "${folders[@]}" | sort -ru | while IFS= read -r d; do rmdir -- "$d" 2>/dev/null || true; done
rmdir -- "$prefix" 2>/dev/null || true
[[ $prefix != /opt/* ]] || rmdir -- /usr/share/doc/karvesta 2>/dev/null || true

# The desktop's caches: refreshed where other programs still have entries, removed where
# the install made them for this client alone.
share=/usr/share
[[ $prefix == /opt/* ]] || share=$prefix/share
apps=$share/applications
if [[ -n $(find "$apps" -maxdepth 1 -name '*.desktop' 2>/dev/null) ]]; then
  ! command -v update-desktop-database >/dev/null || update-desktop-database -q "$apps" || true
elif [[ $share != /usr/share ]]; then
  rm -f -- "$apps/mimeinfo.cache"
fi
icons=$share/icons/hicolor
if [[ -f $icons/index.theme ]] && command -v gtk-update-icon-cache >/dev/null; then
  gtk-update-icon-cache -q -t -f "$icons" || true
elif [[ $share != /usr/share ]]; then
  rm -f -- "$icons/icon-theme.cache"
fi
if [[ $share != /usr/share ]]; then
  for d in "$apps" "$icons" "$share/icons" "$share"; do rmdir -- "$d" 2>/dev/null || true; done
  rmdir -- "$prefix" 2>/dev/null || true
fi

if [[ -d $prefix ]]; then
  echo "uninstall: kept $prefix, which holds files the install did not put there:"
  find "$prefix" -mindepth 1 -maxdepth 2 | sed 's/^/  /'
else
  echo "uninstall: done"
fi
