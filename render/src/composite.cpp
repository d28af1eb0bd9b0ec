#include "corvel/render/composite.h"

#include <cstring>

#include "corvel/host/world_view.h"

namespace corvel {

namespace {

// The weight of the unblurred colour from the mask alpha, on the depth's full scale.
template <class D>
float maskWeight(typename D::Channel a) {
    if constexpr (D::depth == PixelDepth::k8) {
        return static_cast<float>(a) / 255.0f;
    } else if constexpr (D::depth == PixelDepth::k16) {
        return static_cast<float>(a) * 0x1p-15f;  // exactly a / 32768
    } else {
        return a;
    }
}

// A custom colour byte on the depth's full scale.
template <class D>
float customEdgeValue(uint8_t byte) {
    if constexpr (D::depth == PixelDepth::k8) {
        return static_cast<float>(byte);
    } else if constexpr (D::depth == PixelDepth::k16) {
        return static_cast<float>(byte) * 32768.0f / 255.0f;
    } else {
        return static_cast<float>(byte) / 255.0f;
    }
}

// One colour channel of the blend. Integer depths round by truncating s + 0.5 and keep
// the low bits; nothing is clamped.
template <class D>
typename D::Channel blendChannel(float u, float e, float w, float v) {
    if constexpr (D::depth == PixelDepth::kFloat) {
        return w * u + e * v;
    } else {
        const float s = (u * w + e * v) + 0.5f;
        return static_cast<typename D::Channel>(static_cast<int32_t>(s));
    }
}

}  // namespace

template <class D, class Pixel>
HostError compositePixel(void* refcon, int32_t x, int32_t y, Pixel* in, Pixel* out) {
    const auto& sources = *static_cast<const CompositeSources*>(refcon);

    const float w = maskWeight<D>(pixelAt<D>(*sources.innerMask, x, y)[0]);
    const float v = 1.0f - w;

    float edge[3];
    if (sources.useCustomColor != 0) {
        edge[0] = customEdgeValue<D>(sources.customRed);
        edge[1] = customEdgeValue<D>(sources.customGreen);
        edge[2] = customEdgeValue<D>(sources.customBlue);
    } else {
        const auto* e = pixelAt<D>(*sources.edgeColor, x, y);
        for (int c = 0; c < 3; ++c) edge[c] = static_cast<float>(e[c + 1]);
    }
    const auto* u = pixelAt<D>(*sources.unblurredColor, x, y);

    out->red = blendChannel<D>(static_cast<float>(u[1]), edge[0], w, v);
    out->green = blendChannel<D>(static_cast<float>(u[2]), edge[1], w, v);
    out->blue = blendChannel<D>(static_cast<float>(u[3]), edge[2], w, v);
    // Bit for bit, so float alphas keep NaN payloads and signed zeros.
    std::memcpy(&out->alpha, &in->alpha, sizeof out->alpha);
    return kErrNone;
}

template HostError compositePixel<Depth8, Pixel8>(void*, int32_t, int32_t, Pixel8*, Pixel8*);
template HostError compositePixel<Depth16, Pixel16>(void*, int32_t, int32_t, Pixel16*, Pixel16*);
template HostError compositePixel<DepthFloat, PixelFloat>(void*, int32_t, int32_t, PixelFloat*, PixelFloat*);

HostError compositePixel8(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
    return compositePixel<Depth8>(refcon, x, y, in, out);
}
HostError compositePixel16(void* refcon, int32_t x, int32_t y, Pixel16* in, Pixel16* out) {
    return compositePixel<Depth16>(refcon, x, y, in, out);
}
HostError compositePixelFloat(void* refcon, int32_t x, int32_t y, PixelFloat* in, PixelFloat* out) {
    return compositePixel<DepthFloat>(refcon, x, y, in, out);
}

}  // namespace corvel
