#!/usr/bin/env python3
"""Draws PelquinCmd.ico: a monitor whose night-blue screen shows a crescent
moon and stars, the away-mode motif, at the eight sizes and depths the
resource script's icon groups list.

The images are drawn here, not painted by hand, so the committed .ico is
exactly what this script makes (a test compares them). Standard library
only. Each image is an uncompressed BMP followed by its AND mask.

  make_icon.py OUT.ico [--preview OUT.png]
"""
import argparse
import math
import struct
import zlib

# (width, bits per pixel) in the order of the icon group.
IMAGES = [(32, 4), (16, 4), (48, 8), (32, 8), (16, 8), (48, 32), (32, 32), (16, 32)]

# The 16 colours of the standard Windows palette, which 4-bit icons are
# drawn in everywhere; they also head the 256-colour palette.
VGA16 = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]

BEZEL = (0x37, 0x41, 0x4F)
BEZEL_EDGE = (0x1C, 0x22, 0x2B)
SCREEN_TOP = (0x10, 0x1A, 0x4A)
SCREEN_BOTTOM = (0x2E, 0x4C, 0xA8)
MOON = (0xFF, 0xD8, 0x4A)
STAR = (0xF4, 0xF6, 0xFF)
STAND = (0x8A, 0x94, 0xA3)

# Pixel layout for each size, on the pixel grid so that edges stay crisp:
# bezel and screen as (left, top, right, bottom), the stand's neck and foot,
# the moon's centre and radius in pixels, and stars as (x, y, radius).
LAYOUTS = {
    48: dict(bezel=(1, 4, 47, 37), radius=3.0, screen=(4, 7, 44, 34), neck=(21, 37, 27, 41),
             foot=(13, 41, 35, 44), moon=(27.0, 19.5, 9.0), stars=[(11.5, 13.5, 1.6), (16.5, 26.5, 1.1),
                                                                  (38.5, 29.0, 1.1)]),
    32: dict(bezel=(0, 3, 32, 25), radius=2.0, screen=(2, 5, 30, 23), neck=(14, 25, 18, 28),
             foot=(8, 28, 24, 30), moon=(18.0, 13.5, 6.5), stars=[(7.5, 9.5, 1.2), (10.5, 18.5, 0.9)]),
    16: dict(bezel=(0, 1, 16, 13), radius=1.0, screen=(1, 2, 15, 12), neck=(7, 13, 9, 14),
             foot=(4, 14, 12, 15), moon=(9.0, 7.0, 3.9), stars=[]),
}

SUPERSAMPLE = 8

# The 256-colour palette: the 16 standard colours, the icon's own colours and
# a ramp for the screen's gradient, then a 6x6x6 cube for antialiased edges.
GRADIENT_STEPS = 19
PALETTE256 = (VGA16 + [BEZEL, BEZEL_EDGE, MOON, STAR, STAND]
              + [tuple(round(a + (b - a) * i / (GRADIENT_STEPS - 1)) for a, b in zip(SCREEN_TOP, SCREEN_BOTTOM))
                 for i in range(GRADIENT_STEPS)]
              + [(r * 51, g * 51, b * 51) for r in range(6) for g in range(6) for b in range(6)])
assert len(PALETTE256) == 256

# The 16-colour images take each pixel's main part in a flat standard colour:
# nearest colours would turn the screen's gradient half teal.
VGA16_INDEX = {"bezel": 8, "bezel_edge": 0, "screen": 4, "moon": 11, "star": 15, "stand": 7}


def inside_rounded(x, y, rect, r):
    left, top, right, bottom = rect
    if not (left <= x < right and top <= y < bottom):
        return False
    cx = min(max(x, left + r), right - r)
    cy = min(max(y, top + r), bottom - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_rect(x, y, rect):
    left, top, right, bottom = rect
    return left <= x < right and top <= y < bottom


def sample(layout, x, y):
    """The part of the icon at one point, or None where it is transparent."""
    cx, cy, r = layout["moon"]
    screen = layout["screen"]
    if inside_rect(x, y, screen):
        # The crescent: a disc less a second disc shifted up and right.
        if (x - cx) ** 2 + (y - cy) ** 2 <= r * r and \
                (x - cx - 0.42 * r) ** 2 + (y - cy + 0.28 * r) ** 2 > (0.82 * r) ** 2:
            return "moon"
        for sx, sy, sr in layout["stars"]:
            # A four-pointed sparkle.
            dx, dy = abs(x - sx), abs(y - sy)
            if math.sqrt(dx) + math.sqrt(dy) <= math.sqrt(sr) * 1.25:
                return "star"
        return "screen"
    if inside_rounded(x, y, layout["bezel"], layout["radius"]):
        left, top, right, bottom = layout["bezel"]
        edge = min(x - left, right - x, y - top, bottom - y)
        return "bezel_edge" if edge < 0.6 else "bezel"
    if inside_rect(x, y, layout["neck"]) or inside_rounded(x, y, layout["foot"], 1.0):
        return "stand"
    return None


def colour(layout, part, y):
    if part == "screen":
        top, bottom = layout["screen"][1], layout["screen"][3]
        t = (y - top) / (bottom - top)
        return tuple(round(a + (b - a) * t) for a, b in zip(SCREEN_TOP, SCREEN_BOTTOM))
    return {"bezel": BEZEL, "bezel_edge": BEZEL_EDGE, "moon": MOON, "star": STAR, "stand": STAND}[part]


def render(size):
    """Rows, top row first, of (straight-alpha RGBA antialiased by supersampling,
    the part that covers most of the pixel or None)."""
    layout = LAYOUTS[size]
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0]
            parts = {}
            for sy in range(n):
                for sx in range(n):
                    y = py + (sy + 0.5) / n
                    part = sample(layout, px + (sx + 0.5) / n, y)
                    if part is None:
                        continue
                    parts[part] = parts.get(part, 0) + 1
                    for i, c in enumerate(colour(layout, part, y)):
                        acc[i] += c
            hits = sum(parts.values())
            if hits:
                rgba = (round(acc[0] / hits), round(acc[1] / hits), round(acc[2] / hits),
                        round(255 * hits / (n * n)))
                row.append((rgba, max(sorted(parts), key=parts.get)))
            else:
                row.append(((0, 0, 0, 0), None))
        rows.append(row)
    return rows


