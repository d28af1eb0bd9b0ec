// Which channels of a file are the picture's red, green, blue and alpha, and the
// conversion of file pixels to RGBA.
#pragma once

#include <OpenImageIO/imageio.h>

#include <cstddef>
#include <string>

#include "corvel/cli/io/image.h"
#include "tiff_extra_samples.h"

namespace corvel::cli::io {

// Which file channels become red, green, blue and alpha (-1: none). A picture without
// colour channels (a matte) has colour 0, as OpenEXR gives absent colour channels.
struct ChannelMap {
    int r = -1, g = -1, b = -1, a = -1;
};

// Converts `count` pixels of `nchannels` values each to RGBA at `dst`.
template <class T>
void toRgba(const T* src, std::size_t count, int nchannels, const ChannelMap& m, T* dst) {
    for (std::size_t p = 0; p < count; ++p, dst += 4) {
        const T* s = src + p * static_cast<std::size_t>(nchannels);
        dst[0] = m.r >= 0 ? s[m.r] : T(0);
        dst[1] = m.g >= 0 ? s[m.g] : T(0);
        dst[2] = m.b >= 0 ? s[m.b] : T(0);
        dst[3] = m.a >= 0 ? s[m.a] : kFileFull<T>;
    }
}

// Which file channels of a picture in `format` become red, green, blue and alpha: by name
// where the format stores names (OpenEXR), else by count and the TIFF extra samples.
// Throws CliError naming `path` for a layout that is no picture.
ChannelMap mapChannels(const OIIO::ImageSpec& spec, const std::string& format, const ExtraSamples& extra,
                       const std::string& path);

}  // namespace corvel::cli::io
