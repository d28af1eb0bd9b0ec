"""What the docs tests read from README.md and docs/*.md: the pages, their fenced code
blocks (as shell lines, continuations joined), their inline code spans, their links and
their headings' anchors as GitHub makes them."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]


def pages():
    """README.md and every page in docs/, in a fixed order."""
    return [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))


def split(text):
    """(prose, blocks): the text outside fenced code blocks, with each block's lines blanked
    so that line numbers still hold, and a list of (first line number, language, lines)."""
    prose, blocks, block = [], [], None
    for number, line in enumerate(text.split("\n"), 1):
        fence = re.match(r"^\s*```\s*([\w+-]*)", line)
        if block is None and fence:
            block = (number + 1, fence.group(1), [])
            prose.append("")
        elif block is not None and re.match(r"^\s*```\s*$", line):
            blocks.append(block)
            block = None
            prose.append("")
        elif block is not None:
            block[2].append(line)
            prose.append("")
        else:
            prose.append(line)
    return "\n".join(prose), blocks


def shell_lines(block):
    """(line number, text) of each command in a shell block, lines ending in a backslash
    joined with the next."""
    first, _, lines = block
    out, pending, start = [], "", None
    for offset, line in enumerate(lines):
        if start is None:
            start = first + offset
        if line.endswith("\\"):
            pending += line[:-1] + " "
            continue
        out.append((start, pending + line))
        pending, start = "", None
    if pending:
        out.append((start, pending))
    return out


def code_spans(prose):
    """(line number, text) of each inline code span."""
    spans = []
    for number, line in enumerate(prose.split("\n"), 1):
        for match in re.finditer(r"(`+)(.+?)\1", line):
            spans.append((number, match.group(2).strip()))
    return spans


def links(prose):
    """(line number, target) of each Markdown link [text](target)."""
    found = []
    for number, line in enumerate(prose.split("\n"), 1):
        # Code spans hold no links.
        line = re.sub(r"(`+).+?\1", "", line)
        for match in re.finditer(r"\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)", line):
            found.append((number, match.group(1)))
    return found


def anchors(text):
    """The anchors GitHub gives the headings of a page: lower case, punctuation other than
    '-' and '_' dropped, spaces as '-', repeats numbered -1, -2, ..."""
    prose, _ = split(text)
    seen, out = {}, set()
    for line in prose.split("\n"):
        heading = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not heading:
            continue
        slug = heading.group(1).lower()
        slug = re.sub(r"[^\w\- ]", "", slug)
        slug = slug.replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        out.add(slug if count == 0 else f"{slug}-{count}")
    return out
