#!/usr/bin/env python3
"""Placeholder pictures of the information bar, generated at build time.

The product's own overlay pictures are data of its system image; these
stand in for them with the same names and sizes: labelled plates for the
brand, product-line and badge pictures, drawn moon phases and the two
second-brand logos. One table feeds every output, so the photo bar (PNG
files for ffmpeg) and the video OSD (BGRA arrays) show the same pictures.

  make_overlay_assets.py --png-dir DIR        PNG files named as on the camera
  make_overlay_assets.py --header FILE.h      C++ arrays of 32-bit BGRA pixels
"""
import argparse
import math
import os
import struct
import sys
import zlib

# 5x7 glyphs, one row a string, '#' ink.
GLYPHS = {
    "A": ".###.|#...#|#...#|#####|#...#|#...#|#...#",
    "C": ".###.|#...#|#....|#....|#....|#...#|.###.",
    "D": "####.|#...#|#...#|#...#|#...#|#...#|####.",
    "E": "#####|#....|#....|####.|#....|#....|#####",
    "G": ".###.|#...#|#....|#.###|#...#|#...#|.####",
    "H": "#...#|#...#|#...#|#####|#...#|#...#|#...#",
    "I": ".###.|..#..|..#..|..#..|..#..|..#..|.###.",
    "K": "#...#|#..#.|#.#..|##...|#.#..|#..#.|#...#",
    "L": "#....|#....|#....|#....|#....|#....|#####",
    "M": "#...#|##.##|#.#.#|#.#.#|#...#|#...#|#...#",
    "N": "#...#|#...#|##..#|#.#.#|#..##|#...#|#...#",
    "O": ".###.|#...#|#...#|#...#|#...#|#...#|.###.",
    "P": "####.|#...#|#...#|####.|#....|#....|#....",
    "Q": ".###.|#...#|#...#|#...#|#.#.#|#..#.|.##.#",
    "R": "####.|#...#|#...#|####.|#.#..|#..#.|#...#",
    "S": ".####|#....|#....|.###.|....#|....#|####.",
    "T": "#####|..#..|..#..|..#..|..#..|..#..|..#..",
    "U": "#...#|#...#|#...#|#...#|#...#|#...#|.###.",
    "V": "#...#|#...#|#...#|#...#|#...#|.#.#.|..#..",
    "Y": "#...#|#...#|.#.#.|..#..|..#..|..#..|..#..",
    "Z": "#####|....#|...#.|..#..|.#...|#....|#####",
    "0": ".###.|#...#|#..##|#.#.#|##..#|#...#|.###.",
    "1": "..#..|.##..|..#..|..#..|..#..|..#..|.###.",
    "2": ".###.|#...#|....#|...#.|..#..|.#...|#####",
    "3": "#####|...#.|..#..|...#.|....#|#...#|.###.",
    "4": "...#.|..##.|.#.#.|#..#.|#####|...#.|...#.",
    "5": "#####|#....|####.|....#|....#|#...#|.###.",
    "6": "..##.|.#...|#....|####.|#...#|#...#|.###.",
    "7": "#####|....#|...#.|..#..|.#...|.#...|.#...",
    "9": ".###.|#...#|#...#|.####|....#|...#.|.##..",
    "F": "#####|#....|#....|####.|#....|#....|#....",
    "/": "....#|....#|...#.|..#..|.#...|#....|#....",
    ":": ".....|..#..|..#..|.....|..#..|..#..|.....",
    ".": ".....|.....|.....|.....|.....|.##..|.##..",
    "~": ".##..|#..#.|#..#.|.##..|.....|.....|.....",
    "8": ".###.|#...#|#...#|.###.|#...#|#...#|.###.",
    "-": ".....|.....|.....|#####|.....|.....|.....",
    " ": ".....|.....|.....|.....|.....|.....|.....",
}

WHITE = (255, 255, 255, 255)
BLACK = (0, 0, 0, 255)
CLEAR = (0, 0, 0, 0)

