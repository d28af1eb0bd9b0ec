# Shared by the scripts: install missing Debian packages, pick a job count.
# shellcheck shell=bash

corvel_root() { cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd; }

# corvel_need_packages PKG... installs only the packages that are not installed yet.
corvel_need_packages() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}" >&2
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    # Several builds may install at once: wait for the package lock instead of failing.
    local lock=(-o DPkg::Lock::Timeout=1800)
    $sudo apt-get "${lock[@]}" update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Packages every build needs.
CORVEL_BUILD_PACKAGES=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
    libopenimageio-dev openimageio-tools libcli11-dev libtiff-dev zlib1g-dev frei0r-plugins-dev libwebp-dev
    openexr libtiff-tools libimage-exiftool-perl webp  # readers the command's file tests check against
    python3-dev python3-pybind11 python3-numpy python3-pytest python3-openimageio)  # the Python module and its tests

# Cross-building Corvel.aex for 64-bit Windows, and running Windows programs in the tests.
CORVEL_MINGW_PACKAGES=(mingw-w64 gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64)
CORVEL_WINE_PACKAGES=(wine wine64)

# scripts/package and its tests: the Windows installer (NSIS), the zip, the Debian package
# (man page from the command's help, dependencies, lintian), reading Windows files and pip
# installing the Python module from the sources.
CORVEL_PACKAGING_PACKAGES=(nsis zip unzip dpkg-dev help2man man-db groff-base lintian python3
    binutils binutils-mingw-w64-x86-64 python3-pip python3-setuptools python3-wheel)

# The Slurm example on a one-node cluster the test starts (tests/slurm/run.sh).
CORVEL_SLURM_PACKAGES=(slurmctld slurmd slurm-client munge python3)

# The programs the frei0r filter is proven in (tests/frei0r/hosts.sh): ffmpeg, MLT's melt,
# and gst-launch-1.0 with the PNG elements (good) and the frei0r elements (bad).
CORVEL_FREI0R_HOST_PACKAGES=(ffmpeg melt gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad)

# scripts/bench --fronts: the OpenCV-in-Python peer and the plot. The suite's smoke run of
# that benchmark (tests/bench) needs them too, so scripts/test installs them.
CORVEL_BENCH_FRONTS_PACKAGES=(python3-opencv python3-matplotlib)

# The editors its panels are proven in (tests/frei0r/editors.sh): Kdenlive (with
# kdenlive_render) and Shotcut, run on a virtual display with a session bus of their own.
CORVEL_EDITOR_PACKAGES=(kdenlive shotcut xvfb xauth dbus-daemon dbus-bin python3-yaml)

# The fuzz build: clang with libFuzzer and the sanitizer runtimes.
CORVEL_FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)

# The Python the Debian packages above are for (another python3 may come first on PATH).
CORVEL_PYTHON=/usr/bin/python3

corvel_jobs() { nproc 2>/dev/null || echo 2; }
