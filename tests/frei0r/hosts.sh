#!/usr/bin/env bash
# corvel.so in the real programs: ffmpeg (a PNG sequence and a QuickTime Animation video
# with alpha), MLT's melt and GStreamer's gst-launch-1.0 render frames through it, and
# every frame equals `corvel render --depth 8` with the same amounts on the same pixels
# where that has alpha, and is 0 where it has none (frames.py). A frame ffmpeg writes
# without alpha is black there, not the edge colour. Bad parameter strings give the host's
# error or a clamped value, never a crash.
#   hosts.sh PLUGIN_DIR CORVEL
# Exits 77 (skipped) when a host is not installed; scripts/test installs them.
set -uo pipefail
plugin_dir=$(cd "$1" && pwd) corvel=$(realpath "$2")
for tool in ffmpeg melt gst-launch-1.0 gst-inspect-1.0; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
# Debian's python3, which has OpenImageIO and numpy (another may come first on PATH).
python=/usr/bin/python3
"$python" -c 'import OpenImageIO, numpy' 2>/dev/null || { echo "skipped: no python3 with OpenImageIO and numpy"; exit 77; }
frames_py="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/frames.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export FREI0R_PATH=$plugin_dir GST_REGISTRY=$work/gst-registry.bin HOME=$work
gst-inspect-1.0 frei0r >/dev/null 2>&1 || { echo "skipped: GStreamer's frei0r plugin is not installed"; exit 77; }

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# ran WHAT STATUS: a host that ended by a signal crashed.
ran() { [ "$2" -lt 128 ] || fail "$1 ended by signal $(($2 - 128))"; }

# frames W H N PREFIX: N numbered RGBA PNGs (from 0) of a soft-edged, many-coloured shape
# on transparent colour that moves from frame to frame.
frames() {
    ffmpeg -v error -f lavfi -i "color=c=black@0:s=$1x$2:r=25,format=rgba,geq=r='mod(X*7+N*13,256)':g='mod(Y*11+N*40,256)':b='mod((X+2*Y)*5,256)':a='clip(255*(1.3-hypot(X-W*0.45-N,Y-H*0.55)/(0.35*min(W,H)+1))/0.6,0,255)'" \
        -frames:v "$3" -start_number 0 "$4%04d.png" || fail "ffmpeg could not make $4 frames"
}

# expect OUT_PREFIX IN_PREFIX N WHAT CORVEL_OPTIONS...: frame i of OUT equals corvel's
# render of frame i of IN with the options where that has alpha, and is 0 elsewhere.
expect() {
    local out=$1 in=$2 n=$3 what=$4 i
    shift 4
    for ((i = 0; i < n; i++)); do
        local f
        f=$(printf '%04d' "$i")
        "$corvel" render "$in$f.png" "ref-$out$f.png" --depth 8 "$@" >/dev/null || { fail "$what: corvel render $*"; continue; }
        [ -f "$out$f.png" ] || { fail "$what: frame $i was not written"; continue; }
        "$python" "$frames_py" same "$out$f.png" "ref-$out$f.png" ||
            fail "$what: frame $i differs from corvel render --depth 8 $*"
    done
}

# ffmpeg hands frei0r filters frames whose rows are padded to its buffer alignment (up to
# 64 bytes), so there the width is a multiple of 16; the height is odd.
frames 64 37 3 seq

ffmpeg -v error -i seq%04d.png -vf "frei0r=corvel:0.06|both|0.03" -start_number 0 ff-a%04d.png
ran "ffmpeg" $?
expect ff-a seq 3 "ffmpeg, PNG sequence" --edge-blur 6 --edge-dilate 3

ffmpeg -v error -i seq%04d.png \
    -vf "frei0r=filter_name=corvel:filter_params=0.29|horizontal|0.04|y|y|0x14E0FF|0.02" -start_number 0 ff-b%04d.png
ran "ffmpeg, every parameter" $?
expect ff-b seq 3 "ffmpeg, every parameter" --edge-blur 29 --blur-direction horizontal --edge-dilate 4 \
    --invert-dilate --custom-color --dilate-color 14E0FF --inner-feather 2

# A format without alpha: where the output is transparent ffmpeg writes black, not the
# custom colour the effect spreads there (nor the input's colour under alpha 0).
frames 128 72 1 wide
ffmpeg -v error -i wide0000.png -vf "frei0r=corvel:0.06|both|0.03|n|y|0x14E0FF|0.04" -pix_fmt rgb24 ff-o.ppm
ran "ffmpeg, to PPM" $?
"$corvel" render wide0000.png ref-ff-o.png --depth 8 --edge-blur 6 --edge-dilate 3 --custom-color \
    --dilate-color 14E0FF --inner-feather 4 >/dev/null || fail "corvel render for the PPM"
"$python" "$frames_py" opaque ff-o.ppm ref-ff-o.png || fail "ffmpeg, to PPM: not black under alpha 0"

