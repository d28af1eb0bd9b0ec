# corvel.render against the corvel command on the same pixels at all three depths, the
# parameter table, views and strides, threads, and every error path.
import ast
import concurrent.futures
import inspect
import os
import pathlib
import pydoc
import subprocess
import sys
import textwrap

import numpy as np
import OpenImageIO as oiio
import pytest

import corvel
from conftest import picture

DTYPES = [np.uint8, np.uint16, np.float32]

# (file the command reads and writes, OpenImageIO type) per dtype: 8-bit PNG, 16-bit TIFF,
# float OpenEXR; each renders at its own depth in the command.
FILES = {np.uint8: ("png", "uint8"), np.uint16: ("tif", "uint16"), np.float32: ("exr", "float")}

# Keyword values and the same settings as command-line options.
SETTINGS = [
    ({}, []),
    ({"edge_blur": 6}, ["--edge-blur", "6"]),
    ({"edge_blur": 7.9, "blur_direction": "horizontal", "edge_dilate": 3, "inner_feather": 4},
     ["--edge-blur", "7.9", "--blur-direction", "horizontal", "--edge-dilate", "3", "--inner-feather", "4"]),
    ({"edge_blur": 3, "blur_direction": "Vertical", "edge_dilate": 5, "invert_dilate": True},
     ["--edge-blur", "3", "--blur-direction", "vertical", "--edge-dilate", "5", "--invert-dilate"]),
    ({"edge_dilate": 8, "edge_blur": 4, "custom_color": True, "dilate_color": (32, 224, 255), "inner_feather": 0},
     ["--edge-dilate", "8", "--edge-blur", "4", "--custom-color", "--dilate-color", "20E0FF", "--inner-feather", "0"]),
    ({"edge_blur": 100, "edge_dilate": 100, "inner_feather": 100},
     ["--edge-blur", "100", "--edge-dilate", "100", "--inner-feather", "100"]),
]


def write_file(path, rgba, kind):
    spec = oiio.ImageSpec(rgba.shape[1], rgba.shape[0], 4, kind)
    spec.attribute("oiio:UnassociatedAlpha", 1)  # straight colour, stored as it is
    out = oiio.ImageOutput.create(str(path))
    assert out and out.open(str(path), spec), oiio.geterror()
    assert out.write_image(np.ascontiguousarray(rgba)), out.geterror()
    out.close()


def read_file(path, kind):
    config = oiio.ImageSpec()
    config.attribute("oiio:UnassociatedAlpha", 1)
    image = oiio.ImageInput.open(str(path), config)
    assert image, oiio.geterror()
    assert image.spec().format == oiio.TypeDesc(kind), f"{path} holds {image.spec().format}"
    pixels = image.read_image(format=kind)
    image.close()
    return pixels


def bits(a):
    """The array's bytes as unsigned integers: float compared bit for bit."""
    return a.view(np.uint32) if a.dtype == np.float32 else a


def render_with_command(command, tmp_path, rgba, options):
    ext, kind = FILES[rgba.dtype.type]
    src, dst = tmp_path / f"in.{ext}", tmp_path / f"out.{ext}"
    write_file(src, rgba, kind)
    # Straight alpha throughout: OpenEXR files count as premultiplied otherwise.
    run = subprocess.run([command, "render", str(src), str(dst), "--alpha", "straight", *options],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return read_file(dst, kind)


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: d.__name__)
@pytest.mark.parametrize("values,options", SETTINGS, ids=lambda s: repr(s) if isinstance(s, dict) else "")
def test_the_same_bits_as_the_command(corvel_command, tmp_path, dtype, values, options):
    rgba = picture(dtype)
    expected = render_with_command(corvel_command, tmp_path, rgba, options)
    got = corvel.render(rgba, **values)
    assert got.dtype == rgba.dtype and got.shape == rgba.shape
    assert np.array_equal(bits(got), bits(expected))
    if values:
        assert not np.array_equal(bits(got), bits(rgba)), "the settings changed nothing"


def test_defaults_and_table():
    table = corvel.params()
    assert [p["name"] for p in table] == ["edge_blur", "blur_direction", "edge_dilate", "invert_dilate",
                                          "custom_color", "dilate_color", "inner_feather"]
    defaults = {p["name"]: p["default"] for p in table}
    assert defaults == {"edge_blur": 0.0, "blur_direction": "both", "edge_dilate": 0.0, "invert_dilate": False,
                        "custom_color": False, "dilate_color": (255, 0, 0), "inner_feather": 10.0}
    blur = table[0]
    assert (blur["title"], blur["id"], blur["type"], blur["min"], blur["max"]) == ("Edge Blur", 1, "float", 0.0, 100.0)
    assert table[1]["choices"] == ("both", "horizontal", "vertical")
    # The defaults are the render's: no keywords and the declared values give the same bits.
    rgba = picture(np.uint16)
    assert np.array_equal(corvel.render(rgba), corvel.render(rgba, **defaults))


