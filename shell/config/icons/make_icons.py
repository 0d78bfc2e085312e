#!/usr/bin/env python3
"""Draws the bundle icons (a gauge ring on a dark disc) without any image library:
icon.png (512x512), icon.ico (256x256 PNG entry) and icon.icns (ic09: 512x512 PNG).
Run from this folder; the output is deterministic."""
import math
import struct
import zlib


def png(size):
    bg, ring, track, needle = (11, 18, 32), (45, 212, 191), (40, 52, 74), (250, 204, 21)
    c = (size - 1) / 2
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            dx, dy = x - c, y - c
            r = math.hypot(dx, dy) / (size / 2)
            # gauge angle, 0 at the bottom gap, clockwise
            a = (math.degrees(math.atan2(dx, dy)) + 360) % 360
            px = (0, 0, 0, 0)
            if r <= 0.96:
                px = bg + (255,)
            if 0.62 <= r <= 0.80 and 30 <= a <= 330:
                px = (ring if a >= 120 else track) + (255,)
            # the needle towards the ring's 70 % mark
            na = math.radians(330 - 0.7 * 300)
            nx, ny = math.sin(na), math.cos(na)
            t = dx * nx + dy * ny
            if 0 <= t <= 0.55 * size / 2 and abs(dx * ny - dy * nx) <= size * 0.018:
                px = needle + (255,)
            if r <= 0.09:
                px = needle + (255,)
            row += bytes(px)
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    big = png(512)
    small = png(256)
    with open("icon.png", "wb") as f:
        f.write(big)
    with open("icon.ico", "wb") as f:
        f.write(struct.pack("<HHH", 0, 1, 1))
        f.write(struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(small), 6 + 16))
        f.write(small)
    with open("icon.icns", "wb") as f:
        body = b"ic09" + struct.pack(">I", 8 + len(big)) + big
        f.write(b"icns" + struct.pack(">I", 8 + len(body)) + body)


if __name__ == "__main__":
    main()
