#!/usr/bin/env bash
# Checks dist/ as scripts/package leaves it: the five release files named with the
# library's own version and SHA256SUMS matching them, nothing else; the zip lists exactly
# Corvel.aex, byte for byte the built library, and INSTALL.txt, a note for Windows.
#   dist.sh DIST_DIR CORVEL_AEX
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/packaging_env.sh"
dist=$1 aex=$2
need unzip sha256sum strings

version=$(aex_version "$aex")
[ -n "$version" ] || { echo "FAIL: no FileVersion in $aex" >&2; exit 1; }
setup="Corvel-$version-win64-setup.exe" zip="Corvel-$version-win64.zip" deb="corvel_${version}_amd64.deb"
ofx_deb="corvel-ofx_${version}_amd64.deb" python_deb="python3-corvel_${version}_amd64.deb"

files=$(cd "$dist" && LC_ALL=C ls -A | tr '\n' ' ')
expected=$(printf '%s\n' "$setup" "$zip" "$deb" "$ofx_deb" "$python_deb" SHA256SUMS | LC_ALL=C sort | tr '\n' ' ')
[ "$files" = "$expected" ] || fail "dist/ holds [$files], expected [$expected]"
if [ -f "$dist/SHA256SUMS" ]; then
    listed=$(awk '{print $2}' "$dist/SHA256SUMS" | LC_ALL=C sort | tr '\n' ' ')
    expected=$(printf '%s\n' "$setup" "$zip" "$deb" "$ofx_deb" "$python_deb" | LC_ALL=C sort | tr '\n' ' ')
    [ "$listed" = "$expected" ] || fail "SHA256SUMS lists [$listed], expected [$expected]"
    (cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the files"
fi

if [ -f "$dist/$zip" ]; then
    entries=$(unzip -Z1 "$dist/$zip" | LC_ALL=C sort | tr '\n' ' ')
    [ "$entries" = "Corvel.aex INSTALL.txt " ] || fail "$zip lists [$entries], expected [Corvel.aex INSTALL.txt]"
    unzip -tq "$dist/$zip" >/dev/null || fail "$zip does not test clean"
    unzip -p "$dist/$zip" Corvel.aex | cmp -s - "$aex" || fail "Corvel.aex in $zip differs from $aex"
    note=$(unzip -p "$dist/$zip" INSTALL.txt)
    [ "$(grep -c $'\r$' <<<"$note")" = "$(wc -l <<<"$note")" ] || fail "INSTALL.txt does not end every line with CR LF"
    for text in "Corvel $version" 'C:\Program Files\Adobe\Common\Plug-ins\7.0\MediaCore\Pellmark' "$setup /S"; do
        [[ $note == *"$text"* ]] || fail "INSTALL.txt does not say [$text]"
    done
else
    fail "$zip is missing"
fi

finish "dist/ of Corvel $version: file names, SHA256SUMS, the zip's entries and install note"
