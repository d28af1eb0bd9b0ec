#!/usr/bin/env python3
"""Writes the hostile input files of the corvel command's tests into fixtures/.

Each file is small and broken in one way: empty, cut short, a wrong signature, a header
claiming an enormous picture, or a header lying about the channel count. PNG and TIFF
files are written byte by byte here; the OpenEXR ones start from a tiny picture made by
oiiotool and are then cut or patched. The files are committed; run this only to remake
them. damaged-channels.exr (an OpenEXR header whose channel list is garbage, found by
fuzzing the loader) is kept as it was found and not made here, and so are empty-tile.iff
(a Maya IFF tile chunk of no bytes, found by fuzzing: the library took 4 GB for a 3x2
picture) and corners-only-tile.iff (the same file with a tile of corners and no pixels,
which crashed the library), and too-many-tiles.iff (a header naming 256 tiles over one,
which crashed it too), and line-padding.dpx (160 MB of padding after each line of a 3255-byte
file, on which the library wrote out of bounds) and far-offset.dpx (a picture placed near
(2^31, 2^31), on which it wrote out of bounds too), and inside-a-form.iff (a picture behind an
empty form of another type, flagged black: the library aborted). The other IFF and DPX files are written
byte by byte here.
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "fixtures")


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(width, height, color_type, rows_bytes):
    """A PNG of 8-bit samples; rows_bytes is the raw (filter byte + samples) data."""
    ihdr = struct.pack(">IIBBBBB", width, height, 8, color_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", zlib.compress(rows_bytes))
            + png_chunk(b"IEND", b""))


def rows(width, height, channels):
    return b"".join(b"\x00" + bytes((x * 40 + c * 60 + y * 20) & 0xFF for x in range(width) for c in range(channels))
                    for y in range(height))


def tiff(width, height, samples, bits, strip):
    """A little-endian baseline TIFF with one uncompressed strip."""
    entries = []

    def entry(tag, kind, count, value):
        entries.append((tag, kind, count, value))

    header = b"II*\x00" + struct.pack("<I", 8)
    n_entries = 9
    ifd_size = 2 + 12 * n_entries + 4
    bits_offset = 8 + ifd_size
    bits_data = struct.pack("<" + "H" * samples, *([bits] * samples)) if samples > 2 else b""
    strip_offset = bits_offset + len(bits_data)
    entry(256, 4, 1, width)                       # ImageWidth
    entry(257, 4, 1, height)                      # ImageLength
    if samples > 2:
        entry(258, 3, samples, bits_offset)       # BitsPerSample (offset to the values)
    else:
        entry(258, 3, samples, bits | (bits << 16) if samples == 2 else bits)
    entry(259, 3, 1, 1)                           # Compression: none
    entry(262, 3, 1, 2 if samples >= 3 else 1)    # Photometric: RGB or min-is-black
    entry(273, 4, 1, strip_offset)                # StripOffsets
    entry(277, 3, 1, samples)                     # SamplesPerPixel
    entry(278, 4, 1, height)                      # RowsPerStrip
    entry(279, 4, 1, len(strip))                  # StripByteCounts
    ifd = struct.pack("<H", n_entries)
    for tag, kind, count, value in entries:
        ifd += struct.pack("<HHII", tag, kind, count, value)
    ifd += struct.pack("<I", 0)
    return header + ifd + bits_data + strip


def exr_base():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "base.exr")
        subprocess.run(["oiiotool", "--pattern", "constant:color=0.25,0.5,0.75,1", "4x3", "4", "-d", "half",
                        "--compression", "none", "-o", path], check=True)
        with open(path, "rb") as f:
            return f.read()


def gif(screen_width, screen_height, image_width, image_height):
    """A GIF of one 1x1 pixel image: its logical screen and image descriptor as given."""
    return (b"GIF89a" + struct.pack("<HHBBB", screen_width, screen_height, 0x80, 0, 0) + b"\x00\x00\x00\xff\xff\xff"
            + b"\x2c" + struct.pack("<HHHHB", 0, 0, image_width, image_height, 0) + b"\x02\x02\x44\x01\x00" + b"\x3b")


def tiled_tiff(width, height, tile_width, tile_height):
    """A little-endian RGBA TIFF of one deflated tile, far too small for what it claims."""
    samples = 4
    tile = zlib.compress(b"\x00" * 64)
    n_entries = 10
    bits_offset = 8 + 2 + 12 * n_entries + 4
    bits_data = struct.pack("<HHHH", 8, 8, 8, 8)
    tile_offset = bits_offset + len(bits_data)
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, samples, bits_offset), (259, 3, 1, 8),
               (262, 3, 1, 2), (277, 3, 1, samples), (322, 4, 1, tile_width), (323, 4, 1, tile_height),
               (324, 4, 1, tile_offset), (325, 4, 1, len(tile))]
    ifd = struct.pack("<H", n_entries) + b"".join(struct.pack("<HHII", *e) for e in entries) + struct.pack("<I", 0)
    return b"II*\x00" + struct.pack("<I", 8) + ifd + bits_data + tile


def exr_tiled_base():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "tiled.exr")
        subprocess.run(["oiiotool", "--pattern", "constant:color=0.25,0.5,0.75,1", "16x16", "4", "-d", "half",
                        "--tile", "64", "64", "--compression", "none", "-o", path], check=True)
        with open(path, "rb") as f:
            return f.read()


def exr_with_tiles(data, tile_width, tile_height):
    """The same tiled EXR with its tile description claiming tiles of the given size."""
    name = b"tiles\x00tiledesc\x00"
    at = data.index(name) + len(name)
    size, = struct.unpack_from("<i", data, at)
    assert size == 9
    return data[:at + 4] + struct.pack("<II", tile_width, tile_height) + data[at + 12:]


def exr_with_window(data, xmax, ymax):
    """The same EXR with its data and display windows claiming (0,0)-(xmax,ymax)."""
    for name in (b"dataWindow\x00box2i\x00", b"displayWindow\x00box2i\x00"):
        at = data.index(name) + len(name)
        size, = struct.unpack_from("<i", data, at)
        assert size == 16
        data = data[:at + 4] + struct.pack("<iiii", 0, 0, xmax, ymax) + data[at + 20:]
    return data


def exr_with_huge_attribute(data):
    """The same EXR with an attribute of a type nobody knows that claims 2 GB of value
    before the header's end: the library allocates what it claims before reading it."""
    # The header is a run of attributes (name, type, size, value) closed by an empty name.
    at = 8
    while data[at] != 0:
        name_end = data.index(b"\x00", at)
        type_end = data.index(b"\x00", name_end + 1)
        size, = struct.unpack_from("<i", data, type_end + 1)
        at = type_end + 5 + size
    return data[:at] + b"note\x00corvelblob\x00" + struct.pack("<i", 0x7FFFFFF0) + data[at:]


