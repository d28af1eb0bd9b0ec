#!/usr/bin/env bash
# Runs the Windows installer under Wine in a fresh, throw-away Wine prefix, silently, as a
# studio deploys it:
#   - /S installs Corvel.aex, byte for byte the built library, and the uninstaller into the
#     default folder, creating it, and the OpenFX bundle (its Win64 binary, byte for byte the
#     built one, and its icon) into Common Files\OFX\Plugins; the uninstall entry in the
#     64-bit registry names the version, publisher, size and the uninstall commands, and no
#     32-bit entry exists;
#   - installing again over it replaces a changed library and keeps the record of the
#     folders the first install created;
#   - the registered silent uninstall command removes the library, the uninstaller, the
#     OpenFX bundle, the folders the install created and the entry;
#   - /D= into a folder that already holds another plug-in, then into its parent: the
#     earlier copy and the folders made for it go; while a program holds the library
#     loaded (as the host does), installing and uninstalling stop with exit code 2 and
#     change nothing; uninstalling leaves the other plug-in and the folder that was there
#     before.
#   installer_wine.sh DIST_DIR CORVEL_AEX
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/packaging_env.sh"
dist=$1 aex=$2
need wine wineserver strings x86_64-w64-mingw32-objdump x86_64-w64-mingw32-gcc

version=$(aex_version "$aex")
[ -n "$version" ] || { echo "FAIL: no FileVersion in $aex" >&2; exit 1; }
setup="$dist/Corvel-$version-win64-setup.exe"
[ -f "$setup" ] || { echo "FAIL: $setup is missing (scripts/package makes it)" >&2; exit 1; }

# The installer and the uninstaller it writes: 64-bit programs (32-bit Windows will not
# start them) with the library's version in their version resources.
windows_version_ok "$setup" "$version"

work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
drive="$WINEPREFIX/drive_c"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvel'
default='C:\Program Files\Adobe\Common\Plug-ins\7.0\MediaCore\Pellmark'
ofx_default='C:\Program Files\Common Files\OFX\Plugins\Corvel.ofx.bundle'
# The cross build's bundle, beside its shell/ folder that holds Corvel.aex.
ofx_built="$(dirname "$(dirname "$aex")")/ofx/Corvel.ofx.bundle/Contents/Win64/Corvel.ofx"
[ -f "$ofx_built" ] || { echo "FAIL: no $ofx_built (scripts/build-aex makes it)" >&2; exit 1; }

