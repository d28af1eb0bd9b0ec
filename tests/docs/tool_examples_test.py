#!/usr/bin/env python3
"""The examples of docs/video-tools.md and docs/python.md, run by the real programs:
    tool_examples_test.py video CORVEL FREI0R_DIR
        every ffmpeg, melt and gst-launch-1.0 line of the page's shell blocks runs as
        written with FREI0R_PATH=FREI0R_DIR, in a scratch folder holding the inputs it
        names (in.png, the frames shot.0000.png to shot.0002.png, shot.mov made from them
        as QuickTime Animation, a profile file my_profile of their size), and must exit 0
        and write its output;
    tool_examples_test.py python CORVEL
        run by the interpreter the module is built for, with the module on PYTHONPATH:
        every python3 -c line of the page's shell blocks, and every python block; a block that
        uses `plate` and `prob` gets them from the sample picture, and a block the page
        follows with "Each output frame equals `corvel render IN OUT OPTIONS`" gets IN's
        frames (its range(A, B)) and must write OUT's frames with the pixels of that very
        corvel render line, read back with OpenImageIO.
Exits 77 (skipped) when a program or OpenImageIO's Python module is not installed."""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

from docs_text import ROOT, shell_lines, split

SKIP = 77
PATTERN = re.compile(r"#+|%0?[1-9]?d")


class Run:
    def __init__(self, corvel):
        self.corvel = corvel
        self.scratch = tempfile.mkdtemp(prefix="corvel-docs-")
        self.failures = []
        self.lines = 0

    def fail(self, where, message):
        self.failures.append(f"{where}: {message}")

    def sample(self, path, width, height):
        subprocess.run([self.corvel, "make-sample", path, "--width", str(width), "--height", str(height)], check=True)

    def folder(self, fixtures):
        """A new folder holding a copy of every file in FIXTURES."""
        folder = tempfile.mkdtemp(dir=self.scratch)
        for name in os.listdir(fixtures):
            shutil.copy(os.path.join(fixtures, name), folder)
        return folder

    def execute(self, where, argv, cwd, env, shown):
        self.lines += 1
        try:
            result = subprocess.run(argv, cwd=cwd, env=env, capture_output=True, text=True,
                                    stdin=subprocess.DEVNULL, timeout=300)
        except subprocess.TimeoutExpired:
            self.fail(where, f"`{shown}` did not end within 300 s")
            return None
        if result.returncode != 0:
            self.fail(where, f"`{shown}` exited with {result.returncode}: {result.stderr.strip()[-2000:]}")
            return None
        return result

    def finish(self, what):
        shutil.rmtree(self.scratch, ignore_errors=True)
        for failure in self.failures:
            print("FAIL:", failure, file=sys.stderr)
        if self.failures:
            return 1
        if self.lines == 0:
            print(f"FAIL: the page holds no {what} example", file=sys.stderr)
            return 1
        print(f"{self.lines} {what} examples of the docs run as written")
        return 0


def page_blocks(name):
    page = ROOT / "docs" / name
    prose, blocks = split(page.read_text())
    return page.relative_to(ROOT), prose, blocks


def written(folder, name):
    """Whether the file NAME, or for a pattern (%04d, %d) a file of it, is in FOLDER."""
    if PATTERN.search(name):
        regex = re.compile(r" *-?\d+".join(re.escape(part) for part in PATTERN.split(name)) + "$")
        return any(regex.match(f) for f in os.listdir(folder))
    return os.path.isfile(os.path.join(folder, name))


def video_output(words):
    """The file a line of ffmpeg, melt or gst-launch-1.0 writes."""
    if words[0] == "ffmpeg":
        return words[-1]
    if words[0] == "melt":
        consumer = words[words.index("-consumer") + 1]
        return consumer.split(":", 1)[1]
    locations = [w.split("=", 1)[1] for w in words if w.startswith("location=")]
    return locations[-1]


def video(corvel, plugin_dir):
    for tool in ("ffmpeg", "melt", "gst-launch-1.0"):
        if not shutil.which(tool):
            print(f"skipped: {tool} is not installed")
            return SKIP
    run = Run(corvel)
    fixtures = os.path.join(run.scratch, "fixtures")
    os.makedirs(fixtures)
    # 64 wide: ffmpeg's rows reach frei0r filters shifted at widths that are not a multiple
    # of 16 (the page says so).
    run.sample(os.path.join(fixtures, "in.png"), 64, 32)
    for frame in range(3):
        shutil.copy(os.path.join(fixtures, "in.png"), os.path.join(fixtures, f"shot.{frame:04d}.png"))
    subprocess.run(["ffmpeg", "-v", "error", "-i", os.path.join(fixtures, "shot.%04d.png"), "-c:v", "qtrle",
                    "-pix_fmt", "argb", os.path.join(fixtures, "shot.mov")], check=True, stdin=subprocess.DEVNULL)
    with open(os.path.join(fixtures, "my_profile"), "w") as profile:
        profile.write("description=64x32\nframe_rate_num=25\nframe_rate_den=1\nwidth=64\nheight=32\n"
                      "progressive=1\nsample_aspect_num=1\nsample_aspect_den=1\ndisplay_aspect_num=2\n"
                      "display_aspect_den=1\ncolorspace=709\n")
    env = dict(os.environ, FREI0R_PATH=os.path.abspath(plugin_dir), HOME=run.scratch,
               GST_REGISTRY=os.path.join(run.scratch, "gst-registry.bin"))
    name, _, blocks = page_blocks("video-tools.md")
    for block in blocks:
        if block[1] not in ("", "sh", "bash"):
            continue
        for number, line in shell_lines(block):
            words = shlex.split(line, comments=True)
            if not words or words[0] not in ("ffmpeg", "melt", "gst-launch-1.0"):
                continue
            where, folder = f"{name}:{number}", run.folder(fixtures)
            if run.execute(where, words, folder, env, shlex.join(words)) is None:
                continue
            output = video_output(words)
            if not written(folder, output):
                run.fail(where, f"`{shlex.join(words)}` wrote no {output}")
    return run.finish("ffmpeg, melt and gst-launch-1.0")


