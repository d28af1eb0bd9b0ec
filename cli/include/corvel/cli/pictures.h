// Pictures the command makes itself: the side-by-side preview and the sample input.
#pragma once

#include <cstdint>

#include "corvel/cli/io/image.h"

namespace corvel::cli {

// One 8-bit opaque picture to judge a render at a glance: the input over a checkerboard,
// the output over the same checkerboard, and the output's alpha as grey, side by side
// with a narrow gap. Both images have the same size; any channel types.
RgbaImage makePreview(const RgbaImage& input, const RgbaImage& output);

// The sample input: an 8-bit subject with a hard-edged star, a soft-edged disc and a
// half-transparent bar over a fully transparent surround whose colour is a gradient
// (so the colour under alpha 0 is visible to the effect).
RgbaImage makeSample(int32_t width, int32_t height);

}  // namespace corvel::cli
