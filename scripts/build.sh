#!/usr/bin/env bash
# Configures (when needed) and builds a build folder, quietly: what it does in a line per
# step, the compiler's lines while something is compiled, one line when all is up to date.
# Usage: scripts/build.sh BUILD client|all [cmake args...]
#   client: the program, its engine module and the emulator's files; a fresh folder is
#           configured without the tests
#   all:    everything, the tests included
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1 what=$2
shift 2
cd "$root"

configure=("$@")
cache=$build/CMakeCache.txt
if [[ $what == all ]]; then
  grep -qx 'KARVESTA_TESTS:BOOL=ON' "$cache" 2>/dev/null || configure+=(-DKARVESTA_TESTS=ON)
elif [[ ! -f $cache ]]; then
  configure+=(-DKARVESTA_TESTS=OFF)
fi
if [[ ! -f $cache || ${#configure[@]} -gt 0 ]]; then
  [[ -f $cache ]] && echo "build: configuring $build again (${configure[*]})" || echo "build: configuring $build"
  mkdir -p "$build"
  cmake -S . -B "$build" "${configure[@]}" >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 1; }
fi

targets=()
[[ $what == all ]] || targets=(--target karvesta cef)
# Make's bookkeeping lines say nothing a player needs; what is compiled or fetched stays.
noise='^\[ *[0-9]+%\] (Built target |Automatic (MOC|UIC|RCC)|Linking CXX static)|^Consolidate compiler generated dependencies|^Scanning dependencies|^make(\[[0-9]+\])?: '
set +e
cmake --build "$build" -j"${JOBS:-$(nproc)}" "${targets[@]}" 2>&1 | tee "$build/build.log" | grep --line-buffered -v -E "$noise"
status=${PIPESTATUS[0]}
set -e
((status == 0)) || { echo "build: failed (exit code $status); the whole output is in $build/build.log" >&2; exit "$status"; }
grep -q -v -E "$noise" "$build/build.log" || echo "build: $build is up to date"
