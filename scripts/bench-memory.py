#!/usr/bin/env python3
"""Peak resident memory of `corvel render` on frame sequences, against the effect's floor.

For 8-bit PNG, 16-bit TIFF and float OpenEXR frames (8-bit TIFF on request; 3840x2160
by default) it renders a 4-frame sequence with --edge-blur 20 --edge-dilate 10 at --jobs 1, 2 and 4 and prints,
for each run: the peak resident memory of the process (getrusage of the child), the
six-plane floor (the effect's input, output and four working worlds per frame in
flight), their ratio, the command's own estimate (its process share and one job's bytes
per frame in flight, as the memory budget computes them), the time and the frames per
second (the whole command: start-up, reads, renders, writes). The frames are
made by the command itself (make-sample, then rendered to each type), in a scratch
folder that is removed afterwards.

    scripts/bench-memory.py --corvel build/bench-memory/cli/corvel [--size 3840x2160]
        [--frames 4] [--jobs 1,2,4] [--formats png,tif,exr] (also tif8: 8-bit TIFF)

scripts/bench --memory builds the command in Release and runs this.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

FORMATS = {
    # name: (file extension, depth the frames are stored and rendered at, bytes per world pixel)
    "png": ("png", "8", 4),
    "tif": ("tif", "16", 8),
    "tif8": ("tif", "8", 4),
    "exr": ("exr", "float", 16),
}
EFFECT = ["--edge-blur", "20", "--edge-dilate", "10"]
MB = 1e6


def run(args, env=None):
    """Runs args; returns (exit code, stderr, peak resident bytes, seconds)."""
    start = time.monotonic()
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    err = proc.stderr.read().decode(errors="replace")
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, err, usage.ru_maxrss * 1024, time.monotonic() - start


def must(args, env=None):
    code, err, _, _ = run(args, env)
    if code != 0:
        sys.exit(f"bench-memory: {' '.join(args)} failed ({code}): {err.strip()}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corvel", required=True)
    parser.add_argument("--size", default="3840x2160")
    parser.add_argument("--frames", type=int, default=4)
    parser.add_argument("--jobs", default="1,2,4")
    parser.add_argument("--formats", default="png,tif,exr")
    opts = parser.parse_args()
    width, height = (int(v) for v in opts.size.split("x"))
    jobs_list = [int(j) for j in opts.jobs.split(",")]
    formats = opts.formats.split(",")
    corvel = os.path.abspath(opts.corvel)

    work = tempfile.mkdtemp(prefix="corvel-bench-memory-")
    try:
        base = os.path.join(work, "base.png")
        must([corvel, "make-sample", base, "--width", str(width), "--height", str(height)])
        for name in formats:
            ext, depth, _ = FORMATS[name]
            first = os.path.join(work, f"{name}.0001.{ext}")
            if name == "png":
                shutil.copy(base, first)
            else:
                must([corvel, "render", base, first, "--depth", depth])
            for f in range(2, opts.frames + 1):
                shutil.copy(first, os.path.join(work, f"{name}.{f:04d}.{ext}"))

        _, _, idle, _ = run([corvel, "params"])
        # The estimate is what the command says when told (by the variable meant for
        # tests) that no memory is available; the jobs asked for are still honoured.
        env = dict(os.environ, CORVEL_TEST_MEMORY_AVAILABLE="1")
        rows = []
        for name in formats:
            ext, depth, world_px = FORMATS[name]
            plane = width * height * world_px
            for jobs in jobs_list:
                out = os.path.join(work, "out")
                shutil.rmtree(out, ignore_errors=True)
                os.mkdir(out)
                args = [corvel, "render", os.path.join(work, f"{name}.####.{ext}"),
                        os.path.join(out, f"o.####.{ext}"), "--jobs", str(jobs)] + EFFECT
                code, err, peak, seconds = run(args, env)
                if code != 0:
                    sys.exit(f"bench-memory: {' '.join(args)} failed ({code}): {err.strip()}")
                in_flight = min(jobs, opts.frames)
                floor = 6 * plane * in_flight
                m = re.search(r"takes about ([0-9.]+) (MB|GB)", err)
                estimate = None
                if m:
                    per_job = float(m.group(1)) * (1e9 if m.group(2) == "GB" else 1e6)
                    estimate = 128 * 2**20 + per_job * in_flight
                rows.append((name, depth, jobs, peak, floor, estimate, seconds))

        print(f"corvel render, {opts.frames} frames of {width}x{height}, {' '.join(EFFECT)}; "
              f"the process alone: {idle / MB:.0f} MB")
        head = ("format", "depth", "jobs", "peak MB", "6-plane floor MB", "peak/floor", "estimate MB",
                "peak/estimate", "seconds", "frames/s")
        table = [head]
        for ext, depth, jobs, peak, floor, estimate, seconds in rows:
            table.append((ext, depth, str(jobs), f"{peak / MB:.0f}", f"{floor / MB:.0f}", f"{peak / floor:.2f}",
                          f"{estimate / MB:.0f}" if estimate else "-",
                          f"{peak / estimate:.2f}" if estimate else "-", f"{seconds:.1f}",
                          f"{opts.frames / seconds:.2f}"))
        widths = [max(len(r[i]) for r in table) for i in range(len(head))]
        for i, r in enumerate(table):
            print("  ".join(c.rjust(w) if i and k >= 2 else c.ljust(w) for k, (c, w) in enumerate(zip(r, widths))))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
