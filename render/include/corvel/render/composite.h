// The per-pixel composite the host's iterate runs over the whole output: the output alpha
// is the iterate's input pixel alpha, and the colour blends `unblurredColor` with the edge
// colour (a world or one custom colour) weighted by the alpha of `innerMask`.
//
// Per depth, in single precision, nothing clamped:
//   w = mask alpha / 255 (8-bit), mask alpha * 2^-15 (16-bit), mask alpha (float); v = 1 - w
//   8/16-bit: out = low bits of int32(trunc((U * w + E * v) + 0.5))
//   float:    out = w * U + E * v
// The custom colour is given in bytes at every depth and scaled to the depth's full scale
// (16-bit: byte * 32768 / 255, float: byte / 255). The output alpha is copied bit for bit.
//
// Safe to call for different pixels from several threads: reads only the record, the
// three worlds at (x, y) and the input pixel; writes only the output pixel.
#pragma once

#include <cstdint>

#include "corvel/host/host_api.h"
#include "corvel/ops/pixel_world.h"

namespace corvel {

// What the render driver hands to the composite through the iterate's reference. The
// worlds are borrowed, have the render's depth and at least the output's size.
struct CompositeSources {
    const PixelWorld* unblurredColor = nullptr;  // shown where the mask is opaque
    const PixelWorld* edgeColor = nullptr;       // shown where it is transparent; unread when useCustomColor
    const PixelWorld* innerMask = nullptr;       // only alpha is read: the weight of unblurredColor
    int32_t useCustomColor = 0;                  // 1: the custom colour replaces edgeColor
    uint8_t customRed = 0;                       // 0..255 at every depth
    uint8_t customGreen = 0;
    uint8_t customBlue = 0;
};

// The blend for one pixel, written once for every depth and output channel order (the
// three worlds and the input pixel are the effect's own, alpha first; the output is the
// host's, in `Order`). `refcon` is a CompositeSources. Instantiated for the three depths in
// both orders.
template <class D, ChannelOrder Order, class Pixel>
HostError compositePixel(void* refcon, int32_t x, int32_t y, Pixel* in, Pixel* out);

// The three iterate callbacks of ARGB outputs. Always return 0.
HostError compositePixel8(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out);
HostError compositePixel16(void* refcon, int32_t x, int32_t y, Pixel16* in, Pixel16* out);
HostError compositePixelFloat(void* refcon, int32_t x, int32_t y, PixelFloat* in, PixelFloat* out);

}  // namespace corvel
