#!/usr/bin/python3
"""Draws the program's icon and logo: a cloud in #0d6efd with a white upward arrow, on transparency.

Usage: tools/draw_assets.py [ASSET_FOLDER]   (default: assets/ beside this tool's folder)
Writes app_icon.ico (16, 32, 48 and 256 px, each stored as PNG) and logo.png (256 px).
Only the Python standard library is used. Shapes are signed distance fields, so every size is drawn
directly at its own resolution and antialiased by coverage instead of being scaled down.
"""

import math
import os
import struct
import sys
import zlib

BLUE = (0x0D, 0x6E, 0xFD)
WHITE = (0xFF, 0xFF, 0xFF)

# Geometry in a unit square, y pointing down.
CIRCLES = [  # (cx, cy, r): the cloud's puffs; each side puff swallows a round end of the base
    (0.53, 0.43, 0.245),
    (0.235, 0.645, 0.165),
    (0.765, 0.625, 0.185),
]
BASE = (0.10, 0.54, 0.90, 0.81, 0.135)  # left, top, right, bottom, corner radius
SMOOTH = 0.03  # how softly the puffs melt into one another


def arrow_polygon(size):
    """The arrow as one polygon. Its straight edges fall on whole pixels, and at 16 px it gets bolder."""
    def snap(v):
        return round(v * size) / size

    small = size <= 24
    shaft = max(1, round((0.058 if not small else 0.0625) * size)) / size
    head_half = 0.2 if small else 0.155
    apex, head_base, tail = (0.25, 0.5, 0.78) if small else (0.30, 0.485, 0.745)
    cx = 0.5
    head_base, tail = snap(head_base), snap(tail)
    return [
        (cx, apex),
        (cx + head_half, head_base),
        (cx + shaft, head_base),
        (cx + shaft, tail),
        (cx - shaft, tail),
        (cx - shaft, head_base),
        (cx - head_half, head_base),
    ]


def sd_circle(x, y, c):
    cx, cy, r = c
    return math.hypot(x - cx, y - cy) - r


def sd_round_rect(x, y, rect):
    left, top, right, bottom, r = rect
    hx, hy = (right - left) / 2 - r, (bottom - top) / 2 - r
    qx = abs(x - (left + right) / 2) - hx
    qy = abs(y - (top + bottom) / 2) - hy
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def smooth_min(a, b, k):
    h = max(k - abs(a - b), 0.0) / k
    return min(a, b) - h * h * k * 0.25


def sd_polygon(x, y, pts):
    d = (x - pts[0][0]) ** 2 + (y - pts[0][1]) ** 2
    inside = False
    j = len(pts) - 1
    for i in range(len(pts)):
        (xi, yi), (xj, yj) = pts[i], pts[j]
        ex, ey = xj - xi, yj - yi
        wx, wy = x - xi, y - yi
        t = max(0.0, min(1.0, (wx * ex + wy * ey) / (ex * ex + ey * ey)))
        d = min(d, (wx - ex * t) ** 2 + (wy - ey * t) ** 2)
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return -math.sqrt(d) if inside else math.sqrt(d)


def sd_cloud(x, y):
    # The puffs melt into one another; the base joins them plainly so that its bottom stays straight.
    d = sd_circle(x, y, CIRCLES[0])
    for c in CIRCLES[1:]:
        d = smooth_min(d, sd_circle(x, y, c), SMOOTH)
    return min(d, sd_round_rect(x, y, BASE))


def coverage(distance, pixel):
    # Distance in unit-square terms; one pixel of soft edge.
    return max(0.0, min(1.0, 0.5 - distance / pixel))


def render(size):
    """RGBA rows for one size."""
    pixel = 1.0 / size
    arrow = arrow_polygon(size)
    rows = []
    for py in range(size):
        row = bytearray()
        y = (py + 0.5) * pixel
        for px in range(size):
            x = (px + 0.5) * pixel
            cloud = coverage(sd_cloud(x, y), pixel)
            if cloud <= 0.0:
                row += b"\0\0\0\0"
                continue
            mark = coverage(sd_polygon(x, y, arrow), pixel)
            rgb = [round(b + (w - b) * mark) for b, w in zip(BLUE, WHITE)]
            row += bytes(rgb) + bytes([round(255 * cloud)])
        rows.append(bytes(row))
    return rows


def png_bytes(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico_bytes(images):
    """An icon file whose entries are PNG images (allowed since Windows Vista, read by Tk-side code)."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return header + entries + blobs


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "assets")
    os.makedirs(out, exist_ok=True)
    images = {size: png_bytes(size, render(size)) for size in (16, 32, 48, 256)}
    with open(os.path.join(out, "app_icon.ico"), "wb") as f:
        f.write(ico_bytes(sorted(images.items())))
    with open(os.path.join(out, "logo.png"), "wb") as f:
        f.write(images[256])


if __name__ == "__main__":
    main()
