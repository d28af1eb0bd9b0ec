// Test images: a PixelWorld over owned bytes, with optional row padding whose bytes hold
// a guard value, plus random content generators for every depth.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "corvel/ops/pixel_world.h"

namespace corvel::test {

inline constexpr unsigned char kGuard = 0xA5;

template <class D>
struct Image {
    using T = typename D::Channel;

    Image() = default;
    // padChannels extra channels (not necessarily a whole pixel) after every row.
    Image(int32_t w, int32_t h, int32_t padChannels = 0)
        : width(w),
          height(h),
          rowbytes(static_cast<int32_t>((w * 4 + padChannels) * sizeof(T))),
          bytes(static_cast<std::size_t>(rowbytes) * static_cast<std::size_t>(h) + 1, kGuard) {}

    PixelWorld world() { return PixelWorld{width, height, rowbytes, bytes.data()}; }
    T* px(int32_t x, int32_t y) { return pixelAt<D>(world(), x, y); }
    T& at(int32_t x, int32_t y, int c) { return px(x, y)[c]; }

    // True when every byte outside the pixels still holds the guard.
    bool guardsIntact() const {
        const std::size_t rowPixels = static_cast<std::size_t>(width) * 4 * sizeof(T);
        for (int32_t y = 0; y < height; ++y)
            for (std::size_t b = rowPixels; b < static_cast<std::size_t>(rowbytes); ++b)
                if (bytes[static_cast<std::size_t>(y) * rowbytes + b] != kGuard) return false;
        return bytes.back() == kGuard;
    }

    int32_t width = 0;
    int32_t height = 0;
    int32_t rowbytes = 0;
    std::vector<unsigned char> bytes;
};

template <class T>
uint32_t bitsOf(T v) {
    if constexpr (std::is_same_v<T, float>) {
        uint32_t u;
        std::memcpy(&u, &v, sizeof u);
        return u;
    } else {
        return v;
    }
}

// Channel values equal bit for bit; with nanAlike, any two NaNs also count as equal (the
// payload a sum of NaNs carries is not part of the result).
template <class T>
bool sameSample(T a, T b, bool nanAlike) {
    if constexpr (std::is_same_v<T, float>)
        if (nanAlike && std::isnan(a) && std::isnan(b)) return true;
    return bitsOf(a) == bitsOf(b);
}

// Empty string when the two images agree in every channel and in every byte outside the
// pixels; else a description of the first difference.
template <class D>
std::string compareImages(Image<D>& got, Image<D>& want, bool nanAlike = false) {
    if (got.bytes.size() != want.bytes.size()) return "buffer sizes differ";
    for (int32_t y = 0; y < got.height; ++y)
        for (int32_t x = 0; x < got.width; ++x)
            for (int c = 0; c < 4; ++c)
                if (!sameSample(got.at(x, y, c), want.at(x, y, c), nanAlike))
                    return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") channel " +
                           std::to_string(c) + ": got " + std::to_string(got.at(x, y, c)) + ", want " +
                           std::to_string(want.at(x, y, c));
    if (!got.guardsIntact()) return "row padding was written";
    return {};
}

enum class Content {
    kPlain,    // ordinary values: 0, full scale and everything between
    kSpecial,  // float: also NaN, +-0.0, infinity, negative and above-one values
    kWideRange,  // float: magnitudes from the smallest subnormal to the largest float, both
                 // signs, with NaN and both infinities among them; integers: as kPlain
};

template <class D>
typename D::Channel randomSample(std::mt19937& rng, Content content) {
    using T = typename D::Channel;
    std::uniform_int_distribution<int> pick(0, 99);
    const int p = pick(rng);
    if constexpr (std::is_floating_point_v<T>) {
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        if (content == Content::kWideRange) {
            if (p < 2) return std::numeric_limits<float>::quiet_NaN();
            if (p < 4) return std::numeric_limits<float>::infinity();
            if (p < 6) return -std::numeric_limits<float>::infinity();
            if (p < 50) {
                std::uniform_int_distribution<int> exponent(-149, 127);
                const float v = std::ldexp(1.0f + unit(rng), exponent(rng));
                return p < 30 ? v : -v;
            }
        }
        if (content == Content::kSpecial) {
            if (p < 4) return std::numeric_limits<float>::quiet_NaN();
            if (p < 12) return -0.0f;
            if (p < 18) return -unit(rng);
            if (p < 24) return 1.0f + 3.0f * unit(rng);
            if (p < 25) return std::numeric_limits<float>::infinity();
        }
        if (p < 40) return 0.0f;
        if (p < 55) return 1.0f;
        return unit(rng);
    } else {
        std::uniform_int_distribution<int> any(0, std::numeric_limits<T>::max());
        if (p < 35) return 0;
        if (p < 50) return D::fullScale;
        if (p < 55) return std::numeric_limits<T>::max();
        return static_cast<T>(any(rng));
    }
}

// Random image with blocky alpha (runs of equal values make the window maximum and the
// seeds of the colour spread meaningful) and random colour.
template <class D>
Image<D> randomImage(std::mt19937& rng, int32_t w, int32_t h, int32_t padChannels,
                     Content content = Content::kPlain) {
    Image<D> img(w, h, padChannels);
    std::uniform_int_distribution<int> coin(0, 3);
    for (int32_t y = 0; y < h; ++y) {
        auto a = randomSample<D>(rng, content);
        for (int32_t x = 0; x < w; ++x) {
            if (coin(rng) == 0) a = randomSample<D>(rng, content);
            img.at(x, y, 0) = a;
            for (int c = 1; c < 4; ++c) img.at(x, y, c) = randomSample<D>(rng, content);
        }
    }
    return img;
}

template <class D>
const char* depthName() {
    if constexpr (std::is_same_v<D, Depth8>)
        return "8";
    else if constexpr (std::is_same_v<D, Depth16>)
        return "16";
    else
        return "float";
}

}  // namespace corvel::test
