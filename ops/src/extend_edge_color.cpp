// Spreads the layer's edge colours into its transparent surround with four sweeps that
// each carry the last seed met: rightward and leftward along every row, then downward
// and upward along every column.
//
// A seed never changes once met (it is a visible pixel, and only transparent pixels are
// filled), so a sweep only remembers where its seed is and copies the pixel from there.
// The column sweeps run over strips of up to kStrip columns, row by row, with one seed
// row per column in a fixed array on the stack: the same per-column results, but memory
// is walked along rows instead of down single columns. When one strip spans the picture,
// the downward sweep advances row by row right behind the row sweeps. On one thread the
// operation allocates nothing (in bands, each band keeps the rows around it: extendBand).
//
// Pixels are tested four at a time; the scalar rules run only where a group of four
// holds a pixel that may be filled.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "corvel/ops/edge_ops.h"
#include "corvel/ops/scratch.h"
#include "lanes.h"
#include "pixel_lanes.h"
#include "spread.h"

namespace corvel {
namespace {

constexpr int32_t kStrip = 4096;  // columns per strip of the column sweeps (16 KB of seeds)
constexpr int32_t kNoSeed = -1;
constexpr int32_t kAhead = 4;  // rows prefetched ahead by the column sweeps

// Alpha that may seed a colour.
template <class T>
inline bool visible(T a) {
    if constexpr (std::is_floating_point_v<T>)
        return a > 0;  // false for NaN
    else
        return a != 0;
}

// Alpha that may be filled; -0.0 counts. A negative or NaN float alpha is neither visible
// nor transparent.
template <class T>
inline bool transparent(T a) {
    return a == 0;
}

// The same tests on four alphas, as lane masks (all ones where true).
inline I32x4 visible4(I32x4 a) { return a != 0; }
inline I32x4 visible4(F32x4 a) { return a > 0; }
template <class V>
inline I32x4 transparent4(V a) {
    return a == 0;
}

inline bool any(I32x4 m) { return maskBits(m) != 0; }

template <class D>
inline void copyPixel(typename D::Channel* to, const typename D::Channel* from) {
    std::memcpy(to, from, kPixelSize<D>);
}

// Visible and transparent pixels among the 16 starting at p, one bit per pixel.
template <class D>
inline void classify16(const typename D::Channel* p, int& vis, int& tr) {
    vis = 0;
    tr = 0;
    for (int k = 0; k < 4; ++k) {
        const WorkV<D> a = load4<D, 0>(p + 16 * k);
        vis |= maskBits(visible4(a)) << (4 * k);
        tr |= maskBits(transparent4(a)) << (4 * k);
    }
}

// 8-bit rows: opaque copy in one branch-free pass (alpha OR 0xFF where it is not 0),
// and the transparent pixels of each group of 16 as a bit mask, kept for both sweeps
// (for 8-bit, visible is exactly not transparent). Returns false, doing nothing, when
// the row is too wide for the mask array.
constexpr int32_t kRowMaskGroups = 512;  // rows up to 8192 pixels: 2 KB of masks

inline bool sweepRow8(const uint8_t* s, uint8_t* d, int32_t w, int32_t distance) {
    constexpr int32_t N = 16;
    if (w > kRowMaskGroups * N) return false;
    uint16_t trMask[kRowMaskGroups];
    const int32_t groups = w / N;
    for (int32_t g = 0; g < groups; ++g) {
        const uint8_t* sp = s + g * N * 4;
        uint8_t* dp = d + g * N * 4;
        U32x4 p[4];
        for (int k = 0; k < 4; ++k) {
            p[k] = load<U32x4>(sp + 16 * k);
            const U32x4 a = p[k] & 0xFFu;
            store(dp + 16 * k, p[k] | ((a != 0u) & 0xFFu));
        }
        const U8x16 alpha = narrowBytes((I32x4)(p[0] & 0xFFu), (I32x4)(p[1] & 0xFFu), (I32x4)(p[2] & 0xFFu),
                                        (I32x4)(p[3] & 0xFFu));
        trMask[g] = static_cast<uint16_t>(zeroByteBits(alpha));
    }
    for (int32_t x = groups * N; x < w; ++x) {
        std::memcpy(d + x * 4, s + x * 4, 4);
        if (s[x * 4] != 0) d[x * 4] = 255;
    }
    if (distance <= 0) return true;
    auto inReach = [&](int32_t seed, int32_t x) {
        return seed != kNoSeed && (x > seed ? x - seed : seed - x) <= distance;
    };

    int32_t seed = kNoSeed;
    for (int32_t g = 0; g <= groups; ++g) {
        const int32_t x0 = g * N;
        const int32_t x1 = std::min(w, x0 + N);
        if (x0 >= x1) break;
        if (g < groups) {
            const unsigned tr = trMask[g];
            const unsigned vis = ~tr & 0xFFFFu;
            if (tr == 0 || (vis == 0 && !inReach(seed, x0))) {
                if (vis) seed = x0 + 31 - __builtin_clz(vis);
                continue;
            }
        }
        for (int32_t x = x0; x < x1; ++x) {
            if (s[x * 4] != 0)
                seed = x;
            else if (inReach(seed, x))
                std::memcpy(d + x * 4, d + seed * 4, 4);
        }
    }
    seed = kNoSeed;
    for (int32_t g = groups; g >= 0; --g) {
        const int32_t x0 = g * N;
        const int32_t x1 = std::min(w, x0 + N);
        if (x0 >= x1) continue;
        if (g < groups) {
            const unsigned tr = trMask[g];
            const unsigned vis = ~tr & 0xFFFFu;
            if (tr == 0 || (vis == 0 && !inReach(seed, x1 - 1))) {
                if (vis) seed = x0 + __builtin_ctz(vis);
                continue;
            }
        }
        for (int32_t x = x1 - 1; x >= x0; --x) {
            if (s[x * 4] != 0)
                seed = x;
            else if (inReach(seed, x) && d[x * 4] == 0)
                std::memcpy(d + x * 4, d + seed * 4, 4);
        }
    }
    return true;
}

// Opaque copy of one row, then its rightward and leftward sweeps. Groups of 16 pixels
// that hold nothing to fill are settled in one step: all their seeds are known from the
// visible bits.
template <class D>
void sweepRow(const typename D::Channel* s, typename D::Channel* d, int32_t w, int32_t distance) {
    using T = typename D::Channel;
    if constexpr (std::is_same_v<D, Depth8>)
        if (sweepRow8(s, d, w, distance)) return;
    constexpr int32_t N = 16;
    const int32_t w16 = w & ~(N - 1);
    const WorkV<D> full = splat<WorkV<D>>(static_cast<Work<D>>(D::fullScale));
    const bool spread = distance > 0;
    auto inReach = [&](int32_t seed, int32_t x) {
        return seed != kNoSeed && (x > seed ? x - seed : seed - x) <= distance;
    };

    // Rightward, with the opaque copy.
    int32_t seed = kNoSeed;
    for (int32_t x0 = 0; x0 < w; x0 += N) {
        const int32_t x1 = std::min(w, x0 + N);
        std::memcpy(d + x0 * 4, s + x0 * 4, static_cast<std::size_t>(x1 - x0) * kPixelSize<D>);
        if (x0 < w16) {
            int vis, tr;
            classify16<D>(s + x0 * 4, vis, tr);
            for (int k = 0; k < 4; ++k) {
                const WorkV<D> a = load4<D, 0>(s + (x0 + 4 * k) * 4);
                if ((vis >> (4 * k)) & 15) store4<D, 0>(d + (x0 + 4 * k) * 4, visible4(a) ? full : a);
            }
            if (!spread) continue;
            // Nothing to fill: no transparent pixel, or none within reach of the seed
            // carried in and no seed met inside the group.
            if (tr == 0 || (vis == 0 && !inReach(seed, x0))) {
                if (vis) seed = x0 + 31 - __builtin_clz(static_cast<unsigned>(vis));
                continue;
            }
        } else {
            for (int32_t x = x0; x < x1; ++x)
                if (visible<T>(s[x * 4])) d[x * 4] = D::fullScale;
            if (!spread) continue;
        }
        for (int32_t x = x0; x < x1; ++x) {
            const T a = s[x * 4];
            if (visible<T>(a))
                seed = x;
            else if (transparent<T>(a) && inReach(seed, x))
                copyPixel<D>(d + x * 4, d + seed * 4);
        }
    }
    if (!spread) return;

    // Leftward: groups from the right end, the last one possibly short.
    seed = kNoSeed;
    for (int32_t x1 = w; x1 > 0;) {
        const int32_t x0 = x1 >= N ? x1 - N : 0;
        if (x1 - x0 == N) {
            int vis, tr;
            classify16<D>(s + x0 * 4, vis, tr);
            if (tr == 0 || (vis == 0 && !inReach(seed, x1 - 1))) {
                if (vis) seed = x0 + __builtin_ctz(static_cast<unsigned>(vis));
                x1 = x0;
                continue;
            }
        }
        for (int32_t x = x1 - 1; x >= x0; --x) {
            const T a = s[x * 4];
            if (visible<T>(a))
                seed = x;
            else if (transparent<T>(a) && inReach(seed, x) && transparent<T>(d[x * 4]))
                copyPixel<D>(d + x * 4, d + seed * 4);
        }
        x1 = x0;
    }
}

// One row of a column sweep over columns x0 .. x0 + n - 1 (`step` +1 downward, -1
// upward), with the seed row of each column in `seed`. After the row sweeps a
// destination alpha that is still transparent belongs to a transparent source pixel
// that nothing filled, so the destination alone tells which pixels may be filled.
// `dead[b]` notes that no column of block b (16 columns) has a seed within reach; along
// a sweep the reach only grows, so that stays true until a pixel of the block that is
// not transparent comes by, and rows of transparent pixels are skipped meanwhile.
// `ahead`, if not null, is prefetched for a later row. rowAt(y) is where row y of the
// destination is (DstRows: in the destination world).
template <class D, class RowAt>
void sweepStep(const RowAt& rowAt, int32_t x0, int32_t n, int32_t y, int32_t step, int32_t distance,
               I32x4* seed, uint8_t* dead, const char* ahead) {
    using T = typename D::Channel;
    const int32_t n16 = n & ~15;
    const int32_t n4 = n & ~3;
    const I32x4 dist = splat<I32x4>(distance);
    T* d = rowAt(y) + static_cast<std::ptrdiff_t>(x0) * 4;
    const I32x4 yv = splat<I32x4>(y);
    auto group = [&](int32_t g, WorkV<D> a, I32x4 tr) {
        const I32x4 s = visible4(a) ? yv : seed[g];
        seed[g] = s;
        const I32x4 reach = step > 0 ? yv - s : s - yv;
        const I32x4 alive = (s != kNoSeed) & (reach <= dist);
        const I32x4 fill = tr & alive;
        if (any(fill))
            for (int c = 0; c < 4; ++c)
                if (fill[c])
                    copyPixel<D>(d + 16 * g + 4 * c, rowAt(s[c]) + static_cast<std::ptrdiff_t>(x0 + 4 * g + c) * 4);
        return alive;
    };
    for (int32_t b = 0; b < n16 / 16; ++b) {
        if (ahead && (b * 16 * kPixelSize<D>) % 64 == 0)
            for (std::size_t o = 0; o < 16 * kPixelSize<D>; o += 64)
                __builtin_prefetch(ahead + b * 16 * kPixelSize<D> + o);
        WorkV<D> a[4];
        I32x4 tr[4];
        int trBits = 0;
        for (int k = 0; k < 4; ++k) {
            a[k] = load4<D, 0>(d + 64 * b + 16 * k);
            tr[k] = transparent4(a[k]);
            trBits |= maskBits(tr[k]) << (4 * k);
        }
        if (trBits == 0xFFFF && dead[b]) continue;
        I32x4 alive = {};
        for (int k = 0; k < 4; ++k) alive |= group(4 * b + k, a[k], tr[k]);
        dead[b] = !any(alive);
    }
    for (int32_t g = n16 / 4; g < n4 / 4; ++g) {
        const WorkV<D> a = load4<D, 0>(d + 16 * g);
        group(g, a, transparent4(a));
    }
    for (int32_t c = n4; c < n; ++c) {
        int32_t sc = seed[c / 4][c % 4];
        const T a = d[4 * c];
        if (visible<T>(a))
            sc = y;
        else if (transparent<T>(a) && sc != kNoSeed && (step > 0 ? y - sc : sc - y) <= distance)
            copyPixel<D>(d + 4 * c, rowAt(sc) + static_cast<std::ptrdiff_t>(x0 + c) * 4);
        seed[c / 4][c % 4] = sc;
    }
}

inline void clearSeeds(I32x4* seed, uint8_t* dead, int32_t n) {
    for (int32_t g = 0; g < (n + 3) / 4; ++g) seed[g] = splat<I32x4>(kNoSeed);
    for (int32_t b = 0; b < (n + 15) / 16; ++b) dead[b] = 1;
}

// The destination's rows where they are: in the destination world.
template <class D>
struct DstRows {
    const PixelWorld& dst;
    typename D::Channel* operator()(int32_t y) const { return pixelAt<D>(dst, 0, y); }
};

// A whole column sweep over columns x0 .. x0 + n - 1 of rows y0 .. y1 - 1, downward from
// y0 (step 1) or upward from y1 - 1 (step -1).
template <class D, class RowAt>
void sweepStrip(const RowAt& rowAt, int32_t x0, int32_t n, int32_t y0, int32_t y1, int32_t step,
                int32_t distance, I32x4* seed, uint8_t* dead) {
    clearSeeds(seed, dead, n);
    for (int32_t k = 0; k < y1 - y0; ++k) {
        const int32_t y = step > 0 ? y0 + k : y1 - 1 - k;
        const int32_t yAhead = y + kAhead * step;
        const char* ahead = yAhead >= y0 && yAhead < y1
                                ? reinterpret_cast<const char*>(rowAt(yAhead) + static_cast<std::ptrdiff_t>(x0) * 4)
                                : nullptr;
        sweepStep<D>(rowAt, x0, n, y, step, distance, seed, dead, ahead);
    }
}

// One band of the sweeps in bands that walk rows and columns in one go: the destination's
// rows [y0, y1), from the row sweeps over them and over the `distance` rows above and below
// (its halo: the only rows whose seeds reach the band; read from the source, which nobody
// writes, and swept again by the neighbouring bands) into rows of the band's own. Its
// downward sweep starts at the halo's top, the upward one at its bottom, and they fill
// the band's own rows. The upward sweep's seeds below the band are then the row sweeps'
// pixels alone, without the downward fills that the one-thread sweep finds there; that
// gives the same result (a downward fill never seeds a pixel that the downward sweep
// left unfilled). So the band gets the one-thread bits.
template <class D>
void extendBand(const PixelWorld& src, const PixelWorld& dst, int32_t y0, int32_t y1, int32_t distance) {
    using T = typename D::Channel;
    const int32_t w = src.width;
    const int32_t h = src.height;
    const int32_t reach = std::min(distance, h);
    const int32_t a = std::max(0, y0 - reach);
    const int32_t e = std::min(h, y1 + reach);
    const std::size_t rowElems = static_cast<std::size_t>(w) * 4;
    const Scratch<T> halo(rowElems * static_cast<std::size_t>(y0 - a + e - y1));
    auto rowAt = [&](int32_t y) -> T* {
        if (y < y0) return halo.get() + rowElems * static_cast<std::size_t>(y - a);
        if (y >= y1) return halo.get() + rowElems * static_cast<std::size_t>(y0 - a + y - y1);
        return pixelAt<D>(dst, 0, y);
    };
    auto sweepRowAt = [&](int32_t y) { sweepRow<D>(pixelAt<D>(src, 0, y), rowAt(y), w, distance); };
    I32x4 seed[kStrip / 4];
    uint8_t dead[kStrip / 16];
    if (w <= kStrip) {
        clearSeeds(seed, dead, w);
        for (int32_t y = a; y < y1; ++y) {
            sweepRowAt(y);
            sweepStep<D>(rowAt, 0, w, y, 1, distance, seed, dead, nullptr);
        }
        for (int32_t y = y1; y < e; ++y) sweepRowAt(y);
        sweepStrip<D>(rowAt, 0, w, y0, e, -1, distance, seed, dead);
        return;
    }
    for (int32_t y = a; y < e; ++y) sweepRowAt(y);
    for (int32_t x0 = 0; x0 < w; x0 += kStrip) {
        const int32_t n = std::min(kStrip, w - x0);
        sweepStrip<D>(rowAt, x0, n, a, y1, 1, distance, seed, dead);
        sweepStrip<D>(rowAt, x0, n, y0, e, -1, distance, seed, dead);
    }
}

// Bands at least this many distances tall take extendBand: lower ones would sweep too much
// halo again, and take the separate sweeps below.
constexpr int32_t kFusedBandDistances = 2;
// ... and when the bands' halo rows take at most a third of the picture: memory that a
// render's callers count on top of its worlds (the command's estimate of a job).
constexpr int32_t kHaloShare = 3;

// The same sweeps by bands: the row sweeps in bands of rows, then both column sweeps in
// strips of columns, each strip a world of its own. A row sweep reads only its row and a
// column sweep only its column, so each band gives the one-thread bits.
template <class D>
void extendByBands(const PixelWorld& src, const PixelWorld& dst, int32_t distance, const BandRunner* bands) {
    const int32_t h = src.height;
    if (distance > 0) {
        const RowBands split(bands, h, 16);
        const int64_t reach = std::min(distance, h);
        if (split.count > 1 && split.lowest() >= kFusedBandDistances * reach &&
            int64_t{split.count} * 2 * reach <= h / kHaloShare) {
            runBands(bands, split.count, [&](int32_t b) {
                extendBand<D>(src, dst, split.first(b), split.end(b), distance);
            });
            return;
        }
    }
    spreadRows(bands, h, 16, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) sweepRow<D>(pixelAt<D>(src, 0, y), pixelAt<D>(dst, 0, y), src.width, distance);
    });
    if (distance <= 0) return;
    const PixelWorld picture{src.width, h, dst.rowbytes, dst.data};
    spreadColumns<D>(bands, picture, 16, [&](const PixelWorld& strip) {
        I32x4 seed[kStrip / 4];
        uint8_t dead[kStrip / 16];
        for (int32_t x0 = 0; x0 < strip.width; x0 += kStrip) {
            const int32_t n = std::min(kStrip, strip.width - x0);
            sweepStrip<D>(DstRows<D>{strip}, x0, n, 0, h, 1, distance, seed, dead);
            sweepStrip<D>(DstRows<D>{strip}, x0, n, 0, h, -1, distance, seed, dead);
        }
    });
}

}  // namespace

