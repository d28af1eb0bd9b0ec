#!/usr/bin/env bash
# Runs the operators' tests as the Windows cross build made them (corvel-ops-tests.exe: every
# optimised operator bit for bit against its plain reference) under Wine, once on each copy
# of the blur kernels: the AVX2 copy (where the processor has AVX2) and the baseline copy
# (CORVEL_BASELINE_KERNELS=1). Both runs must pass every test.
#   wine_ops_tests.sh AEX_BUILD_DIR WINEPREFIX_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/corvel_test_env.sh"
aex_dir=$1 prefix=$2

corvel_locate tests "$aex_dir" corvel-ops-tests.exe
corvel_tool wine wine wine64

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The prefix the other Wine tests use (CTest runs one of them at a time); no Mono or Gecko
# installers, no Wine debug chatter.
corvel_wine_prefix "$prefix"

# run NAME [VAR=VALUE]: one run of every test into $work/NAME.out; a failure is reported.
run() {
    local name=$1
    shift
    # Wine's console output ends lines with CR LF.
    env -u CORVEL_BASELINE_KERNELS "$@" "$wine" "$tests" --gtest_brief=1 2>"$work/$name.err" |
        tr -d '\r' >"$work/$name.out"
    local status=${PIPESTATUS[0]}
    local passed
    passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\.$/\1/p' "$work/$name.out")
    if [ "$status" -ne 0 ] || [ -z "$passed" ] || [ "$passed" -eq 0 ]; then
        fail "the $name run exited with $status, ${passed:-no} tests passed"
        cat "$work/$name.out" >&2
        [ -s "$work/$name.err" ] && grep -v 'wine32\|multiarch\|dpkg --add-architecture\|apt-get install wine32\|^wine: ' \
            "$work/$name.err" >&2
        return
    fi
    echo "$name run: $passed tests passed, $(grep '^blur kernels: ' "$work/$name.out")"
}

run wide
run baseline CORVEL_BASELINE_KERNELS=1

# The wide run checks that it ran the AVX2 copy exactly where the processor has AVX2.
grep -q '^blur kernels: baseline copy$' "$work/baseline.out" 2>/dev/null ||
    fail "the baseline run did not run the baseline copy"
if grep -qw avx2 /proc/cpuinfo 2>/dev/null; then
    grep -q '^blur kernels: AVX2 copy$' "$work/wide.out" 2>/dev/null || fail "the wide run did not run the AVX2 copy"
    note="both kernel copies exercised"
else
    note="this processor has no AVX2: the AVX2 copy was NOT exercised, only the baseline copy"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures problem(s); a stale cross build is rebuilt by scripts/build-aex" >&2
    exit 1
fi
echo "$tests under $("$wine" --version 2>/dev/null): $note"
