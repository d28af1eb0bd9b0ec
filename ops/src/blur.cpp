// Two-pass box blur of one channel, radius-independent.
//
// Every line (a row, then a column) gets two clipped moving averages in a row. The lines
// are filtered kLanes at a time: the samples of kLanes neighbouring lines are gathered
// into a small buffer laid out [position][lane], so the per-position work (sums,
// divisions) runs over contiguous lanes and vectorises, and the plane is walked row by
// row even for the column phase. Each lane still gets exactly the arithmetic of the
// plain one-line definition:
//   8/16-bit: integer window sums, quotient truncated toward zero, first-pass results
//             stored in the channel type;
//   float:    double prefix sums, window sum S[hi+1] - S[lo] and the quotient in double,
//             rounded to the nearest float.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "corvel/ops/edge_ops.h"

namespace corvel {
namespace {

// Lines filtered together: one 64-byte cache line of samples per position.
template <class D>
inline constexpr int kLanes = static_cast<int>(64 / sizeof(typename D::Channel));

// Largest value a channel of this depth can hold (16-bit samples above 32768 are
// averaged as they are).
template <class D>
inline constexpr int64_t kMaxSample =
    std::is_integral_v<typename D::Channel> ? std::numeric_limits<typename D::Channel>::max() : 0;

// Integer box pass over kLanes lines of n samples, radius r (0 <= r <= n - 1).
// quotient = trunc((sum + 0.5) * inv[count]) equals sum / count exactly: the value lies
// at least 0.5 / count away from every integer and below 65536, while the two roundings
// move it by less than 65536 * 2^-52.
template <class T, class Acc, int L>
void boxPassInt(const T* in, T* out, int32_t n, int32_t r, const double* inv) {
    Acc acc[L] = {};
    const int32_t first = std::min(r, n - 1);
    for (int32_t k = 0; k <= first; ++k)
        for (int s = 0; s < L; ++s) acc[s] += in[static_cast<std::ptrdiff_t>(k) * L + s];
    for (int32_t i = 0; i < n; ++i) {
        const int32_t lo = std::max(0, i - r);
        const int32_t hi = std::min(n - 1, i + r);
        const double iv = inv[hi - lo + 1];
        T* o = out + static_cast<std::ptrdiff_t>(i) * L;
        for (int s = 0; s < L; ++s)
            o[s] = static_cast<T>(static_cast<int32_t>((static_cast<double>(acc[s]) + 0.5) * iv));
        if (i + r + 1 < n) {
            const T* a = in + static_cast<std::ptrdiff_t>(i + r + 1) * L;
            for (int s = 0; s < L; ++s) acc[s] += a[s];
        }
        if (i - r >= 0) {
            const T* d = in + static_cast<std::ptrdiff_t>(i - r) * L;
            for (int s = 0; s < L; ++s) acc[s] -= d[s];
        }
    }
}

// Float box pass: double prefix sums, then each window from two of them.
template <int L>
void boxPassFloat(const float* in, float* out, int32_t n, int32_t r, double* prefix) {
    for (int s = 0; s < L; ++s) prefix[s] = 0.0;
    for (int32_t k = 0; k < n; ++k) {
        const double* p = prefix + static_cast<std::ptrdiff_t>(k) * L;
        double* q = prefix + static_cast<std::ptrdiff_t>(k + 1) * L;
        const float* a = in + static_cast<std::ptrdiff_t>(k) * L;
        for (int s = 0; s < L; ++s) q[s] = p[s] + static_cast<double>(a[s]);
    }
    for (int32_t i = 0; i < n; ++i) {
        const int32_t lo = std::max(0, i - r);
        const int32_t hi = std::min(n - 1, i + r);
        const double count = static_cast<double>(hi - lo + 1);
        const double* ph = prefix + static_cast<std::ptrdiff_t>(hi + 1) * L;
        const double* pl = prefix + static_cast<std::ptrdiff_t>(lo) * L;
        float* o = out + static_cast<std::ptrdiff_t>(i) * L;
        for (int s = 0; s < L; ++s) o[s] = static_cast<float>((ph[s] - pl[s]) / count);
    }
}

// Temporaries of one call, shared by the row and column phases (and by the three colour
// channels of blurColorChannels).
template <class D>
struct BlurScratch {
    using T = typename D::Channel;
    static constexpr int L = kLanes<D>;

    BlurScratch(int32_t width, int32_t height) {
        const std::size_t n = static_cast<std::size_t>(std::max(width, height));
        lines.resize(n * L);
        firstPass.resize(n * L);
        if constexpr (std::is_floating_point_v<T>) {
            prefix.resize((n + 1) * L);
        } else {
            inv.resize(n + 1);
            for (std::size_t c = 1; c <= n; ++c) inv[c] = 1.0 / static_cast<double>(c);
        }
    }

    // Both passes over the kLanes lines held in `lines` (n samples each), in place.
    void filter(int32_t n, int32_t radius) {
        const int32_t r = std::min(radius, n - 1);
        if constexpr (std::is_floating_point_v<T>) {
            boxPassFloat<L>(lines.data(), firstPass.data(), n, r, prefix.data());
            boxPassFloat<L>(firstPass.data(), lines.data(), n, r, prefix.data());
        } else if (static_cast<int64_t>(n) * kMaxSample<D> <= std::numeric_limits<int32_t>::max()) {
            boxPassInt<T, int32_t, L>(lines.data(), firstPass.data(), n, r, inv.data());
            boxPassInt<T, int32_t, L>(firstPass.data(), lines.data(), n, r, inv.data());
        } else {
            // Long lines: the sums no longer fit 32 bits.
            boxPassInt<T, int64_t, L>(lines.data(), firstPass.data(), n, r, inv.data());
            boxPassInt<T, int64_t, L>(firstPass.data(), lines.data(), n, r, inv.data());
        }
    }