def iff(tiles, flags=0x3, compression=1, width=4, height=2, x=0):
    """A Maya IFF picture of 8-bit samples: "FOR4" <size> "CIMG", the "TBHD" header, then
    "FOR4" <size> "TBMP" with one "RGBA" chunk a tile: its corners, then its data (as
    stored, or one run-length stream a channel)."""
    def chunk(tag, data):
        return tag + struct.pack(">I", len(data)) + data + b"\x00" * (-len(data) % 4)
    header = struct.pack(">IIHHIHHIII", width, height, 1, 1, flags, 0, len(tiles), compression, x, 0)
    body = b"TBMP" + b"".join(chunk(b"RGBA", struct.pack(">HHHH", *corners) + data) for corners, data in tiles)
    form = b"CIMG" + chunk(b"TBHD", header) + chunk(b"FOR4", body)
    return b"FOR4" + struct.pack(">I", len(form)) + form


def dpx(width=5, height=3, bits=10, packing=1, data=None, user=0, offset=2048):
    """A little-endian DPX file ("XPDS") of one RGB image element: the file information
    header (image data offset, file size, header lengths), the image information header
    (one element, pixels per line, lines) and the element (descriptor 50, bit depth,
    packing, data offset), then the samples: 10-bit ones three to a 32-bit word."""
    if data is None:
        data = b"".join(struct.pack("<I", (x * 100 << 22) | (y * 200 << 12) | (300 << 2))
                        for y in range(height) for x in range(width))
    head = bytearray(offset)
    struct.pack_into("<4sI8sI", head, 0, b"XPDS", offset, b"V2.0", offset + len(data))
    struct.pack_into("<IIII", head, 20, 1, 1664, 384, user)
    struct.pack_into("<HHII", head, 768, 0, 1, width, height)
    struct.pack_into("<IIfIfBBBBHHIII", head, 780, 0, 0, 0.0, 1023, 2.047, 50, 2, 2, bits, packing, 0, offset, 0, 0)
    return bytes(head) + data


