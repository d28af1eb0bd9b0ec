#!/usr/bin/env python3
"""Frames a host wrote through corvel.so against `corvel render --depth 8` of the same input.

  frames.py same OUT REF [OUT REF ...]
      OUT (RGBA) equals REF on every pixel where REF's alpha is above 0; where it is 0, OUT
      is 0 in all four channels (the filter hands hosts no colour under transparent pixels).
  frames.py opaque OUT REF [OUT REF ...]
      OUT has no alpha (the host dropped it): its colour equals REF's where REF's alpha is
      above 0, and is black where it is 0. REF must have such pixels with colour, or the
      check would prove nothing.

Reads with OpenImageIO; exits 1 and names the first wrong pixel of each wrong frame.
"""
import sys

import numpy as np
import OpenImageIO as oiio


def read(path):
    # The file's own values: OpenImageIO would otherwise multiply PNG colour by alpha.
    config = oiio.ImageSpec()
    config.attribute("oiio:UnassociatedAlpha", 1)
    image = oiio.ImageInput.open(path, config)
    if image is None:
        raise SystemExit(f"{path}: {oiio.geterror()}")
    spec = image.spec()
    pixels = image.read_image(0, 0, 0, spec.nchannels, oiio.UINT8)
    image.close()
    return pixels.reshape(spec.height, spec.width, spec.nchannels)


def check(mode, out_path, ref_path):
    out, ref = read(out_path), read(ref_path)
    if ref.shape[2] != 4:
        return f"{ref_path} has no alpha"
    if out.shape[:2] != ref.shape[:2]:
        return f"{out_path} is {out.shape[1]}x{out.shape[0]}, {ref_path} {ref.shape[1]}x{ref.shape[0]}"
    shown = ref[..., 3] > 0
    if mode == "same":
        if out.shape[2] != 4:
            return f"{out_path} has {out.shape[2]} channels, not RGBA"
        expected = np.where(shown[..., None], ref, 0)
    else:
        if out.shape[2] != 3:
            return f"{out_path} has {out.shape[2]} channels, not RGB"
        if not (~shown & ref[..., :3].any(axis=2)).any():
            return f"{ref_path} has no colour under alpha 0: the case shows nothing"
        expected = np.where(shown[..., None], ref[..., :3], 0)
    wrong = (out != expected).any(axis=2)
    if wrong.any():
        y, x = (int(v) for v in np.argwhere(wrong)[0])
        return (f"{out_path}: {int(wrong.sum())} pixel(s) differ, first ({x}, {y}): {out[y, x].tolist()}"
                f" where {expected[y, x].tolist()} was expected")
    return None


def main(argv):
    if len(argv) < 4 or argv[1] not in ("same", "opaque") or len(argv) % 2:
        print(__doc__, file=sys.stderr)
        return 2
    problems = [p for p in (check(argv[1], argv[i], argv[i + 1]) for i in range(2, len(argv), 2)) if p]
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
