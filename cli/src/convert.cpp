/*
 * Copies pixels between file pictures (RGBA, one of three channel types) and the effect's worlds
 * (ARGB, at the render depth), and applies or removes alpha in place. The type and depth are known
 * only at run time, so std::visit and withDepth pick the template instance once per call and the
 * pixel loops run without branching on them.
 */
#include "corvel/cli/convert.h"

#include <algorithm>

namespace corvel::cli {

// Makes a picture whose values are all 0, so transparent black. The size is set before
// channelCount() is asked for the buffer's length.
RgbaImage RgbaImage::make(int32_t width, int32_t height, FileType type) {
    RgbaImage image;
    image.width = width;
    image.height = height;
    const std::size_t n = image.channelCount();
    switch (type) {
        case FileType::k8: image.pixels = std::vector<uint8_t>(n); break;
        case FileType::k16: image.pixels = std::vector<uint16_t>(n); break;
        case FileType::kFloat: image.pixels = std::vector<float>(n); break;
    }
    return image;
}

namespace {

// RGBA file order to ARGB effect order.
template <class D, class T>
void fillWorld(const std::vector<T>& src, int32_t width, const PixelWorld& world) {
    // The world's size bounds the loops, so the picture must be at least as large. Rows are found
    // by the picture's own width: with width 5, row 2 starts at value 2 * 5 * 4 = 40.
    for (int32_t y = 0; y < world.height; ++y) {
        const T* s = src.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
        for (int32_t x = 0; x < world.width; ++x, s += 4) {
            typename D::Channel* p = pixelAt<D>(world, x, y);
            p[0] = fromFile<D>(s[3]);
            p[1] = fromFile<D>(s[0]);
            p[2] = fromFile<D>(s[1]);
            p[3] = fromFile<D>(s[2]);
        }
    }
}

// The depth decides the channel type through toFile, whatever type the picture had before.
template <class D>
void readWorld(const PixelWorld& world, RgbaImage& image) {
    using T = decltype(toFile(typename D::Channel{}));
    image.width = world.width;
    image.height = world.height;
    auto& pixels = image.reusePixels<T>();
    pixels.resize(image.channelCount());  // every value is written below
    T* d = pixels.data();
    for (int32_t y = 0; y < world.height; ++y) {
        for (int32_t x = 0; x < world.width; ++x, d += 4) {
            const typename D::Channel* p = pixelAt<D>(world, x, y);
            d[0] = toFile(p[1]);
            d[1] = toFile(p[2]);
            d[2] = toFile(p[3]);
            d[3] = toFile(p[0]);
        }
    }
}

// Integers round to nearest and are clamped: with full 255, colour 64 under alpha 128 gives (64 *
// 255 + 64) / 128 = 128, and colour 200 under alpha 100 gives 510, stored as 255. Floats are not
// clamped.
template <class T>
void unpremultiplyAll(std::vector<T>& px) {
    for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
        const T a = px[i + 3];
        if constexpr (std::is_floating_point_v<T>) {
            // Dividing by 0, infinity or NaN would destroy the colour, so such pixels keep it.
            if (a == 0 || !std::isfinite(a)) continue;
            for (int c = 0; c < 3; ++c) px[i + c] /= a;
        } else {
            if (a == 0) continue;
            for (int c = 0; c < 3; ++c) {
                const uint64_t v = (uint64_t{px[i + c]} * kFileFull<T> + a / 2) / a;
                px[i + c] = static_cast<T>(std::min<uint64_t>(v, kFileFull<T>));
            }
        }
    }
}

// The 64-bit product matters for 16-bit files, where 65535 * 65535 overflows int. Colour under
// alpha 0 becomes 0 for good, as unpremultiplying cannot restore it.
template <class T>
void premultiplyAll(std::vector<T>& px) {
    for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
        const T a = px[i + 3];
        for (int c = 0; c < 3; ++c) {
            if constexpr (std::is_floating_point_v<T>) {
                px[i + c] *= a;
            } else {
                px[i + c] = static_cast<T>((uint64_t{px[i + c]} * a + kFileFull<T> / 2) / kFileFull<T>);
            }
        }
    }
}

}  // namespace

void imageToWorld(const RgbaImage& image, const PixelWorld& world, PixelDepth depth) {
    withDepth(depth, [&](auto d) {
        using D = decltype(d);
        std::visit([&](const auto& px) { fillWorld<D>(px, image.width, world); }, image.pixels);
    });
}

RgbaImage worldToImage(const PixelWorld& world, PixelDepth depth) {
    RgbaImage image;
    worldToImage(world, depth, image);
    return image;
}

// Replaces the size and pixels of `image` and leaves its other fields alone.
void worldToImage(const PixelWorld& world, PixelDepth depth, RgbaImage& image) {
    withDepth(depth, [&](auto d) { readWorld<decltype(d)>(world, image); });
}

// Nothing here records that alpha was removed, so a second call would divide again.
void unpremultiply(RgbaImage& image) {
    std::visit([](auto& px) { unpremultiplyAll(px); }, image.pixels);
}

void premultiply(RgbaImage& image) {
    std::visit([](auto& px) { premultiplyAll(px); }, image.pixels);
}

}  // namespace corvel::cli