def main():
    os.makedirs(OUT, exist_ok=True)
    good_png = png(4, 3, 6, rows(4, 3, 4))
    good_tif = tiff(4, 3, 4, 8, bytes(range(48)))
    exr = exr_base()
    files = {
        "empty.png": b"",
        "empty.exr": b"",
        "truncated-header.png": good_png[:20],
        "truncated-pixels.tif": good_tif[:len(good_tif) - 20],
        "truncated.exr": exr[:len(exr) * 2 // 3],
        "wrong-magic.png": b"\x89PNX\r\n\x1a\n" + good_png[8:],
        "wrong-magic.tif": b"IX*\x00" + good_tif[4:],
        "wrong-magic.exr": b"\x76\x2f\x31\x00" + exr[4:],
        # Headers claiming a picture far beyond what the command accepts, with no pixels.
        "enormous.png": png(200000, 200000, 6, b""),
        "enormous.tif": tiff(40000, 40000, 4, 8, b"\x00" * 16),
        "enormous.exr": exr_with_window(exr, 99999, 2),  # as many rows as stored: only the width lies
        "enormous.ppm": b"P6\n2147483647 2147483647\n255\n\x00\x00\x00",
        # Sizes the image library allocates for as it opens the file or reads a tile: a GIF
        # canvas and frame, tiles of 8192x8192 for a 16x16 picture.
        "enormous-canvas.gif": gif(23000, 23000, 1, 1),
        "enormous-frame.gif": gif(16, 16, 30000, 30000),
        "enormous-tiles.tif": tiled_tiff(16, 16, 8192, 8192),
        "enormous-tiles.exr": exr_with_tiles(exr_tiled_base(), 8192, 8192),
        # Headers lying about the channel count: RGBA rows announced, RGB rows stored; 200
        # samples a pixel announced in a tiny strip; an RGB PNM header over grey bytes.
        "lying-channels.png": png(4, 3, 6, rows(4, 3, 3)),
        "lying-channels.tif": tiff(2, 2, 200, 8, b"\x00" * 16),
        "lying-channels.ppm": b"P6\n4 3\n255\n" + bytes(range(12)),
        # An attribute claiming 2 GB: where the memory cannot be had, the library's
        # allocation fails while the machine has plenty.
        "huge-attribute.exr": exr_with_huge_attribute(exr),
        # Maya IFF tiles of 4x2 pixels whose data the image library trusts: each channel
        # compressed as one run (a header byte 0x80 + count - 1, then the byte). A run of
        # 9 into a channel of 8 bytes, a literal of 8 with one byte left in its chunk, the
        # last channel missing; an uncompressed tile 8 bytes short of its pixels. The
        # library writes past its tile buffer or reads past the chunk on each.
        "overlong-run.iff": iff([((0, 0, 3, 1), b"\x88\x10\x87\x20\x87\x30\x87\xff")]),
        "literal-past-chunk.iff": iff([((0, 0, 3, 1), b"\x87\x10\x87\x20\x87\x30\x07\xff")]),
        "missing-channel.iff": iff([((0, 0, 3, 1), b"\x87\x10\x87\x20\x87\x30")]),
        "short-stored-tile.iff": iff([((0, 0, 3, 1), bytes(range(24)))], compression=0),
        # Headers the library cannot read: without the RGB flag it reads uninitialised
        # memory, with the black-picture flag (0x10) it aborts.
        "no-colour.iff": iff([((0, 0, 3, 1), b"\x87\xff")], flags=0x2),
        "black-flag.iff": iff([((0, 0, 3, 1), b"\x87\x10\x87\x20\x87\x30\x87\xff")], flags=0x13),
        # A picture of two tiles placed at x = 2 (found by fuzzing): the library reads and
        # writes out of bounds, and crashed on a larger x.
        # A damaged picture behind 8 bytes the library skips as a chunk (found by fuzzing).
        "behind-a-chunk.iff": b"\xff" * 8 + iff([((0, 0, 3, 1), b"\x88\x10\x87\x20\x87\x30\x87\xff")]),
        "x-origin.iff": iff([((0, 0, 63, 1), b"\xff\x10\xff\x20\xff\x30\xff\xff"), ((64, 0, 64, 1), bytes(8))],
                            width=65, x=2),
        # DPX headers the image library trusts: user data claiming 2 GB (it took 10 GB and
        # 17 s), a picture of 8000x8000 over 60 bytes of samples (1 GB, read as success),
        # the samples cut short; 1-bit samples, which it reads into uninitialised memory.
        "huge-user-data.dpx": dpx(user=0x7FFFFFFF),
        "enormous-claim.dpx": dpx(8000, 8000, data=dpx()[2048:]),
        "truncated.dpx": dpx()[:2048 + 40],
        "one-bit.dpx": dpx(bits=1),
    }
    for name, data in files.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    print("wrote %d files to %s" % (len(files), OUT))


if __name__ == "__main__":
    sys.exit(main())
