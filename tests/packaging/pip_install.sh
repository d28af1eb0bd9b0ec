#!/usr/bin/env bash
# pip install of the Python module from the sources, as from a clone: the files git tracks
# are copied to a temporary folder, and Debian's python3 runs pip install
# --no-build-isolation --no-index into a target folder (setup.py drives CMake; no
# network); the installed module imports, renders, and says the project's version.
#   pip_install.sh
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/packaging_env.sh"
source "$here/../../scripts/lib.sh"
root=$(cd "$here/../.." && pwd)
need git cmake

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
(cd "$root" && git ls-files -z | xargs -0 cp --parents -t "$work/src") || fail "copying the sources"
if ! CMAKE_BUILD_PARALLEL_LEVEL=$(corvel_jobs) "$CORVEL_PYTHON" -m pip install -q --no-build-isolation --no-index \
    --no-deps --target "$work/site" "$work/src" >"$work/pip.log" 2>&1; then
    fail "pip install --no-build-isolation --no-index failed:"
    tail -40 "$work/pip.log" >&2
    finish "pip install"
fi
version=$(sed -n 's/^project(Corvel VERSION \([0-9][0-9.]*\)[ )].*/\1/p' "$root/CMakeLists.txt")
cd "$work" || exit 1
out=$(env -u PYTHONPATH PYTHONPATH="$work/site" "$CORVEL_PYTHON" -c "import corvel, numpy
print(corvel.__file__)
print(corvel.__version__)
print(corvel.render(numpy.zeros((4, 4, 4), numpy.uint8), edge_blur=2).shape)" 2>&1)
expected="$work/site/corvel/__init__.py
$version
(4, 4, 4)"
[ "$out" = "$expected" ] || fail "the pip-installed module printed [$out], expected [$expected]"
for file in __init__.pyi py.typed; do
    [ -f "$work/site/corvel/$file" ] || fail "pip installed no corvel/$file"
done
finish "pip install --no-build-isolation --no-index of the sources: import, render, version, type stubs"
