#!/usr/bin/env bash
# Renders resources/karvesta.svg into the committed PNG sizes (run after changing the drawing).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" librsvg2-bin
for size in 16 22 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" -o "$root/resources/icons/karvesta-$size.png" "$root/resources/karvesta.svg"
done
