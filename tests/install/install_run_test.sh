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
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; exit 1; }
for f in karvesta libcef.so karvesta-launch karvesta.png share/applications/karvesta.desktop \
         share/icons/hicolor/16x16/apps/karvesta.png share/icons/hicolor/256x256/apps/karvesta.png \
         share/icons/hicolor/scalable/apps/karvesta.svg; do
  [[ -f $prefix/$f ]] || fail "not installed: $f"
done
[[ -x $prefix/karvesta && -x $prefix/karvesta-launch ]] || fail "the client or its launcher is not executable"
# The engine module is found beside the executable, wherever the folder is.
readelf -d "$prefix/karvesta" | grep -q 'R.*PATH.*\[\$ORIGIN\]' || fail "the installed client does not search its own folder"
desktop=$prefix/share/applications/karvesta.desktop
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
  "$@" env -u XDG_DATA_HOME HOME="$home" XDG_RUNTIME_DIR="$home/run" DISPLAY="$DISPLAY" \
    "$prefix/karvesta-launch" >"$tmp/$name.log" 2>&1 &
  client_pid=$!
  win=
  for _ in $(seq 600); do
    kill -0 "$client_pid" 2>/dev/null || break
    win=$(xdotool search --onlyvisible --pid "$client_pid" --name . 2>/dev/null | head -n1 || true)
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
}

# A home and a run-time folder as a login gives them.
make_home() {
  mkdir -p "$1/run" && chmod 700 "$1/run"
  [[ -z ${2:-} ]] || chown -R "$2" "$1"
}

# As root (the engine turns its sandbox off for root).
make_home "$tmp/root-home"
start_client root "$tmp/root-home"
check_window root "$tmp/root-home" && close_client root
[[ ! -e $prefix/cache ]] || fail "the profile went into the install folder"

# As a user who is not root: the sandbox stays on.
if ((EUID == 0)) && command -v setpriv >/dev/null; then
  home=$tmp/user-home
  make_home "$home" 65534:65534
  start_client user "$home" setpriv --reuid=65534 --regid=65534 --clear-groups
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
  fi
else
  echo "SKIP: the unprivileged start needs root and setpriv to switch users"
fi

((failures == 0)) || exit 1
echo "install: all checks passed"
