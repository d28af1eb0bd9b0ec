// The formats the command writes: what each keeps (alpha, bits, floats), its
// compressions and their levels, the values a render is stored as, and what is lost.
#pragma once

#include <OpenImageIO/imageio.h>

#include <memory>
#include <string>
#include <utility>

#include "corvel/cli/io/image_io.h"

namespace corvel::cli::io {

// The output format OpenImageIO calls `name`, or nullptr for one the command does not write.
const OutputFormat* writtenFormat(const std::string& name);

// The type a render's file values of type `type` are stored as in `format`: as they are
// where the format keeps them, else the nearest it keeps (float renders in formats of
// 16-bit integers as 16 bits, not the 8 their writers would choose).
OIIO::TypeDesc storedType(const OutputFormat& format, OIIO::TypeDesc type);

// A compression's name and its level ("zip:9": "zip", "9"; "piz": "piz", "").
std::pair<std::string, std::string> splitCompression(const std::string& compression);

// OpenImageIO's writer for `path`'s extension, checked to be one the command writes.
std::unique_ptr<OIIO::ImageOutput> outputFor(const std::string& path);

}  // namespace corvel::cli::io
