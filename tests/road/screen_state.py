#!/usr/bin/env python3
"""Reads a screenshot (8-bit RGB or RGBA PNG, as scrot saves it) and names the
theme colour that dominates a box of it, or tells whether a pixel has a colour.

  screen_state.py PNG X Y W H    prints connected|pending|failed|idle|none
  screen_state.py PNG X Y RRGGBB exits 0 when the pixel is within 24 of the colour
"""
import struct
import sys
import zlib

COLOURS = {
    "connected": (0x08, 0x7F, 0x6D),
    "pending": (0xA8, 0x5F, 0x00),
    "failed": (0xB3, 0x26, 0x1E),
    "idle": (0x5F, 0x73, 0x79),
}


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, width, height, channels = 8, b"", 0, 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (2, 6) or interlace:
                raise ValueError("only 8-bit RGB(A) without interlace")
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous, i = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = previous[x]
            c = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + b) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(line)
        previous = line
    return width, height, channels, rows


def near(pixel, colour, limit):
    return sum(abs(p - c) for p, c in zip(pixel, colour)) <= limit


def main():
    width, height, channels, rows = read_png(sys.argv[1])
    x, y = int(sys.argv[2]), int(sys.argv[3])
    if len(sys.argv) == 5:
        want = tuple(int(sys.argv[4][i:i + 2], 16) for i in (0, 2, 4))
        row = rows[y]
        sys.exit(0 if near(tuple(row[x * channels:x * channels + 3]), want, 24) else 1)
    w, h = int(sys.argv[4]), int(sys.argv[5])
    counts = dict.fromkeys(COLOURS, 0)
    for yy in range(max(0, y), min(height, y + h)):
        row = rows[yy]
        for xx in range(max(0, x), min(width, x + w)):
            pixel = tuple(row[xx * channels:xx * channels + 3])
            for name, colour in COLOURS.items():
                if near(pixel, colour, 30):
                    counts[name] += 1
    best = max(counts, key=counts.get)
    print(best if counts[best] >= 40 else "none")


if __name__ == "__main__":
    main()
