// Plain, slow definitions of the edge operators, written straight from what each
// operation means rather than how the library computes it. The tests compare the library
// against these on random images; any later optimisation must keep matching them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvel/ops/edge_ops.h"
#include "corvel/ops/pixel_world.h"

namespace corvel::ref {

// ---- box blur -------------------------------------------------------------------------

// The exact sum of some doubles rounded once to the nearest double (ties to even), by
// Shewchuk's non-overlapping partials with the final half-way correction (as Python's
// math.fsum). The terms must be finite and their partial sums must not overflow. A zero
// sum is +0.0, as a difference of equal prefix sums is.
inline double exactSum(const double* terms, std::size_t count) {
    // Kept from call to call: the tests sum millions of windows, and a fresh vector each
    // time made the AddressSanitizer build spend minutes in the allocator.
    thread_local std::vector<double> partials;
    partials.clear();
    for (std::size_t t = 0; t < count; ++t) {
        double x = terms[t];
        std::size_t used = 0;
        for (double y : partials) {
            if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
            const double hi = x + y;
            const double lo = y - (hi - x);
            if (lo != 0.0) partials[used++] = lo;
            x = hi;
        }
        partials.resize(used);
        partials.push_back(x);
    }
    if (partials.empty()) return 0.0;
    if (partials.size() == 1) return partials[0] + 0.0;
    std::size_t n = partials.size();
    double hi = partials[--n];
    double lo = 0.0;
    while (n > 0) {
        const double x = hi;
        const double y = partials[--n];
        hi = x + y;
        lo = y - (hi - x);
        if (lo != 0.0) break;
    }
    if (n > 0 && ((lo < 0.0 && partials[n - 1] < 0.0) || (lo > 0.0 && partials[n - 1] > 0.0))) {
        const double y = lo * 2.0;
        const double x = hi + y;
        if (y == x - hi) hi = x;
    }
    return hi;
}

// The float mean of a window: its samples' exact sum rounded to the nearest double,
// divided by the count in double, rounded to the nearest float. A NaN, or both
// infinities, make it NaN; one infinity makes it that infinity.
inline float exactMean(const float* samples, std::size_t count) {
    bool nan = false, up = false, down = false;
    thread_local std::vector<double> finite;
    finite.clear();
    for (std::size_t k = 0; k < count; ++k) {
        const float v = samples[k];
        if (std::isnan(v))
            nan = true;
        else if (std::isinf(v))
            (v > 0 ? up : down) = true;
        else
            finite.push_back(v);
    }
    if (nan || (up && down)) return std::numeric_limits<float>::quiet_NaN();
    if (up) return std::numeric_limits<float>::infinity();
    if (down) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(exactSum(finite.data(), finite.size()) / static_cast<double>(count));
}

// One clipped moving average over a line: the window's sum divided by the number of
// samples in it. Integer depths truncate the quotient. Float: the window's exact sum, as
// exactMean.
template <class D>
std::vector<typename D::Channel> boxPass(const std::vector<typename D::Channel>& in, int64_t r) {
    using T = typename D::Channel;
    const int64_t n = static_cast<int64_t>(in.size());
    std::vector<T> out(in.size());
    std::vector<int64_t> prefix(in.size() + 1, 0);
    if constexpr (!std::is_floating_point_v<T>)
        for (int64_t k = 0; k < n; ++k) prefix[k + 1] = prefix[k] + static_cast<int64_t>(in[k]);
    for (int64_t i = 0; i < n; ++i) {
        const int64_t lo = std::max<int64_t>(0, i - r);
        const int64_t hi = std::min<int64_t>(n - 1, i + r);
        const int64_t count = hi - lo + 1;
        if constexpr (std::is_floating_point_v<T>)
            out[i] = exactMean(in.data() + lo, static_cast<std::size_t>(count));
        else
            out[i] = static_cast<T>((prefix[hi + 1] - prefix[lo]) / count);
    }
    return out;
}

// The float box pass as it was once defined: double prefix sums from the start of the line,
// each window their difference. Where every prefix sum is exact this is boxPass exactly
// (the one rounding of the difference is the exact sum's); the tests keep it as a witness.
inline std::vector<float> boxPassFromLineStart(const std::vector<float>& in, int64_t r) {
    const int64_t n = static_cast<int64_t>(in.size());
    std::vector<double> prefix(in.size() + 1, 0.0);
    for (int64_t k = 0; k < n; ++k) prefix[k + 1] = prefix[k] + static_cast<double>(in[k]);
    std::vector<float> out(in.size());
    for (int64_t i = 0; i < n; ++i) {
        const int64_t lo = std::max<int64_t>(0, i - r);
        const int64_t hi = std::min<int64_t>(n - 1, i + r);
        out[i] = static_cast<float>((prefix[hi + 1] - prefix[lo]) / static_cast<double>(hi - lo + 1));
    }
    return out;
}

// Whether every prefix sum of the line from its start is exact in double.
inline bool prefixSumsExact(const std::vector<float>& in) {
    double s = 0.0;
    for (float v : in) {
        const double next = s + static_cast<double>(v);
        if (!std::isfinite(next) || next - s != static_cast<double>(v) || next - static_cast<double>(v) != s)
            return false;
        s = next;
    }
    return true;
}

template <class D>
void blurAlpha(const PixelWorld& w, int32_t radius, int32_t direction) {
    using T = typename D::Channel;
    if (radius <= 0) return;
    auto filterLine = [&](std::vector<T> line) { return boxPass<D>(boxPass<D>(line, radius), radius); };
    if (direction != kBlurVertical) {
        for (int32_t y = 0; y < w.height; ++y) {
            std::vector<T> line(w.width);
            for (int32_t x = 0; x < w.width; ++x) line[x] = pixelAt<D>(w, x, y)[0];
            line = filterLine(line);
            for (int32_t x = 0; x < w.width; ++x) pixelAt<D>(w, x, y)[0] = line[x];
        }
    }
    if (direction == kBlurHorizontal) return;
    for (int32_t x = 0; x < w.width; ++x) {
        std::vector<T> line(w.height);
        for (int32_t y = 0; y < w.height; ++y) line[y] = pixelAt<D>(w, x, y)[0];
        line = filterLine(line);
        for (int32_t y = 0; y < w.height; ++y) pixelAt<D>(w, x, y)[0] = line[y];
    }
}

// Each colour channel swapped into alpha (bits moved unchanged), blurred, swapped back.
template <class D>
void blurColorChannels(const PixelWorld& w, int32_t radius, int32_t direction) {
    using T = typename D::Channel;
    if (radius <= 0) return;
    auto swapWithAlpha = [&](int c) {
        for (int32_t y = 0; y < w.height; ++y)
            for (int32_t x = 0; x < w.width; ++x) {
                T* p = pixelAt<D>(w, x, y);
                unsigned char tmp[sizeof(T)];
                std::memcpy(tmp, &p[0], sizeof(T));
                std::memcpy(&p[0], &p[c], sizeof(T));
                std::memcpy(&p[c], tmp, sizeof(T));
            }
    };
    for (int c = 1; c <= 3; ++c) {
        swapWithAlpha(c);
        ref::blurAlpha<D>(w, radius, direction);
        swapWithAlpha(c);
    }
}

// ---- dilate / erode -------------------------------------------------------------------

template <class D>
void copyPixels(const PixelWorld& src, const PixelWorld& dst) {
    for (int32_t y = 0; y < src.height; ++y)
        for (int32_t x = 0; x < src.width; ++x)
            std::memcpy(pixelAt<D>(dst, x, y), pixelAt<D>(src, x, y), kPixelSize<D>);
}

// Direct maximum (minimum) of alpha over the clipped square window. This is the result
// whenever samples that compare equal have equal bits and there is no NaN.
template <class D>
void morphAlphaDirect(const PixelWorld& src, const PixelWorld& dst, int32_t radius, bool grow) {
    using T = typename D::Channel;
    copyPixels<D>(src, dst);
    if (radius <= 0) return;
    const int64_t r = radius;
    for (int32_t y = 0; y < src.height; ++y)
        for (int32_t x = 0; x < src.width; ++x) {
            T best = pixelAt<D>(src, x, y)[0];
            for (int64_t yy = std::max<int64_t>(0, y - r); yy <= std::min<int64_t>(src.height - 1, y + r);
                 ++yy)
                for (int64_t xx = std::max<int64_t>(0, x - r); xx <= std::min<int64_t>(src.width - 1, x + r);
                     ++xx) {
                    const T v = pixelAt<D>(src, static_cast<int32_t>(xx), static_cast<int32_t>(yy))[0];
                    best = grow ? std::max(best, v) : std::min(best, v);
                }
            pixelAt<D>(dst, x, y)[0] = best;
        }
}

// The sliding queue as literally defined, kept deliberately simple: the definition for
// float lines with NaN or -0.0. `get(k)` reads sample k of the line, `put(k, v)` writes
// output k.
template <class T, class Get, class Put>
void queueLine(int32_t n, int32_t r, bool grow, Get get, Put put) {
    const int32_t cap = nextPowerOfTwo(2 * r + 2);
    std::vector<int32_t> ring(cap);
    int32_t front = 0, back = 0;
    for (int32_t j = -r; j <= n - 1; ++j) {
        const int32_t m = j + r;
        if (m < n) {
            const T v = get(m);
            while (front != back) {
                const T b = get(ring[(back - 1) & (cap - 1)]);
                if (grow ? (v >= b) : (b >= v))
                    --back;
                else
                    break;
            }
            ring[back & (cap - 1)] = m;
            ++back;
        }
        while (front != back && ring[front & (cap - 1)] < m - 2 * r) ++front;
        if (j >= 0) put(j, get(ring[front & (cap - 1)]));
    }
}

template <class D>
void morphAlphaQueue(const PixelWorld& src, const PixelWorld& dst, int32_t radius, bool grow) {
    using T = typename D::Channel;
    copyPixels<D>(src, dst);
    if (radius <= 0) return;
    for (int32_t y = 0; y < src.height; ++y)
        queueLine<T>(
            src.width, radius, grow, [&](int32_t k) { return pixelAt<D>(src, k, y)[0]; },
            [&](int32_t k, T v) { pixelAt<D>(dst, k, y)[0] = v; });
    std::vector<T> plane(static_cast<std::size_t>(src.width) * src.height);
    for (int32_t y = 0; y < src.height; ++y)
        for (int32_t x = 0; x < src.width; ++x)
            plane[static_cast<std::size_t>(y) * src.width + x] = pixelAt<D>(dst, x, y)[0];
    for (int32_t x = 0; x < src.width; ++x)
        queueLine<T>(
            src.height, radius, grow,
            [&](int32_t k) { return plane[static_cast<std::size_t>(k) * src.width + x]; },
            [&](int32_t k, T v) { pixelAt<D>(dst, x, k)[0] = v; });
}

// ---- edge colour spread ---------------------------------------------------------------

template <class T>
bool isVisible(T a) {
    if constexpr (std::is_floating_point_v<T>)
        return a > 0;
    else
        return a != 0;
}
template <class T>
bool isTransparent(T a) {
    return a == 0;
}

// What each pixel ends as: visible pixels opaque; a transparent pixel takes the nearest
// visible source pixel to its left within the distance, else to its right; then a pixel
// still transparent takes the nearest pixel above that is visible after the row stage,
// else below; otherwise the source stays.
template <class D>
void extendEdgeColor(const PixelWorld& src, const PixelWorld& dst, int32_t distance) {
    using T = typename D::Channel;
    const int32_t w = src.width, h = src.height;
    const int64_t dist = distance;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            T* d = pixelAt<D>(dst, x, y);
            const T* s = pixelAt<D>(src, x, y);
            std::memcpy(d, s, kPixelSize<D>);
            if (isVisible(s[0])) {
                d[0] = D::fullScale;
                continue;
            }
            if (!isTransparent(s[0])) continue;
            auto takeFrom = [&](int64_t xx) {
                std::memcpy(d, pixelAt<D>(src, static_cast<int32_t>(xx), y), kPixelSize<D>);
                d[0] = D::fullScale;
            };
            bool done = false;
            for (int64_t k = 1; k <= dist && x - k >= 0 && !done; ++k)
                if (isVisible(pixelAt<D>(src, static_cast<int32_t>(x - k), y)[0]))
                    takeFrom(x - k), done = true;
            for (int64_t k = 1; k <= dist && x + k < w && !done; ++k)
                if (isVisible(pixelAt<D>(src, static_cast<int32_t>(x + k), y)[0]))
                    takeFrom(x + k), done = true;
        }
    // Column stage, from a snapshot of the row stage.
    const std::size_t px = 4;
    std::vector<T> rows(static_cast<std::size_t>(w) * h * px);
    auto rowPx = [&](int64_t x, int64_t y) { return &rows[(static_cast<std::size_t>(y) * w + x) * px]; };
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) std::memcpy(rowPx(x, y), pixelAt<D>(dst, x, y), kPixelSize<D>);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            if (!isTransparent(pixelAt<D>(src, x, y)[0]) || !isTransparent(rowPx(x, y)[0])) continue;
            bool done = false;
            for (int64_t k = 1; k <= dist && y - k >= 0 && !done; ++k)
                if (isVisible(rowPx(x, y - k)[0]))
                    std::memcpy(pixelAt<D>(dst, x, y), rowPx(x, y - k), kPixelSize<D>), done = true;
            for (int64_t k = 1; k <= dist && y + k < h && !done; ++k)
                if (isVisible(rowPx(x, y + k)[0]))
                    std::memcpy(pixelAt<D>(dst, x, y), rowPx(x, y + k), kPixelSize<D>), done = true;
        }
}

// ---- channel order ----------------------------------------------------------------------

// Channel c of every pixel of src into channel 3 - c of dst, as bytes.
template <class D>
void reverseChannels(const PixelWorld& src, const PixelWorld& dst) {
    constexpr std::size_t channel = sizeof(typename D::Channel);
    for (int32_t y = 0; y < src.height; ++y)
        for (int32_t x = 0; x < src.width; ++x)
            for (std::size_t c = 0; c < 4; ++c)
                std::memcpy(reinterpret_cast<unsigned char*>(pixelAt<D>(dst, x, y)) + (3 - c) * channel,
                            reinterpret_cast<const unsigned char*>(pixelAt<D>(src, x, y)) + c * channel, channel);
}

}  // namespace corvel::ref