    std::vector<T> lines;      // [position][lane]
    std::vector<T> firstPass;  // [position][lane]
    std::vector<double> prefix;
    std::vector<double> inv;  // inv[c] = 1 / c
    std::vector<T> plane;     // the channel, row-major, while the columns are filtered
};

// Blurs channel `c` (0 alpha, 1 red, 2 green, 3 blue) of every pixel in place.
template <class D>
void blurChannel(const PixelWorld& world, int c, int32_t radius, int32_t direction,
                 BlurScratch<D>& sc) {
    using T = typename D::Channel;
    constexpr int L = kLanes<D>;
    const int32_t w = world.width;
    const int32_t h = world.height;
    const bool rows = direction != kBlurVertical;
    const bool cols = direction != kBlurHorizontal;
    T* const plane = sc.plane.data();
    T* const lines = sc.lines.data();

    if (rows) {
        for (int32_t y0 = 0; y0 < h; y0 += L) {
            const int lanes = std::min<int32_t>(L, h - y0);
            for (int s = 0; s < lanes; ++s) {
                const T* row = pixelAt<D>(world, 0, y0 + s) + c;
                for (int32_t x = 0; x < w; ++x) lines[static_cast<std::ptrdiff_t>(x) * L + s] = row[x * 4];
            }
            for (int s = lanes; s < L; ++s)
                for (int32_t x = 0; x < w; ++x) lines[static_cast<std::ptrdiff_t>(x) * L + s] = T{};
            sc.filter(w, radius);
            for (int s = 0; s < lanes; ++s) {
                if (cols) {
                    T* p = plane + static_cast<std::ptrdiff_t>(y0 + s) * w;
                    for (int32_t x = 0; x < w; ++x) p[x] = lines[static_cast<std::ptrdiff_t>(x) * L + s];
                } else {
                    T* row = pixelAt<D>(world, 0, y0 + s) + c;
                    for (int32_t x = 0; x < w; ++x) row[x * 4] = lines[static_cast<std::ptrdiff_t>(x) * L + s];
                }
            }
        }
    }
    if (!cols) return;
    if (!rows) {
        for (int32_t y = 0; y < h; ++y) {
            const T* row = pixelAt<D>(world, 0, y) + c;
            T* p = plane + static_cast<std::ptrdiff_t>(y) * w;
            for (int32_t x = 0; x < w; ++x) p[x] = row[x * 4];
        }
    }
    for (int32_t x0 = 0; x0 < w; x0 += L) {
        const int lanes = std::min<int32_t>(L, w - x0);
        for (int32_t y = 0; y < h; ++y) {
            const T* p = plane + static_cast<std::ptrdiff_t>(y) * w + x0;
            T* l = lines + static_cast<std::ptrdiff_t>(y) * L;
            int s = 0;
            for (; s < lanes; ++s) l[s] = p[s];
            for (; s < L; ++s) l[s] = T{};
        }
        sc.filter(h, radius);
        for (int32_t y = 0; y < h; ++y) {
            T* px = pixelAt<D>(world, x0, y) + c;
            const T* l = lines + static_cast<std::ptrdiff_t>(y) * L;
            for (int s = 0; s < lanes; ++s) px[s * 4] = l[s];
        }
    }
}

template <class D>
void blurChannels(const PixelWorld& world, int cFirst, int cLast, int32_t radius,
                  int32_t direction) {
    if (radius <= 0 || world.width <= 0 || world.height <= 0) return;
    BlurScratch<D> sc(world.width, world.height);
    if (direction != kBlurHorizontal)
        sc.plane.resize(static_cast<std::size_t>(world.width) * static_cast<std::size_t>(world.height));
    for (int c = cFirst; c <= cLast; ++c) blurChannel<D>(world, c, radius, direction, sc);
}

}  // namespace

template <class D>
void blurAlpha(const PixelWorld& world, int32_t radius, int32_t direction) {
    blurChannels<D>(world, 0, 0, radius, direction);
}

// Each colour channel gets exactly what blurAlpha would give it after swapping it into
// the alpha position; filtering it where it stands spares the swaps.
template <class D>
void blurColorChannels(const PixelWorld& world, int32_t radius, int32_t direction) {
    blurChannels<D>(world, 1, 3, radius, direction);
}

template void blurAlpha<Depth8>(const PixelWorld&, int32_t, int32_t);
template void blurAlpha<Depth16>(const PixelWorld&, int32_t, int32_t);
template void blurAlpha<DepthFloat>(const PixelWorld&, int32_t, int32_t);
template void blurColorChannels<Depth8>(const PixelWorld&, int32_t, int32_t);
template void blurColorChannels<Depth16>(const PixelWorld&, int32_t, int32_t);
template void blurColorChannels<DepthFloat>(const PixelWorld&, int32_t, int32_t);

}  // namespace corvel