def nearest(palette, rgb):
    return min(range(len(palette)),
               key=lambda i: sum((a - b) ** 2 for a, b in zip(palette[i], rgb)))


def mask_rows(opaque):
    """The AND mask, 1 where transparent, rows padded to 32 bits, bottom row first."""
    size = len(opaque)
    stride = (size + 31) // 32 * 4
    out = bytearray()
    for row in reversed(opaque):
        bits = bytearray(stride)
        for x, solid in enumerate(row):
            if not solid:
                bits[x // 8] |= 0x80 >> (x % 8)
        out += bits
    return bytes(out)


def bitmap(size, bpp, rendered):
    """One icon image: BITMAPINFOHEADER, palette, pixels, AND mask."""
    if bpp == 32:
        palette = b""
        pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rendered) for (r, g, b, a), _ in row)
        mask = mask_rows([[rgba[3] > 0 for rgba, _ in row] for row in rendered])
    else:
        colours = VGA16 if bpp == 4 else PALETTE256
        palette = b"".join(bytes((b, g, r, 0)) for r, g, b in colours)
        # Palette images have no alpha: a pixel at least half covered is opaque.
        opaque = [[rgba[3] >= 128 for rgba, _ in row] for row in rendered]
        cache = {}
        stride = (size * bpp + 31) // 32 * 4
        pixels = bytearray()
        for row, solid in zip(reversed(rendered), reversed(opaque)):
            line = bytearray(stride)
            for x, ((r, g, b, _), part) in enumerate(row):
                if not solid[x]:
                    i = 0
                elif bpp == 4:
                    i = VGA16_INDEX[part]
                else:
                    i = cache.setdefault((r, g, b), nearest(colours, (r, g, b)))
                if bpp == 8:
                    line[x] = i
                else:
                    line[x // 2] |= i << (4 if x % 2 == 0 else 0)
            pixels += line
        pixels = bytes(pixels)
        mask = mask_rows(opaque)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, bpp, 0,
                         len(pixels) + len(mask), 0, 0, 0, 0)
    return header + palette + pixels + mask


def decode(size, bpp, data):
    """What a reader of the stored image shows, as RGBA rows: for the preview."""
    off = 40
    colours = []
    if bpp != 32:
        for i in range(1 << bpp):
            b, g, r, _ = data[off + 4 * i:off + 4 * i + 4]
            colours.append((r, g, b))
        off += 4 << bpp
    stride = (size * bpp + 31) // 32 * 4
    mstride = (size + 31) // 32 * 4
    moff = off + stride * size
    rows = []
    for y in range(size):
        src = size - 1 - y
        line = data[off + src * stride:off + (src + 1) * stride]
        mline = data[moff + src * mstride:moff + (src + 1) * mstride]
        row = []
        for x in range(size):
            if bpp == 32:
                b, g, r, a = line[4 * x:4 * x + 4]
                row.append((r, g, b, a))
                continue
            i = line[x] if bpp == 8 else (line[x // 2] >> (4 if x % 2 == 0 else 0)) & 0xF
            transparent = mline[x // 8] & (0x80 >> (x % 8))
            row.append(colours[i] + ((0,) if transparent else (255,)))
        rows.append(row)
    return rows


def write_png(path, rows):
    height, width = len(rows), len(rows[0])
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)


def preview(path, images, scale=6):
    """All images side by side, enlarged, over a checkerboard."""
    gap = 8
    width = sum(s * scale + gap for s, _, _ in images) + gap
    height = 48 * scale + 2 * gap
    canvas = [[(0xE8, 0xE8, 0xE8, 255) if ((x // 12 + y // 12) % 2) else (0xFF, 0xFF, 0xFF, 255)
               for x in range(width)] for y in range(height)]
    left = gap
    for size, bpp, data in images:
        for y, row in enumerate(decode(size, bpp, data)):
            for x, (r, g, b, a) in enumerate(row):
                for dy in range(scale):
                    for dx in range(scale):
                        cy, cx = gap + y * scale + dy, left + x * scale + dx
                        br, bg, bb, _ = canvas[cy][cx]
                        canvas[cy][cx] = (round((r * a + br * (255 - a)) / 255),
                                          round((g * a + bg * (255 - a)) / 255),
                                          round((b * a + bb * (255 - a)) / 255), 255)
        left += size * scale + gap
    write_png(path, canvas)


def main():
    parser = argparse.ArgumentParser(description="Draws PelquinCmd.ico.")
    parser.add_argument("ico")
    parser.add_argument("--preview", help="also write the images, enlarged, to this PNG")
    opts = parser.parse_args()

    renders = {size: render(size) for size in LAYOUTS}
    images = [(size, bpp, bitmap(size, bpp, renders[size])) for size, bpp in IMAGES]

    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries = b""
    for size, bpp, data in images:
        entries += struct.pack("<BBBBHHII", size, size, 16 if bpp == 4 else 0, 0, 1, bpp,
                               len(data), offset)
        offset += len(data)
    with open(opts.ico, "wb") as f:
        f.write(directory + entries + b"".join(data for _, _, data in images))
    if opts.preview:
        preview(opts.preview, images)


if __name__ == "__main__":
    main()
