// Separable running maximum (grow) or minimum (shrink) of alpha over a square window.
//
// The result is defined by a sliding monotonic queue run along every row of the source
// and then down every column of the row result. Lines are handled kLanes at a time in a
// [position][lane] buffer so that the column pass walks memory row by row.
//
// Where the queue's result is simply the clipped window's extreme (every integer line,
// and float lines holding neither NaN nor -0.0, where samples that compare equal have
// equal bits) the van Herk/Gil-Werman block scheme computes it: three comparisons per
// sample whatever the radius, and no data-dependent branches. A float line with a NaN or
// a -0.0 goes through the queue itself, because there the kept sample's identity shows in
// the output (a NaN sticks at the front until it leaves the window; of +0.0 and -0.0 the
// newer one is kept).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "corvel/ops/edge_ops.h"

namespace corvel {

int32_t nextPowerOfTwo(int32_t n) {
    // Stops at 2^30, the largest power of two an int32 holds, instead of overflowing.
    int32_t p = 1;
    while (p < n && p < (int32_t{1} << 30)) p *= 2;
    return p;
}

namespace {

template <class D>
inline constexpr int kLanes = static_cast<int>(64 / sizeof(typename D::Channel));

template <class T, bool Grow>
inline T pick(T a, T b) {
    if constexpr (Grow) return b > a ? b : a;
    else return b < a ? b : a;
}

// Value that never wins against a real sample (pads the window past the line's ends).
template <class T, bool Grow>
constexpr T neutral() {
    if constexpr (std::is_floating_point_v<T>)
        return Grow ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
    else
        return Grow ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

// The queue definition over one line of n samples read at in[k * stride], written to
// out[k * stride]; r >= 1. ring has mask + 1 slots, at least 2r + 2.
template <class T, bool Grow>
void queueLine(const T* in, T* out, std::ptrdiff_t stride, int32_t n, int32_t r, int32_t* ring,
               int32_t mask) {
    int32_t front = 0;
    int32_t back = 0;
    for (int32_t j = -r; j < n; ++j) {
        const int32_t m = j + r;
        if (m < n) {
            const T v = in[m * stride];
            while (back != front) {
                const T b = in[ring[(back - 1) & mask] * stride];
                // A newer sample equal to the one at the back replaces it.
                const bool drop = Grow ? (v >= b) : (b >= v);
                if (!drop) break;
                --back;
            }
            ring[back & mask] = m;
            ++back;
        }
        while (back != front && ring[front & mask] < j - r) ++front;
        if (j >= 0) out[j * stride] = in[ring[front & mask] * stride];
    }
}

template <class D>
struct MorphScratch {
    using T = typename D::Channel;
    static constexpr int L = kLanes<D>;

    MorphScratch(int32_t width, int32_t height, int32_t radius) {
        const int32_t rw = std::min(radius, width - 1);
        const int32_t rh = std::min(radius, height - 1);
        const std::size_t len = static_cast<std::size_t>(
            std::max(int64_t{width} + 2 * int64_t{rw}, int64_t{height} + 2 * int64_t{rh}));
        ext.resize(len * L);
        fwd.resize(len * L);
        bwd.resize(len * L);
        const int32_t slots = nextPowerOfTwo(2 * std::max(rw, rh) + 2);
        ring.resize(static_cast<std::size_t>(slots));
        mask = slots - 1;
    }

    // ext holds kLanes lines of n samples at positions r .. r + n - 1. Leaves each line's
    // result at bwd positions 0 .. n - 1.
    template <bool Grow>
    void run(int32_t n, int32_t r) {
        const int32_t k = 2 * r + 1;
        const int32_t len = n + 2 * r;
        T* e = ext.data();
        T* g = fwd.data();
        T* h = bwd.data();
        const T pad = neutral<T, Grow>();
        for (int32_t p = 0; p < r; ++p)
            for (int s = 0; s < L; ++s) {
                e[static_cast<std::ptrdiff_t>(p) * L + s] = pad;
                e[static_cast<std::ptrdiff_t>(n + r + p) * L + s] = pad;
            }

        // Lanes that the block scheme cannot stand for.
        bool literal[L] = {};
        bool anyLiteral = false;
        if constexpr (std::is_floating_point_v<T>) {
            for (int32_t p = r; p < n + r; ++p)
                for (int s = 0; s < L; ++s) {
                    const T v = e[static_cast<std::ptrdiff_t>(p) * L + s];
                    literal[s] |= std::isnan(v) || (v == 0 && std::signbit(v));
                }
            for (int s = 0; s < L; ++s) anyLiteral |= literal[s];
        }

        // Running extreme from each block's start (g) and towards each block's end (h).
        for (int32_t b0 = 0; b0 < len; b0 += k) {
            const int32_t b1 = std::min(b0 + k, len);
            for (int s = 0; s < L; ++s) g[static_cast<std::ptrdiff_t>(b0) * L + s] = e[static_cast<std::ptrdiff_t>(b0) * L + s];
            for (int32_t p = b0 + 1; p < b1; ++p) {
                const T* ep = e + static_cast<std::ptrdiff_t>(p) * L;
                const T* gp = g + static_cast<std::ptrdiff_t>(p - 1) * L;
                T* gq = g + static_cast<std::ptrdiff_t>(p) * L;
                for (int s = 0; s < L; ++s) gq[s] = pick<T, Grow>(gp[s], ep[s]);
            }
            for (int s = 0; s < L; ++s)
                h[static_cast<std::ptrdiff_t>(b1 - 1) * L + s] = e[static_cast<std::ptrdiff_t>(b1 - 1) * L + s];
            for (int32_t p = b1 - 2; p >= b0; --p) {
                const T* ep = e + static_cast<std::ptrdiff_t>(p) * L;
                const T* hp = h + static_cast<std::ptrdiff_t>(p + 1) * L;
                T* hq = h + static_cast<std::ptrdiff_t>(p) * L;
                for (int s = 0; s < L; ++s) hq[s] = pick<T, Grow>(hp[s], ep[s]);
            }
        }
        // Window [i, i + 2r] of the padded line = tail of one block + head of the next.
        for (int32_t i = 0; i < n; ++i) {
            T* hq = h + static_cast<std::ptrdiff_t>(i) * L;
            const T* gq = g + static_cast<std::ptrdiff_t>(i + 2 * r) * L;
            for (int s = 0; s < L; ++s) hq[s] = pick<T, Grow>(hq[s], gq[s]);
        }

        if (anyLiteral)
            for (int s = 0; s < L; ++s)
                if (literal[s])
                    queueLine<T, Grow>(e + static_cast<std::ptrdiff_t>(r) * L + s, h + s, L, n, r,
                                       ring.data(), mask);
    }

    std::vector<T> ext;  // padded input lines, [position][lane]
    std::vector<T> fwd;
    std::vector<T> bwd;  // also the result
    std::vector<int32_t> ring;
    int32_t mask = 0;
};

template <class D, bool Grow>
void morph(const PixelWorld& src, const PixelWorld& dst, int32_t radius) {
    using T = typename D::Channel;
    constexpr int L = kLanes<D>;
    const int32_t w = src.width;
    const int32_t h = src.height;
    if (w <= 0 || h <= 0) return;
    if (radius <= 0) {
        for (int32_t y = 0; y < h; ++y)
            std::memcpy(pixelAt<D>(dst, 0, y), pixelAt<D>(src, 0, y), static_cast<std::size_t>(w) * kPixelSize<D>);
        return;
    }

    MorphScratch<D> sc(w, h, radius);
    T* const e = sc.ext.data();
    const T* const res = sc.bwd.data();

    // Rows: copy every pixel, then replace alpha by the row result.
    const int32_t rw = std::min(radius, w - 1);
    for (int32_t y0 = 0; y0 < h; y0 += L) {
        const int lanes = std::min<int32_t>(L, h - y0);
        for (int s = 0; s < lanes; ++s)
            std::memcpy(pixelAt<D>(dst, 0, y0 + s), pixelAt<D>(src, 0, y0 + s),
                        static_cast<std::size_t>(w) * kPixelSize<D>);
        if (rw == 0) continue;  // one pixel wide: each row window is the pixel itself
        for (int s = 0; s < L; ++s) {
            T* l = e + static_cast<std::ptrdiff_t>(rw) * L + s;
            if (s < lanes) {
                const T* row = pixelAt<D>(src, 0, y0 + s);
                for (int32_t x = 0; x < w; ++x) l[static_cast<std::ptrdiff_t>(x) * L] = row[x * 4];
            } else {
                for (int32_t x = 0; x < w; ++x) l[static_cast<std::ptrdiff_t>(x) * L] = T{};
            }
        }
        sc.template run<Grow>(w, rw);
        for (int s = 0; s < lanes; ++s) {
            T* row = pixelAt<D>(dst, 0, y0 + s);
            for (int32_t x = 0; x < w; ++x) row[x * 4] = res[static_cast<std::ptrdiff_t>(x) * L + s];
        }
    }

    // Columns, over the row result held in the destination's alpha.
    const int32_t rh = std::min(radius, h - 1);
    if (rh == 0) return;  // one pixel high
    for (int32_t x0 = 0; x0 < w; x0 += L) {
        const int lanes = std::min<int32_t>(L, w - x0);
        for (int32_t y = 0; y < h; ++y) {
            const T* px = pixelAt<D>(dst, x0, y);
            T* l = e + static_cast<std::ptrdiff_t>(y + rh) * L;
            int s = 0;
            for (; s < lanes; ++s) l[s] = px[s * 4];
            for (; s < L; ++s) l[s] = T{};
        }
        sc.template run<Grow>(h, rh);
        for (int32_t y = 0; y < h; ++y) {
            T* px = pixelAt<D>(dst, x0, y);
            const T* l = res + static_cast<std::ptrdiff_t>(y) * L;
            for (int s = 0; s < lanes; ++s) px[s * 4] = l[s];
        }
    }
}

}  // namespace

template <class D>
void morphAlpha(const PixelWorld& src, const PixelWorld& dst, int32_t radius, bool grow) {
    if (grow)
        morph<D, true>(src, dst, radius);
    else
        morph<D, false>(src, dst, radius);
}

template void morphAlpha<Depth8>(const PixelWorld&, const PixelWorld&, int32_t, bool);
template void morphAlpha<Depth16>(const PixelWorld&, const PixelWorld&, int32_t, bool);
template void morphAlpha<DepthFloat>(const PixelWorld&, const PixelWorld&, int32_t, bool);

}  // namespace corvel
