// Checks made before a file is handed to the image libraries: an input is a regular file
// whose declared sizes are within the limits; an output's folder and name can take it.
#pragma once

#include <cstdint>
#include <string>

namespace corvel::cli::io {

// "<path>: <what><width>x<height> is too large (...)", naming the limits.
std::string tooLarge(const std::string& path, const std::string& what, int64_t width, int64_t height);

// Whether a picture of width x height is within kMaxImageSide and kMaxImagePixels.
bool fits(int64_t width, int64_t height);

}  // namespace corvel::cli::io
