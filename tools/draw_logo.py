#!/usr/bin/env python3
"""Draws the durvo Vorle logo (a shield holding an eye) and writes the icon files.

usage: draw_logo.py [REPO]   (default: the folder above this script)

Writes app/icons/{32x32,128x128,128x128@2x,icon}.png, app/icons/icon.ico (PNG entries of 256, 32
and 16 pixels) and src/assets/logo.png (256 x 256). Standard library only: the shapes are polygons
filled with a scanline rasteriser (16 sub-rows per pixel, exact coverage along each row), so every
size is drawn from the vector shapes rather than scaled down. The output is deterministic; run it
again after changing the drawing and commit the files it writes.
"""

import math
import os
import struct
import sys
import zlib

SUBROWS = 16

# Colours: straight (not premultiplied) RGBA.
RIM = (0x4F, 0x8D, 0xFF, 255)
BODY_LEFT = (0x1D, 0x33, 0x6E, 255)
BODY_RIGHT = (0x17, 0x29, 0x5A, 255)
EYE_WHITE = (0xF4, 0xF7, 0xFF, 255)
IRIS = (0x22, 0xC5, 0xB5, 255)
PUPIL = (0x10, 0x1C, 0x3D, 255)
GLINT = (0xFF, 0xFF, 0xFF, 255)


# ---- geometry (unit square, y down) ---------------------------------------------------------------

def cubic(p0, p1, p2, p3, steps=48):
    pts = []
    for i in range(1, steps + 1):
        t = i / steps
        u = 1 - t
        pts.append((u * u * u * p0[0] + 3 * u * u * t * p1[0] + 3 * u * t * t * p2[0] + t * t * t * p3[0],
                    u * u * u * p0[1] + 3 * u * u * t * p1[1] + 3 * u * t * t * p2[1] + t * t * t * p3[1]))
    return pts


def shield_outline():
    """Clockwise, convex: a gently arched top, straight sides and a rounded point at the bottom."""
    top = (0.5, 0.045)
    shoulder_r = (0.865, 0.185)
    side_r = (0.865, 0.47)
    bottom = (0.5, 0.955)
    right = [top]
    right += cubic(top, (0.62, 0.115), (0.76, 0.165), shoulder_r, 24)
    right += cubic(shoulder_r, (0.875, 0.19), (0.865, 0.2), (0.865, 0.22), 6)
    right.append(side_r)
    right += cubic(side_r, (0.865, 0.70), (0.72, 0.88), bottom, 48)
    left = [(1 - x, y) for (x, y) in reversed(right[1:-1])]
    return right + left


def inset(poly, d):
    """Moves every edge of a convex clockwise polygon inwards by d (y down, so inwards is right of the edge)."""
    n = len(poly)
    lines = []
    for i in range(n):
        (x0, y0), (x1, y1) = poly[i], poly[(i + 1) % n]
        ex, ey = x1 - x0, y1 - y0
        length = math.hypot(ex, ey)
        nx, ny = -ey / length, ex / length  # right-hand normal in y-down coordinates
        lines.append(((x0 + nx * d, y0 + ny * d), (ex, ey)))
    out = []
    for i in range(n):
        (p, r), (q, s) = lines[i - 1], lines[i]
        cross = r[0] * s[1] - r[1] * s[0]
        if abs(cross) < 1e-12:
            out.append(q)
            continue
        t = ((q[0] - p[0]) * s[1] - (q[1] - p[1]) * s[0]) / cross
        out.append((p[0] + r[0] * t, p[1] + r[1] * t))
    return out


def circle(cx, cy, r, steps=160):
    return [(cx + r * math.cos(2 * math.pi * i / steps), cy + r * math.sin(2 * math.pi * i / steps))
            for i in range(steps)]


def almond(cx, cy, half_width, half_height, steps=80):
    """An eye shape: two circular arcs meeting in points at (cx +- half_width, cy)."""
    # The circle through both corners and the top (or bottom) of the almond.
    r = (half_width * half_width + half_height * half_height) / (2 * half_height)
    a = math.asin(half_width / r)
    pts = []
    for i in range(steps):  # upper lid, left to right
        t = -a + 2 * a * i / steps
        pts.append((cx + r * math.sin(t), cy - half_height + r - r * math.cos(t)))
    for i in range(steps):  # lower lid, right to left
        t = a - 2 * a * i / steps
        pts.append((cx + r * math.sin(t), cy + half_height - r + r * math.cos(t)))
    return pts


def rect(x0, y0, x1, y1):
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]


# ---- rasterising ----------------------------------------------------------------------------------

def coverage(size, polys):
    """Coverage in [0, 1] per pixel of the union (non-zero winding) of polygons in unit coordinates."""
    edges = []
    for poly in polys:
        pts = [(x * size, y * size) for (x, y) in poly]
        for i in range(len(pts)):
            (x0, y0), (x1, y1) = pts[i], pts[(i + 1) % len(pts)]
            if y0 == y1:
                continue
            wind = 1 if y1 > y0 else -1
            if y0 > y1:
                x0, y0, x1, y1 = x1, y1, x0, y0
            edges.append((y0, y1, x0, (x1 - x0) / (y1 - y0), wind))
    mask = [[0.0] * size for _ in range(size)]
    weight = 1.0 / SUBROWS
    for row in range(size):
        acc = mask[row]
        for sub in range(SUBROWS):
            y = row + (sub + 0.5) / SUBROWS
            xs = sorted((x0 + (y - y0) * slope, wind) for (y0, y1, x0, slope, wind) in edges if y0 <= y < y1)
            winding = 0
            start = 0.0
            for x, wind in xs:
                before = winding
                winding += wind
                if before == 0 and winding != 0:
                    start = x
                elif before != 0 and winding == 0:
                    add_span(acc, start, x, weight, size)
    return mask


