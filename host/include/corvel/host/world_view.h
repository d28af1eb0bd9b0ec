// Views of the host's records in the operators' terms.
#pragma once

#include "corvel/host/host_api.h"
#include "corvel/ops/pixel_world.h"

namespace corvel {

// The host world as a PixelWorld: same size, rowbytes and pixels; nothing is copied.
inline PixelWorld toPixelWorld(const EffectWorld& world) {
    return PixelWorld{world.width, world.height, world.rowbytes, world.data};
}

// The host's pixel record of each depth, as handed to the iterate callbacks.
template <class D>
struct HostPixel;
template <>
struct HostPixel<Depth8> {
    using type = Pixel8;
};
template <>
struct HostPixel<Depth16> {
    using type = Pixel16;
};
template <>
struct HostPixel<DepthFloat> {
    using type = PixelFloat;
};

// The depth of a world from its pixel-format code: "ae32" float, "ae16" 16-bit,
// anything else 8-bit.
inline PixelDepth depthFromPixelFormat(uint32_t pixelFormat) {
    if (pixelFormat == kPixelFormatArgb128) return PixelDepth::kFloat;
    if (pixelFormat == kPixelFormatArgb64) return PixelDepth::k16;
    return PixelDepth::k8;
}

}  // namespace corvel
