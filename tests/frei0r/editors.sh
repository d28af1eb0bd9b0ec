#!/usr/bin/env bash
# corvel.so's panels in the editors themselves, and their projects rendered by their own
# renderers:
#   - the descriptions against MLT's account of the filter and the editors' own files
#     (descriptions.py);
#   - Kdenlive under Xvfb, the description in its per-user folder (or the system one it was
#     installed to): a clip put on the timeline and Corvel added through Kdenlive's D-Bus
#     interface, and Kdenlive's own autosave of the project holds the filter with the
#     description's parameter names, keyframable sliders and defaults; its log names no
#     fault in the file;
#   - Shotcut under Xvfb with the filter folder beside its own: its log lists the filter,
#     a project holding the filter opens with the panel compiled (Shotcut's QML cache) and
#     no warning names the folder;
#   - a Kdenlive project rendered by kdenlive_render, and a Shotcut project (timeline, and a
#     clip as Shotcut exports its source) by melt: every parameter set and Edge Blur
#     keyframed from 0 to 20 pixels over 50 frames; each of the 51 frames equals
#     `corvel render --depth 8` at that frame's amount (frame 25 at 10 pixels) where that
#     has alpha, and is 0 where it has none (frames.py).
#   editors.sh PLUGIN_DIR CORVEL KDENLIVE_XML SHOTCUT_DIR
# Exits 77 (skipped) when an editor is not installed; scripts/test installs them.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
plugin_dir=$(cd "$1" && pwd) corvel=$(realpath "$2") kdenlive_xml=$(realpath "$3") shotcut_dir=$(cd "$4" && pwd)
for tool in kdenlive kdenlive_render shotcut melt xvfb-run dbus-run-session dbus-send; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
python=/usr/bin/python3
"$python" -c 'import OpenImageIO, numpy, yaml' 2>/dev/null ||
    { echo "skipped: no python3 with OpenImageIO, numpy and yaml"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p home run
chmod 700 run
export FREI0R_PATH=$plugin_dir HOME=$work/home XDG_RUNTIME_DIR=$work/run LC_ALL=C.UTF-8
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# on_display SCRIPT LOG: runs the bash SCRIPT on a virtual display with its own session bus.
on_display() {
    timeout 240 xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash -c "$1" >"$2" 2>&1
}

# MLT's account of the filter: parameter names, types, defaults.
melt -query filter=frei0r.corvel >metadata.yaml 2>/dev/null || fail "melt -query filter=frei0r.corvel"
"$python" "$here/descriptions.py" "$kdenlive_xml" "$shotcut_dir" metadata.yaml \
    /usr/share/kdenlive/effects /usr/share/shotcut/qml || fail "the descriptions"

# An RGBA still: a soft-edged, many-coloured disc, colour under its transparent surround too.
ffmpeg -v error -f lavfi -i "color=c=black@0:s=64x48,format=rgba,geq=r='mod(X*7,256)':g='mod(Y*11,256)':b='mod((X+2*Y)*5,256)':a='clip(255*(1.3-hypot(X-W*0.45,Y-H*0.55)/(0.35*min(W,H)+1))/0.6,0,255)'" \
    -frames:v 1 still.png || fail "ffmpeg could not make the still"

# The end of a script that ran a program as $pid: asked to stop, then killed (neither
# editor stops on SIGTERM alone while it has a changed project).
stop_program='kill $pid; for ((k = 0; k < 10; k++)); do kill -0 $pid 2>/dev/null || break; sleep 1; done; kill -KILL $pid 2>/dev/null; wait $pid'

# --- Kdenlive: the description read by Kdenlive itself ------------------------------------
if [ "$kdenlive_xml" != /usr/share/kdenlive/effects/frei0r_corvel.xml ]; then
    mkdir -p home/.local/share/kdenlive/effects
    cp "$kdenlive_xml" home/.local/share/kdenlive/effects/frei0r_corvel.xml
fi
stale=home/.local/share/stalefiles/kdenlive
cat >kdenlive.sh <<EOF
QT_LOGGING_RULES='*.debug=false;org.kde.multimedia.kdenlive*=true' kdenlive >kdenlive.log 2>&1 &
pid=\$!
call() { dbus-send --session --print-reply --dest=org.kde.kdenlive-\$pid /kdenlive/MainWindow_1 org.kde.kdenlive.MainWindow.\$1 "\${@:2}" >/dev/null 2>&1; }
# Kdenlive saves the changed project a few seconds after each change: the clip is in the
# bin once a save holds it, and Corvel on it once a save holds the filter.
for ((i = 0; i < 30; i++)); do
    call addProjectClip string:$work/still.png
    for ((j = 0; j < 5; j++)); do grep -qs still.png $stale/* && break 2; sleep 1; done
done
for ((i = 0; i < 10; i++)); do
    call addTimelineClip string:$work/still.png
    sleep 1
    call addEffect string:frei0r.corvel
    for ((j = 0; j < 8; j++)); do grep -qs frei0r.corvel $stale/* && break 2; sleep 1; done
done
$stop_program
EOF
on_display "bash kdenlive.sh" kdenlive-display.log
grep -qs . kdenlive.log || fail "Kdenlive wrote no log: $(tail -n 5 kdenlive-display.log)"
if grep -i "frei0r_corvel" kdenlive.log; then
    fail "Kdenlive's log names frei0r_corvel.xml"
fi
autosave=$(grep -ls frei0r.corvel "$stale"/* | head -n 1)
if [ -z "$autosave" ]; then
    fail "Kdenlive added no Corvel to the clip (no autosave holds frei0r.corvel): $(tail -n 5 kdenlive.log)"
else
    # The filter as Kdenlive wrote it: the description's names, keyframes on the sliders,
    # the defaults.
    "$python" - "$autosave" <<'EOF' || fail "Kdenlive's Corvel is not the description's"
import sys
import xml.etree.ElementTree as ET
filters = [f for f in ET.parse(sys.argv[1]).iter("filter")
           if any(p.get("name") == "mlt_service" and p.text == "frei0r.corvel" for p in f.findall("property"))]
if len(filters) != 1:
    sys.exit(f"{len(filters)} Corvel filters in Kdenlive's project")
got = {p.get("name"): p.text for p in filters[0].findall("property")}
want = {"kdenlive_id": "frei0r.corvel", "Edge Blur": "00:00:00.000=0", "Blur Direction": "both",
        "Edge Dilate": "00:00:00.000=0", "Invert Dilate": "0", "Custom Dilate Color": "0",
        "Dilate Color": "0xff0000ff", "Inner Feather": "00:00:00.000=0.1"}
wrong = {k: (got.get(k), v) for k, v in want.items() if got.get(k) != v}
if wrong:
    sys.exit(f"Kdenlive's Corvel differs (got, expected): {wrong}")
EOF
fi

# --- Shotcut: the filter folder read by Shotcut itself ------------------------------------
# Shotcut reads filters only beside its program (../share/shotcut/qml/filters); a copy of
# the program in a folder laid out the same way reads this folder along with its own.
if [ "$shotcut_dir" = /usr/share/shotcut/qml/filters/corvel ]; then
    shotcut=/usr/bin/shotcut
else
    mkdir -p sc/bin sc/share/shotcut/qml/filters
    cp "$(command -v shotcut)" sc/bin/shotcut
    for d in /usr/share/shotcut/*; do [ "${d##*/}" = qml ] || ln -s "$d" sc/share/shotcut/; done
    for d in /usr/share/shotcut/qml/*; do [ "${d##*/}" = filters ] || ln -s "$d" sc/share/shotcut/qml/; done
    for d in /usr/share/shotcut/qml/filters/*; do [ "${d##*/}" = corvel ] || ln -s "$d" sc/share/shotcut/qml/filters/; done
    cp -r "$shotcut_dir" sc/share/shotcut/qml/filters/corvel
    shotcut=$work/sc/bin/shotcut
    shotcut_dir=$work/sc/share/shotcut/qml/filters/corvel
