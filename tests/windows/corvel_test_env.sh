# Shared by the Windows library tests: how a missing prerequisite is reported.
# shellcheck shell=bash

# Outside CI a missing cross build or tool skips the test (exit 77, CTest's skip code);
# in CI (CI=true) it fails, so the Windows checks are never skipped there.
corvel_missing() {
    echo "missing: $*" >&2
    if [ "${CI:-}" = "true" ]; then
        echo "CI=true: the Windows library checks must run; build Corvel.aex with scripts/build-aex" >&2
        exit 1
    fi
    echo "skipping (run scripts/build-aex first)" >&2
    exit 77
}

# fail WHY counts a failure and says why; the scripts end by checking $failures.
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# report TITLE OUTPUT ERRORS: the output's lines other than passed checks and digests, and
# the error output without Wine's notes about its 32-bit half.
report() {
    echo "--- $1 ---" >&2
    grep -v '^ok \|^digest ' "$2" >&2
    [ -s "$3" ] && grep -v 'wine32\|multiarch\|dpkg --add-architecture\|apt-get install wine32\|^wine: ' "$3" >&2
}

# corvel_find_in DIR NAME prints the first file called NAME below DIR.
corvel_find_in() { find "$1" -type f -name "$2" -print -quit 2>/dev/null; }

# corvel_locate VAR DIR NAME sets VAR to the first file called NAME below DIR, or reports
# it missing.
corvel_locate() {
    local found
    found=$(corvel_find_in "$2" "$3")
    [ -n "$found" ] || corvel_missing "$3 below $2"
    printf -v "$1" '%s' "$found"
}

# corvel_tool VAR COMMAND... sets VAR to the path of the first COMMAND found, or reports
# the first one missing.
corvel_tool() {
    local var=$1 name found=""
    shift
    for name in "$@"; do
        found=$(command -v "$name") && break
    done
    [ -n "$found" ] || corvel_missing "$1"
    printf -v "$var" '%s' "$found"
}

# corvel_wine_prefix DIR: Wine runs in our own prefix DIR (created by the first start, which
# takes a while), without Mono or Gecko installers and without debug chatter.
corvel_wine_prefix() {
    mkdir -p "$1"
    export WINEPREFIX="$1" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
}
