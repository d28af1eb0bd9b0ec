/*
 * Moves pixels between RgbaImage, interleaved RGBA in one of three value types, and PixelWorld at
 * a depth known only at run time. Each conversion first settles the concrete types, withDepth for
 * the world and std::visit for the image, then hands the whole picture to a template. The alpha
 * functions work in place on whichever type the image holds.
 */
#include "corvel/cli/io/convert.h"

#include <algorithm>

namespace corvel::cli {

RgbaImage RgbaImage::make(int32_t width, int32_t height, FileType type) {
    RgbaImage image;
    image.width = width;
    image.height = height;
    // channelCount works from the image's own fields, so the size is set first.
    const std::size_t n = image.channelCount();
    switch (type) {
        case FileType::k8: image.pixels = std::vector<uint8_t>(n); break;
        case FileType::k16: image.pixels = std::vector<uint16_t>(n); break;
        case FileType::kFloat: image.pixels = std::vector<float>(n); break;
    }
    return image;
}

namespace {

template <class D>
void readWorld(const PixelWorld& world, RgbaImage& image) {
    image.width = world.width;
    image.height = world.height;
    auto& pixels = image.reusePixels<FileChannel<D>>();
    pixels.resize(image.channelCount());  // every value is written below
    // The last argument is the row stride in channel values, not bytes: rows follow each other
    // without padding.
    runner::worldToRgba<D>(world, pixels.data(), static_cast<std::size_t>(world.width) * 4);
}

}  // namespace

void imageToWorld(const RgbaImage& image, const PixelWorld& world, PixelDepth depth) {
    // `d` serves only for its type.
    withDepth(depth, [&](auto d) {
        using D = decltype(d);
        std::visit([&](const auto& px) { runner::rgbaToWorld<D>(px.data(), static_cast<std::size_t>(image.width) * 4, world); },
                   image.pixels);
    });
}

RgbaImage worldToImage(const PixelWorld& world, PixelDepth depth) {
    RgbaImage image;
    worldToImage(world, depth, image);
    return image;
}

void worldToImage(const PixelWorld& world, PixelDepth depth, RgbaImage& image) {
    withDepth(depth, [&](auto d) { readWorld<decltype(d)>(world, image); });
}

void unpremultiply(RgbaImage& image) {
    // Four values make a pixel, so size / 4 is the pixel count.
    std::visit([](auto& px) { unpremultiplyPixels(px.data(), px.size() / 4); }, image.pixels);
}

void premultiply(RgbaImage& image) {
    std::visit([](auto& px) { premultiplyPixels(px.data(), px.size() / 4); }, image.pixels);
}

}  // namespace corvel::cli
