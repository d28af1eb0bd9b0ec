#!/usr/bin/env python3
"""The time of one frame through each of the effect's fronts, against the effect alone and
the peers, with the targets marked; a plot of frame time against threads.

    bench-fronts.py --build DIR [--sizes 1920x1080,3840x2160] [--threads 1,2,4,8,all]
        [--rounds 2] [--reps 4] [--file-reps 2] [--json FILE] [--plot FILE.png] [--smoke]

DIR is a build tree with corvel-bench-fronts, the command, the Python module, corvel.so
and the OpenFX bundle with corvel-ofx-host (scripts/bench --fronts builds one in Release).
The picture is a soft disc with a 12-pixel edge over a transparent surround that holds
colour, rendered with Edge Blur 20 and Edge Dilate 10 ("blur20dilate10") and with
nothing to do (blur 0, dilate 0: "copy"), at 8, 16 bits and float, on each thread count
("all" is the machine's cores). The rows:

  effect alone    the render command on the standalone host (corvel-bench's render rows)
  runner API      RGBA buffer -> input world, render, output world -> RGBA buffer
  corvel.render   the Python module, numpy array in, into `out`
  frei0r          corvel.so as a frei0r host calls it: f0r_update on packed RGBA8888
                  (frei0r is 8-bit only; the filter takes the machine's core count, here
                  told the row's thread count)
  OpenFX          the bundle's render action driven by corvel-ofx-host, whose multithread
                  suite says the row's thread count
  corvel render   the command on an uncompressed TIFF into a TIFF, the whole process;
                  with --timing, its read / effect / write rows
  peers           OpenCV in Python doing the render's job (dilate, the box blurs, the edge
                  colour spread, a numpy composite) on cv2.setNumThreads(threads); numpy's
                  copy of the array (np.copyto, one thread); oiiotool copying the TIFF with
                  the command's output compression (--threads)

Every measurement runs in a process of its own (one untimed frame, then --reps timed
ones; the command and oiiotool --file-reps times, the input already in the page cache; the
command's copy path at all cores only), and each of --rounds
rounds takes all of them in a new shuffled order; the table shows each one's fastest
frame: on a shared machine other work only adds time, and the shuffling keeps a busy
minute from falling on one row and sparing its peer. --smoke: a 64x48 picture, threads 1
and 2, one round of one frame (checks that every part runs; its times mean nothing).

    bench-fronts.py worker python|opencv|numpy RAW WIDTH HEIGHT DEPTH THREADS BLUR DILATE REPS
prints "ms <milliseconds>" per timed frame (what the harness runs for the Python rows).
"""

import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

DEPTHS = ("8", "16", "float")
DTYPES = {"8": "uint8", "16": "uint16", "float": "float32"}
CASES = {"blur20dilate10": (20, 10), "copy": (0, 0)}
# The fronts, then the peers, in the table's order.
FRONTS = ("effect", "runner", "python", "frei0r", "ofx", "command")
LABELS = {
    "effect": "effect alone",
    "runner": "runner API",
    "python": "corvel.render (out=)",
    "frei0r": "frei0r f0r_update",
    "ofx": "OpenFX (corvel-ofx-host)",
    "command": "corvel render (whole run)",
    "command:read": "  read",
    "command:effect": "  effect",
    "command:write": "  write",
    "opencv": "OpenCV in Python (peer)",
    "oiiotool": "oiiotool copy (peer)",
    "numpy": "numpy copy (peer)",
}
# The fronts that hold the frame in memory: the targets on the effect alone apply to them.
MEMORY_FRONTS = ("runner", "python", "frei0r", "ofx")

# Targets.
ONE_THREAD_LIMIT = 1.15  # a front on one thread / the effect alone on one thread
COPY_LIMIT = 3.0  # a front's copy path / numpy's copy
SPEEDUP_8 = 4.0  # one thread / eight threads, at least
TWO_THREADS_LIMIT = 0.6  # two threads / one thread, at most (machines of fewer than 8 cores)
PEER_FACTOR = 2.0  # the OpenCV peer / a front, at least
OIIO_FACTOR = 1.2  # corvel render <= the effect alone + this x oiiotool's copy

