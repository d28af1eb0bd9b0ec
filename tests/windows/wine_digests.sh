#!/usr/bin/env bash
# Runs corvel-library-check twice: the Windows build under Wine on Corvel.aex, and the Linux
# build on the Linux effect library. Both must pass every check, and print the same digest
# lines in the same order, so the Windows library renders exactly the Linux pixels.
#   wine_digests.sh AEX_BUILD_DIR NATIVE_CHECK NATIVE_LIBRARY WINEPREFIX_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/corvel_test_env.sh"
aex_dir=$1 native_check=$2 native_library=$3 prefix=$4

aex=$(corvel_find_in "$aex_dir" Corvel.aex)
[ -n "$aex" ] || corvel_missing "Corvel.aex below $aex_dir"
windows_check=$(corvel_find_in "$aex_dir" corvel-library-check.exe)
[ -n "$windows_check" ] || corvel_missing "corvel-library-check.exe below $aex_dir"
wine=$(command -v wine || command -v wine64)
[ -n "$wine" ] || corvel_missing "wine"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A prefix of our own keeps the run independent of the user's ~/.wine; the first start
# creates it, which takes a while. No Mono or Gecko installers, no Wine debug chatter.
mkdir -p "$prefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine's console output ends lines with CR LF.
(cd "$(dirname "$aex")" && "$wine" "$windows_check" "$(basename "$aex")") 2>"$work/wine.err" | tr -d '\r' >"$work/windows.out"
windows_status=${PIPESTATUS[0]}
"$native_check" "$native_library" >"$work/linux.out" 2>"$work/linux.err"
linux_status=$?


if [ "$windows_status" -ne 0 ]; then
    fail "the Windows check exited with $windows_status"
    report "Windows (Wine)" "$work/windows.out" "$work/wine.err"
fi
if [ "$linux_status" -ne 0 ]; then
    fail "the Linux check exited with $linux_status"
    report "Linux" "$work/linux.out" "$work/linux.err"
fi

grep '^digest ' "$work/windows.out" >"$work/windows.digests"
grep '^digest ' "$work/linux.out" >"$work/linux.digests"
windows_count=$(wc -l <"$work/windows.digests")
linux_count=$(wc -l <"$work/linux.digests")
summary_count=$(sed -n 's/^summary .* digests=\([0-9]*\)$/\1/p' "$work/windows.out")
[ "$windows_count" -gt 0 ] || fail "the Windows check printed no digests"
[ "$windows_count" -eq "$linux_count" ] || fail "$windows_count Windows digests, $linux_count Linux digests"
[ "$windows_count" = "$summary_count" ] || fail "the Windows check counted ${summary_count:-no} digests but printed $windows_count"
if ! diff -u "$work/linux.digests" "$work/windows.digests" >"$work/digests.diff"; then
    fail "digests differ (- Linux, + Windows):"
    cat "$work/digests.diff" >&2
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures problem(s); a stale cross build is rebuilt by scripts/build-aex" >&2
    exit 1
fi
echo "$windows_count digests identical between $aex under $("$wine" --version 2>/dev/null) and $native_library"
grep '^ok ' "$work/windows.out" | grep -v '^ok render ' | tr '\n' ' '
echo
