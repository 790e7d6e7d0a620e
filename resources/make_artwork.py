#!/usr/bin/env python3
"""Draws Castora's artwork (logo, application icon, loading picture, the desktop icons of the hicolor theme
in icons/hicolor/NxN/apps/castora.png) as PNG files, standard library only.

Run from anywhere: python3 resources/make_artwork.py. The PNGs are committed; rerun after changing a shape.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SS = 3  # supersampling per axis for smooth edges


def write_png(path, width, height, pixels):
    """pixels: list of rows, each a list of (r, g, b, a) tuples."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def render(width, height, shade):
    """shade(x, y) -> (r, g, b, a) floats 0..1 for a point in pixel units; averaged over SS x SS samples."""
    rows = []
    offsets = [(i + 0.5) / SS for i in range(SS)]
    n = SS * SS
    for py in range(height):
        row = []
        for px in range(width):
            r = g = b = a = 0.0
            for oy in offsets:
                for ox in offsets:
                    cr, cg, cb, ca = shade(px + ox, py + oy)
                    r += cr * ca
                    g += cg * ca
                    b += cb * ca
                    a += ca
            if a > 0:
                row.append((round(255 * r / a), round(255 * g / a), round(255 * b / a), round(255 * a / n)))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def in_triangle(x, y, pts):
    (x1, y1), (x2, y2), (x3, y3) = pts
    d1 = (x - x2) * (y1 - y2) - (x1 - x2) * (y - y2)
    d2 = (x - x3) * (y2 - y3) - (x2 - x3) * (y - y3)
    d3 = (x - x1) * (y3 - y1) - (x3 - x1) * (y - y1)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def mix(c1, c2, t):
    return tuple(c1[i] + (c2[i] - c1[i]) * t for i in range(3))


ORANGE = (1.0, 0.55, 0.1)
RED = (0.85, 0.15, 0.25)
WHITE = (1.0, 1.0, 1.0)
NAVY = (0.05, 0.15, 0.32)


def emblem(cx, cy, radius):
    """A broadcast emblem: a gradient ring with a gap on the right, a play triangle inside."""
    ring_outer = radius
    ring_inner = radius * 0.72
    tri = [(cx - radius * 0.28, cy - radius * 0.36), (cx - radius * 0.28, cy + radius * 0.36),
           (cx + radius * 0.38, cy)]

    def shade(x, y):
        dx, dy = x - cx, y - cy
        d = math.hypot(dx, dy)
        if ring_inner <= d <= ring_outer:
            angle = math.degrees(math.atan2(dy, dx))
            if not (-28 < angle < 28):
                t = (y - (cy - radius)) / (2 * radius)
                return mix(ORANGE, RED, max(0.0, min(1.0, t))) + (1.0,)
        if in_triangle(x, y, tri):
            return WHITE + (1.0,)
        # Two signal arcs in the ring's gap.
        if dx > 0 and abs(math.degrees(math.atan2(dy, dx))) < 22:
            for r0 in (radius * 0.80, radius * 0.93):
                if abs(d - r0) < radius * 0.035:
                    return ORANGE + (1.0,)
        return (0.0, 0.0, 0.0, 0.0)

    return shade


def logo():
    w, h = 512, 594
    ring = emblem(256, 250, 210)

    def shade(x, y):
        c = ring(x, y)
        if c[3] > 0:
            return c
        # Three level bars under the emblem, like a microphone meter.
        for i, length in enumerate((300, 220, 140)):
            top = 490 + i * 34
            if top <= y <= top + 20 and abs(x - 256) <= length / 2:
                return mix(ORANGE, RED, i / 2.0) + (1.0,)
        return (0.0, 0.0, 0.0, 0.0)

    return w, h, shade


def icon(w, h):
    radius = min(w, h) * 0.40
    ring = emblem(w / 2, h / 2, radius)
    corner = min(w, h) * 0.18

    def shade(x, y):
        c = ring(x, y)
        if c[3] > 0:
            return c
        # A rounded navy square behind the emblem.
        qx = max(corner - x, 0, x - (w - corner))
        qy = max(corner - y, 0, y - (h - corner))
        if math.hypot(qx, qy) <= corner:
            return NAVY + (1.0,)
        return (0.0, 0.0, 0.0, 0.0)

    return w, h, shade


def loading():
    w = h = 100
    ring = emblem(50, 50, 44)

    def shade(x, y):
        c = ring(x, y)
        return c if c[3] > 0 else WHITE + (1.0,)

    return w, h, shade


# The sizes desktops look for in the hicolor theme.
DESKTOP_ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)


def main():
    pictures = [("logo.png", logo()), ("icon.png", icon(100, 98)), ("icon_small.png", icon(64, 63)),
                ("loading.png", loading())]
    for size in DESKTOP_ICON_SIZES:
        pictures.append((f"icons/hicolor/{size}x{size}/apps/castora.png", icon(size, size)))
    for name, (w, h, shade) in pictures:
        path = os.path.join(HERE, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write_png(path, w, h, render(w, h, shade))
        print("wrote", name, w, "x", h)


if __name__ == "__main__":
    main()