def test_signature_help_and_stub_follow_the_table():
    table = corvel.params()
    signature = inspect.signature(corvel.render)
    expected = ["rgba"] + [p["name"] for p in table] + ["threads", "out"]
    assert list(signature.parameters) == expected
    for p in table:
        assert signature.parameters[p["name"]].default == p["default"]
        assert signature.parameters[p["name"]].kind == inspect.Parameter.KEYWORD_ONLY
    text = pydoc.render_doc(corvel.render)
    assert "edge_blur=0.0" in text and "Edge Blur" in text and "MemoryError" in text
    # The stub beside the module declares the same keywords with the same defaults.
    stub = pathlib.Path(corvel.__file__).with_suffix(".pyi")
    tree = ast.parse(stub.read_text())
    render = next(n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == "render")
    names = [a.arg for a in render.args.args + render.args.kwonlyargs]
    assert names == expected
    stub_defaults = dict(zip([a.arg for a in render.args.kwonlyargs], render.args.kw_defaults))
    for p in table:
        assert ast.literal_eval(stub_defaults[p["name"]]) == p["default"], p["name"]
    assert corvel.__version__.count(".") == 3 and "release" in corvel.effect_version
    assert "Corvel" in corvel.about()


def views(rgba):
    """Views of a picture that are not C-contiguous, by name."""
    big = np.zeros((rgba.shape[0] * 2 + 1, rgba.shape[1] * 3, 6), rgba.dtype)
    big[1::2, ::3, 1:5] = rgba
    raw = np.zeros(rgba.nbytes + rgba.itemsize + 1, np.uint8)
    unaligned = np.ndarray(rgba.shape, rgba.dtype, buffer=raw.data, offset=1)  # misaligned for uint16, float
    unaligned[...] = rgba
    return {
        "every other row and column": rgba[::2, ::2],
        "reversed rows and columns": rgba[::-1, ::-1],
        "transposed": rgba.transpose(1, 0, 2),
        "Fortran order": np.asfortranarray(rgba),
        "inside a larger array": big[1::2, ::3, 1:5],
        "unaligned": unaligned,
        "one pixel broadcast": np.broadcast_to(rgba[5:6, 20:21], (9, 11, 4)),
        "channel-last of planes": np.moveaxis(np.ascontiguousarray(np.moveaxis(rgba, 2, 0)), 0, 2),
    }


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: d.__name__)
def test_views_render_as_their_copies(dtype):
    values = {"edge_blur": 5, "edge_dilate": 2, "inner_feather": 3}
    for name, view in views(picture(dtype)).items():
        expected = corvel.render(np.ascontiguousarray(view), **values)
        assert np.array_equal(bits(corvel.render(view, **values)), bits(expected)), name
        # Into an output that is a view too.
        holder = np.full((view.shape[1], view.shape[0], 4), 7, dtype)
        out = holder.transpose(1, 0, 2)
        assert corvel.render(view, out=out, **values) is out
        assert np.array_equal(bits(out), bits(expected)), name


def test_out_may_be_the_input():
    rgba = picture(np.float32)
    expected = corvel.render(rgba, edge_blur=9)
    assert corvel.render(rgba, edge_blur=9, out=rgba) is rgba
    assert np.array_equal(bits(rgba), bits(expected))
    # A new array is returned, the input untouched.
    again = picture(np.float32)
    result = corvel.render(again, edge_blur=9)
    assert result is not again and result.flags.c_contiguous and result.flags.writeable
    assert np.array_equal(bits(again), bits(picture(np.float32)))


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: d.__name__)
def test_a_copy_gives_the_worlds_bits_on_every_road(dtype):
    # With nothing to do, packed rows go straight through the conversions; a view whose
    # pixels are not packed, and an output overlapping the input, go through the worlds.
    rgba = picture(dtype)
    planes = np.moveaxis(np.ascontiguousarray(np.moveaxis(rgba, 2, 0)), 0, 2)
    expected = corvel.render(planes)
    assert np.array_equal(bits(corvel.render(rgba, threads=3)), bits(expected))
    flipped = np.full_like(rgba, 7)[::-1]
    assert corvel.render(rgba, out=flipped) is flipped
    assert np.array_equal(bits(flipped), bits(expected))
    shifted = np.zeros((rgba.shape[0] + 1,) + rgba.shape[1:], dtype)
    shifted[1:] = rgba
    corvel.render(shifted[1:], out=shifted[:-1])
    assert np.array_equal(bits(shifted[:-1]), bits(expected))
    in_place = rgba.copy()
    assert corvel.render(in_place, out=in_place) is in_place
    assert np.array_equal(bits(in_place), bits(expected))


