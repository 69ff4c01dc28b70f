#!/usr/bin/env bash
# --help and --version answer without a display and without the engine: the executable
# runs alone, away from its engine module, with no DISPLAY and no WAYLAND_DISPLAY. So does
# an option the client does not take: the usage line and exit code 2.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$build/karvesta" "$tmp/"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

while IFS='|' read -r args expect; do
  rc=0
  out=$(cd "$tmp" && env -u DISPLAY -u WAYLAND_DISPLAY timeout 10 ./karvesta $args 2>"$tmp/err") || rc=$?
  ((rc == 0)) || fail "karvesta $args: exit code $rc: $(cat "$tmp/err")"
  [[ $out == *"$expect"* ]] || fail "karvesta $args: no \"$expect\" in: $out"
  [[ ! -s $tmp/err ]] || fail "karvesta $args wrote to standard error: $(cat "$tmp/err")"
  [[ ! -e $tmp/cache ]] || fail "karvesta $args made a profile"
done <<EOT
--help|Usage: karvesta
--help|Keys: F12 developer tools, Ctrl+Q quit.
-h|--version
--version|karvesta $version
--some-engine-switch --version|karvesta $version
EOT
# What the client does not take: the usage line on standard error, exit code 2, nothing started.
while IFS='|' read -r args expect; do
  rc=0
  out=$(cd "$tmp" && env -u DISPLAY -u WAYLAND_DISPLAY timeout 10 ./karvesta $args 2>"$tmp/err") || rc=$?
  ((rc == 2)) || fail "karvesta $args: exit code $rc, not 2: $(cat "$tmp/err")"
  grep -q "^$expect" "$tmp/err" || fail "karvesta $args: no \"$expect\" in: $(cat "$tmp/err")"
  grep -q "^Usage: karvesta \[-h|--help\] \[--version\]$" "$tmp/err" || fail "karvesta $args: no usage line: $(cat "$tmp/err")"
  [[ -z $out ]] || fail "karvesta $args wrote to standard output: $out"
  [[ ! -e $tmp/cache ]] || fail "karvesta $args made a profile"
done <<EOT
-V|karvesta: unknown option -V
--disk-cache-dir=/x -x|karvesta: unknown option -x
-platform xcb game.swf|karvesta: unexpected argument "game.swf"
EOT
# A closed standard output is an error, not a silent success.
if (cd "$tmp" && ./karvesta --help >/dev/full 2>/dev/null); then fail "--help into a full device reported success"; fi

((failures == 0)) || exit 1
echo "options: all checks passed"
