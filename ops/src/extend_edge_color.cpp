// Spreads the layer's edge colours into its transparent surround with four sweeps that
// each carry the last seed met: rightward and leftward along every row, then downward
// and upward along every column.
//
// A seed never changes once met (it is a visible pixel, and only transparent pixels are
// filled), so a sweep only remembers where its seed is and copies the pixel from there.
// The column sweeps run over strips of kStrip neighbouring columns at once, row by row,
// with one seed per column on the stack: the same per-column results, but memory is
// walked along rows instead of down single columns. The operation allocates nothing.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "corvel/ops/edge_ops.h"

namespace corvel {
namespace {

constexpr int kStrip = 16;
constexpr int32_t kNoSeed = -1;

// Alpha that may seed a colour.
template <class T>
inline bool visible(T a) {
    if constexpr (std::is_floating_point_v<T>) return a > 0;  // false for NaN
    else return a != 0;
}

// Alpha that may be filled; -0.0 counts. A negative or NaN float alpha is neither visible
// nor transparent.
template <class T>
inline bool transparent(T a) {
    return a == 0;
}

template <class D>
inline void copyPixel(typename D::Channel* to, const typename D::Channel* from) {
    std::memcpy(to, from, kPixelSize<D>);
}

template <class D>
void sweepRow(const typename D::Channel* s, typename D::Channel* d, int32_t w, int32_t distance) {
    using T = typename D::Channel;
    for (int32_t x = 0; x < w; ++x) {
        copyPixel<D>(d + x * 4, s + x * 4);
        if (visible<T>(s[x * 4])) d[x * 4] = D::fullScale;
    }
    if (distance <= 0) return;
    // The destination pixel at a row seed is the source pixel with full-scale alpha.
    int32_t seed = kNoSeed;
    for (int32_t x = 0; x < w; ++x) {
        const T a = s[x * 4];
        if (visible<T>(a))
            seed = x;
        else if (transparent<T>(a) && seed != kNoSeed && x - seed <= distance)
            copyPixel<D>(d + x * 4, d + seed * 4);
    }
    seed = kNoSeed;
    for (int32_t x = w - 1; x >= 0; --x) {
        const T a = s[x * 4];
        if (visible<T>(a))
            seed = x;
        else if (transparent<T>(a) && seed != kNoSeed && seed - x <= distance &&
                 transparent<T>(d[x * 4]))
            copyPixel<D>(d + x * 4, d + seed * 4);
    }
}

// One column sweep over the strip of `n` columns starting at x0: rows from y = first,
// stepping by `step`, `rows` times.
template <class D>
void sweepStrip(const PixelWorld& src, const PixelWorld& dst, int32_t x0, int n, int32_t first,
                int32_t step, int32_t rows, int32_t distance) {
    using T = typename D::Channel;
    std::array<int32_t, kStrip> seed;
    seed.fill(kNoSeed);
    for (int32_t k = 0, y = first; k < rows; ++k, y += step) {
        const T* s = pixelAt<D>(src, x0, y);
        T* d = pixelAt<D>(dst, x0, y);
        for (int c = 0; c < n; ++c) {
            const T a = d[c * 4];
            if (visible<T>(a)) {
                seed[c] = y;
            } else if (transparent<T>(a) && transparent<T>(s[c * 4]) && seed[c] != kNoSeed &&
                       (y > seed[c] ? y - seed[c] : seed[c] - y) <= distance) {
                copyPixel<D>(d + c * 4, pixelAt<D>(dst, x0 + c, seed[c]));
            }
        }
    }
}

}  // namespace

template <class D>
void extendEdgeColor(const PixelWorld& src, const PixelWorld& dst, int32_t distance) {
    const int32_t w = src.width;
    const int32_t h = src.height;
    if (w <= 0 || h <= 0) return;
    for (int32_t y = 0; y < h; ++y) sweepRow<D>(pixelAt<D>(src, 0, y), pixelAt<D>(dst, 0, y), w, distance);
    if (distance <= 0) return;
    for (int32_t x0 = 0; x0 < w; x0 += kStrip) {
        const int n = std::min<int32_t>(kStrip, w - x0);
        sweepStrip<D>(src, dst, x0, n, 0, 1, h, distance);      // downward
        sweepStrip<D>(src, dst, x0, n, h - 1, -1, h, distance);  // upward
    }
}

template void extendEdgeColor<Depth8>(const PixelWorld&, const PixelWorld&, int32_t);
template void extendEdgeColor<Depth16>(const PixelWorld&, const PixelWorld&, int32_t);
template void extendEdgeColor<DepthFloat>(const PixelWorld&, const PixelWorld&, int32_t);

}  // namespace corvel
