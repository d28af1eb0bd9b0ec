// Pixel buffers, depths and the per-depth traits every edge operator is written against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace corvel {

// One image buffer. Row y starts at data + y * rowbytes; a row's pixels are packed
// (alpha, red, green, blue) and the bytes after its last pixel belong to nobody.
struct PixelWorld {
    int32_t width = 0;
    int32_t height = 0;
    int32_t rowbytes = 0;
    void* data = nullptr;
};

enum class PixelDepth : int32_t { k8 = 0, k16 = 1, kFloat = 2 };

// The memory order of a host world's four channels. The operators work in alpha, red,
// green, blue; the editing host's own formats lie blue, green, red, alpha: the reverse.
enum class ChannelOrder : int32_t { kArgb = 0, kBgra = 1 };

// The Blur Direction popup value. Any value other than 2 or 3 blurs both ways.
enum BlurDirection : int32_t { kBlurBoth = 1, kBlurHorizontal = 2, kBlurVertical = 3 };

// Per-depth traits: the only place the three depths differ.
struct Depth8 {
    using Channel = uint8_t;
    static constexpr PixelDepth depth = PixelDepth::k8;
    static constexpr Channel fullScale = 255;
};
struct Depth16 {
    using Channel = uint16_t;
    static constexpr PixelDepth depth = PixelDepth::k16;
    static constexpr Channel fullScale = 32768;
};
struct DepthFloat {
    using Channel = float;
    static constexpr PixelDepth depth = PixelDepth::kFloat;
    static constexpr Channel fullScale = 1.0f;
};

template <class D>
inline constexpr std::size_t kPixelSize = 4 * sizeof(typename D::Channel);

// Address of pixel (x, y) of a world, typed as its four channels.
template <class D>
inline typename D::Channel* pixelAt(const PixelWorld& w, int32_t x, int32_t y) {
    auto* row = static_cast<unsigned char*>(w.data) + static_cast<std::ptrdiff_t>(y) * w.rowbytes;
    return reinterpret_cast<typename D::Channel*>(row) + static_cast<std::ptrdiff_t>(x) * 4;
}

// Calls f(Depth8{}), f(Depth16{}) or f(DepthFloat{}) for a run-time depth.
template <class F>
decltype(auto) withDepth(PixelDepth depth, F&& f) {
    switch (depth) {
        case PixelDepth::k16: return std::forward<F>(f)(Depth16{});
        case PixelDepth::kFloat: return std::forward<F>(f)(DepthFloat{});
        case PixelDepth::k8: break;
    }
    return std::forward<F>(f)(Depth8{});
}

}  // namespace corvel