def test_threads_give_the_same_bits():
    rgba = picture(np.uint8, 120, 140)
    one = corvel.render(rgba, edge_blur=12, edge_dilate=4, threads=1)
    for n in (2, 3, 7, None):
        assert np.array_equal(corvel.render(rgba, edge_blur=12, edge_dilate=4, threads=n), one), n


def test_python_threads_render_at_once():
    cases = [(dtype, seed, {"edge_blur": seed, "edge_dilate": seed % 4}) for seed in range(1, 9) for dtype in DTYPES]
    pictures = {(d, s): picture(d, 90, 110, seed=s) for d, s, _ in cases}
    alone = [corvel.render(pictures[d, s], threads=1, **v) for d, s, v in cases]
    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        together = list(pool.map(lambda c: corvel.render(pictures[c[0], c[1]], threads=2, **c[2]), cases))
    for case, a, b in zip(cases, alone, together):
        assert np.array_equal(bits(a), bits(b)), case[:2]


def test_float_values_outside_0_to_1_are_kept():
    rgba = np.array([[[2.5, -1.0, 0.5, 1.0], [np.inf, 0.25, 0.0, 0.5]]], np.float32)
    out = corvel.render(rgba)  # blur and dilate 0: a copy
    assert np.array_equal(bits(out), bits(rgba))


def error_cases():
    u8 = picture(np.uint8, 8, 9)
    return [
        # (what, call, exception, words in the message)
        ("a list", lambda: corvel.render(u8.tolist()), TypeError, ["rgba", "numpy.ndarray", "list"]),
        ("two dimensions", lambda: corvel.render(u8[..., 0]), ValueError, ["rgba", "(8, 9)", "(height, width, 4)"]),
        ("three channels", lambda: corvel.render(u8[..., :3]), ValueError, ["rgba", "(8, 9, 3)"]),
        ("four dimensions", lambda: corvel.render(u8[None]), ValueError, ["rgba", "(1, 8, 9, 4)"]),
        ("no pixels", lambda: corvel.render(u8[:0]), ValueError, ["rgba", "(0, 9, 4)", "at least one pixel"]),
        ("float64", lambda: corvel.render(u8.astype(np.float64)), TypeError, ["rgba", "float64", "uint8, uint16 or float32"]),
        ("int16", lambda: corvel.render(u8.astype(np.int16)), TypeError, ["rgba", "int16"]),
        ("bool", lambda: corvel.render(u8 > 3), TypeError, ["rgba", "bool"]),
        ("big-endian", lambda: corvel.render(u8.astype(">u2")), TypeError, ["rgba", ">u2", "byte order"]),
        ("unknown keyword", lambda: corvel.render(u8, edge_blurr=3), TypeError, ["edge_blurr", "edge_blur, "]),
        ("positional keyword", lambda: corvel.render(u8, 3), TypeError, ["positional"]),
        ("slider above", lambda: corvel.render(u8, edge_blur=100.5), ValueError, ["edge_blur=100.5", "Edge Blur", "0 to 100"]),
        ("slider below", lambda: corvel.render(u8, inner_feather=-1), ValueError, ["inner_feather=-1", "0 to 100"]),
        ("slider NaN", lambda: corvel.render(u8, edge_dilate=float("nan")), ValueError, ["edge_dilate=nan"]),
        ("slider infinite", lambda: corvel.render(u8, edge_dilate=float("inf")), ValueError, ["edge_dilate=inf"]),
        ("slider text", lambda: corvel.render(u8, edge_blur="3"), TypeError, ["edge_blur='3'", "a number"]),
        ("slider bool", lambda: corvel.render(u8, edge_blur=True), TypeError, ["edge_blur=True"]),
        ("slider None", lambda: corvel.render(u8, edge_blur=None), TypeError, ["edge_blur=None"]),
        ("choice unknown", lambda: corvel.render(u8, blur_direction="diagonal"), ValueError,
         ["blur_direction='diagonal'", "'both', 'horizontal' or 'vertical'"]),
        ("choice number", lambda: corvel.render(u8, blur_direction=2), TypeError, ["blur_direction=2"]),
        ("checkbox number", lambda: corvel.render(u8, invert_dilate=1), TypeError, ["invert_dilate=1", "True or False"]),
        ("checkbox text", lambda: corvel.render(u8, custom_color="yes"), TypeError, ["custom_color='yes'"]),
        ("colour text", lambda: corvel.render(u8, dilate_color="FF0000"), TypeError, ["dilate_color='FF0000'", "(r, g, b)"]),
        ("colour two", lambda: corvel.render(u8, dilate_color=(1, 2)), ValueError, ["dilate_color=(1, 2)"]),
        ("colour 256", lambda: corvel.render(u8, dilate_color=(0, 256, 0)), ValueError, ["dilate_color=(0, 256, 0)", "0 to 255"]),
        ("colour negative", lambda: corvel.render(u8, dilate_color=[0, 0, -1]), ValueError, ["dilate_color=[0, 0, -1]"]),
        ("colour float", lambda: corvel.render(u8, dilate_color=(0.5, 0, 0)), TypeError, ["dilate_color=(0.5, 0, 0)"]),
        ("colour number", lambda: corvel.render(u8, dilate_color=255), TypeError, ["dilate_color=255"]),
        ("threads 0", lambda: corvel.render(u8, threads=0), ValueError, ["threads=0", "1 to 1024"]),
        ("threads 1025", lambda: corvel.render(u8, threads=1025), ValueError, ["threads=1025"]),
        ("threads float", lambda: corvel.render(u8, threads=2.0), TypeError, ["threads=2.0"]),
        ("out a list", lambda: corvel.render(u8, out=[]), TypeError, ["out", "list"]),
        ("out shape", lambda: corvel.render(u8, out=np.zeros((9, 8, 4), np.uint8)), ValueError, ["out", "(9, 8, 4)", "(8, 9, 4)"]),
        ("out dtype", lambda: corvel.render(u8, out=np.zeros((8, 9, 4), np.uint16)), TypeError, ["out", "uint16", "uint8"]),
        ("out read-only", lambda: corvel.render(u8, out=np.broadcast_to(np.zeros(4, np.uint8), (8, 9, 4))), ValueError,
         ["out", "read-only"]),
    ]