MS = re.compile(r"^ms ([0-9.eE+-]+)$", re.M)


# ---- workers (run in processes of their own) ----

def worker(args):
    import numpy as np
    mode, raw, width, height, depth, threads, blur, dilate, reps = args
    width, height, threads, reps = int(width), int(height), int(threads), int(reps)
    blur, dilate = float(blur), float(dilate)
    rgba = np.fromfile(raw, dtype=DTYPES[depth]).reshape(height, width, 4)
    out = np.empty_like(rgba)
    if mode == "python":
        import corvel

        def frame():
            corvel.render(rgba, out=out, threads=threads, edge_blur=blur, edge_dilate=dilate)
    elif mode == "numpy":
        def frame():
            np.copyto(out, rgba)
    elif mode == "opencv":
        import cv2
        cv2.setNumThreads(threads)
        peer = OpenCvPeer(np, cv2, depth, blur, dilate)

        def frame():
            peer.render(rgba, out)
    else:
        sys.exit(f"bench-fronts: no worker {mode}")
    frame()
    for _ in range(reps):
        start = time.perf_counter()
        frame()
        print(f"ms {(time.perf_counter() - start) * 1e3:.4f}", flush=True)


class OpenCvPeer:
    """The render's job as a Python user writes it with OpenCV, as bench/bench_opencv.cpp's
    render peer does it in C++: alpha dilated by `dilate` and box-blurred twice by `blur`;
    a mask (alpha blurred twice by the inner feather, 10); the colour spread into the
    transparent surround up to 2 x blur + dilate + 5 pixels (the nearest visible pixel's,
    from distanceTransform's labels); that colour blurred twice by `blur`; the composite
    colour * mask + edge * (1 - mask) in numpy. Not bit-exact: the same amount of work."""

    FEATHER = 10

    def __init__(self, np, cv2, depth, blur, dilate):
        self.np, self.cv2 = np, cv2
        self.blur, self.dilate = int(blur), int(dilate)
        self.kernel = cv2.getStructuringElement(cv2.MORPH_RECT, (2 * self.dilate + 1, 2 * self.dilate + 1))
        self.spread = 2 * blur + dilate + 5
        self.scale = {"8": 1 / 255, "16": 1 / 65535, "float": 1.0}[depth]
        self.dtype = np.dtype(DTYPES[depth])

    def blur2(self, plane, r):
        k = (2 * r + 1, 2 * r + 1)
        return self.cv2.blur(self.cv2.blur(plane, k), k)

    def render(self, rgba, out):
        np, cv2 = self.np, self.cv2
        alpha = np.ascontiguousarray(rgba[:, :, 3])
        colour = np.ascontiguousarray(rgba[:, :, :3])
        out_alpha = self.blur2(cv2.dilate(alpha, self.kernel), self.blur)
        mask = self.blur2(alpha, self.FEATHER)
        transparent = (alpha == 0).astype(np.uint8)
        distance, labels = cv2.distanceTransformWithLabels(transparent, cv2.DIST_L2, cv2.DIST_MASK_5,
                                                           labelType=cv2.DIST_LABEL_PIXEL)
        visible = colour[alpha != 0]
        if len(visible):
            near = (transparent != 0) & (distance <= self.spread)
            colour[near] = visible[labels[near] - 1]
        edge = self.blur2(colour, self.blur)
        weight = mask.astype(np.float32)[:, :, None] * np.float32(self.scale)
        blended = colour * weight + edge * (np.float32(1) - weight)
        if self.dtype.kind != "f":
            blended += np.float32(0.5)
        out[:, :, :3] = blended
        out[:, :, 3] = out_alpha


# ---- the picture ----

