"""The Corvel edge effect on numpy arrays.

``corvel.render(rgba, ...)`` takes an H x W x 4 RGBA array with straight alpha, of dtype
uint8, uint16 or float32 and any strides, and returns a new array of the same dtype and
shape (or fills ``out``) with the effect applied: the alpha edge blurred, the matte grown
or shrunk, the edge coloured with the picture's own edge colours (or a custom colour) and
blended in through an inner feather. The bits are those of the ``corvel render`` command
and of the plug-ins: uint8 renders at 8 bits, uint16 at 16 bits (as the command renders
16-bit files), float32 at float depth (values outside 0..1 kept).

``corvel.params()`` lists the keywords of ``render`` with their ranges and defaults, as the
effect declares them.
"""

import inspect as _inspect

from ._corvel import __version__, about, effect_version, params
from . import _corvel

__all__ = ["render", "params", "about", "effect_version", "__version__"]


def render(rgba, *, threads=None, out=None, **values):
    return _corvel.render(rgba, threads=threads, out=out, **values)


def _render_signature():
    keyword = _inspect.Parameter.KEYWORD_ONLY
    parameters = [_inspect.Parameter("rgba", _inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    for p in params():
        parameters.append(_inspect.Parameter(p["name"], keyword, default=p["default"]))
    parameters.append(_inspect.Parameter("threads", keyword, default=None))
    parameters.append(_inspect.Parameter("out", keyword, default=None))
    return _inspect.Signature(parameters)


def _render_doc():
    lines = [
        "The effect on an RGBA array.",
        "",
        "rgba: numpy.ndarray of shape (height, width, 4), RGBA with straight (not",
        "    premultiplied) alpha, dtype uint8, uint16 or float32; any strides (views,",
        "    slices, transposes). uint8 renders at 8 bits, uint16 at 16 bits (the command's",
        "    16-bit files), float32 at float depth.",
        "",
        "The effect's parameters (keyword only; corvel.params() lists them):",
    ]
    for p in params():
        lines.append(f"  {p['name']} = {p['default']!r}: {p['title']}, {p['description']}")
    lines += [
        "  threads = None: threads of the per-pixel pass, 1 to 1024 (None: the machine's cores)",
        "  out = None: an array of rgba's shape and dtype to write into (it may be rgba itself)",
        "",
        "Returns a new array of rgba's dtype and shape, or out. The GIL is released while",
        "rendering, so several threads can render at once.",
        "",
        "Raises TypeError or ValueError naming the argument and what it takes (shape, dtype,",
        "a keyword's type or range), MemoryError when the picture does not fit in memory.",
    ]
    return "\n".join(lines)


render.__signature__ = _render_signature()
render.__doc__ = _render_doc()
