#!/usr/bin/env python3
"""Draws an icon from its shape description (JSON) and writes it as an ICO
file of PNG-compressed 32-bit images, optionally also as a C++ source that
holds the ICO bytes as an array. Standard library only, so it runs wherever
the build runs.

The description:
  {"canvas": 256, "sizes": [16, 32, ...], "shapes": [shape, ...]}
Shapes are painted in order, each over the ones before it, on a transparent
canvas of `canvas` units square (scaled to every size):
  {"circle": [cx, cy, r], "fill": F}
  {"ring": [cx, cy, outer, inner], "fill": F}
  {"roundrect": [x0, y0, x1, y1, radius], "fill": F}
  {"polygon": [[x, y], ...], "fill": F}
  {"contours": [[[x, y], ...], ...], "fill": F}   (even-odd: inner contours cut holes)
F is "#rrggbb" or "#rrggbbaa", or a linear gradient
  {"from": [x, y], "to": [x, y], "stops": ["#rrggbb", "#rrggbb"]}.
"""

import argparse
import json
import math
import os
import struct
import sys
import zlib

SUBROWS = 5  # vertical samples per pixel; horizontal coverage is exact


def parse_color(text):
    if not (isinstance(text, str) and text.startswith("#") and len(text) in (7, 9)):
        raise ValueError(f"colour {text!r} is not #rrggbb or #rrggbbaa")
    value = text[1:] + ("ff" if len(text) == 7 else "")
    return tuple(int(value[i:i + 2], 16) / 255.0 for i in range(0, 8, 2))


def circle_points(cx, cy, r, segments=128):
    return [(cx + r * math.cos(2 * math.pi * i / segments),
             cy + r * math.sin(2 * math.pi * i / segments)) for i in range(segments)]


def roundrect_points(x0, y0, x1, y1, radius, segments=32):
    radius = max(0.0, min(radius, (x1 - x0) / 2, (y1 - y0) / 2))
    corners = [(x1 - radius, y1 - radius, 0), (x0 + radius, y1 - radius, 90),
               (x0 + radius, y0 + radius, 180), (x1 - radius, y0 + radius, 270)]
    points = []
    for cx, cy, start in corners:
        for i in range(segments + 1):
            angle = math.radians(start + 90 * i / segments)
            points.append((cx + radius * math.cos(angle), cy + radius * math.sin(angle)))
    return points


def shape_contours(shape):
    if "circle" in shape:
        return [circle_points(*shape["circle"])]
    if "ring" in shape:
        cx, cy, outer, inner = shape["ring"]
        return [circle_points(cx, cy, outer), circle_points(cx, cy, inner)]
    if "roundrect" in shape:
        return [roundrect_points(*shape["roundrect"])]
    if "polygon" in shape:
        return [[tuple(p) for p in shape["polygon"]]]
    if "contours" in shape:
        return [[tuple(p) for p in contour] for contour in shape["contours"]]
    raise ValueError(f"shape {shape!r} has no known kind")


def coverage(contours, size, scale):
    """Fraction of every pixel covered by the contours (even-odd rule)."""
    edges = []
    for contour in contours:
        for i, (x0, y0) in enumerate(contour):
            x1, y1 = contour[(i + 1) % len(contour)]
            if y0 != y1:
                edges.append((x0 * scale, y0 * scale, x1 * scale, y1 * scale))
    cover = [0.0] * (size * size)
    for py in range(size):
        row = py * size
        for k in range(SUBROWS):
            y = py + (k + 0.5) / SUBROWS
            crossings = sorted(x0 + (y - y0) * (x1 - x0) / (y1 - y0)
                               for x0, y0, x1, y1 in edges
                               if (y0 <= y < y1) or (y1 <= y < y0))
            for a, b in zip(crossings[0::2], crossings[1::2]):
                a, b = max(a, 0.0), min(b, float(size))
                if a >= b:
                    continue
                first, last = int(a), min(int(math.ceil(b)) - 1, size - 1)
                for px in range(first, last + 1):
                    overlap = min(b, px + 1) - max(a, px)
                    if overlap > 0:
                        cover[row + px] += overlap / SUBROWS
    return cover


