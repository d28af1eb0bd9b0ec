/*
 * Decides whether colour is premultiplied by alpha, for files read and written. Where a function
 * takes an alpha mode, anything but kAuto settles the answer; under kAuto the format name decides,
 * and for TIFF output the alpha kind recorded from the input.
 */
#include "alpha_policy.h"

#include <tiffio.h>

#include "corvel/cli/io/image_io.h"

namespace corvel::cli::io {

bool associatedFormat(const std::string& format) { return format == "openexr" || format == "iff"; }

bool premultipliedFormat(const std::string& formatName, AlphaMode mode) {
    if (mode == AlphaMode::kAuto) return associatedFormat(formatName);
    return mode == AlphaMode::kPremultiplied;
}

bool declaresAssociatedAlpha(const OIIO::ImageSpec& spec, const std::string& format, const ExtraSamples& extra, int a) {
    if (associatedFormat(format)) return true;
    if (format == "tiff") {
        // Extra samples are the last channels: with 5 channels, 2 of them extra, first is 3 and
        // channel 4 looks up entry 1.
        const int first = spec.nchannels - (extra ? static_cast<int>(extra->size()) : 0);
        return extra && a >= first && (*extra)[static_cast<std::size_t>(a - first)] == EXTRASAMPLE_ASSOCALPHA;
    }
    if (format == "targa") return spec.get_int_attribute("targa:alpha_type") == 4;
    return false;
}

bool writesPremultiplied(const std::string& format, AlphaMode mode, const FileFacts* facts) {
    if (mode != AlphaMode::kAuto) return mode == AlphaMode::kPremultiplied;
    if (associatedFormat(format)) return true;
    // TIFF declares its alpha: it keeps the kind the input had.
    return format == "tiff" && facts && facts->associatedAlpha;
}

}  // namespace corvel::cli::io

namespace corvel::cli {

using namespace io;

bool isPremultiplied(const std::string& path, AlphaMode mode) {
    if (mode != AlphaMode::kAuto) return mode == AlphaMode::kPremultiplied;
    // The writer is created just for its format name. Under kAuto a TIFF gives false here, since
    // no input facts are consulted.
    auto out = OIIO::ImageOutput::create(path);
    return out && premultipliedFormat(out->format_name(), mode);
}

}  // namespace corvel::cli
