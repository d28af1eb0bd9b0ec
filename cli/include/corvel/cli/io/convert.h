// RGBA file images into the effect's ARGB worlds and back, and associated alpha on
// whole images, with the exact channel conversions of corvel/runner/convert.h.
#pragma once

#include "corvel/cli/io/image.h"
#include "corvel/ops/pixel_world.h"
#include "corvel/runner/convert.h"

namespace corvel::cli {

using runner::depthFor;
using runner::FileChannel;
using runner::fileTypeFor;
using runner::fromFile;
using runner::premultiplyPixels;
using runner::rgbaRowToWorld;
using runner::toFile;
using runner::unpremultiplyPixels;
using runner::worldRowToRgba;

// Fills `world` (ARGB of `depth`, the image's size) from the RGBA image.
void imageToWorld(const RgbaImage& image, const PixelWorld& world, PixelDepth depth);

// Reads `world` (ARGB of `depth`) into a new RGBA image of the type fileTypeFor(depth).
RgbaImage worldToImage(const PixelWorld& world, PixelDepth depth);
// The same into `image`, whose memory is reused when it already holds that type: a
// sequence's frames then need no fresh memory (and its page faults) each.
void worldToImage(const PixelWorld& world, PixelDepth depth, RgbaImage& image);

// unpremultiplyPixels and premultiplyPixels on every pixel of `image`.
void unpremultiply(RgbaImage& image);
void premultiply(RgbaImage& image);

}  // namespace corvel::cli
