// The threads the image libraries decode and encode with, and the bands of rows read and
// written at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace corvel::cli::io {

// Raw values read or written at once: a band of scanlines, or of whole rows of tiles.
std::size_t bandBytes();

// Runs task(first, end) over rows 0 to `rows` - 1 in parts on OpenImageIO's threads, as
// many as setCodecThreads gave the libraries (one: here, in order). The parts write
// disjoint rows.
void forRows(int32_t rows, const std::function<void(int32_t, int32_t)>& task);

}  // namespace corvel::cli::io
