// A TIFF page's ExtraSamples tag, read with libtiff itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvel::cli::io {

// A TIFF page's extra samples (its ExtraSamples tag), the last samples of each pixel.
using ExtraSamples = std::optional<std::vector<uint16_t>>;

// The ExtraSamples tag of directory `page` of the TIFF file `path`, read with libtiff
// itself: OpenImageIO reports a four-sample RGB file without the tag (which declares
// nothing) the same way as one with ExtraSamples 1. Nothing without the tag, or when the
// file cannot be read; libtiff's messages are dropped (OpenImageIO reports what matters
// about the file).
ExtraSamples tiffExtraSamples(const std::string& path, int page);

}  // namespace corvel::cli::io
