#!/usr/bin/env python3
"""README.md's shape: its first lines are the two set-up commands (CI and newcomers run
them from there), both executable scripts of the tree; below them one screen, with a link
to every page of docs/, so each page is found from the README and the details stay in
the pages.
    readme_test.py"""

import os
import sys

from docs_text import ROOT, links, split

SETUP = [
    "scripts/demo    # install what is needed, build, render the bundled sample and a preview",
    "scripts/test    # install what is needed, build and run the whole test suite",
]
SCREEN = 45  # lines below the set-up block


def main():
    text = (ROOT / "README.md").read_text()
    lines = text.rstrip("\n").split("\n")
    failures = []
    prose, blocks = split(text)
    first = blocks[0] if blocks else None
    # The title, a blank line, then the block.
    if not first or first[0] != 4 or first[1] != "sh" or first[2] != SETUP:
        failures.append("README.md does not start with its title and the two set-up commands:\n  "
                        + "\n  ".join(SETUP))
    for line in SETUP:
        script = ROOT / line.split()[0]
        if not (script.is_file() and os.access(script, os.X_OK)):
            failures.append(f"{script.relative_to(ROOT)} is not an executable file")
    if first:
        below = len(lines) - (first[0] + len(first[2]))
        if below > SCREEN:
            failures.append(f"README.md runs {below} lines below the set-up commands, more than one screen "
                            f"({SCREEN}): details belong in a page of docs/")
    linked = {os.path.normpath(target.split("#", 1)[0]) for _, target in links(prose)}
    for page in sorted((ROOT / "docs").glob("*.md")):
        if str(page.relative_to(ROOT)) not in linked:
            failures.append(f"README.md has no link to {page.relative_to(ROOT)}")
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    if failures:
        return 1
    print("README.md: the two set-up commands, then one screen linking every page of docs/")
    return 0


if __name__ == "__main__":
    sys.exit(main())
