#!/usr/bin/env bash
# Runs the tests of a build directory with CTest, under a private Xvfb (with openbox)
# when there is no display. Run as root, it then runs the real-engine tests a second
# time as an unprivileged user with the engine's sandbox on, as players run them
# (root turns the sandbox off). Extra arguments go to ctest (e.g. -L unit, -R popup),
# in both passes.
# Usage: scripts/test.sh [build dir] [ctest args...]
#
# KARVESTA_TEST_USER   user of the second pass (default karvesta-test, made when
#                      missing); "none" leaves the pass out
# KARVESTA_TEST_JOBS   parallelism; KARVESTA_TEST_TIMEOUT the default limit per test
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
shift || true

# Engine tests take a lock on port 9000 and run one at a time; the rest run beside them.
jobs=${KARVESTA_TEST_JOBS:-$(nproc)}
# A test without a TIMEOUT property of its own gets this many seconds.
timeout=${KARVESTA_TEST_TIMEOUT:-300}
test_user=${KARVESTA_TEST_USER:-karvesta-test}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# shellcheck source=xvfb.sh
source "$root/scripts/xvfb.sh"
user_tmp=
restore_modes=()
cleanup() {
  xvfb_stop
  local d
  for d in "${restore_modes[@]}"; do chmod o-x "$d" || true; done
  [[ -z $user_tmp ]] || rm -rf "$user_tmp"
}
trap cleanup EXIT

own_display=0
if [[ -z ${DISPLAY:-} ]]; then
  xvfb_start
  xvfb_start_wm
  own_display=1
  echo "test: no display; started a virtual one (Xvfb $DISPLAY, openbox)"
fi

# The engine's sandbox needs unprivileged user namespaces; where the system forbids
# them, the launcher starts the client with the sandbox off, and so do the tests.
userns_allowed() {
  "$@" unshare --user --pid --net --fork true >/dev/null 2>&1
}

if ((EUID != 0)) && [[ -z ${QTWEBENGINE_DISABLE_SANDBOX:-} ]] && ! userns_allowed; then
  echo "test: this system forbids user namespaces: the engine runs with its sandbox off"
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi

status=0
(cd "$build" && ctest --output-on-failure --no-tests=error -j"$jobs" --timeout "$timeout" "$@") || status=$?

((EUID == 0)) && [[ $test_user != none ]] || exit $status

# ---- second pass: the real-engine tests as an unprivileged user, sandbox on.
echo
echo "test: the real-engine tests again as the unprivileged user $test_user, engine sandbox on"
if ! id -u "$test_user" >/dev/null 2>&1; then
  useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$test_user"
  echo "test: made the user $test_user"
fi
as_user=(runuser -u "$test_user" --)

# The user reaches the trees through their folders (search right only where it lacks
# it, given back at the end) and writes where tests write: downloads and the plug-in
# file land beside the test programs.
for tree in "$build" "$root"; do
  d=$(dirname "$tree")
  while [[ $d != / ]]; do
    if ! "${as_user[@]}" test -x "$d"; then
      chmod o+x "$d"
      restore_modes+=("$d")
    fi
    d=$(dirname "$d")
  done
done
chgrp -R "$test_user" "$build"
chmod -R g+rwX "$build"
if ! "${as_user[@]}" test -r "$root/scripts/lsan.supp"; then
  echo "test: the user $test_user cannot read the source tree $root" >&2
  exit 1
fi

# A home, a run-time folder and a temporary folder of its own, as a login gives them;
# CTest's own records go there too, beside the root pass's.
user_tmp=$(mktemp -d "${TMPDIR:-/tmp}/karvesta-user-pass.XXXXXX")
mkdir -p "$user_tmp/home" "$user_tmp/run" "$user_tmp/tmp" "$user_tmp/ctest"
echo "subdirs(\"$build\")" >"$user_tmp/ctest/CTestTestfile.cmake"
chmod 700 "$user_tmp/run"
chown -R "$test_user:" "$user_tmp"
chmod 755 "$user_tmp"

sandbox=()
if ! userns_allowed "${as_user[@]}"; then
  echo "test: this system forbids user namespaces: the user pass runs with the engine's sandbox off"
  sandbox=(QTWEBENGINE_DISABLE_SANDBOX=1)
fi

# A display the user may connect to: one of ours, not a desktop's.
if ((own_display == 0)); then
  xvfb_start
  xvfb_start_wm
fi

user_status=0
"${as_user[@]}" env -u QTWEBENGINE_DISABLE_SANDBOX "${sandbox[@]}" \
  HOME="$user_tmp/home" XDG_RUNTIME_DIR="$user_tmp/run" TMPDIR="$user_tmp/tmp" DISPLAY="$DISPLAY" \
  bash -c 'cd "$1" && shift && exec ctest "$@"' bash "$user_tmp/ctest" \
  --output-on-failure --no-tests=error -j"$jobs" --timeout "$timeout" -L integration -E '^install_' "$@" ||
  user_status=$?

((status == 0)) || echo "test: the root pass failed"
((user_status == 0)) || echo "test: the pass as $test_user failed"
((status == 0 && user_status == 0))