PRELUDE = """
import numpy as _np
import OpenImageIO as _oiio
_sample = _oiio.ImageBuf({sample!r}).get_pixels(_oiio.FLOAT)
plate = _np.ascontiguousarray(_sample[..., :3], _np.float32)
prob = _np.ascontiguousarray(_sample[..., 3], _np.float32)
"""

COMPARE = """
import sys
import OpenImageIO as oiio
import numpy as np
for made, reference in zip(sys.argv[1::2], sys.argv[2::2]):
    a, b = oiio.ImageBuf(made), oiio.ImageBuf(reference)
    if a.has_error or b.has_error or a.spec().format != b.spec().format:
        sys.exit(f"{made}: not read as {reference} is ({a.geterror()} {b.geterror()})")
    if not np.array_equal(a.get_pixels(a.spec().format), b.get_pixels(b.spec().format)):
        sys.exit(f"{made} differs from {reference}")
"""


def frame_path(pattern, frame):
    return PATTERN.sub(lambda m: f"{frame:0{len(m.group(0))}d}" if m.group(0)[0] == "#" else m.group(0) % frame,
                       pattern)


def python(corvel):
    interpreter = sys.executable
    if subprocess.run([interpreter, "-c", "import OpenImageIO, numpy"], capture_output=True).returncode != 0:
        print(f"skipped: {interpreter} has no OpenImageIO or numpy")
        return SKIP
    run = Run(corvel)
    fixtures = os.path.join(run.scratch, "fixtures")
    os.makedirs(fixtures)
    sample = os.path.join(run.scratch, "sample.png")
    run.sample(sample, 48, 32)
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    name, prose, blocks = page_blocks("python.md")
    prose_lines = prose.split("\n")
    for block in blocks:
        first, language, lines = block
        where = f"{name}:{first}"
        if language in ("", "sh", "bash"):
            for number, line in shell_lines(block):
                words = shlex.split(line, comments=True)
                if words[:2] == ["python3", "-c"]:
                    run.execute(f"{name}:{number}", [interpreter] + words[1:], run.folder(fixtures), env,
                                shlex.join(words))
            continue
        if language != "python":
            continue
        code = "\n".join(lines)
        folder = run.folder(fixtures)
        # The claim that follows the block, if any: its frames equal a corvel render line.
        after = " ".join(prose_lines[first - 1 + len(lines):first - 1 + len(lines) + 6])
        claim = re.search(r"Each output frame equals `(corvel render [^`]+)`", after)
        reference = None
        if claim:
            words = shlex.split(claim.group(1))
            source, target = words[2], words[3]
            frames = range(*map(int, re.search(r"range\((\d+), (\d+)\)", code).groups()))
            for frame in frames:
                path = os.path.join(folder, frame_path(source, frame))
                os.makedirs(os.path.dirname(path), exist_ok=True)
                shutil.copy(sample, path)
            os.makedirs(os.path.join(folder, os.path.dirname(target)), exist_ok=True)
            reference = (words, target, frames)
        script = os.path.join(folder, "example.py")
        with open(script, "w") as f:
            f.write(PRELUDE.format(sample=sample) + code + "\n")
        if run.execute(where, [interpreter, script], folder, env, f"the python block at line {first}") is None:
            continue
        if reference:
            words, target, frames = reference
            folder_ref = os.path.join(folder, "reference")
            os.makedirs(folder_ref)
            line = [corvel] + words[1:3] + [os.path.join("reference", os.path.basename(target))] + words[4:]
            if run.execute(where, line, folder, env, shlex.join(words)) is None:
                continue
            pairs = []
            for frame in frames:
                pairs += [frame_path(target, frame), os.path.join("reference", os.path.basename(frame_path(target, frame)))]
            compared = subprocess.run([interpreter, "-c", COMPARE] + pairs, cwd=folder, capture_output=True, text=True)
            if compared.returncode != 0:
                run.fail(where, f"the block's frames are not those of `{claim.group(1)}`: {compared.stderr.strip()}")
    return run.finish("Python")


def main():
    mode = sys.argv[1]
    corvel = os.path.abspath(sys.argv[2])
    if mode == "video":
        return video(corvel, sys.argv[3])
    if mode == "python":
        return python(corvel)
    print("usage: tool_examples_test.py video CORVEL FREI0R_DIR | python CORVEL", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