# name, width, height, label, ink, ground
PLATES = [
    ("quorvane.png", 219, 39, "QUORVANE", WHITE, CLEAR),
    ("kest.png", 86, 13, "KEST", WHITE, CLEAR),
    ("KEST-S.png", 86, 13, "KEST-S", WHITE, CLEAR),
    ("KEST-T58.png", 148, 22, "KEST T58", WHITE, CLEAR),
    ("kest-plus.png", 239, 15, "KEST PLUS", WHITE, CLEAR),
    ("kest_m.png", 142, 16, "KEST M", WHITE, CLEAR),
    ("kestdark.png", 222, 16, "KEST DARK", WHITE, CLEAR),
    ("kests_dark.png", 270, 17, "KEST S DARK", WHITE, CLEAR),
    ("T-58.png", 68, 18, "T-58", BLACK, (255, 170, 0, 255)),
    ("T-58C.png", 68, 18, "T-58C", BLACK, (255, 170, 0, 255)),
    ("V-58.png", 68, 18, "V-58", BLACK, (255, 170, 0, 255)),
    ("talmiz_day.png", 270, 56, "TALMIZ DAY", WHITE, (30, 110, 60, 200)),
    ("talmiz_night.png", 270, 56, "TALMIZ NIGHT", WHITE, (40, 40, 110, 200)),
]

MOONS = ["new_moon.png", "waxing_crescent.png", "first_quarter.png", "waxing_gibbous.png",
         "full_moon.png", "waning_gibbous.png", "last_quarter.png", "waning_crescent.png"]
MOON_SIZE = 40