def picture(width, height, depth):
    """A soft disc with a 12-pixel edge, colour gradients with a little noise everywhere
    (also under alpha 0), as straight RGBA of the depth's file type."""
    import numpy as np
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    radius = min(width, height) * 0.35
    d = radius - np.hypot(x - width * 0.5, y - height * 0.5)
    a = np.clip(0.5 + d / 12.0, 0.0, 1.0)
    noise = np.random.default_rng(12345).random((height, width), dtype=np.float32) * 0.06
    rgba = np.stack([np.clip(0.2 + 0.6 * x / width + noise, 0, 1), np.clip(0.7 - 0.5 * y / height + noise, 0, 1),
                     np.clip(0.3 + 0.3 * np.sin(x * 0.003 + y * 0.002) + noise, 0, 1), a], axis=-1)
    if depth == "8":
        return np.floor(rgba * 255 + 0.5).astype(np.uint8)
    if depth == "16":
        return np.floor(rgba * 65535 + 0.5).astype(np.uint16)
    return rgba.astype(np.float32)


def write_tiff(path, rgba):
    """Uncompressed TIFF with straight alpha, through OpenImageIO's Python module."""
    import OpenImageIO as oiio
    types = {"uint8": oiio.UINT8, "uint16": oiio.UINT16, "float32": oiio.FLOAT}
    spec = oiio.ImageSpec(rgba.shape[1], rgba.shape[0], 4, types[str(rgba.dtype)])
    spec.attribute("compression", "none")
    spec.attribute("oiio:UnassociatedAlpha", 1)
    out = oiio.ImageOutput.create(path)
    if not out or not out.open(path, spec) or not out.write_image(rgba) or not out.close():
        sys.exit(f"bench-fronts: cannot write {path}: {oiio.geterror()}")


def tiff_compression(path):
    import OpenImageIO as oiio
    image = oiio.ImageInput.open(path)
    if not image:
        sys.exit(f"bench-fronts: cannot read {path}: {oiio.geterror()}")
    compression = image.spec().get_string_attribute("compression") or "none"
    image.close()
    return compression


# ---- the harness ----

class Paths:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        find = {
            "bench": "bench/corvel-bench-fronts",
            "corvel": "cli/corvel",
            "frei0r": "frei0r/corvel.so",
            "ofx_host": "ofx/corvel-ofx-host",
            "ofx": "ofx/Corvel.ofx.bundle/Contents/Linux-x86-64/Corvel.ofx",
            "python": "python/corvel/__init__.py",
        }
        for key, rel in find.items():
            path = os.path.join(self.build, rel)
            if not os.path.exists(path):
                sys.exit(f"bench-fronts: {path} is missing (build the fronts in {self.build})")
            setattr(self, key, path)
        self.pythonpath = os.path.join(self.build, "python")
        self.oiiotool = shutil.which("oiiotool")
        if not self.oiiotool:
            sys.exit("bench-fronts: oiiotool is missing (Debian's openimageio-tools)")


