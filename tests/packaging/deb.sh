#!/usr/bin/env bash
# Checks the Debian package of the corvel command:
#   - lintian reports no error (its warnings and notes are printed);
#   - the version is the library's, the dependencies come from dpkg-shlibdeps, and the
#     package holds exactly the command, the frei0r filter and its Kdenlive and Shotcut
#     descriptions, the man page, bash completion, copyright and changelog;
#   - installed with apt-get (as root, when no corvel package is installed already; else
#     unpacked with dpkg-deb -x into a temporary root), the command runs: --version, and a
#     render of the bundled sample at 8-bit and at float; with a REFERENCE_CORVEL (the test
#     build) both print the same and render exactly the same pixels; where ffmpeg is
#     installed, ffmpeg -vf frei0r=corvel finds the installed filter with no FREI0R_PATH
#     and renders what the command renders; Kdenlive and Shotcut read the packaged panels
#     and render projects using them as the command renders (tests/frei0r/editors.sh);
#   - man finds the page, and the page holds every subcommand and every option their help
#     lists; the installed completion passes completion.sh;
#   - removing the package removes its files and whatever apt installed with it.
#   deb.sh DIST_DIR CORVEL_AEX [REFERENCE_CORVEL]
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/packaging_env.sh"
dist=$(cd "$1" && pwd) aex=$2 reference=${3:-}
sample="$here/../../cli/sample/corvel-sample.png"
need dpkg-deb lintian strings idiff

version=$(aex_version "$aex")
[ -n "$version" ] || { echo "FAIL: no FileVersion in $aex" >&2; exit 1; }
deb="$dist/corvel_${version}_amd64.deb"
[ -f "$deb" ] || { echo "FAIL: $deb is missing (scripts/package makes it)" >&2; exit 1; }

work=$(mktemp -d)
mode=extract
installed_before=""
cleanup() {
    # The package and exactly the packages apt added for it, nothing else.
    [ "$mode" = apt ] && purge_added "$installed_before"
    rm -rf "$work"
}
trap cleanup EXIT

lintian_clean "$deb" "$work"

[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libopenimageio* && $depends == *libc6* ]] || fail "Depends [$depends] lacks the libraries the command links"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | LC_ALL=C sort | tr '\n' ' ')
expected="./usr/bin/corvel ./usr/lib/frei0r-1/corvel.so ./usr/share/bash-completion/completions/corvel ./usr/share/doc/corvel/changelog.gz ./usr/share/doc/corvel/copyright ./usr/share/kdenlive/effects/frei0r_corvel.xml ./usr/share/man/man1/corvel.1.gz ./usr/share/shotcut/qml/filters/corvel/meta.qml ./usr/share/shotcut/qml/filters/corvel/ui.qml "
[ "$files" = "$expected" ] || fail "the package holds [$files], expected [$expected]"

# Install it, or unpack it where installing is not possible.
if can_apt_install corvel; then
    installed_before=$(installed_packages)
    mode=apt
    apt_install "$deb" "$work" || finish "$(basename "$deb")"
    prefix=""
    man_args=()
else
    prefix="$work/root"
    dpkg-deb -x "$deb" "$prefix"
    man_args=(-M "$prefix/usr/share/man")
    echo "not installing (not root, or a corvel package is installed): unpacked into a temporary root"
fi
corvel="$prefix/usr/bin/corvel"

version_line=$("$corvel" --version) || fail "corvel --version failed"
[[ $version_line == corvel\ * ]] || fail "corvel --version printed [$version_line]"
if [ -n "$reference" ]; then
    [ "$version_line" = "$("$reference" --version)" ] || fail "corvel --version differs from $reference's"
fi
for render in "out.png --edge-blur 6 --edge-dilate 3 --inner-feather 4" \
    "out.exr --depth float --edge-dilate 8 --edge-blur 4 --custom-color --dilate-color 20E0FF"; do
    read -r -a args <<<"$render"
    out=${args[0]}
    if ! "$corvel" render "$sample" "$work/$out" "${args[@]:1}" >"$work/render.log" 2>&1; then
        fail "corvel render ... $render failed: $(cat "$work/render.log")"
        continue
    fi
    [ -s "$work/$out" ] || fail "corvel render ... $render wrote nothing"
    if [ -n "$reference" ]; then
        "$reference" render "$sample" "$work/reference-$out" "${args[@]:1}" >/dev/null 2>&1
        # Pixels, not files: OpenEXR headers carry the time of writing.
        idiff -fail 0 -warn 0 "$work/$out" "$work/reference-$out" >/dev/null ||
            fail "the packaged command renders $render differently from $reference"
    fi
