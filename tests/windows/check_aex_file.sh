#!/usr/bin/env bash
# Checks the built Corvel.aex as a file: a 64-bit Windows DLL whose only imports are Windows
# system libraries, whose exports are EffectMain and PluginDataEntryFunction2 by undecorated
# name, and which carries the resources PIPL 16000 and a version resource, both US English.
#   check_aex_file.sh AEX_BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/corvel_test_env.sh"

corvel_locate aex "$1" Corvel.aex
corvel_tool objdump x86_64-w64-mingw32-objdump

dump=$("$objdump" -p "$aex") || { echo "objdump failed on $aex" >&2; exit 1; }
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

grep -q 'file format pei-x86-64' <<<"$dump" || fail "not a 64-bit Windows image"
sed -n '/^Characteristics/,/^$/p' <<<"$dump" | grep -qw DLL || fail "not marked as a DLL"

# Imports: only libraries every Windows ships. The MinGW runtime DLLs (libstdc++-6,
# libgcc_s_seh-1, libwinpthread-1) must not appear: they are linked in statically.
imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$dump")
[ -n "$imports" ] || fail "no import table found"
while read -r dll; do
    [ -z "$dll" ] && continue
    case "${dll,,}" in
        kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll | api-ms-win-core-*.dll) ;;
        *) fail "imports $dll, which Windows does not ship" ;;
    esac
done <<<"$imports"

# Exports, from the export name table: exactly the two entry points, undecorated.
exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort)
expected=$(printf '%s\n' EffectMain PluginDataEntryFunction2)
[ "$exports" = "$expected" ] || fail "exports are [$(tr '\n' ' ' <<<"$exports")], expected [EffectMain PluginDataEntryFunction2]"

# Resources: type PIPL, id 16000 (0x3e80), language 1033 (0x409); and type 16 (version).
resources=$(sed -n '/Resource Directory section/,$p' <<<"$dump")
grep -A4 'name: .*: PIPL,' <<<"$resources" | grep -q 'ID: 0x003e80' || fail "no PIPL resource with id 16000"
grep -A4 'name: .*: PIPL,' <<<"$resources" | grep -q 'ID: 0x000409' || fail "PIPL resource is not US English"
grep -q 'Entry: ID: 0x000010,' <<<"$resources" || fail "no version resource"

if [ "$failures" -ne 0 ]; then
    echo "$aex: $failures problem(s); imports: $(tr '\n' ' ' <<<"$imports")" >&2
    exit 1
fi
echo "$aex: PE32+ DLL; imports $(tr '\n' ' ' <<<"$imports"); exports $(tr '\n' ' ' <<<"$exports"); PIPL and version resources present"
