#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for a bounded
# time on its committed seed corpus.
#
#   fuzz/run.sh SECONDS [BUILD_DIR]
#
# SECONDS is the run time of each target; BUILD_DIR defaults to build-fuzz/
# in the work tree and holds the binaries, the grown corpus and any crash
# input. Exit status: 0 when every target ran clean, 1 on a crash, hang or
# failed check (the log and the input that caused it are named), 2 on a bad
# call or a missing tool.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${1:-}
build=${2:-$root/build-fuzz}
if [[ ! $seconds =~ ^[0-9]+$ ]] || [[ $seconds -eq 0 ]]; then
  echo "usage: $0 SECONDS [BUILD_DIR]" >&2
  exit 2
fi

cxx=
for c in clang++ clang++-14; do
  if command -v "$c" >/dev/null; then cxx=$c; break; fi
done
if [[ -z $cxx ]]; then
  echo "fuzz: clang++ not found (Debian: apt-get install clang libclang-rt-14-dev)" >&2
  exit 2
fi
if ! qt=$(pkg-config --cflags --libs Qt5Core 2>/dev/null); then
  echo "fuzz: Qt5Core not found through pkg-config (Debian: apt-get install qtbase5-dev)" >&2
  exit 2
fi
# Headers only: the address parts include the engine module's own header.
qt="$qt $(pkg-config --cflags Qt5WebEngineCore 2>/dev/null || true)"

# name|sources, relative to the work tree
targets=(
  "file_scheme_fuzz|fuzz/file_scheme_fuzz.cpp src/engine/file_scheme.cpp src/engine/file_scheme_address.cpp src/engine/file_scheme_pages.cpp"
  "url_rewrite_fuzz|fuzz/url_rewrite_fuzz.cpp src/page/main_rewrite.cpp src/engine/qt/url_parts.cpp"
  "download_name_fuzz|fuzz/download_name_fuzz.cpp src/page/main_download_name.cpp"
  "range_header_fuzz|fuzz/range_header_fuzz.cpp src/engine/qt/requests/range_header.cpp"
  "channel_wire_fuzz|fuzz/channel_wire_fuzz.cpp src/engine/qt/channel/script_channel_wire.cpp"
)

mkdir -p "$build"
status=0
for t in "${targets[@]}"; do
  name=${t%%|*}
  # FUZZ_TARGETS="a b" runs only those targets.
  [[ -n ${FUZZ_TARGETS:-} && " $FUZZ_TARGETS " != *" $name "* ]] && continue
  read -r -a sources <<<"${t#*|}"
  bin=$build/$name
  stale=0
  [[ -x $bin ]] || stale=1
  for s in "${sources[@]}" src/engine/*.h src/engine/qt/*.h src/*.h; do
    [[ $root/$s -nt $bin ]] && stale=1
  done
  if [[ $stale -eq 1 ]]; then
    echo "fuzz: building $name"
    # shellcheck disable=SC2086
    (cd "$root" && "$cxx" -std=c++17 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined \
      -fno-sanitize-recover=undefined -Isrc "${sources[@]}" $qt -o "$bin")
  fi

  corpus=$build/corpus/$name
  seeds=$here/corpus/${name%_fuzz}
  artifacts=$build/artifacts/$name/
  log=$build/$name.log
  mkdir -p "$corpus" "$artifacts"
  echo "fuzz: running $name for $seconds s"
  # New inputs go to the build's corpus; the committed seeds stay as they are.
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=12288 \
       -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" "$seeds" >"$log" 2>&1; then
    echo "fuzz: $name clean: $(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$') runs"
  else
    status=1
    echo "fuzz: $name FAILED; log: $log" >&2
    grep -E -A30 'ERROR|broken:|timeout|deadly signal' "$log" | head -60 >&2 || tail -40 "$log" >&2
    ls -1 "$artifacts" >&2 || true
  fi
done
exit $status