done

# The frei0r filter where ffmpeg looks for it: installed, with no FREI0R_PATH; unpacked,
# through FREI0R_PATH.
if command -v ffmpeg >/dev/null; then
    frei0r_env=(env -u FREI0R_PATH)
    [ -n "$prefix" ] && frei0r_env=(env FREI0R_PATH="$prefix/usr/lib/frei0r-1")
    if ! "${frei0r_env[@]}" HOME="$work" ffmpeg -v error -i "$sample" -vf "frei0r=corvel:0.06|both|0.03" \
        "$work/frei0r.png" >"$work/ffmpeg.log" 2>&1; then
        fail "ffmpeg -vf frei0r=corvel failed: $(cat "$work/ffmpeg.log")"
    else
        "$corvel" render "$sample" "$work/frei0r-reference.png" --depth 8 --edge-blur 6 --edge-dilate 3 >/dev/null 2>&1
        # The files' own straight values (idiff would compare colour multiplied by alpha):
        # equal where the reference has alpha, 0 where it has none.
        /usr/bin/python3 "$here/../frei0r/frames.py" same "$work/frei0r.png" "$work/frei0r-reference.png" ||
            fail "ffmpeg -vf frei0r=corvel:0.06|both|0.03 renders differently from corvel render --depth 8"
    fi
else
    echo "ffmpeg is not installed: the frei0r filter is not run"
fi

# The editors' panels where the package puts them, read by Kdenlive and Shotcut themselves
# (tests/frei0r/editors.sh; installed, from the system folders; unpacked, as a user installs
# them by hand).
editors_status=0
"$here/../frei0r/editors.sh" "$prefix/usr/lib/frei0r-1" "$corvel" "$prefix/usr/share/kdenlive/effects/frei0r_corvel.xml" \
    "$prefix/usr/share/shotcut/qml/filters/corvel" >"$work/editors.log" 2>&1 || editors_status=$?
case $editors_status in
    0) ;;
    77) echo "the editors are not run: $(tail -n 1 "$work/editors.log")" ;;
    *) fail "the packaged panels in Kdenlive and Shotcut: $(cat "$work/editors.log")" ;;
esac

# The man page: found by man, and it documents every subcommand and option.
if command -v man >/dev/null; then
    page=$(man -w "${man_args[@]}" corvel 2>/dev/null)
    [ "$page" = "$prefix/usr/share/man/man1/corvel.1.gz" ] || fail "man -w corvel found [$page]"
    text=$(MANWIDTH=200 man -l "$prefix/usr/share/man/man1/corvel.1.gz" 2>/dev/null)
    subcommands=$("$corvel" --help | sed -n '/^[Ss][Uu][Bb][Cc][Oo][Mm][Mm][Aa][Nn][Dd][Ss]:$/,/^$/p' |
        sed -n 's/^  \([a-z][a-z0-9-]*\) .*/\1/p')
    [ -n "$subcommands" ] || fail "no subcommands in corvel --help"
    for sub in $subcommands; do
        grep -q "^ *corvel $sub\$" <<<"$text" || fail "the man page has no section for corvel $sub"
        for option in $("$corvel" "$sub" --help | grep -o -- '^  -[^ ]*' | tr ',' ' '); do
            [[ $text == *"$option"* ]] || fail "the man page does not mention $option of corvel $sub"
        done
    done
else
    echo "man is not installed: the man page is not looked up"
fi

"$here/completion.sh" "$prefix/usr/share/bash-completion/completions/corvel" "$corvel" || fail "the installed completion"
[ -s "$prefix/usr/share/doc/corvel/copyright" ] || fail "no copyright file"

if [ "$mode" = apt ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q corvel >"$work/apt.log" 2>&1 || fail "apt-get purge corvel failed"
    ! dpkg-query -W -f='${db:Status-Abbrev}' corvel 2>/dev/null | grep -q '^ii' || fail "corvel is still installed"
    for file in $files; do
        [ ! -e "${file#.}" ] || fail "${file#.} is still there after removing the package"
    done
fi
finish "$(basename "$deb") ($mode): lintian, contents, --version, two renders, ffmpeg's frei0r filter, the editors' panels, man page, completion"
