#!/usr/bin/env python3
"""Turns the corvel command's own help into the Debian package's documentation, so the two
cannot drift apart: the input help2man makes the man page from, and the bash completion.

  corvel_help.py man-input CORVEL --help|--version   what help2man reads from "corvel"
  corvel_help.py completion CORVEL                   the bash completion script

Both read `CORVEL --help` and `CORVEL SUB --help` for every subcommand it lists (CLI11's
layout: a description line, "Usage: ...", then "Positionals:", "Options:" and
"Subcommands:" lists of two-column entries, then free paragraphs).
"""

import re
import subprocess
import sys

SECTION = re.compile(r"^(positionals|options|subcommands):\s*$", re.IGNORECASE)
# An entry: two spaces, the left column, then two or more spaces and the description (or
# the description alone on the following, deeper indented lines).
ENTRY = re.compile(r"^  (\S.*?)(?: {2,}(\S.*))?$")
CONTINUATION = re.compile(r"^ {6,}(\S.*)$")
# A list of values in a description, e.g. "8|16|float".
CHOICES = re.compile(r"(?<![\w|-])([\w.]+(?:\|[\w.]+)+)(?![\w|])")


class Entry:
    def __init__(self, left, description):
        self.left = left
        self.description = description

    @property
    def names(self):
        """The option's spellings (-h, --help) or the positional's name."""
        return self.left.split(" ", 1)[0].split(",")

    @property
    def takes_value(self):
        return " " in self.left

    @property
    def choices(self):
        match = CHOICES.search(self.description)
        return match.group(1).split("|") if match else []


class Help:
    """One help text: description, usage, entries of each list, and closing paragraphs."""

    def __init__(self, text):
        lines = text.rstrip("\n").split("\n")
        self.description = lines[0].strip()
        self.usage = ""
        self.sections = {"positionals": [], "options": [], "subcommands": []}
        self.footer = []
        section = None
        for line in lines[1:]:
            if line.startswith("Usage: "):
                self.usage = line[len("Usage: "):].strip()
                continue
            header = SECTION.match(line)
            if header:
                section = header.group(1).lower()
                continue
            if section is not None:
                continuation = CONTINUATION.match(line)
                entry = ENTRY.match(line)
                entries = self.sections[section]
                if continuation and entries:
                    joined = (entries[-1].description + " " + continuation.group(1)).strip()
                    entries[-1].description = joined
                    continue
                if entry:
                    entries.append(Entry(entry.group(1), entry.group(2) or ""))
                    continue
                if not line.strip():
                    continue
                section = None
            if section is None and (line.strip() or self.footer):
                self.footer.append(line)
        while self.footer and not self.footer[-1].strip():
            self.footer.pop()

    @property
    def options(self):
        return self.sections["options"]

    @property
    def positionals(self):
        return self.sections["positionals"]

    @property
    def subcommands(self):
        return [entry.names[0] for entry in self.sections["subcommands"]]


def run_help(corvel, *args):
    result = subprocess.run([corvel, *args, "--help"], check=True, capture_output=True, text=True)
    return Help(result.stdout)


def read_all(corvel):
    main = run_help(corvel)
    if not main.subcommands or not main.options:
        sys.exit(f"corvel_help.py: no subcommands or options found in `{corvel} --help`")
    subs = {name: run_help(corvel, name) for name in main.subcommands}
    return main, subs


def entry_lines(entries):
    lines = []
    for entry in entries:
        if len(entry.left) <= 26:
            lines.append(f"  {entry.left:<26}  {entry.description}")
        else:
            lines.append(f"  {entry.left}")
            lines.append(f"{'':30}{entry.description}")
    return lines


def man_input(corvel):
    """The main help with a synopsis line for each subcommand, and a "Commands" section
    holding each subcommand's description, arguments, options and notes; laid out so that
    help2man makes .SH, .SS, .TP and .PP of them."""
    main, subs = read_all(corvel)
    out = [main.description, f"Usage: {main.usage}"]
    out += [f"   or: {help.usage}" for help in subs.values() if help.usage]
    out += ["", "Options:"] + entry_lines(main.options)
    out += ["", "*Commands*", ""]
    for name, help in subs.items():
        out += [f"corvel {name}:", f"  {help.description}", ""]
        out += entry_lines(help.positionals + help.options)
        if help.footer:
            out += [""] + help.footer
        out.append("")
    if main.footer:
        out += main.footer
    return "\n".join(out).rstrip("\n") + "\n"


def shell_words(words):
    return " ".join(words)


def completion(corvel):
    main, subs = read_all(corvel)
    sub_cases = []
    value_cases = []
    for name, help in subs.items():
        names = [n for entry in help.options for n in entry.names]
        files = "1" if help.positionals else "0"
        sub_cases.append(f'                {name}) opts="{shell_words(names)}" files={files} ;;')
        for entry in help.options:
            if not entry.takes_value:
                continue
            pattern = "|".join(f"{name}:{n}" for n in entry.names)
            if entry.choices:
                value_cases.append(f'        {pattern}) _corvel_reply "{shell_words(entry.choices)}" ;;')
            else:
                value_cases.append(f"        {pattern}) ;;")
    main_names = [n for entry in main.options for n in entry.names]
    values = "\n".join(value_cases) if value_cases else "        __none__) ;;"
    return f"""# bash completion for corvel, generated from `corvel --help` and each subcommand's --help
# when the package was built.

# _corvel_reply WORDS: the words that start with the word being completed.
_corvel_reply() {{
    COMPREPLY=($(compgen -W "$1" -- "$cur"))
}}

_corvel() {{
    local cur=${{COMP_WORDS[COMP_CWORD]}}
    local prev=""
    [ "$COMP_CWORD" -gt 0 ] && prev=${{COMP_WORDS[COMP_CWORD - 1]}}
    # --option=value: bash splits the word at "=".
    if [ "$prev" = "=" ] && [ "$COMP_CWORD" -gt 1 ]; then
        prev=${{COMP_WORDS[COMP_CWORD - 2]}}
    elif [ "$cur" = "=" ]; then
        prev=${{COMP_WORDS[COMP_CWORD - 1]}}
        cur=""
    fi
    COMPREPLY=()

    local sub="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${{COMP_WORDS[i]}} in
            {"|".join(main.subcommands)}) sub=${{COMP_WORDS[i]}}; break ;;
        esac
    done

    if [ -z "$sub" ]; then
        case $cur in
            -*) _corvel_reply "{shell_words(main_names)}" ;;
            *) _corvel_reply "{shell_words(main.subcommands)}" ;;
        esac
        return 0
    fi

    # The value of an option: its choices, or nothing to offer for a number or a colour.
    case "$sub:$prev" in
{values}
        *)
            local opts="" files=0
            case $sub in
{chr(10).join(sub_cases)}
            esac
            if [[ $cur == -* ]]; then
                _corvel_reply "$opts"
            elif [ "$files" = 1 ]; then
                compopt -o filenames 2>/dev/null
                mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            fi
            ;;
    esac
    return 0
}}

complete -F _corvel corvel
"""


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "man-input":
        corvel = sys.argv[2]
        if sys.argv[3:] == ["--version"]:
            result = subprocess.run([corvel, "--version"], check=True, capture_output=True, text=True)
            sys.stdout.write(result.stdout)
        else:
            sys.stdout.write(man_input(corvel))
    elif len(sys.argv) == 3 and sys.argv[1] == "completion":
        sys.stdout.write(completion(sys.argv[2]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
