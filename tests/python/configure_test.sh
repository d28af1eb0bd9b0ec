#!/usr/bin/env bash
# A plain configure (cmake -S SRC -B BUILD, no options) where another python3 comes first
# on PATH, one that imports neither numpy nor pytest, as pyenv's or conda's often does not:
# the Python module is then built for an interpreter that imports both, so that its tests
# run, or the configure says that it leaves the module out.
#   configure_test.sh SRC
set -euo pipefail
src=${1:?usage: configure_test.sh SRC}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The stand-in: a real interpreter without its site packages.
base=/usr/bin/python3
[ -x "$base" ] || base=$(command -v python3) || { echo "no python3 to stand in with"; exit 77; }
mkdir "$work/bin"
printf '#!/bin/sh\nexec %s -S "$@"\n' "$base" >"$work/bin/python3"
chmod +x "$work/bin/python3"
if "$work/bin/python3" -c "import numpy" 2>/dev/null; then
    echo "the stand-in python3 imports numpy: no witness here"
    exit 77
fi

PATH="$work/bin:$PATH" cmake -S "$src" -B "$work/build" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "the configure failed"; }
chosen=$(sed -n 's/^CORVEL_PYTHON_EXECUTABLE:INTERNAL=//p' "$work/build/CMakeCache.txt")
if [ -z "$chosen" ]; then
    grep -q "Python module: not built: " "$work/configure.log" ||
        { cat "$work/configure.log" >&2; fail "no module and no word of it at configure time"; }
    echo "the module is left out, and the configure said so: $(grep 'Python module: not built' "$work/configure.log")"
    exit 0
fi
[ "$chosen" != "$work/bin/python3" ] || fail "the module is built for the python3 first on PATH, which lacks numpy"
"$chosen" -c "import numpy, pytest" || fail "the module is built for $chosen, which cannot import numpy and pytest"
grep -q "Python module: for $chosen" "$work/configure.log" || fail "the configure does not say which Python it chose"
echo "the module is built for $chosen, which imports numpy and pytest"