def add_span(acc, xa, xb, weight, size):
    xa = max(0.0, xa)
    xb = min(float(size), xb)
    if xb <= xa:
        return
    ia, ib = int(xa), int(xb)
    if ia == ib:
        acc[ia] += (xb - xa) * weight
        return
    acc[ia] += (ia + 1 - xa) * weight
    for i in range(ia + 1, ib):
        acc[i] += weight
    if ib < size:
        acc[ib] += (xb - ib) * weight


def multiply(a, b):
    return [[min(1.0, x) * min(1.0, y) for x, y in zip(ra, rb)] for ra, rb in zip(a, b)]


class Canvas:
    def __init__(self, size):
        self.size = size
        self.px = [[(0.0, 0.0, 0.0, 0.0)] * size for _ in range(size)]  # premultiplied, 0..1

    def paint(self, mask, colour):
        r, g, b, a = (c / 255.0 for c in colour)
        for y in range(self.size):
            row, cov = self.px[y], mask[y]
            for x in range(self.size):
                k = min(1.0, cov[x]) * a
                if k <= 0.0:
                    continue
                pr, pg, pb, pa = row[x]
                row[x] = (r * k + pr * (1 - k), g * k + pg * (1 - k), b * k + pb * (1 - k), k + pa * (1 - k))

    def rgba(self):
        out = bytearray()
        for row in self.px:
            for pr, pg, pb, pa in row:
                if pa <= 0.0:
                    out += b"\0\0\0\0"
                    continue
                out += bytes((round(min(1.0, pr / pa) * 255), round(min(1.0, pg / pa) * 255),
                              round(min(1.0, pb / pa) * 255), round(min(1.0, pa) * 255)))
        return bytes(out)


def draw(size):
    c = Canvas(size)
    outline = shield_outline()
    rim = 0.035 if size >= 64 else 0.05
    body = inset(outline, rim)
    c.paint(coverage(size, [outline]), RIM)
    body_mask = coverage(size, [body])
    c.paint(body_mask, BODY_LEFT)
    c.paint(multiply(body_mask, coverage(size, [rect(0.5, 0, 1, 1)])), BODY_RIGHT)

    cx, cy = 0.5, 0.47
    eye = almond(cx, cy, 0.255, 0.15 if size >= 64 else 0.17)
    eye_mask = coverage(size, [eye])
    c.paint(eye_mask, EYE_WHITE)
    iris_r = 0.112 if size >= 64 else 0.13
    c.paint(multiply(eye_mask, coverage(size, [circle(cx, cy, iris_r)])), IRIS)
    c.paint(coverage(size, [circle(cx, cy, iris_r * 0.48)]), PUPIL)
    if size >= 64:
        c.paint(coverage(size, [circle(cx + iris_r * 0.42, cy - iris_r * 0.42, iris_r * 0.2)]), GLINT)
    return c.rgba()


# ---- files ----------------------------------------------------------------------------------------

def png(size, rgba):
    stride = size * 4
    raw = bytearray()
    prev = bytes(stride)
    for y in range(size):
        line = rgba[y * stride:(y + 1) * stride]
        best = None
        for ftype in range(5):
            f = filter_line(ftype, line, prev)
            score = sum(v if v < 128 else 256 - v for v in f)
            if best is None or score < best[0]:
                best = (score, ftype, f)
        raw.append(best[1])
        raw += best[2]
        prev = line

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def filter_line(ftype, line, prev):
    out = bytearray(len(line))
    for i, v in enumerate(line):
        a = line[i - 4] if i >= 4 else 0
        b = prev[i]
        c = prev[i - 4] if i >= 4 else 0
        if ftype == 0:
            p = 0
        elif ftype == 1:
            p = a
        elif ftype == 2:
            p = b
        elif ftype == 3:
            p = (a + b) // 2
        else:
            est = a + b - c
            pa, pb, pc = abs(est - a), abs(est - b), abs(est - c)
            p = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
        out[i] = (v - p) & 0xFF
    return out


def ico(images):
    """images: [(size, png bytes)], largest first."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return header + entries + data


def main():
    repo = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    icons = os.path.join(repo, "app", "icons")
    assets = os.path.join(repo, "src", "assets")
    os.makedirs(icons, exist_ok=True)
    os.makedirs(assets, exist_ok=True)
    pngs = {size: png(size, draw(size)) for size in (16, 32, 128, 256, 512)}
    files = {
        os.path.join(icons, "32x32.png"): pngs[32],
        os.path.join(icons, "128x128.png"): pngs[128],
        os.path.join(icons, "128x128@2x.png"): pngs[256],
        os.path.join(icons, "icon.png"): pngs[512],
        os.path.join(icons, "icon.ico"): ico([(256, pngs[256]), (32, pngs[32]), (16, pngs[16])]),
        os.path.join(assets, "logo.png"): pngs[256],
    }
    for path, blob in files.items():
        with open(path, "wb") as f:
            f.write(blob)
        print(f"{os.path.relpath(path, repo)}: {len(blob)} bytes")


if __name__ == "__main__":
    main()
