#!/usr/bin/env bash
# Runs corvel-library-check: the Windows build under Wine on Corvel.aex, twice (the blur's
# AVX2 kernel copy, where the processor has AVX2, and the baseline copy with
# CORVEL_BASELINE_KERNELS=1), and the Linux build on the Linux effect library. All must pass
# every check, and print the same digest lines in the same order, so the Windows library
# renders exactly the Linux pixels on either kernel copy.
#   wine_digests.sh AEX_BUILD_DIR NATIVE_CHECK NATIVE_LIBRARY WINEPREFIX_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/corvel_test_env.sh"
aex_dir=$1 native_check=$2 native_library=$3 prefix=$4

corvel_locate aex "$aex_dir" Corvel.aex
corvel_locate windows_check "$aex_dir" corvel-library-check.exe
corvel_tool wine wine wine64

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A prefix of our own keeps the run independent of the user's ~/.wine; the first start
# creates it, which takes a while. No Mono or Gecko installers, no Wine debug chatter.
corvel_wine_prefix "$prefix"
"$native_check" "$native_library" >"$work/linux.out" 2>"$work/linux.err"
linux_status=$?
if [ "$linux_status" -ne 0 ]; then
    fail "the Linux check exited with $linux_status"
    report "Linux" "$work/linux.out" "$work/linux.err"
fi
grep '^digest ' "$work/linux.out" >"$work/linux.digests"
linux_count=$(wc -l <"$work/linux.digests")

# windows_run NAME [VAR=VALUE]: the Windows check under Wine into $work/NAME.out, compared
# with the Linux digests.
windows_run() {
    local name=$1
    shift
    # Wine's console output ends lines with CR LF.
    (cd "$(dirname "$aex")" && env -u CORVEL_BASELINE_KERNELS "$@" "$wine" "$windows_check" "$(basename "$aex")") \
        2>"$work/$name.err" | tr -d '\r' >"$work/$name.out"
    local status=${PIPESTATUS[0]}
    if [ "$status" -ne 0 ]; then
        fail "the Windows check ($name kernels) exited with $status"
        report "Windows (Wine, $name kernels)" "$work/$name.out" "$work/$name.err"
    fi
    grep '^digest ' "$work/$name.out" >"$work/$name.digests"
    local count summary
    count=$(wc -l <"$work/$name.digests")
    summary=$(sed -n 's/^summary .* digests=\([0-9]*\)$/\1/p' "$work/$name.out")
    [ "$count" -gt 0 ] || fail "the Windows check ($name kernels) printed no digests"
    [ "$count" -eq "$linux_count" ] || fail "$count Windows digests ($name kernels), $linux_count Linux digests"
    [ "$count" = "$summary" ] || fail "the Windows check ($name kernels) counted ${summary:-no} digests but printed $count"
    if ! diff -u "$work/linux.digests" "$work/$name.digests" >"$work/$name.diff"; then
        fail "digests differ (- Linux, + Windows with $name kernels):"
        cat "$work/$name.diff" >&2
    fi
}
windows_run wide
windows_run baseline CORVEL_BASELINE_KERNELS=1

if [ "$failures" -ne 0 ]; then
    echo "$failures problem(s); a stale cross build is rebuilt by scripts/build-aex" >&2
    exit 1
fi
if grep -qw avx2 /proc/cpuinfo 2>/dev/null; then
    kernels="on the AVX2 and the baseline kernel copy"
else
    kernels="on the baseline kernel copy only: this processor has no AVX2, so the AVX2 copy was NOT exercised"
fi
echo "$linux_count digests identical between $aex under $("$wine" --version 2>/dev/null), $kernels, and $native_library"
grep '^ok ' "$work/wide.out" | grep -v '^ok render ' | tr '\n' ' '
echo
