#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing the client need.
# Quick and silent when everything is present; extra package names may be given as arguments.
# Usage: scripts/setup.sh [package...]
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config
  qtbase5-dev qtwebengine5-dev qttools5-dev-tools
  libqt5webchannel5-dev libqt5websockets5-dev libqt5x11extras5-dev
  libgtest-dev
  # a virtual display, real input and screenshots for the run and the tests
  xvfb xauth xfonts-base fonts-dejavu-core libgl1-mesa-dri xdotool x11-utils imagemagick openbox
  # test servers, certificates, fuzzing
  python3 openssl curl clang libclang-rt-14-dev
  # movies for the Flash tests, built from source
  haxe
  # install and package checks
  desktop-file-utils dpkg-dev fakeroot file
)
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
# Node with npm may come from Debian or from another source: the commands decide.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
((${#missing[@]})) || exit 0

sudo=()
if ((EUID != 0)); then
  command -v sudo >/dev/null || { echo "setup: missing packages (${missing[*]}) and no sudo: install them as root" >&2; exit 1; }
  sudo=(sudo)
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "setup: done" >&2
