#!/usr/bin/env python3
"""The pages' command lines, run by the real command, so that an example with an option or
a value the command no longer takes fails here:
  - every `corvel ...` line of a shell block in README.md and docs/*.md runs as written, in
    a scratch folder holding the input it names (the sample picture the command makes,
    48x32, in the input's format; a frame pattern gets a file per frame of its --frames, or
    three frames), and must exit 0 and write the outputs it names;
  - the farm lines (examples/slurm/submit-slurm ..., sbatch ... slurm-render.sbatch ...)
    pass their `corvel render` arguments: run with --memory-estimate, as submit-slurm runs
    them, on the first frame;
  - every --option in a code span that starts with `corvel SUB`, and every code span of
    docs/command.md that starts with an option, is an option of that subcommand's --help.
    examples_test.py CORVEL"""

import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

from docs_text import ROOT, code_spans, pages, shell_lines, split

PATTERN = re.compile(r"#+|%0?[1-9]?d")
SHELL_LANGUAGES = {"", "sh", "bash", "shell", "console"}


def help_options(corvel, sub):
    """{option: takes a value} from `corvel [SUB] --help`: the option lines of its Options
    block, where a value's type name follows the option after one space."""
    text = subprocess.run([corvel] + ([sub] if sub else []) + ["--help"], capture_output=True, text=True,
                          check=True).stdout
    options, inside = {}, False
    for line in text.split("\n"):
        if re.match(r"^[A-Za-z]*[Oo]ptions:$", line):
            inside = True
            continue
        if inside and not line.strip():
            inside = False
        if not inside:
            continue
        match = re.match(r"^\s+((?:-\w,)?--[\w-]+)( \S)?", line)
        if match:
            for name in match.group(1).split(","):
                options[name] = bool(match.group(2))
    return options


def subcommands(corvel):
    text = subprocess.run([corvel, "--help"], capture_output=True, text=True, check=True).stdout
    block = text.split("Subcommands:", 1)[1]
    return [m.group(1) for m in re.finditer(r"^\s+(\S+)\s", block, re.M)]


def frame_name(pattern, frame):
    def one(match):
        token = match.group(0)
        if token.startswith("#"):
            return f"{frame:0{len(token)}d}"
        return token % frame
    return PATTERN.sub(one, pattern)


def frame_range(words):
    if "--frames" in words:
        first, last = re.fullmatch(r"(-?\d+)-(-?\d+)", words[words.index("--frames") + 1]).groups()
        return range(int(first), int(last) + 1)
    return range(1, 4)