def plate(width, height, label, ink, ground):
    px = [[ground] * width for _ in range(height)]
    scale = max(1, (height - 2) // 7)
    while scale > 1 and len(label) * 6 * scale - scale > width - 2:
        scale -= 1
    text_w = len(label) * 6 * scale - scale
    x0 = max(0, (width - text_w) // 2)
    y0 = max(0, (height - 7 * scale) // 2)
    for i, ch in enumerate(label):
        rows = GLYPHS.get(ch, GLYPHS["-"]).split("|")
        for gy, row in enumerate(rows):
            for gx, cell in enumerate(row):
                if cell != "#":
                    continue
                for sy in range(scale):
                    for sx in range(scale):
                        x = x0 + (i * 6 + gx) * scale + sx
                        y = y0 + gy * scale + sy
                        if 0 <= x < width and 0 <= y < height:
                            px[y][x] = ink
    return px


def moon(phase, size=MOON_SIZE):
    """Phase 0 new moon .. 4 full moon .. 7 waning crescent, lit from the right while waxing."""
    r = size / 2 - 2
    c = (size - 1) / 2
    theta = phase * math.pi / 4
    px = [[CLEAR] * size for _ in range(size)]
    for y in range(size):
        for x in range(size):
            dx, dy = x - c, y - c
            if dx * dx + dy * dy > r * r:
                continue
            hw = math.sqrt(max(r * r - dy * dy, 0.0))
            side = dx if phase <= 4 else -dx
            lit = side > hw * math.cos(theta)
            px[y][x] = (235, 235, 210, 255) if lit else (60, 60, 70, 255)
    return px


# The two bitmap fonts of the video OSD: 83 glyph records each, white ink on
# transparent ground; font A (model 6) 53 rows, font B 72 rows. Widths of the
# characters the bar draws; the others have no glyph.
FONT_CHARS = "0123456789ACFMP- ./~:"
FONT_A_WIDTHS = dict(zip(FONT_CHARS, [26] * 10 + [31, 33, 28, 38, 31, 15, 13, 13, 13, 18, 13]))
FONT_B_WIDTHS = dict(zip(FONT_CHARS, [27, 16, 25, 26, 26, 26, 26, 19, 26, 27, 26, 28, 20, 34, 24, 10, 10, 12, 21, 26, 12]))
# (rows, first ink row, ink scale): the ink sits inside the rows the OSD copies.
FONT_A = (53, 12, 5)
FONT_B = (72, 21, 5)


def glyph_index(ch):
    if "0" <= ch <= "9":
        return ord(ch) - ord("0")
    if "A" <= ch <= "Z":
        return 10 + ord(ch) - ord("A")
    return {"-": 62, " ": 63, ".": 69, "/": 70, "~": 81, ":": 82}[ch]


def glyph(ch, width, font):
    rows, top, scale = font
    px = [[CLEAR] * width for _ in range(rows)]
    sx = max(1, min(scale, (width - 2) // 5))
    x0 = max(0, (width - 5 * sx) // 2)
    for gy, row in enumerate(GLYPHS[ch].split("|")):
        for gx, cell in enumerate(row):
            if cell != "#":
                continue
            for yy in range(scale):
                for xx in range(sx):
                    x, y = x0 + gx * sx + xx, top + gy * scale + yy
                    if x < width and y < rows:
                        px[y][x] = WHITE
    return px


def fonts():
    for name, widths, font in (("A", FONT_A_WIDTHS, FONT_A), ("B", FONT_B_WIDTHS, FONT_B)):
        yield name, font[0], [(glyph_index(ch), ch, widths[ch], glyph(ch, widths[ch], font)) for ch in FONT_CHARS]


def pictures():
    for name, w, h, label, ink, ground in PLATES:
        yield name, plate(w, h, label, ink, ground)
    for phase, name in enumerate(MOONS):
        yield name, moon(phase)


def png_bytes(px):
    height, width = len(px), len(px[0])
    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in px)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def c_name(name):
    return "kOverlay_" + "".join(ch if ch.isalnum() else "_" for ch in name[:-4])


def write_header(path):
    lines = ["// Generated by make_overlay_assets.py: placeholder overlay pictures as",
             "// 32-bit BGRA words (alpha in the top byte), row by row.", "#pragma once", "",
             "#include <cstdint>", ""]
    for name, px in pictures():
        h, w = len(px), len(px[0])
        words = ["0x%08X" % ((a << 24) | (r << 16) | (g << 8) | b) for row in px for (r, g, b, a) in row]
        lines.append("// %s, %dx%d" % (name, w, h))
        lines.append("inline constexpr std::uint32_t %s_width = %d, %s_height = %d;" % (c_name(name), w, c_name(name), h))
        lines.append("inline constexpr std::uint32_t %s[] = {" % c_name(name))
        for i in range(0, len(words), 12):
            lines.append("    " + ", ".join(words[i:i + 12]) + ",")
        lines.append("};")
        lines.append("")
    lines.append("struct OverlayGlyph {")
    lines.append("  std::uint32_t width;")
    lines.append("  const std::uint32_t* pixels;  // width x rows, row by row; null: no glyph")
    lines.append("};")
    for name, rows, glyphs in fonts():
        lines.append("// Font %s: %d rows a glyph; {width, pixels} by glyph index." % (name, rows))
        lines.append("inline constexpr std::uint32_t kFont%s_rows = %d;" % (name, rows))
        for index, ch, w, px in glyphs:
            words = ["0x%08X" % ((a << 24) | (r << 16) | (g << 8) | b) for row in px for (r, g, b, a) in row]
            lines.append("inline constexpr std::uint32_t kFont%s_g%d[] = {  // %r, %d wide" % (name, index, ch, w))
            for i in range(0, len(words), 12):
                lines.append("    " + ", ".join(words[i:i + 12]) + ",")
            lines.append("};")
        lines.append("inline constexpr OverlayGlyph kFont%s[83] = {" % name)
        by_index = {index: w for index, _, w, _ in glyphs}
        for i in range(83):
            lines.append("    {%d, %s}," % (by_index[i], "kFont%s_g%d" % (name, i)) if i in by_index else "    {0, nullptr},")
        lines.append("};")
        lines.append("")
    with open(path + ".tmp", "w") as f:
        f.write("\n".join(lines))
    os.replace(path + ".tmp", path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--png-dir")
    ap.add_argument("--header")
    args = ap.parse_args()
    if not args.png_dir and not args.header:
        ap.error("give --png-dir and/or --header")
    if args.png_dir:
        os.makedirs(args.png_dir, exist_ok=True)
        for name, px in pictures():
            tmp = os.path.join(args.png_dir, "." + name + ".tmp")
            with open(tmp, "wb") as f:
                f.write(png_bytes(px))
            os.replace(tmp, os.path.join(args.png_dir, name))
    if args.header:
        write_header(args.header)
    return 0


if __name__ == "__main__":
    sys.exit(main())
