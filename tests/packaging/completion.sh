#!/usr/bin/env bash
# Checks corvel's bash completion by running it as bash would on a table of command lines,
# and against the command's own help: at `corvel SUB --` it offers exactly the options that
# `corvel SUB --help` lists, and at `corvel ` exactly the subcommands of `corvel --help`.
#   completion.sh COMPLETION_SCRIPT CORVEL
# COMPLETION_SCRIPT is the installed file, or "generate" to make it from CORVEL's help with
# packaging/corvel_help.py as scripts/package does.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/packaging_env.sh"
completion=$1 corvel=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ "$completion" = generate ]; then
    completion="$work/corvel"
    python3 "$here/../../packaging/corvel_help.py" completion "$corvel" >"$completion" ||
        { echo "FAIL: the completion generator failed on $corvel" >&2; exit 1; }
fi
bash -n "$completion" || { echo "FAIL: $completion is not valid bash" >&2; exit 1; }
# shellcheck disable=SC1090
source "$completion"
[ "$(complete -p corvel 2>/dev/null)" = "complete -F _corvel corvel" ] || fail "the script does not register _corvel for corvel"

# completions LINE: the replies, sorted, space-separated, for the command line LINE with the
# cursor at its end; the text after the last space is the word being completed (so a line
# ending in a space completes an empty word). "=" stands alone, as bash splits words there.
completions() {
    local line=$1
    local -a words
    read -r -a words <<<"${line% *}"
    words+=("${line##* }")
    COMP_WORDS=("${words[@]}")
    COMP_CWORD=$((${#words[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    _corvel corvel "${words[COMP_CWORD]}" "${words[COMP_CWORD - 1]}" 2>/dev/null
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
}

# command line | expected replies
cases=(
    "corvel |about params preview render"
    "corvel re|render"
    "corvel -|--help --version -h"
    "corvel --v|--version"
    "corvel render --de|--depth"
    "corvel render --depth |16 8 float"
    "corvel preview --depth f|float"
    "corvel render --alpha |auto premultiplied straight"
    "corvel render --alpha = p|premultiplied"
    "corvel render --blur-direction |both horizontal vertical"
    "corvel preview --blur-direction h|horizontal"
    "corvel render --edge-blur |"
    "corvel render --dilate-color |"
    "corvel render in.png out.png --edge-dilate 4 --inv|--invert-dilate"
    "corvel render --jo|--jobs"
    "corvel preview --jo|"
    "corvel render --ch|--chunk"
    "corvel params --|--help"
    "corvel params x|"
    "corvel about -|--help -h"
)
for case in "${cases[@]}"; do
    line=${case%|*} expected=${case##*|}
    got=$(completions "$line")
    [ "$got" = "$expected" ] || fail "'$line<TAB>' offers [$got], expected [$expected]"
done

# File names for the input and output, spaces included.
mkdir -p "$work/files/shots"
touch "$work/files/shot.0001.exr" "$work/files/shot 0002.exr"
got=$(cd "$work/files" && completions "corvel render sh")
[ "$got" = "shot 0002.exr shot.0001.exr shots" ] || fail "'corvel render sh<TAB>' offers [$got], expected the three files"

# Against the help of the command itself. Option names: the words starting with "-" in the
# first column of each option line, before the two spaces that start its description.
help_options() {
    "$corvel" "$@" --help | sed -n '/^[A-Za-z]*[Oo][Pp][Tt][Ii][Oo][Nn][Ss]:$/,/^$/p' |
        sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' '\n' | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
}
subcommands=$("$corvel" --help | sed -n '/^[Ss][Uu][Bb][Cc][Oo][Mm][Mm][Aa][Nn][Dd][Ss]:$/,/^$/p' |
    sed -n 's/^  \([a-z][a-z0-9-]*\) .*/\1/p' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
[ -n "$subcommands" ] || fail "no subcommands found in '$corvel --help'"
got=$(completions "corvel ")
[ "$got" = "$subcommands" ] || fail "'corvel <TAB>' offers [$got]; the help lists [$subcommands]"
for sub in $subcommands; do
    expected=$(help_options "$sub")
    got=$(completions "corvel $sub -")
    [ "$got" = "$expected" ] || fail "'corvel $sub -<TAB>' offers [$got]; 'corvel $sub --help' lists [$expected]"
done

finish "completion of $(wc -w <<<"$subcommands") subcommands and ${#cases[@]} command lines from $completion"
