# Shared by the package tests: counting failures and the closing report.
# shellcheck shell=bash

# fail WHY counts a failure and says why.
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# finish WHAT ends the test: exit 1 after any failure, else says what passed.
finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures problem(s) in: $1" >&2
        exit 1
    fi
    echo "ok: $1"
    exit 0
}

# need TOOL... stops the test when a tool is missing (scripts/package installs them all).
need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/package installs it)" >&2; exit 1; }
    done
}

# lintian_clean DEB WORK_DIR: lintian reports no error in the package; its warnings and
# notes are printed.
lintian_clean() {
    local status
    lintian --fail-on error "$1" >"$2/lintian.out" 2>"$2/lintian.err"
    status=$?
    grep -v 'running with root privileges is not recommended' "$2/lintian.err" >&2
    if [ "$status" -ne 0 ]; then
        fail "lintian found errors in $(basename "$1") (exit $status):"
        cat "$2/lintian.out" >&2
    elif [ -s "$2/lintian.out" ]; then
        echo "lintian warnings and notes:"
        sed 's/^/  /' "$2/lintian.out"
    fi
}

# installed_packages prints the names of the installed packages, sorted.
installed_packages() {
    dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 == "ii" {print $2}' | LC_ALL=C sort
}

# purge_added BEFORE purges the packages installed since installed_packages printed BEFORE:
# a package under test and exactly what apt added for it.
purge_added() {
    local -a added
    mapfile -t added < <(comm -13 <(echo "$1") <(installed_packages))
    [ ${#added[@]} -gt 0 ] && dpkg --purge "${added[@]}" >/dev/null 2>&1
}

# can_apt_install PACKAGE: root, apt-get at hand and PACKAGE not installed yet, so that a
# test may install its .deb and remove it again.
can_apt_install() {
    [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null &&
        ! dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | grep -q '^ii'
}

# apt_install DEB WORK_DIR installs DEB with apt-get (waiting for the package lock); on
# failure counts it and prints apt's output, and returns 1.
apt_install() {
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends \
        "$1" >"$2/apt.log" 2>&1 && return 0
    fail "apt-get install $1 failed:"
    cat "$2/apt.log" >&2
    return 1
}

# aex_version AEX prints the FileVersion string of the library's version resource, the
# version every release file must carry.
aex_version() {
    strings -el "$1" | sed -n '/^FileVersion$/{n;p;q}'
}

# windows_version_ok FILE VERSION: FILE is a 64-bit Windows program or library with a
# version resource whose FileVersion and ProductVersion are VERSION.
windows_version_ok() {
    local file=$1 version=$2 dump name
    dump=$(x86_64-w64-mingw32-objdump -p "$file" 2>/dev/null) || { fail "$file: not a Windows image"; return; }
    grep -q 'file format pei-x86-64' <<<"$dump" || fail "$file: not a 64-bit Windows image"
    # (grep -q in a pipe would end sed early, failing the pipe under pipefail.)
    [[ $(sed -n '/Resource Directory section/,$p' <<<"$dump") == *'Entry: ID: 0x000010,'* ]] ||
        fail "$file: no version resource"
    for name in FileVersion ProductVersion; do
        [ "$(strings -el "$file" | sed -n "/^$name\$/{n;p;q}")" = "$version" ] ||
            fail "$file: $name is not $version"
    done
}
