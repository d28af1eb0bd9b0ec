#!/usr/bin/env python3
"""Runs scripts/bench-fronts.py --smoke on a build and checks what it made: a measurement
for every front, peer, depth, case and thread count, every row in the printed table,
every target checked and a PNG plot. The times themselves are not looked at.

    fronts_smoke.py BENCH_FRONTS_PY BUILD_DIR
Exits 77 (skipped) when OpenCV's or matplotlib's Python modules are missing (scripts/test
installs them)."""
import json
import os
import subprocess
import sys
import tempfile


def main():
    script, build = sys.argv[1:3]
    for module in ("cv2", "matplotlib", "OpenImageIO", "numpy"):
        try:
            __import__(module)
        except ImportError:
            print(f"skipped: no Python module {module}")
            return 77
    failures = []

    def check(ok, what):
        print(("ok " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory() as work:
        result, picture = os.path.join(work, "fronts.json"), os.path.join(work, "fronts.png")
        proc = subprocess.run([sys.executable, script, "--build", build, "--smoke", "--json", result, "--plot", picture],
                              capture_output=True, text=True, timeout=280)
        check(proc.returncode == 0, f"bench-fronts.py --smoke exits 0 ({proc.returncode}: {proc.stderr.strip()[-1500:]})")
        if proc.returncode != 0:
            return 1
        with open(result) as f:
            data = json.load(f)
        with open(picture, "rb") as f:
            check(f.read(8) == b"\x89PNG\r\n\x1a\n", "the plot is a PNG")

    threads = data["threads"]
    check(threads == [1, 2], f"threads 1 and 2 ({threads})")
    have = {(r["row"], r["size"], r["depth"], r["case"], r["threads"]) for r in data["results"] if r["ms"] > 0}
    timing = any(r["row"].startswith("command:") for r in data["results"])
    for depth in ("8", "16", "float"):
        for case in ("blur20dilate10", "copy"):
            rows = ["effect", "runner", "python", "ofx", "command"] + (["frei0r"] if depth == "8" else [])
            rows += ["command:read", "command:effect", "command:write"] if timing else []
            rows += ["opencv", "oiiotool"] if case == "blur20dilate10" else []
            for row in rows:
                # The command's copy path runs at all cores (the last thread count) only.
                wanted = threads[-1:] if row.startswith("command") and case == "copy" else threads
                missing = [t for t in wanted if (row, "64x48", depth, case, t) not in have]
                check(not missing, f"{row} {depth} {case}: a time at every thread count (missing {missing})")
        check(("numpy", "64x48", depth, "copy", 1) in have, f"numpy copy {depth}")
        check(("frei0r", "64x48", depth, "copy", 1) not in have or depth == "8", f"no frei0r at {depth}")

    lines = proc.stdout.splitlines()
    head = next((l for l in lines if l.startswith("| size |")), "")
    columns = [c.strip() for c in head.strip("|").split("|")]
    check(columns[:6] == ["size", "depth", "case", "front", "1t ms", "2t ms"] and len(columns) == 11,
          f"the table's columns ({columns})")
    body = [l for l in lines if l.startswith("| 64x48 |")]
    check(all(len(l.strip("|").split("|")) == len(columns) for l in body), "every row has every column")
    check(sum("frei0r is 8-bit only" in l for l in body) == 4, "frei0r's 16-bit and float rows say it is 8-bit only")
    per_depth = 15 + (6 if timing else 0)
    check(len(body) == 3 * per_depth, f"{3 * per_depth} rows ({len(body)})")
    targets = {c["target"].split(" (")[0] for c in data["checks"]}
    wanted = {"one thread within 1.15x of the effect alone", "at least 2.0x faster than OpenCV in Python",
              "copy path within 3.0x numpy's copy", "corvel render <= effect + 1.2 x oiiotool's copy"}
    check(wanted <= targets, f"every target checked ({sorted(targets)})")
    check(all(c["met"] in (True, False) for c in data["checks"]), "each check met or missed")
    check(any(l.startswith("targets") for l in lines), "the targets' summary is printed")
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