fi
sed "s|@CLIP@|$work/still.png|" "$here/projects/corvel-clip.mlt" >clip.mlt
# Qt caches each QML file it compiles under the SHA-1 of its path.
qmlc() { printf '%s' "$shotcut_dir/$1" | sha1sum | sed 's|^\([0-9a-f]*\).*|home/.cache/Meltytech/Shotcut/qmlcache/\1.qmlc|'; }
shotcut_log=home/.local/share/Meltytech/Shotcut/shotcut-log.txt
cat >shotcut.sh <<EOF
"$shotcut" "$work/clip.mlt" >shotcut.out 2>&1 &
pid=\$!
for ((i = 0; i < 120; i++)); do [ -s "$(qmlc ui.qml)" ] && break; sleep 1; done
sleep 2
$stop_program
EOF
on_display "bash shotcut.sh" shotcut-display.log
if [ ! -s "$shotcut_log" ]; then
    fail "Shotcut wrote no log: $(tail -n 5 shotcut-display.log)"
else
    grep -q 'added filter "Corvel Edge Matte"' "$shotcut_log" || fail "Shotcut's log does not list the filter Corvel Edge Matte"
    if grep -F "filters/corvel/" "$shotcut_log"; then
        fail "Shotcut's log names the filter's files"
    fi
