#include "channels.h"

#include <tiffio.h>

#include <string>

#include "corvel/cli/errors.h"

namespace corvel::cli::io {

namespace {

std::string channelList(const OIIO::ImageSpec& spec) {
    std::string names;
    for (int c = 0; c < spec.nchannels; ++c) {
        const std::string name = c < static_cast<int>(spec.channelnames.size()) ? spec.channelnames[c] : "";
        names += (c ? ", " : "") + (name.empty() ? "(unnamed)" : name);
    }
    return names;
}

// The index of the channel called `name`, or -1.
int channelNamed(const OIIO::ImageSpec& spec, const char* name) {
    for (int c = 0; c < spec.nchannels; ++c)
        if (c < static_cast<int>(spec.channelnames.size()) && spec.channelnames[c] == name) return c;
    return -1;
}

// Channels by name where the format stores names (OpenEXR): R, G and B, or Y, are the
// colour and A the alpha; an A without colour is a matte. Every other channel (depth Z,
// masks, layers) is no picture channel and is left out.
ChannelMap mapNamedChannels(const OIIO::ImageSpec& spec, const std::string& path) {
    auto named = [&](const char* name) { return channelNamed(spec, name); };
    const int r = named("R"), g = named("G"), b = named("B"), a = named("A"), y = named("Y");
    if (r >= 0 && g >= 0 && b >= 0) return {r, g, b, a};
    if (r >= 0 || g >= 0 || b >= 0)
        throw usageError(path + ": the channels are " + channelList(spec) + "; colour needs R, G and B (or Y for grey)");
    // Y is grey unless chroma (RY, BY) or CIE's X and Z come with it: then it is colour
    // that is not RGB.
    const bool otherColour = named("RY") >= 0 || named("BY") >= 0 || named("X") >= 0;
    if (y >= 0 && !otherColour) return {y, y, y, a};
    if (y < 0 && a >= 0) return {-1, -1, -1, a};
    throw usageError(path + ": unsupported channel layout (the channels are " + channelList(spec) +
                     "; colour needs R, G and B, grey Y, a matte A)");
}

// Channels by count where OpenImageIO makes the names up (TIFF, PNG, ...: a two-sample
// TIFF reads as "R", "G" although it holds grey and alpha); a TIFF's extra samples are
// what its ExtraSamples tag declares: alpha (associated or not) or unspecified, which is
// no picture channel.
ChannelMap mapCountedChannels(const OIIO::ImageSpec& spec, const ExtraSamples& extra, const std::string& path) {
    if (extra && !extra->empty() && extra->size() < static_cast<std::size_t>(spec.nchannels)) {
        const int colour = spec.nchannels - static_cast<int>(extra->size());
        int a = -1;
        for (std::size_t i = 0; i < extra->size() && a < 0; ++i)
            if ((*extra)[i] == EXTRASAMPLE_ASSOCALPHA || (*extra)[i] == EXTRASAMPLE_UNASSALPHA) a = colour + static_cast<int>(i);
        if (colour == 1) return {0, 0, 0, a};
        if (colour == 3) return {0, 1, 2, a};
        throw usageError(path + ": unsupported channel layout (" + std::to_string(colour) + " colour and " +
                         std::to_string(extra->size()) + " extra samples)");
    }
    // Where OpenImageIO names red, green and blue (formats that store another order).
    auto named = [&](const char* name) { return channelNamed(spec, name); };
    if (const int r = named("R"), g = named("G"), b = named("B"); r >= 0 && g >= 0 && b >= 0) {
        ChannelMap m{r, g, b, named("A")};
        if (m.a < 0 && spec.nchannels == 4 && spec.alpha_channel >= 0 && spec.alpha_channel != r &&
            spec.alpha_channel != g && spec.alpha_channel != b)
            m.a = spec.alpha_channel;
        return m;
    }
    switch (spec.nchannels) {
        case 1: return {0, 0, 0, -1};
        case 2: return {0, 0, 0, 1};
        case 3: return {0, 1, 2, -1};
        case 4: return {0, 1, 2, 3};
        default: break;
    }
    throw usageError(path + ": unsupported channel layout (" + std::to_string(spec.nchannels) +
                     " channels without R, G and B)");
}

}  // namespace

ChannelMap mapChannels(const OIIO::ImageSpec& spec, const std::string& format, const ExtraSamples& extra,
                       const std::string& path) {
    if (format == "openexr") return mapNamedChannels(spec, path);
    return mapCountedChannels(spec, extra, path);
}

}  // namespace corvel::cli::io
