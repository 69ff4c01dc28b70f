#!/usr/bin/env bash
# A start that cannot run says why where the player looks. The real client through its
# launcher: from a terminal (a pseudo-terminal here) the reason and the log's path appear
# on it; from the menu (no terminal) a notification says it, or a message box where
# notify-send is missing or fails and a display exists. The log has the details either way,
# and stays small while the client runs.
set -euo pipefail
build=$1
source_dir=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

mkdir -p "$tmp/app" "$tmp/fakebin"
cp "$source_dir/packaging/karvesta-launch" "$tmp/app/"
ln -s "$build/karvesta" "$tmp/app/karvesta"
cat >"$tmp/fakebin/notify-send" <<EOF
#!/bin/sh
printf '%s\n' "\$@" >"$tmp/notified"
exit \${NOTIFY_EXIT:-0}
EOF
chmod 755 "$tmp/fakebin/notify-send"

# Runs the launcher on a pseudo-terminal: what the terminal showed in $tmp/terminal, the exit code as the result.
on_terminal() {
  python3 - "$tmp/terminal" "$@" <<'EOF'
import os, pty, sys
out_path, argv = sys.argv[1], sys.argv[2:]
pid, fd = pty.fork()
if pid == 0:
    os.execvp(argv[0], argv)
out = b""
while True:
    try:
        data = os.read(fd, 65536)
    except OSError:
        break
    if not data:
        break
    out += data
_, status = os.waitpid(pid, 0)
open(out_path, "wb").write(out.replace(b"\r\n", b"\n"))
sys.exit(os.waitstatus_to_exitcode(status))
EOF
}
# A clean environment keeps the sanitizers' settings of a sanitized build: without them its
# leak check would fail the client's exit code.
keep=()
for v in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS; do [[ -z ${!v:-} ]] || keep+=("$v=${!v}"); done
# The launcher with a clean environment plus the given variables.
launch() { env -i "${keep[@]}" PATH="$tmp/fakebin:$PATH" XDG_RUNTIME_DIR="$tmp/run" "$@"; }
mkdir -p "$tmp/run" && chmod 700 "$tmp/run"

# From a terminal, no display: exit 1, the reason and the log's path on the terminal.
rc=0
on_terminal env -i "${keep[@]}" PATH="$PATH" HOME="$tmp/h1" XDG_RUNTIME_DIR="$tmp/run" timeout 120 "$tmp/app/karvesta-launch" || rc=$?
log=$tmp/h1/.local/share/karvesta/karvesta.log
((rc == 1)) || fail "no display from a terminal: exit code $rc: $(cat "$tmp/terminal")"
grep -q "karvesta: cannot start: there is no display" "$tmp/terminal" || fail "no reason on the terminal: $(cat "$tmp/terminal")"
grep -qF "karvesta: more in the log: $log" "$tmp/terminal" || fail "no log path on the terminal: $(cat "$tmp/terminal")"
grep -q "Application Error" "$log" || fail "no details in the log: $(cat "$log")"

# From a terminal, an unknown option: exit 2 and the usage line there; no profile made.
rc=0
on_terminal env -i "${keep[@]}" PATH="$PATH" HOME="$tmp/h2" XDG_RUNTIME_DIR="$tmp/run" timeout 60 "$tmp/app/karvesta-launch" -V || rc=$?
((rc == 2)) || fail "-V from a terminal: exit code $rc: $(cat "$tmp/terminal")"
grep -q "^karvesta: unknown option -V$" "$tmp/terminal" || fail "-V not named on the terminal: $(cat "$tmp/terminal")"
grep -q "^Usage: karvesta " "$tmp/terminal" || fail "no usage line on the terminal: $(cat "$tmp/terminal")"
[[ ! -e $tmp/h2/.local/share/karvesta/cache ]] || fail "-V made a profile"

# From the menu (no terminal), no display: a notification with the reason and the log's path.
rc=0
launch HOME="$tmp/h3" DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus" timeout 120 "$tmp/app/karvesta-launch" \
  >"$tmp/out" 2>"$tmp/err" </dev/null || rc=$?
((rc == 1)) || fail "no display from the menu: exit code $rc"
[[ ! -s $tmp/err ]] || fail "from the menu, standard error got: $(cat "$tmp/err")"
if [[ -f $tmp/notified ]]; then
  grep -q "^Karvesta cannot start$" "$tmp/notified" || fail "notification title: $(cat "$tmp/notified")"
  grep -q "there is no display" "$tmp/notified" || fail "notification without the reason: $(cat "$tmp/notified")"
  grep -qF "$tmp/h3/.local/share/karvesta/karvesta.log" "$tmp/notified" || fail "notification without the log: $(cat "$tmp/notified")"
else
  fail "no notification from the menu"
fi
rm -f "$tmp/notified"

# From the menu with a display where the notification fails: a message box, then exit 2.
if [[ -n ${DISPLAY:-} ]]; then
  rc=0
  env -i "${keep[@]}" PATH="$tmp/fakebin:$PATH" XDG_RUNTIME_DIR="$tmp/run" HOME="$tmp/h4" DISPLAY="$DISPLAY" DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus" NOTIFY_EXIT=1 \
    "$tmp/app/karvesta-launch" -V >"$tmp/out" 2>"$tmp/err" </dev/null &
  pid=$!  # env and the launcher exec: the client's own process
  box=
  for _ in $(seq 300); do
    box=$(xdotool search --all --onlyvisible --pid "$pid" --name '^Karvesta$' 2>/dev/null | head -1) || true
    [[ -n $box ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  if [[ -n $box ]]; then
    xdotool windowfocus --sync "$box" key --clearmodifiers Return || true
  else
    fail "no message box from the menu when the notification failed: $(cat "$tmp/h4/.local/share/karvesta/karvesta.log")"
    kill "$pid" 2>/dev/null || true
  fi
  wait "$pid" || rc=$?
  ((rc == 2)) || fail "-V from the menu: exit code $rc"
  [[ -f $tmp/notified ]] || fail "the notification was not tried first"
fi

# While it runs, the client keeps its log small: one past 1 MiB moves to karvesta.log.old,
# and the engine's later lines come into the emptied log.
if [[ -n ${DISPLAY:-} ]]; then
  work=$tmp/work
  mkdir -p "$work"
  yes "an old line of the engine's" | head -c 1500000 >"$work/karvesta.log" || true  # yes ends on SIGPIPE
  (cd "$work" && exec "$build/karvesta" 2>>"$work/karvesta.log") &
  pid=$!
  window=
  for _ in $(seq 600); do
    window=$(xdotool search --all --onlyvisible --pid "$pid" 2>/dev/null | head -1) || true
    [[ -n $window ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  if [[ -n $window ]]; then
    size=$(stat -c %s "$work/karvesta.log")
    ((size < 1048576)) || fail "the log was not moved aside: $size bytes"
    [[ $(stat -c %s "$work/karvesta.log.old" 2>/dev/null || echo 0) -ge 1500000 ]] || fail "karvesta.log.old lacks the old lines"
    grep -q "the lines before are in $work/karvesta.log.old" "$work/karvesta.log" || fail "the log does not say where its lines went"
    xdotool windowfocus --sync "$window" key --clearmodifiers ctrl+q || true
  else
    fail "the client showed no window: $(tail -c 2000 "$work/karvesta.log")"
    kill "$pid" 2>/dev/null || true
  fi
  rc=0
  wait "$pid" || rc=$?
  ((rc == 0)) || fail "the client ended with $rc"
fi

((failures == 0)) || exit 1
echo "start report: all checks passed"