def run_frames(args, env=None):
    """Runs a worker; returns its frame times (ms)."""
    proc = subprocess.run(args, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        sys.exit(f"bench-fronts: {' '.join(args)} failed ({proc.returncode}): {proc.stderr.strip()[-2000:]}")
    times = [float(t) for t in MS.findall(proc.stdout)]
    if not times:
        sys.exit(f"bench-fronts: {' '.join(args)} printed no times")
    return times


TIMING = re.compile(r"\b(read|effect|write)\b[ =:]+([0-9.]+) ?(ms|s)\b")


def timed_process(args):
    """Runs a command; returns (wall ms, {part: ms} from a --timing line)."""
    start = time.perf_counter()
    proc = subprocess.run(args, capture_output=True, text=True)
    wall = (time.perf_counter() - start) * 1e3
    if proc.returncode != 0:
        sys.exit(f"bench-fronts: {' '.join(args)} failed ({proc.returncode}): {proc.stderr.strip()[-2000:]}")
    parts = {}
    for line in (proc.stdout + proc.stderr).splitlines():
        for name, value, unit in TIMING.findall(line):
            parts[name] = float(value) * (1e3 if unit == "s" else 1.0)
    return wall, parts


class Bench:
    def __init__(self, opts, paths, work):
        self.opts, self.paths, self.work = opts, paths, work
        self.results = {}  # (row, size, depth, case, threads) -> [ms]
        self.command_has_timing = "--timing" in subprocess.run(
            [paths.corvel, "render", "--help"], capture_output=True, text=True).stdout

    def add(self, key, times):
        self.results.setdefault(key, []).extend(times)

    def files(self, size, depth):
        base = os.path.join(self.work, f"{size}-{depth}")
        return base + ".raw", base + ".tif"

    def tasks(self):
        """Every measurement: (key, callable adding its times)."""
        tasks = []
        reps = self.opts.reps
        p = self.paths
        env = dict(os.environ, PYTHONPATH=p.pythonpath + os.pathsep + os.environ.get("PYTHONPATH", ""))
        for size in self.opts.sizes:
            w, h = size.split("x")
            for depth in DEPTHS:
                raw, tif = self.files(size, depth)
                for case, (blur, dilate) in CASES.items():
                    for t in self.opts.threads:
                        common = [raw, w, h, depth, str(t), str(blur), str(dilate), str(reps)]
                        key = (size, depth, case, t)
                        for mode in ("effect", "runner"):
                            tasks.append(((mode,) + key, [p.bench, mode] + common, None))
                        tasks.append((("python",) + key, [sys.executable, __file__, "worker", "python"] + common, env))
                        if depth == "8":
                            tasks.append((("frei0r",) + key, [p.bench, "frei0r"] + common + [p.frei0r], None))
                        tasks.append((("ofx",) + key, [p.ofx_host, "bench", p.ofx] + common, None))
                        # The command's copy path at the default thread count only: each run
                        # is a whole process that reads and writes the file.
                        if case == "blur20dilate10" or t == self.opts.threads[-1]:
                            tasks.append((("command",) + key, None, (tif, t, blur, dilate)))
                        if case == "blur20dilate10":
                            tasks.append((("opencv",) + key,
                                          [sys.executable, __file__, "worker", "opencv"] + common, env))
                            tasks.append((("oiiotool",) + key, None, (tif, t)))
                tasks.append((("numpy", size, depth, "copy", 1),
                              [sys.executable, __file__, "worker", "numpy", raw, w, h, depth, "1", "0", "0", str(reps)],
                              env))
        return tasks

    def run_command(self, key, tif, threads, blur, dilate):
        out = os.path.join(self.work, "out.tif")
        args = [self.paths.corvel, "render", tif, out, "--threads", str(threads), "--edge-blur", str(blur),
                "--edge-dilate", str(dilate)] + (["--timing"] if self.command_has_timing else [])
        for _ in range(self.opts.file_reps):
            wall, parts = timed_process(args)
            self.add(key, [wall])
            for name, ms in parts.items():
                self.add((f"command:{name}",) + key[1:], [ms])

    def run_oiiotool(self, key, tif, threads):
        out = os.path.join(self.work, "oiio.tif")
        args = [self.paths.oiiotool, "--threads", str(threads), tif, "--compression",
                self.compression[(key[1], key[2])], "-o", out]
        for _ in range(self.opts.file_reps):
            self.add(key, [timed_process(args)[0]])

    def prepare(self):
        self.compression = {}
        for size in self.opts.sizes:
            w, h = (int(v) for v in size.split("x"))
            for depth in DEPTHS:
                raw, tif = self.files(size, depth)
                rgba = picture(w, h, depth)
                rgba.tofile(raw)
                write_tiff(tif, rgba)
                # oiiotool copies with what the command writes.
                out = os.path.join(self.work, "probe.tif")
                timed_process([self.paths.corvel, "render", tif, out, "--edge-blur", "1"])
                self.compression[(size, depth)] = tiff_compression(out)

    def run(self):
        self.prepare()
        tasks = self.tasks()
        rng = random.Random(self.opts.seed)
        for r in range(self.opts.rounds):
            rng.shuffle(tasks)
            started = time.monotonic()
            for i, (key, args, extra) in enumerate(tasks):
                if key[0] == "command":
                    self.run_command(key, *extra)
                elif key[0] == "oiiotool":
                    self.run_oiiotool(key, *extra)
                else:
                    self.add(key, run_frames(args, env=extra))
            print(f"round {r + 1}/{self.opts.rounds}: {len(tasks)} measurements in "
                  f"{time.monotonic() - started:.0f} s", file=sys.stderr)
        return {k: min(v) for k, v in self.results.items()}


# ---- the table ----

def fmt_ms(t):
    if t is None:
        return "-"
    return f"{t:.0f}" if t >= 100 else f"{t:.1f}" if t >= 1 else f"{t:.2f}"


def verdict(ok):
    return "met" if ok else "MISSED"


def analyse(best, sizes, threads, cores):
    """The table's rows and the targets: (rows, checks). A row is (size, depth, case, row
    name, {threads: ms}, {column: text}); a check is (target, where, value text, met)."""
    rows, checks = [], []
    two_core = cores < 8
    scaling_name = "2t/1t <= 0.6" if two_core else "1t/8t >= 4"
    scale_at = 2 if two_core else 8
    all_t = threads[-1]

    def get(row, size, depth, case, t):
        return best.get((row, size, depth, case, t))

    for size in sizes:
        for depth in DEPTHS:
            for case in CASES:
                names = list(FRONTS) + ["command:read", "command:effect", "command:write"]
                names += ["opencv", "oiiotool"] if case == "blur20dilate10" else ["numpy"]
                for name in names:
                    if name == "numpy":
                        times = {1: best.get(("numpy", size, depth, "copy", 1))}
                    else:
                        times = {t: get(name, size, depth, case, t) for t in threads}
                    if all(v is None for v in times.values()):
                        if name == "frei0r":
                            rows.append((size, depth, case, name, {}, {"note": "frei0r is 8-bit only"}))
                        continue
                    cols = {}
                    label = f"corvel render {name.split(':')[1]}" if name.startswith("command:") else LABELS[name]
                    where = f"{size} {depth} {case} {label.strip()}"
                    front_like = name in MEMORY_FRONTS or name == "command:effect"
                    effect1 = get("effect", size, depth, case, 1)
                    if front_like and case == "blur20dilate10" and times.get(1) and effect1:
                        r = times[1] / effect1
                        cols["1t/effect"] = f"{r:.2f} {verdict(r <= ONE_THREAD_LIMIT)}"
                        checks.append((f"one thread within {ONE_THREAD_LIMIT}x of the effect alone", where, f"{r:.2f}",
                                       r <= ONE_THREAD_LIMIT))
                    if (front_like or name == "effect") and case == "blur20dilate10" and times.get(1) and \
                            times.get(scale_at):
                        if two_core:
                            r = times[2] / times[1]
                            ok = r <= TWO_THREADS_LIMIT
                        else:
                            r = times[1] / times[8]
                            ok = r >= SPEEDUP_8
                        cols["scaling"] = f"{r:.2f} {verdict(ok)}"
                        checks.append((f"threads: {scaling_name}", where, f"{r:.2f}", ok))
                    if (front_like or name == "effect") and case == "blur20dilate10":
                        ratios = [get("opencv", size, depth, case, t) / times[t] for t in threads
                                  if times.get(t) and get("opencv", size, depth, case, t)]
                        if ratios:
                            r = min(ratios)
                            cols["opencv/front"] = f"{r:.2f} {verdict(r >= PEER_FACTOR)}"
                            checks.append((f"at least {PEER_FACTOR}x faster than OpenCV in Python (worst thread count)",
                                           where, f"{r:.2f}", r >= PEER_FACTOR))
                    numpy = best.get(("numpy", size, depth, "copy", 1))
                    if front_like and case == "copy" and times.get(all_t) and numpy:
                        r = times[all_t] / numpy
                        cols["copy/numpy"] = f"{r:.1f} {verdict(r <= COPY_LIMIT)}"
                        checks.append((f"copy path within {COPY_LIMIT}x numpy's copy ({all_t} threads)", where,
                                       f"{r:.1f}", r <= COPY_LIMIT))
                    if name == "command" and case == "blur20dilate10":
                        worst = None
                        for t in threads:
                            e, o = get("effect", size, depth, case, t), get("oiiotool", size, depth, case, t)
                            if times.get(t) and e and o:
                                r = times[t] / (e + OIIO_FACTOR * o)
                                worst = r if worst is None else max(worst, r)
                        if worst is not None:
                            cols["cmd/(effect+1.2 oiio)"] = f"{worst:.2f} {verdict(worst <= 1)}"
                            checks.append(("corvel render <= effect + 1.2 x oiiotool's copy (worst thread count)",
                                           where, f"{worst:.2f}", worst <= 1))
                    rows.append((size, depth, case, name, times, cols))
    return rows, checks


TARGET_COLUMNS = ("1t/effect", "scaling", "opencv/front", "copy/numpy", "cmd/(effect+1.2 oiio)")


def print_table(rows, checks, threads, cores, header):
    scaling = "2t/1t <= 0.6" if cores < 8 else "1t/8t >= 4"
    titles = {"1t/effect": "1t/effect <= 1.15", "scaling": scaling, "opencv/front": "opencv/front >= 2",
              "copy/numpy": "copy/numpy <= 3", "cmd/(effect+1.2 oiio)": "cmd/(effect+1.2 oiio) <= 1"}
    head = ["size", "depth", "case", "front"] + [f"{t}t ms" for t in threads] + [titles[c] for c in TARGET_COLUMNS]
    table = [head]
    for size, depth, case, name, times, cols in rows:
        cells = [size, depth, case, LABELS[name]]
        if "note" in cols:
            cells += [cols["note"]] + [""] * (len(threads) - 1 + len(TARGET_COLUMNS))
        else:
            cells += [fmt_ms(times.get(t)) if t in times else "" for t in threads]
            cells += [cols.get(c, "") for c in TARGET_COLUMNS]
        table.append(cells)
    print(header)
    print()
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join("---" if i < 4 else "---:" for i in range(len(head))) + "|")
    for cells in table[1:]:
        print("| " + " | ".join(cells) + " |")
    print()
    print("targets:")
    print()
    groups = {}
    for target, where, value, ok in checks:
        groups.setdefault(target, []).append((where, value, ok))
    for target, items in groups.items():
        missed = [f"{w} ({v})" for w, v, ok in items if not ok]
        print(f"- {target}: {len(items) - len(missed)} of {len(items)} met" + ("; missed: " + ", ".join(missed)
                                                                                if missed else ""))


