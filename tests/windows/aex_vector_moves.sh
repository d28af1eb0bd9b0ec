#!/usr/bin/env bash
# Checks the machine code of the built Corvel.aex for the blur's AVX2 kernel copy: it is
# there (instructions on 32-byte ymm registers), and no instruction in the library needs a
# 32-byte aligned address: the Windows stack is only 16-byte aligned, so an aligned move of a
# spilled ymm register (vmovaps, vmovapd, vmovdqa and their AVX-512 forms, or a
# non-temporal move) could fault. The build assembles aligned moves as unaligned ones
# (cmake/CorvelFlags.cmake).
#   aex_vector_moves.sh AEX_BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/corvel_test_env.sh"

corvel_locate aex "$1" Corvel.aex
corvel_tool objdump x86_64-w64-mingw32-objdump

code=$(mktemp)
trap 'rm -f "$code"' EXIT
"$objdump" -d --no-show-raw-insn "$aex" >"$code" || { echo "objdump failed on $aex" >&2; exit 1; }

wide=$(grep -c '%ymm' "$code")
[ "$wide" -gt 0 ] || fail "no instruction uses a ymm register: the AVX2 kernel copy is missing"
# An aligned or non-temporal move with a ymm register and a memory operand.
aligned=$(grep -E '\s(vmovap[sd]|vmovdqa(32|64)?|vmovnt(ps|pd|dq|dqa))\s' "$code" | grep '%ymm' | grep '(')
[ -z "$aligned" ] || fail "$(wc -l <<<"$aligned") moves need 32-byte alignment, e.g.:"$'\n'"$(head -5 <<<"$aligned")"

if [ "$failures" -ne 0 ]; then
    echo "$aex: $failures problem(s); a stale cross build is rebuilt by scripts/build-aex" >&2
    exit 1
fi
echo "$aex: $wide instructions on ymm registers, none that needs a 32-byte aligned address"
