#!/usr/bin/env bash
# Starts build/karvesta from the repository root (its profile goes to ./cache) and checks
# that the home page loaded: when the engine shows its error page instead, says so with
# the engine's error and ends with exit code 1.
# With a display: the client, until it is closed. Without one: a private Xvfb, a
# screenshot of the window once the first page has loaded (build/screenshot.png), then
# the client is closed with Ctrl+Q.
# Usage: scripts/run.sh [build dir]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
client=$build/karvesta
[[ -x $client ]] || { echo "run: $client not built (make build)" >&2; exit 1; }
cd "$root"
export QT_QPA_PLATFORM=xcb

headless=
if [[ -z ${DISPLAY:-} ]]; then
  headless=1
  # A virtual display and the tools to drive it: only for a run without a display.
  "$root/scripts/setup.sh" headless
fi

# The check asks the engine's debugging port; another program on it would answer instead.
port_free=1
if (exec 3<>/dev/tcp/127.0.0.1/9000) 2>/dev/null; then
  port_free=
  echo "run: another program holds port 9000; the client runs without its debugging port and the page cannot be checked" >&2
fi

# shellcheck source=xvfb.sh
source "$root/scripts/xvfb.sh"
client_pid= fbdir=
cleanup() {
  if [[ -n $client_pid ]] && kill -0 "$client_pid" 2>/dev/null; then
    kill "$client_pid" 2>/dev/null || true
    wait "$client_pid" 2>/dev/null || true
  fi
  xvfb_stop
  [[ -z $fbdir ]] || rm -rf "$fbdir"
}
trap cleanup EXIT
if [[ -n $headless ]]; then
  # Xvfb keeps its screen in a file there: the screenshot needs no image tools.
  fbdir=$(mktemp -d)
  XVFB_ARGS="-fbdir $fbdir" xvfb_start
  echo "run: no display; started a virtual one (Xvfb $DISPLAY)"
  "$client" >"$build/run.log" 2>&1 &
else
  "$client" &
fi
client_pid=$!

timeout=${KARVESTA_RUN_TIMEOUT:-60}
start_title="Karvesta game client"
deadline=$((SECONDS + timeout))
win= title= loaded=
while ((SECONDS < deadline)); do
  if ! kill -0 "$client_pid" 2>/dev/null; then
    wait "$client_pid" && rc=0 || rc=$?
    client_pid=
    echo "run: the client ended early (exit code $rc)" >&2
    [[ -z $headless ]] || { echo "run: its output:" >&2; cat "$build/run.log" >&2; }
    exit 1
  fi
  [[ -n $win ]] || win=$(xdotool search --all --onlyvisible --pid "$client_pid" --name . 2>/dev/null | head -n1 || true)
  if [[ -n $win ]]; then
    title=$(xdotool getwindowname "$win" 2>/dev/null || true)
    # The caption follows the page title (the engine gives the host when a page has none);
    # the desktop may append the application's name.
    if [[ -n $title && $title != "$start_title"* ]]; then
      loaded=1; break
    fi
  fi
  sleep 0.2
done

if [[ -z $win ]]; then
  echo "run: no window appeared within ${timeout}s" >&2
  [[ -z $headless ]] || { echo "run: the client's output:" >&2; cat "$build/run.log" >&2; }
  exit 1
fi

failed=
if [[ -z $loaded ]]; then
  failed="the home page did not finish loading within ${timeout}s"
elif [[ -n $port_free ]]; then
  state=
  for _ in $(seq 50); do
    state=$(python3 "$root/scripts/page_state.py" 2>/dev/null) && break
    sleep 0.2
  done
  if [[ -z $state ]]; then
    echo "run: the engine's debugging port did not answer; the page cannot be checked" >&2
  else
    read -r url address error message < <(python3 -c 'import json,sys; s=json.load(sys.stdin); print(*(s.get(k) or "-" for k in ("url","address","error","message")), sep="\t")' <<<"$state" | tr '\t' ' ')
    [[ $error != - ]] || error="an error page"
    [[ $message != - ]] || message=
    if [[ $url == chrome-error:* ]]; then
      failed="the home page $address did not load: the engine reports $error${message:+ ($message)}"
      [[ -n $headless ]] || echo "run: $failed" >&2
    fi
  fi
fi

if [[ -z $headless ]]; then
  # The player closes the window.
  wait "$client_pid" && rc=0 || rc=$?
  client_pid=
  [[ -z $failed ]] || exit 1
  exit "$rc"
fi
[[ -z $failed ]] || echo "run: $failed" >&2

# Let the page paint, then read the window's rectangle off the virtual screen.
for _ in $(seq 5); do sleep 0.2; done
shot=$build/screenshot.png
eval "$(xdotool getwindowgeometry --shell "$win")"
python3 "$root/scripts/screenshot.py" "$fbdir/Xvfb_screen0" "$X" "$Y" "$WIDTH" "$HEIGHT" "$shot"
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
[[ -z $failed ]] || { echo "run: failed: $failed" >&2; exit 1; }
exit "$rc"
