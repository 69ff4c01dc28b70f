#!/usr/bin/env bash
# Starts build/karvesta from the repository root (its profile goes to ./cache).
# With a display: just the client. Without one: a private Xvfb, a screenshot of the
# window once the first page has loaded (build/screenshot.png), then the client is closed.
# Usage: scripts/run.sh [build dir]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
client=$build/karvesta
[[ -x $client ]] || { echo "run: $client not built (make build)" >&2; exit 1; }
cd "$root"

if [[ -n ${DISPLAY:-} ]]; then
  exec "$client"
fi

# shellcheck source=xvfb.sh
source "$root/scripts/xvfb.sh"
client_pid=
cleanup() {
  if [[ -n $client_pid ]] && kill -0 "$client_pid" 2>/dev/null; then
    kill "$client_pid" 2>/dev/null || true
    wait "$client_pid" 2>/dev/null || true
  fi
  xvfb_stop
}
trap cleanup EXIT
xvfb_start
echo "run: no display; started a virtual one (Xvfb $DISPLAY)"

"$client" >"$build/run.log" 2>&1 &
client_pid=$!

timeout=${KARVESTA_RUN_TIMEOUT:-60}
start_title="Karvesta game client"
deadline=$((SECONDS + timeout))
win= title= loaded=
while ((SECONDS < deadline)); do
  if ! kill -0 "$client_pid" 2>/dev/null; then
    wait "$client_pid" && rc=0 || rc=$?
    client_pid=
    echo "run: the client ended early (exit code $rc); its output:" >&2
    cat "$build/run.log" >&2
    exit 1
  fi
  [[ -n $win ]] || win=$(xdotool search --onlyvisible --pid "$client_pid" --name . 2>/dev/null | head -n1 || true)
  if [[ -n $win ]]; then
    title=$(xdotool getwindowname "$win" 2>/dev/null || true)
    # The caption follows the page title (the engine gives the address when a page has none);
    # the desktop may append the application's name.
    if [[ -n $title && $title != "$start_title"* ]]; then
      sleep 1 # let the page paint
      loaded=1; break
    fi
  fi
  sleep 0.2
done

if [[ -z $win ]]; then
  echo "run: no window appeared within ${timeout}s; the client's output:" >&2
  cat "$build/run.log" >&2
  exit 1
fi
[[ -n $loaded ]] || echo "run: the first page did not finish loading within ${timeout}s; taking the screenshot anyway" >&2
shot=$build/screenshot.png
import -window "$win" "$shot"
echo "run: window \"$(xdotool getwindowname "$win" 2>/dev/null)\"; screenshot written to $shot"

# Close as a user would: Ctrl+Q to the window.
xdotool windowfocus --sync "$win" 2>/dev/null || true
xdotool key --window "$win" --clearmodifiers ctrl+q 2>/dev/null || true
for _ in $(seq 150); do
  kill -0 "$client_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$client_pid" 2>/dev/null; then
  echo "run: the client did not close on Ctrl+Q within 15s; ending it" >&2
  kill "$client_pid" 2>/dev/null || true
  wait "$client_pid" 2>/dev/null || true
  client_pid=
  exit 1
fi
wait "$client_pid" && rc=0 || rc=$?
client_pid=
echo "run: the client closed (exit code $rc)"
exit "$rc"
