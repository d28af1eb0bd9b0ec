#!/usr/bin/env bash
# Runs corvel-abi-host, the host written in C from the host's byte offsets alone, which
# shares no declaration with the effect: a layout mistake in our header that the effect and
# the standalone host both make shows here as a failed check or a different digest.
#
#   abi_host.sh linux NATIVE_ABI_HOST NATIVE_LIBRARY NATIVE_CHECK
#     On the Linux library: every check passes, and the standalone host (corvel-library-check
#     --replay) renders the same frames with the same settings to the same digests (those of
#     render (11); the smart renders' digests are compared under Wine).
#   abi_host.sh wine AEX_BUILD_DIR NATIVE_ABI_HOST NATIVE_LIBRARY WINEPREFIX_DIR
#     The Windows build under Wine on Corvel.aex: every check passes, and its digest lines,
#     render (11), smart renders and the editing host's renders, equal those of the Linux
#     build on the Linux library.
#
# Either way the programs run must define no symbol of the project: corvel-abi-host is
# built from its own source only (its CMake refuses project headers and libraries).
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/corvel_test_env.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# independent NM PROGRAM: the program defines no symbol of the effect or the project.
independent() {
    local symbols
    symbols=$("$1" --defined-only "$2" 2>/dev/null | grep -E '[Cc]orvel|EffectMain|PluginDataEntryFunction2')
    [ -z "$symbols" ] || fail "$2 defines symbols of the project: $(head -3 <<<"$symbols" | tr '\n' ' ')"
}

# run_native ARGS...: the Linux build into $work/linux.out; a failure is reported.
run_native() {
    "$native_host" "$@" >"$work/linux.out" 2>"$work/linux.err"
    local status=$?
    [ "$status" -eq 0 ] && return
    fail "corvel-abi-host exited with $status"
    report Linux "$work/linux.out" "$work/linux.err"
}

# digests NAME: the digest lines of $work/NAME.out into $work/NAME.digests; checks that
# there are some and that the summary line counts as many.
digests() {
    grep '^digest ' "$work/$1.out" >"$work/$1.digests"
    local count summary
    count=$(wc -l <"$work/$1.digests")
    summary=$(sed -n 's/^summary .* digests=\([0-9]*\)$/\1/p' "$work/$1.out")
    [ "$count" -gt 0 ] || fail "$1: no digests printed"
    [ "$count" = "$summary" ] || fail "$1: the summary counts ${summary:-no} digests, $count printed"
}

# same_digests A B WHAT
same_digests() {
    if ! diff -u "$work/$1.digests" "$work/$2.digests" >"$work/$1-$2.diff"; then
        fail "digests differ ($3):"
        cat "$work/$1-$2.diff" >&2
    fi
}

mode=${1:-}
case "$mode" in
    linux)
        native_host=$2 native_library=$3 native_check=$4
        independent nm "$native_host"
        mkdir -p "$work/cases"
        run_native "$native_library" --write-cases "$work/cases"
        "$native_check" "$native_library" --replay "$work/cases" >"$work/replay.out" 2>"$work/replay.err"
        replay_status=$?
        [ "$replay_status" -eq 0 ] || {
            fail "corvel-library-check --replay exited with $replay_status"
            report "standalone host" "$work/replay.out" "$work/replay.err"
        }
        digests linux
        digests replay
        grep -v '^digest \(smart\|editing\)/' "$work/linux.digests" >"$work/legacy.digests"
        same_digests legacy replay "- corvel-abi-host, + standalone host"
        [ "$failures" -eq 0 ] || exit 1
        echo "$(wc -l <"$work/legacy.digests") render (11) digests of corvel-abi-host on $native_library" \
            "equal the standalone host's; $(grep -c '^ok smart ' "$work/linux.out") smart render and" \
            "$(grep -c '^ok editing/' "$work/linux.out") editing-host render checks passed"
        grep '^ok ' "$work/linux.out" | grep -v '^ok \(render\|smart\|editing/\)' | tr '\n' ' '
        echo
        ;;
    wine)
        aex_dir=$2 native_host=$3 native_library=$4 prefix=$5
        corvel_locate aex "$aex_dir" Corvel.aex
        corvel_locate windows_host "$aex_dir" corvel-abi-host.exe
        windows_host=$(realpath "$windows_host") # it runs from the library's folder
        corvel_tool wine wine wine64
        corvel_tool mingw_nm x86_64-w64-mingw32-nm
        independent "$mingw_nm" "$windows_host"

        # The same prefix as the other Wine test (CTest never runs the two at once): the first
        # start creates it, which takes a while. No Mono or Gecko installers, no debug chatter.
        corvel_wine_prefix "$prefix"
        # Wine's console output ends lines with CR LF.
        (cd "$(dirname "$aex")" && "$wine" "$windows_host" "$(basename "$aex")") 2>"$work/windows.err" |
            tr -d '\r' >"$work/windows.out"
        windows_status=${PIPESTATUS[0]}
        [ "$windows_status" -eq 0 ] || {
            fail "corvel-abi-host.exe exited with $windows_status"
            report "Windows (Wine)" "$work/windows.out" "$work/windows.err"
        }
        run_native "$native_library"
        digests windows
        digests linux
        same_digests linux windows "- Linux, + Windows"
        if [ "$failures" -ne 0 ]; then
            echo "$failures problem(s); a stale cross build is rebuilt by scripts/build-aex" >&2
            exit 1
        fi
        echo "$(wc -l <"$work/windows.digests") digests of corvel-abi-host identical between $aex under" \
            "$("$wine" --version 2>/dev/null) and $native_library"
        grep '^ok ' "$work/windows.out" | grep -v '^ok \(render\|smart\|editing/\)' | tr '\n' ' '
        echo
        ;;
    *)
        echo "usage: abi_host.sh linux NATIVE_ABI_HOST NATIVE_LIBRARY NATIVE_CHECK" >&2
        echo "       abi_host.sh wine AEX_BUILD_DIR NATIVE_ABI_HOST NATIVE_LIBRARY WINEPREFIX_DIR" >&2
        exit 2
        ;;
esac
