#!/usr/bin/env bash
# `make bench`: builds the bench build (build-bench/: Release, the bench page as its
# home page, the bench programs), then runs bench.py under a private Xvfb when there
# is no display, draws the chart and prints the table. Not part of `make test`.
# Usage: bench/run.sh [--quick | --idle-only [--rounds N] [--threads] [--column=root|user]
#        | --startup-only [--rounds N] [--app] [--against BUILD2] [--column=root|user]];
# KARVESTA_BENCH_CPUS=a,b pins it to those cores, KARVESTA_BENCH_USER names the user of the
# sandboxed column (default kplayer).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KARVESTA_BENCH_BUILD:-$root/build-bench}
port=18917

# Debian's chromium is the app-window peer; gnuplot draws the chart. Without them the
# bench still runs: the table says n/a for the app window, and there is no chart.
"$root/scripts/setup.sh" headless chromium gnuplot-nox ||
  { "$root/scripts/setup.sh" headless; echo "bench: chromium or gnuplot could not be installed; going on without" >&2; }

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

# Two cores stand in for a 2-core machine: the two least busy over a short look, unless
# KARVESTA_BENCH_CPUS names them (e.g. 0,1). Everything from here on runs on them.
cpus=${KARVESTA_BENCH_CPUS:-$(python3 - <<'PY'
import time
def sample():
    out = {}
    for line in open("/proc/stat"):
        if line[:3] == "cpu" and line[3].isdigit():
            name, *v = line.split()
            v = [int(x) for x in v]
            out[int(name[3:])] = (sum(v) - v[3] - v[4], sum(v))
    return out
a = sample(); time.sleep(2); b = sample()
busy = sorted(b, key=lambda c: (b[c][0] - a[c][0]) / max(1, b[c][1] - a[c][1]))
print(",".join(map(str, sorted(busy[:2]))))
PY
)}
taskset -cp "$cpus" $$ >/dev/null
echo "bench: pinned to cores $cpus"
# The sandboxed column runs as another user, who must read the bench build.
chmod -R a+rX "$build"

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
[[ " $* " == *" --idle-only "* || " $* " == *" --startup-only "* ]] && exit 0  # they write nothing to draw
"$root/bench/chart.sh" "$root/bench/results/chart.dat" "$root/bench/results/latest.png"
echo "bench: chart in bench/results/latest.png"