def fill_color(fill, x, y):
    if isinstance(fill, str):
        return parse_color(fill)
    (fx, fy), (tx, ty) = fill["from"], fill["to"]
    start, end = (parse_color(c) for c in fill["stops"])
    dx, dy = tx - fx, ty - fy
    length = dx * dx + dy * dy
    t = 0.0 if length == 0 else max(0.0, min(1.0, ((x - fx) * dx + (y - fy) * dy) / length))
    return tuple(s + (e - s) * t for s, e in zip(start, end))


def render(description, size):
    canvas = description["canvas"]
    scale = size / canvas
    pixels = [(0.0, 0.0, 0.0, 0.0)] * (size * size)  # straight alpha
    for shape in description["shapes"]:
        cover = coverage(shape_contours(shape), size, scale)
        fill = shape["fill"]
        for i, c in enumerate(cover):
            if c <= 0:
                continue
            x, y = (i % size + 0.5) / scale, (i // size + 0.5) / scale
            r, g, b, a = fill_color(fill, x, y)
            a *= min(c, 1.0)
            dr, dg, db, da = pixels[i]
            out_a = a + da * (1 - a)
            if out_a > 0:
                pixels[i] = tuple((s * a + d * da * (1 - a)) / out_a
                                  for s, d in ((r, dr), (g, dg), (b, db))) + (out_a,)
    return bytes(min(255, int(round(v * 255))) for p in pixels for v in p)


def png(rgba, size):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    stride = size * 4
    raw = b"".join(b"\x00" + rgba[y * stride:(y + 1) * stride] for y in range(size))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, data = b"", b""
    for size, image in images:
        side = 0 if size >= 256 else size  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    return header + entries + data


def cpp_source(blob, source_name, namespace, symbol):
    lines = [f"// Generated by tools/make_ico.py from {source_name}; edit that file, not this one.",
             "#include <cstddef>", "", f"namespace {namespace} {{", "",
             f"extern const unsigned char {symbol}[] = {{"]
    for i in range(0, len(blob), 16):
        lines.append("    " + ", ".join(f"0x{b:02x}" for b in blob[i:i + 16]) + ",")
    lines += ["};", f"extern const std::size_t {symbol}Size = sizeof {symbol};", "",
              f"}}  // namespace {namespace}", ""]
    return "\n".join(lines)


def write_if_changed(path, content):
    try:
        with open(path, "rb") as existing:
            if existing.read() == content:
                return
    except OSError:
        pass
    with open(path, "wb") as out:
        out.write(content)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("description", help="the icon's shape description (JSON)")
    parser.add_argument("--ico", help="where to write the ICO file")
    parser.add_argument("--cpp", help="where to write the C++ source holding the ICO bytes")
    parser.add_argument("--namespace", default="resources")
    parser.add_argument("--symbol", default="iconData")
    parser.add_argument("--png-dir", help="also write every size as a PNG file here (to look at)")
    args = parser.parse_args()

    try:
        with open(args.description, encoding="utf-8") as source:
            description = json.load(source)
        sizes = description["sizes"]
        if not sizes or any(not isinstance(s, int) or not 1 <= s <= 256 for s in sizes):
            raise ValueError("sizes must be whole numbers from 1 to 256")
        images = [(size, png(render(description, size), size)) for size in sizes]
    except (OSError, ValueError, KeyError, TypeError) as error:
        print(f"make_ico: {args.description}: {error}", file=sys.stderr)
        return 1

    blob = ico(images)
    if args.ico:
        write_if_changed(args.ico, blob)
    if args.cpp:
        name = os.path.basename(args.description)
        write_if_changed(args.cpp, cpp_source(blob, name, args.namespace, args.symbol).encode())
    if args.png_dir:
        for size, image in images:
            write_if_changed(f"{args.png_dir}/icon_{size}.png", image)
    return 0


if __name__ == "__main__":
    sys.exit(main())
