#!/usr/bin/env bash
# make run's script on a machine that cannot reach the game: the engine shows its error
# page, and the run says so with the engine's error, still writes the screenshot, closes
# the client and ends with exit code 1 instead of reporting success.
set -euo pipefail
build=$1 source_dir=$2
if getent hosts karvesta.com >/dev/null 2>&1; then
  echo "SKIP: the game's host resolves here; this check needs a machine without internet"
  exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

rm -f "$build/screenshot.png"
rc=0
env -u DISPLAY -u WAYLAND_DISPLAY KARVESTA_RUN_TIMEOUT=60 "$source_dir/scripts/run.sh" "$build" >"$tmp/out" 2>"$tmp/err" || rc=$?
((rc == 1)) || fail "exit code $rc, not 1"
grep -qE 'run: failed: the home page https://[^ ]+ did not load: the engine reports ERR_[A-Z_]+' "$tmp/err" ||
  fail "no message with the engine's error: $(cat "$tmp/err")"
grep -q 'the client closed (exit code 0)' "$tmp/out" || fail "the client was not closed: $(cat "$tmp/out")"
[[ $(head -c 8 "$build/screenshot.png" 2>/dev/null | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] || fail "no PNG screenshot"

((failures == 0)) || { cat "$tmp/out" "$tmp/err" >&2; exit 1; }
echo "run offline: all checks passed"
