#!/usr/bin/env python3
"""Prints the table of a corvel-bench JSON result: time, ns per pixel, ratio to the frame
copy of the same depth and to the OpenCV peer, then the performance targets.

Usage: bench-table.py RESULT.json

Each benchmark's fastest run is used (interference from other work on the machine only
adds time); when the file holds aggregates only, their median.
"""
import json
import re
import sys

# Every benchmark works on one frame of this size (bench/frames.h).
PIXELS = 3840 * 2160
DEPTHS = ("8", "16", "float")

# Our benchmark -> its OpenCV peer.
PEERS = [
    (r"blurAlpha/(\w+)/(\d+)", r"opencv/blur2/\1/\2"),
    (r"blurColorChannels/(\w+)/(\d+)", r"opencv/blur2rgb/\1/\2"),
    (r"morphAlpha/grow/(\w+)/(\d+)", r"opencv/dilate/\1/\2"),
    (r"morphAlpha/shrink/(\w+)/(\d+)", r"opencv/erode/\1/\2"),
    (r"render/(\w+)/blur20dilate10", r"opencv/render/\1/blur20dilate10"),
]

UNIT_TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def load(path):
    with open(path) as f:
        data = json.load(f)
    medians, runs, order = {}, {}, []
    for b in data.get("benchmarks", []):
        name = re.sub(r"/real_time$", "", b.get("run_name", b["name"]))
        if name not in order:
            order.append(name)
        ms = b["real_time"] * UNIT_TO_MS[b.get("time_unit", "ns")]
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = ms
        elif not b.get("error_occurred"):
            runs.setdefault(name, []).append(ms)
    times = {n: min(runs[n]) if n in runs else medians.get(n) for n in order}
    return sorted(order, key=sort_key), {n: t for n, t in times.items() if t is not None}


def depth_of(name):
    return next((p for p in name.split("/") if p in DEPTHS), None)


def peer_of(name):
    for pattern, peer in PEERS:
        if re.fullmatch(pattern, name):
            return re.sub(pattern, peer, name)
    return None


# Table order within a depth: the frame copy, our operators, their OpenCV peers (both by
# radius), then the renders. The runs come shuffled, so the order is not the file's.
FAMILIES = ("memcpy", "blurAlpha", "blurColorChannels", "morphAlpha/grow", "morphAlpha/shrink", "extendEdgeColor",
            "opencv/blur2", "opencv/blur2rgb", "opencv/dilate", "opencv/erode", "render", "opencv/render")


def sort_key(name):
    d = depth_of(name)
    # The longest family name the benchmark starts with ("opencv/blur2rgb", not "opencv/blur2").
    matches = [i for i, f in enumerate(FAMILIES) if name.startswith(f + "/")]
    family = max(matches, key=lambda i: len(FAMILIES[i])) if matches else len(FAMILIES)
    if family == 0:
        group = 0
    elif name.startswith(("render/", "opencv/render/")):
        group = 3
    elif name.startswith("opencv/"):
        group = 2
    else:
        group = 1
    last = name.rsplit("/", 1)[-1]
    radius = int(last) if last.isdigit() else 0
    return (DEPTHS.index(d) if d in DEPTHS else len(DEPTHS), group, radius, family, name)


def ratio(t, name, times):
    return t / times[name] if name in times and times[name] > 0 else None


def fmt(x, pattern):
    return format(x, pattern) if x is not None else ""


def table(order, times):
    rows = [("name", "ms", "ns/px", "x memcpy", "x opencv")]
    for name in order:
        if name not in times:
            continue
        t = times[name]
        d = depth_of(name)
        peer = peer_of(name)
        rows.append((name, f"{t:.2f}", f"{t * 1e6 / PIXELS:.2f}",
                     fmt(ratio(t, f"memcpy/{d}", times) if d else None, ".2f"),
                     fmt(ratio(t, peer, times) if peer else None, ".2f")))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for i, r in enumerate(rows):
        print("  ".join([r[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(r[1:], widths[1:])]))
        if i == 0:
            print("  ".join("-" * w for w in widths))


def targets(times):
    """(description, measured ratio, limit) for every target whose benchmarks ran."""
    checks = []

    def check(text, a, b, limit):
        if a in times and b in times:
            checks.append((text, times[a] / times[b], limit))

    for d in DEPTHS:
        for op in ("blurAlpha", "blurColorChannels", "morphAlpha/grow", "morphAlpha/shrink", "extendEdgeColor"):
            check(f"{op}/{d}: r=50 / r=1", f"{op}/{d}/50", f"{op}/{d}/1", 1.25)
        for r in ("1", "8", "50"):
            check(f"blurAlpha/{d}/{r} / opencv/blur2", f"blurAlpha/{d}/{r}", f"opencv/blur2/{d}/{r}", 1.0)
            check(f"blurColorChannels/{d}/{r} / opencv/blur2rgb", f"blurColorChannels/{d}/{r}",
                  f"opencv/blur2rgb/{d}/{r}", 1.0)
        for r, limit in (("8", 1.0), ("50", 0.5)):
            check(f"morphAlpha/grow/{d}/{r} / opencv/dilate", f"morphAlpha/grow/{d}/{r}", f"opencv/dilate/{d}/{r}",
                  limit)
            check(f"morphAlpha/shrink/{d}/{r} / opencv/erode", f"morphAlpha/shrink/{d}/{r}",
                  f"opencv/erode/{d}/{r}", limit)
        check(f"render/{d}/blur20dilate10 / opencv/render", f"render/{d}/blur20dilate10",
              f"opencv/render/{d}/blur20dilate10", 0.7)
    check("render/8/blur20dilate10 / memcpy/8", "render/8/blur20dilate10", "memcpy/8", 20.0)
    return checks


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    order, times = load(sys.argv[1])
    table(order, times)
    checks = targets(times)
    if checks:
        print("\ntargets")
        width = max(len(c[0]) for c in checks)
        for text, value, limit in checks:
            verdict = "ok" if value <= limit else "MISSED"
            print(f"{text.ljust(width)}  {value:6.2f}  <= {limit:<5}  {verdict}")


if __name__ == "__main__":
    main()