fi
[ -s "$(qmlc meta.qml)" ] || fail "Shotcut did not compile meta.qml"
[ -s "$(qmlc ui.qml)" ] || fail "Shotcut did not open the filter's panel (ui.qml) for a clip holding the filter"

# --- The projects rendered by the editors' renderers --------------------------------------
# expect_keyframed OUT_PREFIX WHAT DIRECTION: 51 frames, Edge Blur from 0 to 20 pixels over
# frames 0 to 50 (MLT interpolates linearly; the filter takes whole pixels: 2i/5 at frame i),
# the rest as the projects set them. Each amount is rendered by corvel once.
expect_keyframed() {
    local out=$1 what=$2 direction=$3 i pairs=()
    for ((i = 0; i <= 50; i++)); do
        local f ref="ref-$direction-$((2 * i / 5)).png"
        f=$(printf '%04d' "$i")
        [ -f "$ref" ] || "$corvel" render still.png "$ref" --depth 8 --edge-blur $((2 * i / 5)) --blur-direction "$direction" \
            --edge-dilate 3 --invert-dilate --custom-color --dilate-color 14E0FF --inner-feather 4 >/dev/null ||
            { fail "$what: corvel render for frame $i"; continue; }
        [ -f "$out$f.png" ] || { fail "$what: frame $i was not written"; continue; }
        pairs+=("$out$f.png" "$ref")
    done
    [ -f "$out"0051.png ] && fail "$what: more than 51 frames"
    [ ${#pairs[@]} -gt 0 ] && { "$python" "$here/frames.py" same "${pairs[@]}" || fail "$what: frames differ from corvel render --depth 8"; }
}

# Kdenlive: the project with the consumer its render dialog adds, run by kdenlive_render.
sed "s|@CLIP@|$work/still.png|; s|@ROOT@|$work|; s|@OUT@|$work/kd%04d.png|" "$here/projects/corvel.kdenlive" >render.kdenlive
QT_QPA_PLATFORM=offscreen timeout 300 kdenlive_render "$(command -v melt)" render.kdenlive "$work/kd%04d.png" \
    >kdenlive_render.log 2>&1 || fail "kdenlive_render failed: $(tail -n 5 kdenlive_render.log)"
expect_keyframed kd "kdenlive_render" horizontal

# Shotcut: melt on the project, as Shotcut's export runs it; and on the clip alone (export
# of the source).
sed "s|@CLIP@|$work/still.png|" "$here/projects/corvel.mlt" >project.mlt
melt -quiet project.mlt -consumer "avformat:$work/sc%04d.png" vcodec=png pix_fmt=rgba start_number=0 >melt.log 2>&1 ||
    fail "melt on the Shotcut project failed: $(tail -n 5 melt.log)"
expect_keyframed sc "melt, Shotcut project" vertical
melt -quiet clip.mlt out=50 -consumer "avformat:$work/cl%04d.png" vcodec=png pix_fmt=rgba start_number=0 >melt-clip.log 2>&1 ||
    fail "melt on the Shotcut clip failed: $(tail -n 5 melt-clip.log)"
expect_keyframed cl "melt, Shotcut clip" vertical

if [ "$failures" -ne 0 ]; then
    echo "$failures problem(s) with corvel.so in Kdenlive and Shotcut" >&2
    exit 1
fi
echo "ok: Kdenlive and Shotcut read Corvel's panels; kdenlive_render and melt render their projects as corvel render --depth 8"
