#!/usr/bin/env bash
# Runs corvel-ofx-host, the OpenFX host written in C from the interface's facts alone, on
# the plug-in bundle, and compares every frame it renders with what `corvel render` makes of
# the same picture with the same settings.
#
#   ofx_host.sh native NATIVE_HOST BUNDLE CORVEL
#     The Linux binary of the bundle (Contents/Linux-x86-64/Corvel.ofx), natively.
#   ofx_host.sh wine CROSS_BUILD_DIR NATIVE_HOST CORVEL WINEPREFIX_DIR
#     The Windows binary of the cross build's bundle (Contents/Win64/Corvel.ofx), loaded by
#     the Windows build of the host under Wine.
#
# Both check the binary's exports: exactly the plug-in entry points, nothing of the project.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../windows/corvel_test_env.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# expected_frames NATIVE_HOST CORVEL: the pictures and, for every case, the command's output
# as an uncompressed TIFF with strips (what the host reads back).
expected_frames() {
    "$1" pictures "$work" || { fail "corvel-ofx-host pictures failed"; return 1; }
    local name input expected options
    while read -r name input expected options; do
        # shellcheck disable=SC2086 # the options are words
        if ! "$2" render "$work/$input" "$work/command-$expected" $options >"$work/command.log" 2>&1; then
            fail "corvel render $input ($name) failed: $(cat "$work/command.log")"
            continue
        fi
        tiffcp -c none -s "$work/command-$expected" "$work/$expected" ||
            fail "tiffcp could not rewrite the command's $expected"
    done <"$work/cases.txt"
    echo "$(wc -l <"$work/cases.txt") frames rendered by $2"
}

# exports LIST WHAT: the binary's exported names are exactly the plug-in's entry points.
exports() {
    local names
    names=$(grep -v '^$' <<<"$1" | sort | tr '\n' ' ')
    [ "$names" = "OfxGetNumberOfPlugins OfxGetPlugin " ] || fail "$2 exports: $names"
}

# run_host OUTPUT COMMAND...: runs a host, keeps its output, reports its failures.
run_host() {
    local out=$1
    shift
    "$@" 2>"$out.err" | tr -d '\r' >"$out"
    local status=${PIPESTATUS[0]}
    if [ "$status" -ne 0 ]; then
        fail "$* exited with $status"
        report "corvel-ofx-host" "$out" "$out.err"
        return 1
    fi
    tail -1 "$out"
}

mode=${1:-}
case "$mode" in
    native)
        native_host=$2 bundle=$3 corvel=$4
        corvel_tool tiffcp tiffcp
        binary="$bundle/Contents/Linux-x86-64/Corvel.ofx"
        [ -f "$binary" ] || { fail "no $binary"; exit 1; }
        [ -f "$bundle/Contents/Resources/com.corvel.EdgeRework.png" ] || fail "no icon in $bundle/Contents/Resources"
        exports "$(nm -D --defined-only "$binary" | awk '$2 == "T" {print $3}')" "$binary"
        # (A sanitizer build adds its runtimes.)
        needed=$(objdump -p "$binary" | awk '/NEEDED/ {print $2}' | grep -v '^lib[a-z]*san\.so' | sort | tr '\n' ' ')
        [ "$needed" = "ld-linux-x86-64.so.2 libc.so.6 libm.so.6 " ] || [ "$needed" = "libc.so.6 libm.so.6 " ] ||
            fail "$binary needs $needed"
        expected_frames "$native_host" "$corvel"
        run_host "$work/native.out" "$native_host" run "$binary" "$work"
        # The same frames when the host's multithread suite runs one call only, and when the
        # host has none (the plug-in's own threads).
        run_host "$work/native-once.out" "$native_host" run "$binary" "$work" once
        run_host "$work/native-none.out" "$native_host" run "$binary" "$work" none
        # Windows of sources far larger than the address space is allowed (a frame of the
        # smallest would take 2 GB); a sanitizer's shadow memory cannot live under a cap.
        if objdump -p "$binary" | awk '/NEEDED/ {print $2}' | grep -q '^lib[a-z]*san\.so'; then
            run_host "$work/huge.out" "$native_host" huge "$binary" uncapped
        else
            run_host "$work/huge.out" bash -c 'ulimit -v 1048576 && exec "$@"' - "$native_host" huge "$binary" capped
        fi
        ;;
    wine)
        cross=$2 native_host=$3 corvel=$4 prefix=$5
        corvel_tool tiffcp tiffcp
        corvel_tool wine wine wine64
        corvel_tool winepath winepath
        corvel_tool mingw_objdump x86_64-w64-mingw32-objdump
        corvel_locate binary "$cross/ofx/Corvel.ofx.bundle/Contents/Win64" Corvel.ofx
        corvel_locate windows_host "$cross/ofx" corvel-ofx-host.exe
        exports "$("$mingw_objdump" -p "$binary" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
            sed -n 's/^\s*\[ *[0-9]*\] //p')" "$binary"
        imports=$("$mingw_objdump" -p "$binary" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
        [ "$imports" = "kernel32.dll msvcrt.dll " ] || fail "$binary imports $imports"
        expected_frames "$native_host" "$corvel"
        corvel_wine_prefix "$prefix"
        # Windows programs take Windows paths (Wine's drive Z: is the Unix root).
        win_binary=$("$winepath" -w "$(realpath "$binary")" 2>/dev/null)
        win_work=$("$winepath" -w "$work" 2>/dev/null)
        run_host "$work/wine.out" "$wine" "$windows_host" run "$win_binary" "$win_work"
        run_host "$work/wine-huge.out" "$wine" "$windows_host" huge "$win_binary" uncapped
        ;;
    *)
        echo "usage: ofx_host.sh native NATIVE_HOST BUNDLE CORVEL" >&2
        echo "       ofx_host.sh wine CROSS_BUILD_DIR NATIVE_HOST CORVEL WINEPREFIX_DIR" >&2
        exit 2
        ;;
esac
[ "$failures" -eq 0 ] || exit 1
