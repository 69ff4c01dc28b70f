#!/usr/bin/env bash
# One client per profile: a second start in the same working folder hands over to the
# running client (its window comes back to the front) and ends with 0 without loading
# the engine; a start while the client closes becomes the client once it has gone; the
# hand-over channel lives in a folder private to the user; a client that does not answer
# is said on screen and ended when the player asks; a start in
# another folder is a client of its own and says that the first holds the debugging port.
# Needs an X display with a window manager.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

run=$tmp/run
mkdir -m 700 "$run"
export XDG_RUNTIME_DIR=$run

# window_of PID: the first visible window of that process, waiting up to 60 s.
window_of() {
  local w
  for _ in $(seq 600); do
    kill -0 "$1" 2>/dev/null || return 1
    w=$(xdotool search --all --onlyvisible --pid "$1" --name . 2>/dev/null | head -n1 || true)
    [[ -n $w ]] && { echo "$w"; return 0; }
    sleep 0.1
  done
  return 1
}

mkdir "$tmp/one" "$tmp/two"
(cd "$tmp/one" && exec "$build/karvesta") >"$tmp/first.log" 2>&1 &
first=$!
pids+=("$first")
win=$(window_of "$first") || { cat "$tmp/first.log" >&2; echo "FAIL: the first client shows no window" >&2; exit 1; }

# The channel: a socket in a folder that only this user may enter.
channel=$run/karvesta
[[ $(stat -c %a "$channel") == 700 ]] || fail "the channel's folder is not private: $(stat -c %a "$channel")"
for _ in $(seq 100); do compgen -G "$channel/*" >/dev/null && [[ -n $(find "$channel" -type s) ]] && break; sleep 0.1; done
[[ -n $(find "$channel" -type s) ]] || fail "no socket in $channel"

# The executable alone, away from its engine module: a start that loaded the engine would fail.
mkdir "$tmp/alone"
cp "$build/karvesta" "$tmp/alone/"
for round in 1 2 3; do
  xdotool windowminimize --sync "$win" 2>/dev/null || true
  [[ -z $(xdotool search --all --onlyvisible --pid "$first" --name . 2>/dev/null) ]] || fail "round $round: the window did not minimise"
  rc=0
  out=$(cd "$tmp/one" && timeout 30 "$tmp/alone/karvesta" 2>&1) || rc=$?
  ((rc == 0)) || fail "round $round: the second start ended with $rc: $out"
  [[ $out == *"already running"* ]] || fail "round $round: the second start does not say what it did: $out"
  shown=
  for _ in $(seq 100); do
    if [[ -n $(xdotool search --all --onlyvisible --pid "$first" --name . 2>/dev/null) && $(xdotool getactivewindow 2>/dev/null) == "$win" ]]; then
      shown=1; break
    fi
    sleep 0.1
  done
  [[ -n $shown ]] || fail "round $round: the running client's window did not come to the front"
done
kill -0 "$first" || fail "the running client ended"

# A start while the running client closes (a restart right after quitting) waits for it
# to go and becomes the client, instead of giving up on a client that no longer answers.
kill -TERM "$first"
(cd "$tmp/one" && exec "$build/karvesta") >"$tmp/restart.log" 2>&1 &
restart=$!
pids+=("$restart")
wait "$first" || true
window_of "$restart" >/dev/null || fail "a start while the client closed did not become the client: $(cat "$tmp/restart.log")"

# While the client asks what to do about a profile it cannot use, a second start brings
# that question to the front.
mkdir "$tmp/three" && echo "not a folder" >"$tmp/three/cache"
(cd "$tmp/three" && exec "$build/karvesta") >"$tmp/box.log" 2>&1 &
boxed=$!
pids+=("$boxed")
box=$(window_of "$boxed") || fail "no box about the unusable profile: $(cat "$tmp/box.log")"
socket=$channel/$(printf '%s/cache' "$(cd "$tmp/three" && pwd -P)" | sha256sum | cut -c1-32)
for _ in $(seq 100); do [[ -S $socket ]] && break; sleep 0.1; done
rc=0
out=$(cd "$tmp/three" && timeout 30 "$tmp/alone/karvesta" 2>&1) || rc=$?
((rc == 0)) && [[ $out == *"already running"* ]] || fail "a second start beside the box ended with $rc: $out"
kill "$boxed" 2>/dev/null || true

# A client that holds the profile and no longer answers (stopped here; stuck on a drive
# for players): a new start says so on screen after its wait and, when asked, ends it
# and becomes the client; Escape leaves it as it is.
kill -STOP "$restart"
rc=0
(cd "$tmp/one" && exec "$tmp/alone/karvesta") >"$tmp/stuck-quit.log" 2>&1 &
quitting=$!
pids+=("$quitting")
asked=$(window_of "$quitting") || fail "no box about the client that does not answer: $(cat "$tmp/stuck-quit.log")"
[[ -n $asked && $(xdotool getwindowname "$asked") == Karvesta ]] || fail "the box is not the client's: $asked"
xdotool windowactivate --sync "$asked" >/dev/null 2>&1 || true
xdotool key --clearmodifiers Escape
wait "$quitting" || rc=$?
((rc == 1)) || fail "Escape in the box ended with $rc: $(cat "$tmp/stuck-quit.log")"
grep -q "process $restart.*does not answer" "$tmp/stuck-quit.log" || fail "no message about the stuck client: $(cat "$tmp/stuck-quit.log")"
kill -0 "$restart" || fail "Escape ended the stuck client"
(cd "$tmp/one" && exec "$build/karvesta") >"$tmp/takeover.log" 2>&1 &
takeover=$!
pids+=("$takeover")
asked=$(window_of "$takeover") || fail "no box on the second try: $(cat "$tmp/takeover.log")"
xdotool windowactivate --sync "$asked" >/dev/null 2>&1 || true
xdotool key --clearmodifiers Return
for _ in $(seq 200); do kill -0 "$restart" 2>/dev/null || break; sleep 0.1; done
wait "$restart" 2>/dev/null || true
! kill -0 "$restart" 2>/dev/null || fail "the stuck client was not ended"
main=
for _ in $(seq 600); do
  main=$(xdotool search --all --onlyvisible --pid "$takeover" --name . 2>/dev/null | grep -vx "$asked" | head -n1 || true)
  [[ -n $main ]] && break
  sleep 0.1
done
[[ -n $main ]] || fail "the start that ended the stuck client did not become the client: $(cat "$tmp/takeover.log")"

# Another profile is another client.
(cd "$tmp/two" && exec "$build/karvesta") >"$tmp/second.log" 2>&1 &
second=$!
pids+=("$second")
window_of "$second" >/dev/null || fail "a start in another folder did not open its own window: $(cat "$tmp/second.log")"
grep -q "another program holds the debugging port 9000" "$tmp/second.log" || fail "the second client does not say that it has no debugging port: $(cat "$tmp/second.log")"

((failures == 0)) || exit 1
echo "single instance: all checks passed"
