#!/usr/bin/env python3
"""Draws the Pelluvia icon and writes resources/pelluvia.ico with seven images (16 to 256 px),
and the same seven images as resources/icons/pelluvia-<size>.png for Linux.

In the .ico the sizes up to 128 are stored as 32-bit bitmaps, 256 as PNG, which is what every
Windows version since Vista reads. The Linux window embeds the PNGs and the desktop entry
installs them. Run it again after changing the drawing; all the files are committed.
"""
import math
import os
import struct
import zlib

SIZES = [16, 24, 32, 48, 64, 128, 256]
BLUE = (0x24, 0x57, 0xA6)
LIGHT = (0xF5, 0xB7, 0x31)  # the rain drop
WHITE = (0xFF, 0xFF, 0xFF)


def shade(x, y):
    """Colour and coverage at a point of the unit square (0..1, y down)."""
    # Rounded square background.
    r = 0.18
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    if math.hypot(x - cx, y - cy) > r:
        return None
    # A white "P": stem and bowl.
    if 0.28 <= x <= 0.40 and 0.20 <= y <= 0.80:
        return WHITE
    d = math.hypot(x - 0.50, y - 0.40)
    if 0.10 <= d <= 0.20 and x >= 0.34:
        return WHITE
    if 0.34 <= x <= 0.50 and (0.20 <= y <= 0.30 or 0.50 <= y <= 0.60):
        return WHITE
    # A small drop at the lower right.
    if math.hypot(x - 0.70, y - 0.70) <= 0.08 or (0.62 <= y <= 0.70 and abs(x - 0.70) <= (y - 0.52) * 0.45):
        return LIGHT
    return BLUE


def render(size):
    """RGBA rows, top to bottom, supersampled 4x4 for smooth edges."""
    rows = []
    n = 4
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    c = shade((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 255
            covered = acc[3] // 255
            if covered:
                row.append((acc[0] // covered, acc[1] // covered, acc[2] // covered, acc[3] // (n * n)))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def bitmap(size, rows):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    mask = b""
    for row in reversed(rows):
        bits = bytearray(mask_row)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits)
    return header + pixels + mask


def png(size, rows):
    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    os.makedirs(os.path.join(here, "icons"), exist_ok=True)
    images = []
    for size in SIZES:
        rows = render(size)
        images.append((size, png(size, rows) if size == 256 else bitmap(size, rows)))
        with open(os.path.join(here, "icons", f"pelluvia-{size}.png"), "wb") as f:
            f.write(png(size, rows))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    path = os.path.join(here, "pelluvia.ico")
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