# unix PATH: the Unix path of a Windows path on drive C.
unix() { local p=${1#C:\\}; echo "$drive/${p//\\//}"; }
# wine_run PROGRAM ARGS...: runs a Windows program and prints its exit code.
wine_run() { wine "$@" >>"$work/wine.log" 2>&1; echo $?; }
# reg_value NAME [VIEW]: the entry's value NAME in the 64-bit (or VIEW) registry view.
reg_value() {
    wine reg query "$key" /v "$1" "/reg:${2:-64}" 2>/dev/null | tr -d '\r' |
        sed -n "s/^ *$1 *REG_[A-Z_]* *//p"
}
# uninstall: runs the registered silent uninstall command. The uninstaller copies itself
# to the temporary folder, starts that copy and returns at once (with _?= it would wait,
# but could not delete itself, as it is running); waiting for the Wine server to end
# waits for the copy as well.
uninstall() {
    local quiet program status
    quiet=$(reg_value QuietUninstallString)
    program=${quiet#\"}
    program=${program%%\"*}
    [ "$quiet" = "\"$program\" /S" ] || { fail "QuietUninstallString is [$quiet]"; return; }
    status=$(wine_run "$program" /S)
    wineserver -w
    [ "$status" = 0 ] || fail "the uninstaller exited with $status"
}
kib() { echo $((($(stat -c %s "$1") + 1023) / 1024)); }

# 1. Silent install into the default folder of a new prefix (its first start makes it).
status=$(wine_run "$setup" /S)
[ "$status" = 0 ] || fail "the silent install exited with $status"
installed=$(unix "$default")
uninstaller="$installed/Uninstall Corvel.exe"
cmp -s "$aex" "$installed/Corvel.aex" || fail "the installed Corvel.aex differs from $aex"
ofx_installed=$(unix "$ofx_default")
cmp -s "$ofx_built" "$ofx_installed/Contents/Win64/Corvel.ofx" ||
    fail "the installed Corvel.ofx differs from $ofx_built (or is missing)"
[ -s "$ofx_installed/Contents/Resources/com.corvel.EdgeRework.png" ] || fail "the OpenFX bundle has no icon"
if [ -f "$uninstaller" ]; then
    windows_version_ok "$uninstaller" "$version"
    size=$(($(kib "$installed/Corvel.aex") + $(kib "$uninstaller") + $(kib "$ofx_built")))
else
    fail "no uninstaller in $installed"
    size=0
fi
for expected in \
    "DisplayName=Corvel" \
    "DisplayVersion=$version" \
    "Publisher=Corvel" \
    "EstimatedSize=$(printf '0x%x' "$size")" \
    "InstallLocation=$default" \
    "UninstallString=\"$default\\Uninstall Corvel.exe\"" \
    "QuietUninstallString=\"$default\\Uninstall Corvel.exe\" /S" \
    "OfxBundle=$ofx_default"; do
    name=${expected%%=*}
    got=$(reg_value "$name")
    [ "$got" = "${expected#*=}" ] || fail "uninstall entry: $name is [$got], expected [${expected#*=}]"
done
[ -z "$(reg_value DisplayName 32)" ] || fail "the uninstall entry is in the 32-bit registry view too"
created=$(reg_value CreatedFolders)

# 2. Again over it, after the library was changed as an older version would be.
printf 'an older Corvel.aex' >"$installed/Corvel.aex"
status=$(wine_run "$setup" /S)
[ "$status" = 0 ] || fail "installing over the first install exited with $status"
cmp -s "$aex" "$installed/Corvel.aex" || fail "installing again did not replace Corvel.aex"
[ "$(reg_value DisplayVersion)" = "$version" ] || fail "after installing again the entry's version is not $version"
[ "$(reg_value CreatedFolders)" = "$created" ] || fail "installing again lost the folders the first install created"

# 3. Silent uninstall: nothing of the install is left; Program Files stays.
uninstall
[ ! -e "$installed/Corvel.aex" ] || fail "Corvel.aex is still installed"
[ ! -e "$uninstaller" ] || fail "the uninstaller is still there"
[ ! -e "$drive/Program Files/Adobe" ] || fail "the folders the install created are still there: $(find "$drive/Program Files/Adobe" | head -n 3)"
[ -d "$drive/Program Files" ] || fail "Program Files is gone"
[ ! -e "$drive/Program Files/Common Files/OFX" ] || fail "the OpenFX folders are still there: $(find "$drive/Program Files/Common Files/OFX" | head -n 3)"
[ -d "$drive/Program Files/Common Files" ] || fail "Common Files is gone"
[ -z "$(reg_value DisplayName)" ] || fail "the uninstall entry is still there"

# 4. A folder that already holds another plug-in: install into a new subfolder of it, then
# into the folder itself.
studio="$drive/Studio/Plug-ins"
mkdir -p "$studio"
printf 'another plug-in' >"$studio/Other.aex"
status=$(wine_run "$setup" /S '/D=C:\Studio\Plug-ins\Corvel\Effects')
[ "$status" = 0 ] || fail "the install with /D= exited with $status"
cmp -s "$aex" "$studio/Corvel/Effects/Corvel.aex" || fail "/D= did not install Corvel.aex into the folder it names"
[ "$(reg_value InstallLocation)" = 'C:\Studio\Plug-ins\Corvel\Effects' ] || fail "the entry does not name the /D= folder"
status=$(wine_run "$setup" /S '/D=C:\Studio\Plug-ins')
[ "$status" = 0 ] || fail "installing into another folder exited with $status"
cmp -s "$aex" "$studio/Corvel.aex" || fail "Corvel.aex was not installed into the second folder"
[ ! -e "$studio/Corvel" ] || fail "the earlier install's folders were left when installing elsewhere"
[ "$(reg_value InstallLocation)" = 'C:\Studio\Plug-ins' ] || fail "the entry does not name the second folder"

# 5. The library in use, as while the host runs: installing and uninstalling stop with 2.
# (With _?= the uninstaller runs in place and its exit code is the real one; the folder
# name has no spaces, as _?= takes no quotes.)
if x86_64-w64-mingw32-gcc -O2 -o "$work/hold_library.exe" "$here/hold_library.c"; then
    wine "$work/hold_library.exe" 'C:\Studio\Plug-ins\Corvel.aex' 'C:\release' >"$work/hold.out" 2>&1 &
    holder=$!
    for _ in $(seq 300); do
        grep -q '^loaded' "$work/hold.out" && break
        kill -0 "$holder" 2>/dev/null || break
        sleep 0.1
    done
    if grep -q '^loaded' "$work/hold.out"; then
        status=$(wine_run "$setup" /S '/D=C:\Studio\Plug-ins')
        [ "$status" = 2 ] || fail "installing over a library in use exited with $status, expected 2"
        status=$(wine_run "$studio/Uninstall Corvel.exe" /S '_?=C:\Studio\Plug-ins')
        [ "$status" = 2 ] || fail "uninstalling a library in use exited with $status, expected 2"
        cmp -s "$aex" "$studio/Corvel.aex" || fail "Corvel.aex changed while in use"
        [ -f "$studio/Uninstall Corvel.exe" ] || fail "the uninstaller went although Corvel.aex is in use"
        [ "$(reg_value DisplayVersion)" = "$version" ] || fail "the uninstall entry changed while Corvel.aex is in use"
    else
        fail "the program holding Corvel.aex did not load it: $(tr -d '\r' <"$work/hold.out")"
    fi
    touch "$drive/release"
    wait "$holder"
else
    fail "hold_library.c did not compile"
fi
uninstall
[ ! -e "$studio/Corvel.aex" ] || fail "Corvel.aex is still in the second folder"
[ ! -e "$studio/Uninstall Corvel.exe" ] || fail "the uninstaller is still in the second folder"
[ "$(cat "$studio/Other.aex" 2>/dev/null)" = 'another plug-in' ] || fail "the other plug-in was touched"
[ -z "$(reg_value DisplayName)" ] || fail "the uninstall entry is still there after the second uninstall"
[ ! -e "$drive/Program Files/Common Files/OFX" ] || fail "the OpenFX bundle is still there after the second uninstall"

if [ "$failures" -ne 0 ]; then
    echo "--- Wine's output ---" >&2
    grep -v 'wine32\|multiarch\|dpkg --add-architecture\|apt-get install wine32' "$work/wine.log" >&2
fi
finish "$(basename "$setup") under $(wine --version 2>/dev/null): install (with the OpenFX bundle), install again, uninstall, /D=, moving, library in use"
