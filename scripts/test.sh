#!/usr/bin/env bash
# Runs the tests of a build directory with CTest, under a private Xvfb (with openbox)
# when there is no display. Extra arguments go to ctest (e.g. -L unit, -R popup).
# Usage: scripts/test.sh [build dir] [ctest args...]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
shift || true

# Engine tests take a lock on port 9000 and run one at a time; the rest run beside them.
jobs=${KARVESTA_TEST_JOBS:-$(nproc)}
# A test without a TIMEOUT property of its own gets this many seconds.
timeout=${KARVESTA_TEST_TIMEOUT:-300}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

if [[ -z ${DISPLAY:-} ]]; then
  # shellcheck source=xvfb.sh
  source "$root/scripts/xvfb.sh"
  trap xvfb_stop EXIT
  xvfb_start
  xvfb_start_wm
  echo "test: no display; started a virtual one (Xvfb $DISPLAY, openbox)"
fi

cd "$build"
ctest --output-on-failure --no-tests=error -j"$jobs" --timeout "$timeout" "$@"
