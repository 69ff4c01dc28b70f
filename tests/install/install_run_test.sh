#!/usr/bin/env bash
# The installed client: install into a temporary prefix, check its files and its desktop
# entry, start it through the launcher as root and, with the engine's sandbox on, as an
# unprivileged user; each shows its window with the icon, keeps its profile in the user's
# folder and exits 0 on Ctrl+Q.
set -euo pipefail
build=$1 source_dir=$2
tmp=$(mktemp -d)
chmod 755 "$tmp"
client_pid=
source "$source_dir/scripts/xvfb.sh"
cleanup() {
  if [[ -n $client_pid ]] && kill -0 "$client_pid" 2>/dev/null; then kill "$client_pid"; wait "$client_pid" || true; fi
  xvfb_stop
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

prefix=$tmp/prefix
# As make install does it.
"$source_dir/scripts/install.sh" "$build" "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; exit 1; }
for f in karvesta libcef.so karvesta-flash-probe karvesta-launch karvesta.png ruffle/ruffle.js ruffle/LICENSE_MIT ruffle/LICENSE_APACHE ruffle/karvesta-h264.wasm ruffle/NOTICE.h264 \
         share/applications/com.karvesta.Karvesta.desktop share/metainfo/com.karvesta.Karvesta.metainfo.xml \
         share/man/man6/karvesta.6.gz share/doc/karvesta/copyright share/doc/karvesta/changelog.gz \
         share/icons/hicolor/16x16/apps/karvesta.png share/icons/hicolor/256x256/apps/karvesta.png \
         share/icons/hicolor/scalable/apps/karvesta.svg install_manifest.txt; do
  [[ -f $prefix/$f ]] || fail "not installed: $f"
done
[[ -x $prefix/karvesta && -x $prefix/karvesta-launch && -x $prefix/karvesta-flash-probe ]] ||
  fail "the client, its launcher or its Flash plug-in check is not executable"
# The engine module is found beside the executable, wherever the folder is.
readelf -d "$prefix/karvesta" | grep -q 'R.*PATH.*\[\$ORIGIN\]' || fail "the installed client does not search its own folder"
desktop=$prefix/share/applications/com.karvesta.Karvesta.desktop
desktop-file-validate "$desktop" || fail "desktop entry does not validate"
grep -qx "Exec=$prefix/karvesta-launch" "$desktop" || fail "desktop entry does not start the installed launcher: $(grep ^Exec "$desktop")"
grep -qx "Icon=karvesta" "$desktop" || fail "desktop entry names another icon"

# A display of its own: the unprivileged user must be able to connect, and a desktop's
# display usually admits only its owner.
xvfb_start
xvfb_start_wm

# All processes below a process, the process itself included.
descendants() {
  local list=$1 added=1 p ppid
  while ((added)); do
    added=0
    for p in /proc/[0-9]*; do
      p=${p#/proc/}
      [[ " $list " == *" $p "* ]] && continue
      ppid=$(awk '{print $4}' "/proc/$p/stat" 2>/dev/null) || continue
      if [[ " $list " == *" $ppid "* ]]; then list="$list $p"; added=1; fi
    done
  done
  echo "$list"
}

# start_client NAME HOME [command prefix...]: starts the launcher as a user would.
start_client() {
  local name=$1 home=$2; shift 2
  "$@" env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u QT_QPA_PLATFORM WAYLAND_DISPLAY=wayland-9 HOME="$home" XDG_RUNTIME_DIR="$home/run" DISPLAY="$DISPLAY" \
    "$prefix/karvesta-launch" >"$tmp/$name.log" 2>&1 &
  client_pid=$!
  win=
  for _ in $(seq 600); do
    kill -0 "$client_pid" 2>/dev/null || break
    win=$(xdotool search --all --onlyvisible --pid "$client_pid" --name . 2>/dev/null | head -n1 || true)
    [[ -n $win ]] && break
    sleep 0.1
  done
}

# close_client NAME: Ctrl+Q to the window; the process must end with 0.
close_client() {
  local name=$1 rc
  xdotool windowactivate --sync "$win" >/dev/null 2>&1 || xdotool windowfocus --sync "$win" >/dev/null 2>&1 || true
  xdotool key --clearmodifiers ctrl+q
  for _ in $(seq 300); do
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$client_pid" 2>/dev/null; then
    fail "$name: still running 30 s after Ctrl+Q"
    kill "$client_pid"
  fi
  wait "$client_pid" && rc=0 || rc=$?
  client_pid=
  ((rc == 0)) || { fail "$name: exit code $rc"; cat "$tmp/$name.log" >&2; }
}

check_window() {
  local name=$1 home=$2
  if [[ -z $win ]]; then
    fail "$name: no window"; cat "$tmp/$name.log" >&2
    return 1
  fi
  python3 "$source_dir/tests/install/icon_check.py" "$win" || fail "$name: the window does not show the client's icon"
  [[ -d $home/.local/share/karvesta/cache ]] || fail "$name: no profile in the user's folder"
  # X11 even where a Wayland display is announced.
  tr '\0' '\n' <"/proc/$client_pid/environ" | grep -qx 'QT_QPA_PLATFORM=xcb' || fail "$name: the client does not run on X11"
}

# After a run: the caches in the user's cache folder, the data in the profile, the
# engine's output in the log and not on the terminal.
check_folders() {
  local name=$1 home=$2 log
  log=$home/.local/share/karvesta/karvesta.log
  [[ -d $home/.cache/karvesta/Cache ]] || fail "$name: no HTTP cache in ~/.cache/karvesta"
  [[ -d $home/.cache/karvesta/GPUCache && ! -e $home/.local/share/karvesta/cache/Cache ]] ||
    fail "$name: the caches are not where they belong: $(ls "$home/.cache/karvesta" "$home/.local/share/karvesta/cache")"
  [[ -e $home/.local/share/karvesta/cache/Cookies ]] || fail "$name: no cookie store in the profile"
  grep -q 'DevTools listening' "$log" || fail "$name: the engine's output is not in $log"
  ! grep -q 'DevTools listening' "$tmp/$name.log" || fail "$name: the engine's output reached the terminal: $(cat "$tmp/$name.log")"
}

# A home and a run-time folder as a login gives them.
make_home() {
  mkdir -p "$1/run" && chmod 700 "$1/run"
  [[ -z ${2:-} ]] || chown -R "$2" "$1"
}

# As root (the engine turns its sandbox off for root).
make_home "$tmp/root-home"
start_client root "$tmp/root-home"
check_window root "$tmp/root-home" && close_client root && check_folders root "$tmp/root-home"
[[ ! -e $prefix/cache ]] || fail "the profile went into the install folder"

# As a user who is not root: the sandbox stays on.
skip=
user_cmd=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if ((EUID != 0)) || ! command -v setpriv >/dev/null; then
  echo "SKIP: the unprivileged start needs root and setpriv to switch users"
elif ! "${user_cmd[@]}" unshare --user --pid --net --fork true >/dev/null 2>&1; then
  # The launcher would start the client with the sandbox off: nothing to check here.
  skip="this system forbids unprivileged user namespaces, which the engine's sandbox needs"
else
  home=$tmp/user-home
  make_home "$home" 65534:65534
  start_client user "$home" "${user_cmd[@]}"
  if check_window user "$home"; then
    tree=$(descendants "$client_pid")
    own_ns=$(readlink "/proc/$client_pid/ns/user")
    sandboxed=0
    for p in $tree; do
      tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q -- '--no-sandbox' && fail "user: process $p runs with --no-sandbox"
      [[ $(readlink "/proc/$p/ns/user" 2>/dev/null) != "$own_ns" ]] && sandboxed=1
    done
    ((sandboxed)) || fail "user: no engine process runs in a sandbox namespace"
    ! grep -q "sandbox off" "$tmp/user.log" || fail "user: the launcher turned the sandbox off: $(cat "$tmp/user.log")"
    close_client user
    check_folders user "$home"
  fi
fi

# make uninstall: everything the install put there goes; a placed plug-in file stays, with its folder.
plugin=$prefix/pepflashplayer32_32_0_0_223.dll
echo plugin >"$plugin"
out=$("$source_dir/scripts/uninstall.sh" "$build" "$prefix" 2>&1) || fail "uninstall failed: $out"
left=$(cd "$prefix" && find . -mindepth 1 | sort)
[[ $left == "./pepflashplayer32_32_0_0_223.dll" ]] || fail "uninstall left more than the placed plug-in: $left"
[[ $out == *"kept $prefix"*pepflashplayer32_32_0_0_223.dll* ]] || fail "uninstall does not say what it kept: $out"
rm "$plugin"
"$source_dir/scripts/install.sh" "$build" "$prefix" >"$tmp/install.log" || fail "second install failed"
out=$("$source_dir/scripts/uninstall.sh" "$build" "$prefix" 2>&1) || fail "uninstall failed: $out"
[[ ! -e $prefix ]] || fail "uninstall left the install folder: $(find "$prefix")"
if out=$("$source_dir/scripts/uninstall.sh" "$build" "$prefix" 2>&1); then fail "a second uninstall reported success: $out"; fi

((failures == 0)) || exit 1
if [[ -n $skip ]]; then
  echo "install: the checks as root passed; SKIP the sandboxed start as a user: $skip"
  exit 77
fi
echo "install: all checks passed"
