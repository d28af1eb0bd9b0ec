#!/usr/bin/env bash
# Checks the Debian package of the OpenFX bundle:
#   - lintian reports no error (its warnings and notes are printed);
#   - the version is the library's, the dependencies come from dpkg-shlibdeps, and the
#     package holds exactly the bundle's Linux binary and icon under /usr/OFX/Plugins (where
#     OpenFX hosts look), the copyright and the changelog;
#   - installed with apt-get (as root, when no corvel-ofx package is installed already; else
#     unpacked with dpkg-deb -x into a temporary root), corvel-ofx-host loads the installed
#     bundle and every frame it renders equals the command's (tests/ofx/ofx_host.sh);
#   - removing the package removes its files.
#   ofx_deb.sh DIST_DIR CORVEL_AEX REFERENCE_CORVEL
# The test build's corvel-ofx-host lies beside its command: REFERENCE_CORVEL/../../ofx.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/packaging_env.sh"
dist=$(cd "$1" && pwd) aex=$2 reference=${3:-}
need dpkg-deb lintian strings

version=$(aex_version "$aex")
[ -n "$version" ] || { echo "FAIL: no FileVersion in $aex" >&2; exit 1; }
deb="$dist/corvel-ofx_${version}_amd64.deb"
[ -f "$deb" ] || { echo "FAIL: $deb is missing (scripts/package makes it)" >&2; exit 1; }

work=$(mktemp -d)
mode=extract
cleanup() {
    [ "$mode" = apt ] && dpkg --purge corvel-ofx >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

lintian_clean "$deb" "$work"

[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libc6* ]] || fail "Depends [$depends] lacks the C library"
bundle=/usr/OFX/Plugins/Corvel.ofx.bundle
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | LC_ALL=C sort | tr '\n' ' ')
expected=".$bundle/Contents/Linux-x86-64/Corvel.ofx .$bundle/Contents/Resources/com.corvel.EdgeRework.png ./usr/share/doc/corvel-ofx/changelog.gz ./usr/share/doc/corvel-ofx/copyright "
[ "$files" = "$expected" ] || fail "the package holds [$files], expected [$expected]"

if can_apt_install corvel-ofx; then
    mode=apt
    apt_install "$deb" "$work" || finish "$(basename "$deb")"
    prefix=""
else
    prefix="$work/root"
    dpkg-deb -x "$deb" "$prefix"
    echo "not installing (not root, or a corvel-ofx package is installed): unpacked into a temporary root"
fi

if [ -n "$reference" ]; then
    host="$(dirname "$reference")/../ofx/corvel-ofx-host"
    if [ -x "$host" ]; then
        "$here/../ofx/ofx_host.sh" native "$host" "$prefix$bundle" "$reference" >"$work/host.out" 2>&1 ||
            fail "the installed bundle under corvel-ofx-host: $(cat "$work/host.out")"
        tail -1 "$work/host.out"
    else
        fail "no corvel-ofx-host beside $reference"
    fi
fi

if [ "$mode" = apt ]; then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 purge -y -q corvel-ofx >"$work/apt.log" 2>&1 ||
        fail "apt-get purge corvel-ofx failed"
    for file in $files; do
        [ ! -e "${file#.}" ] || fail "${file#.} is still there after removing the package"
    done
    [ ! -e /usr/OFX/Plugins/Corvel.ofx.bundle ] || fail "$bundle is still there after removing the package"
fi
finish "$(basename "$deb") ($mode): lintian, contents, the installed bundle's frames, removal"
