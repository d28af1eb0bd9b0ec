#!/usr/bin/env bash
# Runs the tests of the release files that scripts/package wrote: dist/ and the zip, then
# the Debian packages (one after the other, as each installs with apt), pip install of
# the Python module from the sources and the Windows installer under Wine side by side
# (each takes a while, mostly waiting); prints each one's
# output and how many passed.
#   run.sh DIST_DIR CORVEL_AEX [REFERENCE_CORVEL]
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dist=$1 aex=$2 reference=${3:-}

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
"$here/dist.sh" "$dist" "$aex" >"$logs/dist" 2>&1 &
dist_pid=$!
"$here/deb.sh" "$dist" "$aex" ${reference:+"$reference"} >"$logs/deb" 2>&1 &
deb_pid=$!
# After the command's package: both install and remove with apt.
(wait_for() { while kill -0 "$1" 2>/dev/null; do sleep 1; done; }
    wait_for "$deb_pid"
    exec "$here/ofx_deb.sh" "$dist" "$aex" ${reference:+"$reference"}) >"$logs/ofx_deb" 2>&1 &
ofx_deb_pid=$!
(wait_for() { while kill -0 "$1" 2>/dev/null; do sleep 1; done; }
    wait_for "$ofx_deb_pid"
    exec "$here/python_deb.sh" "$dist" "$aex" ${reference:+"$reference"}) >"$logs/python_deb" 2>&1 &
python_deb_pid=$!
# pip install from a copy of the sources, with Debian's build tools and no network.
"$here/pip_install.sh" >"$logs/pip_install" 2>&1 &
pip_pid=$!
"$here/installer_wine.sh" "$dist" "$aex" >"$logs/installer_wine" 2>&1 &
installer_pid=$!

passed=0 failed=0
for test in dist:$dist_pid deb:$deb_pid ofx_deb:$ofx_deb_pid python_deb:$python_deb_pid pip_install:$pip_pid \
    installer_wine:$installer_pid; do
    name=${test%%:*}
    if wait "${test#*:}"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: tests/packaging/$name.sh" >>"$logs/$name"
    fi
    cat "$logs/$name"
done
echo "packaging: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
