#!/usr/bin/env bash
# Checks the Debian package of the Python module:
#   - lintian reports no error (its warnings and notes are printed);
#   - the version is the library's, it depends on python3 and python3-numpy and on the
#     libraries dpkg-shlibdeps found, and it holds exactly the corvel package in
#     /usr/lib/python3/dist-packages, the copyright and the changelog;
#   - installed with apt-get (as root, when no python3-corvel package is installed already;
#     else unpacked with dpkg-deb -x into a temporary root and found through PYTHONPATH),
#     Debian's python3 imports it and renders a 4x4 picture; with a REFERENCE_CORVEL (the
#     test build's command) the module's pytest suite passes on the installed module;
#   - removing the package removes its files, the byte-compiled ones included, and
#     whatever apt installed with it.
#   python_deb.sh DIST_DIR CORVEL_AEX [REFERENCE_CORVEL]
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/packaging_env.sh"
source "$here/../../scripts/lib.sh"
dist=$(cd "$1" && pwd) aex=$2 reference=${3:+$(realpath "$3")}
need dpkg-deb lintian strings

version=$(aex_version "$aex")
[ -n "$version" ] || { echo "FAIL: no FileVersion in $aex" >&2; exit 1; }
deb="$dist/python3-corvel_${version}_amd64.deb"
[ -f "$deb" ] || { echo "FAIL: $deb is missing (scripts/package makes it)" >&2; exit 1; }
python=$CORVEL_PYTHON
site=/usr/lib/python3/dist-packages

work=$(mktemp -d)
mode=extract
installed_before=""
cleanup() {
    [ "$mode" = apt ] && purge_added "$installed_before"
    rm -rf "$work"
}
trap cleanup EXIT

lintian_clean "$deb" "$work"

[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *"python3 (>= "* && $depends == *"python3 (<< "* && $depends == *python3-numpy* &&
    $depends == *libc6* && $depends == *libstdc++6* ]] ||
    fail "Depends [$depends] lacks python3's version range, python3-numpy or the libraries the module links"
extension=$("$python" -c 'import sysconfig; print("_corvel" + sysconfig.get_config_var("EXT_SUFFIX"))')
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | LC_ALL=C sort | tr '\n' ' ')
expected=$(printf '%s\n' ".$site/corvel/__init__.py" ".$site/corvel/__init__.pyi" ".$site/corvel/py.typed" \
    ".$site/corvel/$extension" ./usr/share/doc/python3-corvel/changelog.gz ./usr/share/doc/python3-corvel/copyright |
    LC_ALL=C sort | tr '\n' ' ')
[ "$files" = "$expected" ] || fail "the package holds [$files], expected [$expected]"

python_env=(env -u PYTHONPATH PYTHONNOUSERSITE=1)
if can_apt_install python3-corvel; then
    installed_before=$(installed_packages)
    mode=apt
    apt_install "$deb" "$work" || finish "$(basename "$deb")"
    prefix=""
else
    prefix="$work/root"
    dpkg-deb -x "$deb" "$prefix"
    python_env=(env PYTHONPATH="$prefix$site" PYTHONNOUSERSITE=1)
    echo "not installing (not root, or a python3-corvel package is installed): unpacked into a temporary root"
fi

# From a folder with no corvel in it, so that the installed package is the one imported.
cd "$work" || exit 1
shape=$("${python_env[@]}" "$python" -c \
    "import corvel, numpy; print(corvel.render(numpy.zeros((4, 4, 4), numpy.uint8), edge_blur=2).shape)" 2>&1)
[ "$shape" = "(4, 4, 4)" ] || fail "importing and rendering with the installed module printed [$shape]"
where=$("${python_env[@]}" "$python" -c "import corvel; print(corvel.__file__)" 2>&1)
[ "$where" = "$prefix$site/corvel/__init__.py" ] || fail "python3 imported corvel from [$where]"
if [ -n "$reference" ]; then
    if "${python_env[@]}" CORVEL_COMMAND="$reference" PYTHONDONTWRITEBYTECODE=1 "$python" -m pytest -q \
        -p no:cacheprovider --rootdir "$here/../../python/tests" "$here/../../python/tests" >"$work/pytest.log" 2>&1; then
        tail -1 "$work/pytest.log"
    else
        fail "the module's tests on the installed package:"
        cat "$work/pytest.log" >&2
    fi
fi

if [ "$mode" = apt ]; then
    [ -n "$(find "$site/corvel" -name '*.pyc')" ] || fail "the installation byte-compiled nothing"
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 purge -y -q python3-corvel >"$work/apt.log" 2>&1 ||
        fail "apt-get purge python3-corvel failed"
    [ ! -e "$site/corvel" ] || fail "$site/corvel is still there after removing the package: $(find "$site/corvel")"
fi
finish "$(basename "$deb") ($mode): lintian, contents, import and render, the module's tests, removal"