def plot(path, best, sizes, threads, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(len(sizes), len(DEPTHS), figsize=(5.2 * len(DEPTHS), 4.2 * len(sizes)), squeeze=False)
    styles = {"effect": ("black", "-", "o"), "runner": ("tab:blue", "-", "s"), "python": ("tab:orange", "-", "^"),
              "frei0r": ("tab:green", "-", "v"), "ofx": ("tab:red", "-", "D"), "command": ("tab:purple", "-", "x"),
              "command:effect": ("tab:purple", ":", "x"), "opencv": ("tab:gray", "--", "o"),
              "oiiotool": ("tab:brown", "--", "+")}
    case = "blur20dilate10"
    for i, size in enumerate(sizes):
        for j, depth in enumerate(DEPTHS):
            ax = axes[i][j]
            for name, (colour, line, marker) in styles.items():
                pts = [(t, best[(name, size, depth, case, t)]) for t in threads if (name, size, depth, case, t) in best]
                if pts:
                    ax.plot([p[0] for p in pts], [p[1] for p in pts], line, color=colour, marker=marker,
                            label=LABELS[name].strip())
            numpy = best.get(("numpy", size, depth, "copy", 1))
            if numpy:
                ax.axhline(numpy, color="tab:cyan", linestyle=":", label="numpy copy")
            ax.set_xscale("log", base=2)
            ax.set_yscale("log")
            ax.set_xticks(threads)
            ax.set_xticklabels([str(t) for t in threads])
            ax.set_title(f"{size}, {depth}{'-bit' if depth != 'float' else ''}")
            ax.set_xlabel("threads")
            ax.set_ylabel("ms per frame")
            ax.grid(True, which="both", alpha=0.3)
    handles, labels = axes[0][0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=5, frameon=False)
    fig.suptitle(title)
    fig.tight_layout(rect=(0, 0.08, 1, 0.96))
    fig.savefig(path, dpi=90)
    plt.close(fig)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "worker":
        if len(sys.argv) != 11:
            sys.exit(__doc__)
        return worker(sys.argv[2:])
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--sizes", default="1920x1080,3840x2160")
    parser.add_argument("--threads", default="1,2,4,8,all")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--reps", type=int, default=4)
    parser.add_argument("--file-reps", type=int, default=2)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--json")
    parser.add_argument("--plot")
    parser.add_argument("--smoke", action="store_true")
    opts = parser.parse_args()
    cores = os.cpu_count() or 1
    if opts.smoke:
        opts.sizes, opts.threads, opts.rounds, opts.reps, opts.file_reps = "64x48", "1,2", 1, 1, 1
    opts.sizes = opts.sizes.split(",")
    threads = []
    for t in opts.threads.split(","):
        n = cores if t == "all" else int(t)
        if n not in threads:
            threads.append(n)
    opts.threads = sorted(threads)
    paths = Paths(opts.build)
    commit = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)), "log", "-1", "--format=%h %cs"],
                            capture_output=True, text=True).stdout.strip() or "unknown commit"
    work = tempfile.mkdtemp(prefix="corvel-bench-fronts-")
    load_before = os.getloadavg()[0]
    started = time.monotonic()
    try:
        bench = Bench(opts, paths, work)
        best = bench.run()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    load_after = os.getloadavg()[0]
    rows, checks = analyse(best, opts.sizes, opts.threads, cores)
    header = (f"One frame through each front (ms), fastest of {opts.rounds} rounds x {opts.reps} frames "
              f"({opts.file_reps} runs of the command and oiiotool); a soft disc with an edge; {cores} cores, load "
              f"average {load_before:.1f} at the start and {load_after:.1f} at the end "
              f"({(time.monotonic() - started) / 60:.0f} min); commit {commit}" +
              ("; --smoke: the times mean nothing" if opts.smoke else "") +
              ("" if bench.command_has_timing else "; corvel render has no --timing: read/effect/write not split"))
    print_table(rows, checks, opts.threads, cores, header)
    # What one thread moves, for the rows that memory bandwidth bounds.
    speeds = []
    for size in opts.sizes:
        w, h = (int(v) for v in size.split("x"))
        for depth in DEPTHS:
            t = best.get(("numpy", size, depth, "copy", 1))
            if t:
                frame = w * h * 4 * {"8": 1, "16": 2, "float": 4}[depth]
                speeds.append(f"{size} {depth}: {2 * frame / t / 1e6:.0f} GB/s")
    print("\nnumpy's copy, bytes read and written on one thread: " + ", ".join(speeds))
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump({"cores": cores, "commit": commit, "threads": opts.threads, "sizes": opts.sizes,
                       "load": [load_before, load_after],
                       "results": [{"row": k[0], "size": k[1], "depth": k[2], "case": k[3], "threads": k[4], "ms": v}
                                   for k, v in sorted(best.items(), key=str)],
                       "checks": [{"target": c[0], "where": c[1], "value": c[2], "met": c[3]} for c in checks]},
                      f, indent=1)
    if opts.plot:
        plot(opts.plot, best, opts.sizes, opts.threads,
             f"Corvel: one frame, blur 20 + dilate 10, against threads ({cores} cores, {commit})")
        print(f"\nplot: {opts.plot}")


if __name__ == "__main__":
    main()
