#!/usr/bin/env python3
"""Writes a PNG of a rectangle of a virtual display's screen, read from the XWD file that
Xvfb keeps with -fbdir (no image tools needed).
Usage: screenshot.py XWD_FILE X Y WIDTH HEIGHT OUT.png"""
import struct
import sys
import zlib


def main():
    path, x, y, w, h, out = sys.argv[1], *map(int, sys.argv[2:6]), sys.argv[6]
    with open(path, "rb") as f:
        data = f.read()
    fields = struct.unpack(">25I", data[:100])
    header_size, _, _, _, width, height, _, byte_order = fields[:8]
    bits_per_pixel, bytes_per_line = fields[11], fields[12]
    ncolors = fields[19]
    if bits_per_pixel != 32:
        sys.exit(f"screenshot: {bits_per_pixel} bits per pixel are not supported")
    pixels = header_size + ncolors * 12
    x0, y0 = max(0, x), max(0, y)
    x1, y1 = min(width, x + w), min(height, y + h)
    if x1 <= x0 or y1 <= y0:
        sys.exit("screenshot: the window is off the screen")
    rows = bytearray()
    for row in range(y0, y1):
        start = pixels + row * bytes_per_line + x0 * 4
        line = data[start:start + (x1 - x0) * 4]
        rows.append(0)
        if byte_order == 0:  # least significant byte first: B G R X
            for i in range(0, len(line), 4):
                rows += bytes((line[i + 2], line[i + 1], line[i]))
        else:
            for i in range(0, len(line), 4):
                rows += line[i + 1:i + 4]

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", x1 - x0, y1 - y0, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
