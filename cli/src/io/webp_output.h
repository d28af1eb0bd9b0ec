// WebP files encoded losslessly with libwebp itself. OpenImageIO 2.4's WebP writer
// imports every picture through libwebp's lossy colour conversion (chroma subsampled,
// colour blended by alpha), even when it then stores lossless, and writes no metadata.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvel::cli {

// Metadata chunks of a WebP file, each stored as given when not empty.
struct WebpChunks {
    std::vector<uint8_t> icc;   // ICC colour profile ("ICCP")
    std::vector<uint8_t> exif;  // Exif block starting with its TIFF header ("EXIF")
    std::vector<uint8_t> xmp;   // XMP packet ("XMP ")
};

// A lossless WebP of `width` x `height` straight RGBA pixels (8 bits, rows packed) that
// keeps every value, colour under alpha 0 included, with `chunks`: the file's bytes.
// Throws CliError naming `path`: exit 2 for a picture WebP cannot hold (more than 16383
// pixels a side), 1 when memory runs out.
std::vector<uint8_t> encodeLosslessWebp(const std::string& path, const uint8_t* rgba, int width, int height,
                                        const WebpChunks& chunks);

}  // namespace corvel::cli