class Checker:
    def __init__(self, corvel):
        self.corvel = corvel
        self.subs = subcommands(corvel)
        self.options = {sub: help_options(corvel, sub) for sub in self.subs}
        self.options[None] = help_options(corvel, None)
        self.failures = []
        self.lines = 0
        self.scratch = tempfile.mkdtemp(prefix="corvel-docs-")
        self.samples = {}  # extension: the sample picture in that format

    def fail(self, where, message):
        self.failures.append(f"{where}: {message}")

    def positionals(self, sub, args):
        """The arguments of SUB that are not options or option values."""
        takes = self.options.get(sub, {})
        out, skip = [], False
        for arg in args:
            if skip:
                skip = False
            elif arg.startswith("-") and not re.fullmatch(r"-\d.*", arg):
                skip = takes.get(arg.split("=", 1)[0], False) and "=" not in arg
            else:
                out.append(arg)
        return out

    def make_input(self, folder, name, words, first_frame_only):
        if PATTERN.search(name) and not os.path.exists(os.path.join(folder, name)) and "--literal" not in words:
            names = [frame_name(name, frame) for frame in frame_range(words)]
            names = names[:1] if first_frame_only else names
        else:
            names = [name]
        for each in names:
            path = os.path.join(folder, each)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            extension = os.path.splitext(each)[1]
            if extension not in self.samples:
                self.samples[extension] = os.path.join(self.scratch, "sample" + extension)
                subprocess.run([self.corvel, "make-sample", self.samples[extension], "--width", "48", "--height", "32"],
                               check=True)
            shutil.copyfile(self.samples[extension], path)

    def run(self, where, words, estimate_only=False):
        """Runs corvel WORDS... in a scratch folder of its own with the input it names (for
        --memory-estimate, which reads the first frame's header alone, its first frame)."""
        self.lines += 1
        folder = tempfile.mkdtemp(dir=self.scratch)
        sub = words[1] if len(words) > 1 and words[1] in self.subs else None
        places = self.positionals(sub, words[2:]) if sub in ("render", "preview") else []
        if sub in ("render", "preview") and len(places) == 2:
            self.make_input(folder, places[0], words, estimate_only)
            os.makedirs(os.path.join(folder, os.path.dirname(places[1])), exist_ok=True)
        result = subprocess.run([self.corvel] + words[1:], cwd=folder, capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, timeout=300)
        shown = shlex.join(words)
        if result.returncode != 0:
            self.fail(where, f"`{shown}` exited with {result.returncode}: {result.stderr.strip()}")
            return result
        if sub is None or sub in ("params", "about"):
            if not result.stdout.strip():
                self.fail(where, f"`{shown}` printed nothing")
        elif not estimate_only and len(places) == 2:
            out = places[1]
            found = (glob.glob(os.path.join(folder, PATTERN.sub("*", out))) if PATTERN.search(out)
                     and "--literal" not in words else [p for p in [os.path.join(folder, out)] if os.path.isfile(p)])
            if not found:
                self.fail(where, f"`{shown}` wrote no {out}")
        return result

    def farm(self, where, words):
        """The corvel render arguments of a farm line, checked with --memory-estimate."""
        if words[0].endswith("submit-slurm"):
            args = words[1:]
            while args and re.fullmatch(r"--[\w-]+=.*", args[0]):
                args.pop(0)  # sbatch's options, before IN
        else:
            script = next(i for i, w in enumerate(words) if w.endswith("slurm-render.sbatch"))
            args = words[script + 1:]
        result = self.run(where, ["corvel", "render"] + args + ["--memory-estimate"], estimate_only=True)
        if result.returncode == 0 and "memory_bytes" not in result.stdout:
            self.fail(where, f"--memory-estimate printed no memory_bytes: {result.stdout}")

    def spans(self, page, prose):
        name = page.relative_to(ROOT)
        for number, span in code_spans(prose):
            words = span.split()
            if words[0] == "corvel" and len(words) > 1 and words[1] in self.subs:
                sub, rest = words[1], words[2:]
            elif words[0] == "corvel":
                sub, rest = None, words[1:]
            elif page.name == "command.md" and re.match(r"--\w", words[0]):
                sub, rest = "render", words
            else:
                continue
            known = set(self.options[sub])
            if sub == "render" and page.name == "command.md":
                known |= set(self.options["preview"]) | set(self.options[None])
            for word in rest:
                option = re.match(r"(--[a-z][\w-]*)", word)
                if option and option.group(1) not in known:
                    self.fail(f"{name}:{number}", f"`{span}`: {option.group(1)} is no option of corvel {sub or ''}")

    def check(self):
        for page in pages():
            name = page.relative_to(ROOT)
            prose, blocks = split(page.read_text())
            self.spans(page, prose)
            for block in blocks:
                if block[1] not in SHELL_LANGUAGES:
                    continue
                for number, line in shell_lines(block):
                    try:
                        words = shlex.split(line, comments=True)
                    except ValueError:
                        continue  # not shell (a block of output)
                    if not words:
                        continue
                    where = f"{name}:{number}"
                    if words[0] == "corvel":
                        self.run(where, words)
                    elif words[0].endswith("submit-slurm") or (
                            words[0] == "sbatch" and any(w.endswith("slurm-render.sbatch") for w in words)):
                        self.farm(where, words)
        shutil.rmtree(self.scratch, ignore_errors=True)


def main():
    checker = Checker(os.path.abspath(sys.argv[1]))
    checker.check()
    for failure in checker.failures:
        print("FAIL:", failure, file=sys.stderr)
    if checker.failures:
        return 1
    if checker.lines == 0:
        print("FAIL: the pages hold no corvel command line", file=sys.stderr)
        return 1
    print(f"{checker.lines} command lines of the docs run as written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