template <class D>
void extendEdgeColor(const PixelWorld& src, const PixelWorld& dst, int32_t distance, const BandRunner* bands) {
    const int32_t w = src.width;
    const int32_t h = src.height;
    if (w <= 0 || h <= 0) return;
    if (spreads(bands)) return extendByBands<D>(src, dst, distance, bands);
    if (distance <= 0) {
        for (int32_t y = 0; y < h; ++y)
            sweepRow<D>(pixelAt<D>(src, 0, y), pixelAt<D>(dst, 0, y), w, distance);
        return;
    }
    I32x4 seed[kStrip / 4];
    uint8_t dead[kStrip / 16];
    if (w <= kStrip) {
        // Each row gets its row sweeps and then, while it is in cache, its step of the
        // downward sweep (which reads only rows already finished by the row sweeps).
        clearSeeds(seed, dead, w);
        for (int32_t y = 0; y < h; ++y) {
            sweepRow<D>(pixelAt<D>(src, 0, y), pixelAt<D>(dst, 0, y), w, distance);
            sweepStep<D>(DstRows<D>{dst}, 0, w, y, 1, distance, seed, dead, nullptr);
        }
        sweepStrip<D>(DstRows<D>{dst}, 0, w, 0, h, -1, distance, seed, dead);
        return;
    }
    for (int32_t y = 0; y < h; ++y) sweepRow<D>(pixelAt<D>(src, 0, y), pixelAt<D>(dst, 0, y), w, distance);
    for (int32_t x0 = 0; x0 < w; x0 += kStrip) {
        const int32_t n = std::min(kStrip, w - x0);
        sweepStrip<D>(DstRows<D>{dst}, x0, n, 0, h, 1, distance, seed, dead);
        sweepStrip<D>(DstRows<D>{dst}, x0, n, 0, h, -1, distance, seed, dead);
    }
}

template void extendEdgeColor<Depth8>(const PixelWorld&, const PixelWorld&, int32_t, const BandRunner*);
template void extendEdgeColor<Depth16>(const PixelWorld&, const PixelWorld&, int32_t, const BandRunner*);
template void extendEdgeColor<DepthFloat>(const PixelWorld&, const PixelWorld&, int32_t, const BandRunner*);

}  // namespace corvel
