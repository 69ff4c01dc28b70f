#!/usr/bin/env bash
# Installs the Debian 12 packages that a task needs, by group; quick and silent when all
# are present. Extra package names may follow the group.
# Usage: scripts/setup.sh [build|headless|test] [package...]
#   build     building, installing and packaging the client (make build/run/install/package)
#   headless  build, and a virtual display for a run without one (make run with no DISPLAY)
#   test      all of the above and the test tools (make test)
set -euo pipefail

group=${1:-build}
shift || true

build=(
  cmake g++ make pkg-config
  qtbase5-dev qtwebengine5-dev
  libqt5websockets5-dev libqt5x11extras5-dev
  # the package: dependencies (dpkg-shlibdeps), hardening flags (dpkg-buildflags)
  dpkg-dev file
)
# A virtual display, its fonts and the input and window tools of the headless run.
headless=(xvfb xauth xfonts-base fonts-dejavu-core libgl1-mesa-dri xdotool x11-utils python3)
test=(
  # real input, screenshots and a window manager on the virtual display; xrdb sets its Xft.dpi
  imagemagick openbox x11-xserver-utils
  # keyboard layouts for the command keys in another script (setxkbmap)
  x11-xkb-utils
  # test servers, certificates, fuzzing
  openssl curl clang libclang-rt-14-dev
  # movies for the Flash tests, built from source, and the videos they play
  haxe ffmpeg
  # install and package checks
  desktop-file-utils fakeroot lintian appstream
  # a network of its own for each engine test: namespaces (unshare, setpriv), its loopback (ip)
  util-linux iproute2
)

case $group in
  build) packages=("${build[@]}") ;;
  headless) packages=("${build[@]}" "${headless[@]}") ;;
  test) packages=("${build[@]}" "${headless[@]}" "${test[@]}") ;;
  *) echo "setup: unknown group $group (build, headless or test)" >&2; exit 2 ;;
esac
packages+=("$@")

# One query for all: names it does not know are simply not printed.
declare -A present=()
while read -r name status; do
  [[ $status == installed ]] && present[${name%%:*}]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [[ -n ${present[$p]:-} ]] || missing+=("$p")
done
# Node with npm (the build fetches the Flash emulator with it) may come from Debian or
# from another source: the commands decide.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
((${#missing[@]})) || exit 0

sudo=()
if ((EUID != 0)); then
  command -v sudo >/dev/null || { echo "setup: missing packages (${missing[*]}) and no sudo: install them as root" >&2; exit 1; }
  sudo=(sudo)
fi
echo "setup: ${#missing[@]} packages are missing for '$group': ${missing[*]}" >&2
echo "setup: updating the package lists" >&2
"${sudo[@]}" apt-get update -qq
echo "setup: installing them and what they need (apt-get; on a fresh system this takes a few minutes)" >&2
# apt's own lines, one per package fetched, unpacked and set up, show that it goes on.
set +e
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -o Dpkg::Use-Pty=0 \
  install -y -q --no-install-recommends "${missing[@]}" | grep --line-buffered -E '^(Get:|Unpacking |Setting up )' | sed -u 's/^/setup: /' >&2
status=${PIPESTATUS[0]}
set -e
((status == 0)) || { echo "setup: apt-get failed (exit code $status)" >&2; exit "$status"; }
echo "setup: done" >&2
