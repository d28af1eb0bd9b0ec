#!/usr/bin/env python3
"""Prints the table of corvel-bench JSON results: time, ns per pixel, ratio to the frame
copy of the same depth and to the OpenCV peer, then the performance targets.

Usage: bench-table.py RESULT.json... [--windows RESULT.json...]

Each benchmark's fastest run over all the files is used (interference from other work on
the machine only adds time); when the files hold aggregates only, their median. With
--windows, the results after it are the Windows build's (run under Wine in the same
session): a second table shows them with one more column, Windows time / Linux time, and
the target that the Windows build stays within 1.1 x the Linux build. Its OpenCV ratios
are to the Linux OpenCV peers (OpenCV is not built for Windows).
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
    (r"render/(\w+)/blur20dilate10/threads:(\d+)", r"opencv/render/\1/blur20dilate10/threads:\2"),
]

# A render against the OpenCV render that does the same work, at the same thread count:
# at most this ratio (integers, float).
RENDER_PEER_LIMIT = {"8": 0.7, "16": 0.7, "float": 1.0}
# A render on two threads against itself on one.
TWO_THREADS_LIMIT = 0.55

UNIT_TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def load(paths):
    medians, runs, order = {}, {}, []
    for path in paths:
        with open(path) as f:
            data = json.load(f)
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


# The Windows build's limit relative to the Linux build, for every operator and render.
WINDOWS_LIMIT = 1.1


def table(order, times, peers=None, linux=None):
    """One row per benchmark. `peers` holds the OpenCV times (default: `times`); with
    `linux`, two more columns: time / Linux time and whether it is within WINDOWS_LIMIT."""
    peers = times if peers is None else peers
    rows = [("name", "ms", "ns/px", "x memcpy", "x opencv") + (("x linux", "<= 1.1") if linux else ())]
    for name in order:
        if name not in times:
            continue
        t = times[name]
        d = depth_of(name)
        peer = peer_of(name)
        row = (name, f"{t:.2f}", f"{t * 1e6 / PIXELS:.2f}",
               fmt(ratio(t, f"memcpy/{d}", times) if d else None, ".2f"),
               fmt(ratio(t, peer, peers) if peer else None, ".2f"))
        if linux:
            r = ratio(t, name, linux)
            verdict = "" if r is None or name.startswith("memcpy/") else "ok" if r <= WINDOWS_LIMIT else "MISSED"
            row += (fmt(r, ".2f"), verdict)
        rows.append(row)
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
        for threads in ("", "/threads:2"):
            check(f"render/{d}/blur20dilate10{threads} / opencv/render{threads}", f"render/{d}/blur20dilate10{threads}",
                  f"opencv/render/{d}/blur20dilate10{threads}", RENDER_PEER_LIMIT[d])
        check(f"render/{d}/blur20dilate10: 256x256 region / whole frame", f"render/{d}/blur20dilate10/region256",
              f"render/{d}/blur20dilate10", 0.1)
    check("render/8/blur20dilate10 / memcpy/8", "render/8/blur20dilate10", "memcpy/8", 20.0)
    for name in sorted(times, key=sort_key):
        if name.startswith("render/") and name.endswith("/threads:2"):
            one = name[: -len("/threads:2")]
            check(f"{name} / one thread", name, one, TWO_THREADS_LIMIT)
    return checks


def print_targets(checks):
    if checks:
        print("\ntargets")
        width = max(len(c[0]) for c in checks)
        for text, value, limit in checks:
            verdict = "ok" if value <= limit else "MISSED"
            print(f"{text.ljust(width)}  {value:6.2f}  <= {limit:<5}  {verdict}")


def main():
    args = sys.argv[1:]
    split = args.index("--windows") if "--windows" in args else len(args)
    linux_paths, windows_paths = args[:split], args[split + 1:]
    if not linux_paths or (split < len(args) and not windows_paths):
        sys.exit(__doc__)
    order, times = load(linux_paths)
    if windows_paths:
        print("Linux build")
    table(order, times)
    print_targets(targets(times))
    if windows_paths:
        worder, wtimes = load(windows_paths)
        print("\nWindows build (Corvel.aex's compiler and flags) under Wine; x opencv is to the Linux OpenCV peer")
        table(worder, wtimes, peers={**times, **wtimes}, linux=times)
        checks = [(f"Windows {n} / Linux", wtimes[n] / times[n], WINDOWS_LIMIT) for n in worder
                  if n in wtimes and n in times and not n.startswith("memcpy/")]
        missed = [c for c in checks if c[1] > c[2]]
        print(f"\nWindows within {WINDOWS_LIMIT} x Linux: {len(checks) - len(missed)} of {len(checks)} ok"
              + (f", MISSED: {', '.join(c[0].split()[1] for c in missed)}" if missed else ""))
        print_targets(targets(wtimes | {n: t for n, t in times.items() if n.startswith("opencv/")}))


if __name__ == "__main__":
    main()
