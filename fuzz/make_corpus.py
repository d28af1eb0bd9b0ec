#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into corpus/<target>/.

ops and render: a few byte strings of fixed pseudo-random content in several lengths
(the targets read their choices from the end and the pixels from the front). image_load:
tiny valid pictures made by oiiotool, one per file format the target tries (and an IFF
of several tiles), each behind the byte that selects its file name extension. The files are committed; run this only
to remake them.
"""
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# Must match kExtensions in image_load_fuzz.cpp.
EXTENSIONS = [".png", ".tif", ".exr", ".ppm", ".pgm", ".tga", ".bmp", ".jpg", ".webp", ".gif", ".hdr", ".iff", ".jp2", ".dpx"]
PICTURES = [  # extension, oiiotool options after the pattern
    (".png", ["-d", "uint8"]),
    (".tif", ["-d", "uint16"]),
    (".exr", ["-d", "half", "--compression", "none"]),
    (".ppm", ["--ch", "R,G,B", "-d", "uint8"]),
    (".pgm", ["--ch", "R", "-d", "uint8"]),
    (".tga", ["-d", "uint8"]),
    (".bmp", ["--ch", "R,G,B", "-d", "uint8"]),
    (".jpg", ["--ch", "R,G,B", "-d", "uint8"]),
    (".webp", ["-d", "uint8"]),
    (".gif", ["-d", "uint8"]),
    (".hdr", ["--ch", "R,G,B", "-d", "float"]),
    (".iff", ["-d", "uint8"]),
    (".jp2", ["-d", "uint8"]),  # made at 32x32: OpenJPEG cannot read back its own 3x2 file
    (".dpx", ["-d", "uint10"]),
]
SIZES = {".jp2": "32x32"}
# Larger pictures for readers whose structure a tiny one leaves out: an IFF of several
# 64x64 tiles, edge tiles among them, most compressed (a checker board), one stored.
TILED = [("seed-iff-tiles", ".iff", ["--pattern", "checker:width=8:height=8", "66x65", "4", "-d", "uint16"])]


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    rng = random.Random(20240601)
    for target in ("ops", "render"):
        for n, length in enumerate((24, 96, 400, 1500, 3000)):
            write(target, "seed-%d" % n, bytes(rng.randrange(256) for _ in range(length)))
    with tempfile.TemporaryDirectory() as tmp:
        for ext, options in PICTURES:
            path = os.path.join(tmp, "p" + ext)
            subprocess.run(["oiiotool", "--pattern", "fill:topleft=0,0,0,0:topright=1,0.5,0,1:bottomleft=0,1,1,0.5:"
                            "bottomright=1,1,1,1", SIZES.get(ext, "3x2"), "4"] + options + ["-o", path], check=True)
            with open(path, "rb") as f:
                picture = f.read()
            write("image_load", "seed" + ext.replace(".", "-"), bytes([EXTENSIONS.index(ext)]) + picture)
        for name, ext, options in TILED:
            path = os.path.join(tmp, name + ext)
            subprocess.run(["oiiotool"] + options + ["-o", path], check=True)
            with open(path, "rb") as f:
                write("image_load", name, bytes([EXTENSIONS.index(ext)]) + f.read())
    return 0


if __name__ == "__main__":
    sys.exit(main())