@pytest.mark.parametrize("what,call,error,words", error_cases(), ids=lambda c: c if isinstance(c, str) else "")
def test_errors_name_the_argument(what, call, error, words):
    with pytest.raises(error) as caught:
        call()
    for word in words:
        assert word in str(caught.value), f"{what}: {word!r} not in {caught.value}"


def test_a_failed_call_leaves_out_untouched():
    u8 = picture(np.uint8, 8, 9)
    out = np.full_like(u8, 3)
    with pytest.raises(ValueError):
        corvel.render(u8, edge_blur=-2, out=out)
    assert (out == 3).all()


def test_a_picture_too_large_for_memory():
    # A broadcast array takes no memory of its own; the effect's worlds would.
    huge = np.broadcast_to(np.zeros((1, 1, 4), np.uint8), (70000, 70000, 4))
    with pytest.raises(MemoryError, match="70000x70000 uint8"):
        corvel.render(huge, edge_blur=2)


@pytest.mark.skipif(bool(os.environ.get("CORVEL_NO_ADDRESS_LIMIT")), reason="a sanitizer's shadow memory does not fit a cap")
@pytest.mark.parametrize("side", [6000, 20000])
def test_memory_running_out_mid_render_is_a_memory_error(side):
    # In a process whose address space is capped: the frame's own worlds fit (6000) and the
    # render's working worlds do not, or the frame's worlds do not fit (20000).
    script = textwrap.dedent(f"""
        import resource, sys
        import numpy as np
        import corvel
        rgba = np.broadcast_to(np.zeros((1, 1, 4), np.float32), ({side}, {side}, 4))
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, resource.RLIM_INFINITY))
        try:
            corvel.render(rgba, edge_blur=3, edge_dilate=2)
        except MemoryError as e:
            print("MemoryError:", e)
            # Memory is given back: a small render still works.
            print(corvel.render(np.zeros((4, 4, 4), np.float32), edge_blur=2).shape)
        """)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stderr
    assert f"MemoryError: not enough memory to render a {side}x{side} float32 picture" in run.stdout
    assert "(4, 4, 4)" in run.stdout
