// A PNG file's colour profile (its iCCP chunk), which OpenImageIO 2.4 does not report.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvel::cli::io {

// The colour profile of a PNG file (its iCCP chunk, before the pixels), or nothing.
std::optional<std::vector<unsigned char>> pngColourProfile(const std::string& path);

}  // namespace corvel::cli::io
