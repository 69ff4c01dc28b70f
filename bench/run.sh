#!/usr/bin/env bash
# `make bench`: builds the bench build (build-bench/: Release, the bench page as its
# home page, the bench programs), then runs bench.py under a private Xvfb when there
# is no display, draws the chart and prints the table. Not part of `make test`.
# Usage: bench/run.sh [--quick]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KARVESTA_BENCH_BUILD:-$root/build-bench}
port=18917

# Debian's chromium is the app-window peer; gnuplot draws the chart. Without them the
# bench still runs: the table says n/a for the app window, and there is no chart.
"$root/scripts/setup.sh" chromium gnuplot-nox ||
  { "$root/scripts/setup.sh"; echo "bench: chromium or gnuplot could not be installed; going on without" >&2; }

# The home page is fixed at build time: the bench server's page on 127.0.0.1, which is
# the game's domain of this build (so the host rule leaves it alone, as for the real one).
ruffle_tarball=$(ls "$root"/build/_ruffle/*.tgz 2>/dev/null | head -n1 || true)
mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKARVESTA_TESTS=OFF -DKARVESTA_BENCH=ON \
  -DKARVESTA_ALLOW_HTTP_HOME_PAGE=ON -DKARVESTA_GAME_DOMAIN=127.0.0.1 \
  -DKARVESTA_HOME_PAGE="http://127.0.0.1:$port/start.html" \
  ${ruffle_tarball:+-DRUFFLE_TARBALL="$ruffle_tarball"} >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
echo "bench: building $build"
cmake --build "$build" -j"$(nproc)" >"$build/build.log" 2>&1 || { tail -n 40 "$build/build.log"; exit 1; }

if (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "bench: port $port on 127.0.0.1 is busy (another bench running?)" >&2
  exit 1
fi

if [[ -z ${DISPLAY:-} ]]; then
  # shellcheck source=../scripts/xvfb.sh
  source "$root/scripts/xvfb.sh"
  trap xvfb_stop EXIT
  xvfb_start
  xvfb_start_wm
  echo "bench: no display; started a virtual one (Xvfb $DISPLAY, openbox)"
fi

/usr/bin/env python3 "$root/bench/bench.py" "$build" "$@"
"$root/bench/chart.sh" "$root/bench/results/chart.dat" "$root/bench/results/latest.png"
echo "bench: chart in bench/results/latest.png"
