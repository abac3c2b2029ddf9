#!/usr/bin/env python3
"""Draws ui/icon.png: a blue bar at the left, an orange one at the right and rows of small
dark squares between them, on a transparent 128 x 128 canvas. The squares sit on a light
rounded tile of their own, so that they stay legible on a dark background as on a light one.
Standard library only.

    python3 tools/make_icon.py ui/icon.png
"""

import struct
import sys
import zlib

SIZE = 128
BLUE = (0, 103, 192, 255)
ORANGE = (245, 130, 32, 255)
DARK = (40, 40, 46, 255)
TILE = (255, 255, 255, 255)

# Which squares of the 6 x 6 grid between the bars are filled, row by row.
PATTERN = [
    "111011",
    "101001",
    "110111",
    "001010",
    "111001",
    "100111",
]


def draw():
    pixels = [[(0, 0, 0, 0)] * SIZE for _ in range(SIZE)]

    def rect(x0, y0, x1, y1, colour):
        for y in range(y0, y1):
            for x in range(x0, x1):
                pixels[y][x] = colour

    def rounded(x0, y0, x1, y1, radius, colour):
        for y in range(y0, y1):
            for x in range(x0, x1):
                # The distance past the inner rectangle whose corners the arcs are centred on.
                dx = max(x0 + radius - x - 0.5, 0, x + 0.5 - (x1 - radius))
                dy = max(y0 + radius - y - 0.5, 0, y + 0.5 - (y1 - radius))
                if dx * dx + dy * dy <= radius * radius:
                    pixels[y][x] = colour

    rect(10, 14, 24, 114, BLUE)
    rect(104, 14, 118, 114, ORANGE)
    cell, gap, left, top = 9, 3, 30, 30
    # Four pixels of tile around the grid of 6 cells.
    grid = 6 * cell + 5 * gap
    rounded(left - 4, top - 4, left + grid + 4, top + grid + 4, 5, TILE)
    for row, line in enumerate(PATTERN):
        for col, filled in enumerate(line):
            if filled == "1":
                x = left + col * (cell + gap)
                y = top + row * (cell + gap)
                rect(x, y, x + cell, y + cell, DARK)
    return pixels


def png(pixels):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in pixels)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as out:
        out.write(png(draw()))
