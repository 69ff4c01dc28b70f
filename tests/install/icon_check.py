#!/usr/bin/env python3
"""Exit 0 when an X window's _NET_WM_ICON is the client's own: the gold K on the blue tile.
A window manager may give windows without an icon a stock one; that must not pass."""
import subprocess
import sys

out = subprocess.run(["xprop", "-id", sys.argv[1], "-notype", "32c", "_NET_WM_ICON"],
                     capture_output=True, text=True).stdout
if "=" not in out:
    sys.exit("no _NET_WM_ICON")
values = [int(v) for v in out.split("=", 1)[1].replace(",", " ").split()]
gold = blue = total = 0
i = 0
while i + 2 <= len(values):
    w, h = values[i], values[i + 1]
    pixels = values[i + 2:i + 2 + w * h]
    i += 2 + w * h
    for argb in pixels:
        a, r, g, b = argb >> 24 & 255, argb >> 16 & 255, argb >> 8 & 255, argb & 255
        if a < 200:
            continue
        total += 1
        gold += r > 200 and 120 < g < 240 and b < 120
        blue += b > 60 and b > r + 30 and g < b
if total == 0 or gold < total * 0.05 or blue < total * 0.2:
    sys.exit(f"not the client's icon ({gold} gold and {blue} blue of {total} opaque pixels)")
