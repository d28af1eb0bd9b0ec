#!/usr/bin/env python3
"""Every relative link in README.md and docs/*.md leads to a file or folder of the tree,
and a link's #anchor to a heading of its target page; every path of the tree the pages
name in code (`tests/faults`, `examples/slurm/submit-slurm`, ...) exists, so a file moved
or renamed without its page fails here.
    links_test.py"""

import re
import sys
import urllib.parse

from docs_text import ROOT, anchors, code_spans, links, pages, shell_lines, split

# Paths the pages name that are made by a build or a script, not kept in the tree.
MADE = {"build", "dist", "demo-out"}


def tree_path(word):
    """The path of the tree a word of code names, or None: a word whose first part is a
    top-level folder of the tree (benchmark names like `render/<d>/blur50` and patterns
    are not paths)."""
    word = word.strip("'\"(),;:")
    if "/" not in word or re.search(r"[<>*?{}$|#%=]", word) or word.startswith(("/", "-", "~", ".")):
        return None
    top = word.split("/", 1)[0]
    if top in MADE or not (ROOT / top).is_dir():
        return None
    return word


def main():
    failures = []
    for page in pages():
        text = page.read_text()
        name = page.relative_to(ROOT)
        prose, blocks = split(text)
        for number, target in links(prose):
            parsed = urllib.parse.urlsplit(target)
            if parsed.scheme or target.startswith("//"):
                continue  # not a file of the tree
            path = urllib.parse.unquote(parsed.path)
            goal = (page.parent / path).resolve() if path else page
            if not goal.exists():
                failures.append(f"{name}:{number}: the link {target} leads to no file ({goal})")
                continue
            if parsed.fragment and goal.suffix == ".md" and parsed.fragment not in anchors(goal.read_text()):
                failures.append(f"{name}:{number}: the link {target}: {goal.name} has no heading #{parsed.fragment}")
        words = [(number, word) for number, span in code_spans(prose) for word in span.split()]
        for block in blocks:
            words += [(number, word) for number, line in shell_lines(block) for word in line.split()]
        for number, word in words:
            path = tree_path(word)
            if path and not (ROOT / path).exists():
                failures.append(f"{name}:{number}: names {path}, which is not in the tree")
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    checked = len(pages())
    if failures:
        print(f"{len(failures)} broken link(s) or path(s) in {checked} pages", file=sys.stderr)
        return 1
    print(f"links and paths of {checked} pages lead where they say")
    return 0


if __name__ == "__main__":
    sys.exit(main())