# A video with an alpha channel: QuickTime Animation (lossless ARGB) in a .mov.
ffmpeg -v error -i seq%04d.png -c:v qtrle -pix_fmt argb clip.mov || fail "ffmpeg could not write clip.mov"
ffmpeg -v error -i clip.mov -vf "frei0r=corvel:0.12|vertical|0.05" -start_number 0 ff-v%04d.png
ran "ffmpeg, .mov" $?
expect ff-v seq 3 "ffmpeg, qtrle .mov with alpha" --edge-blur 12 --blur-direction vertical --edge-dilate 5

# Out-of-range numbers are clamped and an unknown direction keeps the default; a value
# that is no number is ffmpeg's error.
ffmpeg -v error -i seq0000.png -vf "frei0r=corvel:5|sideways|-2" ff-c0000.png
ran "ffmpeg, clamped values" $?
expect ff-c seq 1 "ffmpeg, clamped values" --edge-blur 100
ffmpeg -v quiet -i seq0000.png -vf "frei0r=corvel:abc" ff-bad.png
status=$?
ran "ffmpeg, frei0r=corvel:abc" $status
[ "$status" -ne 0 ] && [ ! -e ff-bad.png ] || fail "ffmpeg accepted frei0r=corvel:abc"

# MLT: frames of 61 x 37 in a profile of that size, by parameter number.
frames 61 37 2 odd
printf '%s\n' description=61x37 frame_rate_num=25 frame_rate_den=1 width=61 height=37 progressive=1 \
    sample_aspect_num=1 sample_aspect_den=1 display_aspect_num=61 display_aspect_den=37 colorspace=709 >profile
melt_png() {  # melt_png IN OUT FILTER_PROPERTIES...
    local in=$1 out=$2
    shift 2
    melt -quiet -profile profile "avformat:$in" in=0 out=0 -attach frei0r.corvel "$@" \
        -consumer "avformat:$out%04d.png" vcodec=png pix_fmt=rgba start_number=0 >/dev/null 2>&1
}
for i in 0 1; do
    melt_png "odd000$i.png" "mlt-a$i-" 0=0.06 1=vertical 2=0.03 6=0.04
    ran "melt" $?
    mv "mlt-a$i-0000.png" "mlt-a000$i.png" 2>/dev/null
done
expect mlt-a odd 2 "melt" --edge-blur 6 --blur-direction vertical --edge-dilate 3 --inner-feather 4
# MLT reads a value that is no number as 0; 7 is clamped.
melt_png odd0000.png mlt-c 0=abc 2=7
ran "melt, bad values" $?
expect mlt-c odd 1 "melt, bad values" --edge-dilate 100

# GStreamer: the same 61 x 37 frames through frei0r-filter-corvel.
gst_png() {  # gst_png IN_PATTERN LAST OUT_PATTERN PROPERTIES...
    local in=$1 last=$2 out=$3
    shift 3
    gst-launch-1.0 -q multifilesrc location="$in" index=0 stop-index="$last" caps=image/png,framerate=25/1 ! \
        pngdec ! video/x-raw,format=RGBA ! frei0r-filter-corvel "$@" ! pngenc ! multifilesink location="$out" \
        >/dev/null 2>&1
}
gst-inspect-1.0 frei0r-filter-corvel >/dev/null 2>&1 || fail "GStreamer does not list frei0r-filter-corvel"
gst_png odd%04d.png 1 gst-a%04d.png edge-blur=0.29 blur-direction=horizontal edge-dilate=0.04 invert-dilate=true \
    custom-dilate-color=true dilate-color-r=0.0784313725 dilate-color-g=0.878431373 dilate-color-b=1 inner-feather=0.02
ran "gst-launch-1.0" $?
expect gst-a odd 2 "gst-launch-1.0" --edge-blur 29 --blur-direction horizontal --edge-dilate 4 --invert-dilate \
    --custom-color --dilate-color 14E0FF --inner-feather 2
# GLib refuses a value outside a property's range and keeps the default; an unknown
# direction keeps the previous one; a value that is no number is gst-launch's error.
gst_png odd%04d.png 0 gst-c%04d.png edge-blur=5 blur-direction=sideways edge-dilate=0.03
ran "gst-launch-1.0, out-of-range values" $?
expect gst-c odd 1 "gst-launch-1.0, out-of-range values" --edge-dilate 3
gst_png odd%04d.png 0 gst-bad%04d.png edge-blur=abc
status=$?
ran "gst-launch-1.0 edge-blur=abc" $status
[ "$status" -ne 0 ] || fail "gst-launch-1.0 accepted edge-blur=abc"

if [ "$failures" -ne 0 ]; then
    echo "$failures problem(s) with corvel.so in ffmpeg, melt and gst-launch-1.0" >&2
    exit 1
fi
echo "ok: ffmpeg (PNG sequence, .mov with alpha), melt and gst-launch-1.0 render what corvel render --depth 8 renders"
