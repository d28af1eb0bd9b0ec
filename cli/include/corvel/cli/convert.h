// Exact conversions between file channel values and the effect's channel values, and
// between RGBA file images and ARGB effect worlds.
//
//   file \ effect   8-bit                     16-bit (full scale 32768)        float
//   uint8           c                         (c * 32768 + 127) / 255          c / 255
//   uint16          (c * 255 + 32767) / 65535 (c * 32768 + 32767) / 65535     c / 65535
//   float           clamp 0..1, nearest       clamp 0..1, nearest              c (NaN and
//                   (NaN gives 0)             (NaN gives 0)                    out-of-range kept)
//
// Integer divisions are floor divisions. Effect to file: 8-bit to uint8 unchanged,
// 16-bit to uint16 as min(65535, (v * 65535 + 16384) / 32768), float to float bits
// unchanged. Nothing is premultiplied or un-premultiplied here.
#pragma once

#include <cmath>
#include <cstdint>

#include "corvel/cli/image.h"
#include "corvel/ops/pixel_world.h"

namespace corvel::cli {

// One file channel into one effect channel of depth D (Depth8, Depth16, DepthFloat).
template <class D>
constexpr typename D::Channel fromFile(uint8_t c) {
    if constexpr (D::depth == PixelDepth::k8) {
        return c;
    } else if constexpr (D::depth == PixelDepth::k16) {
        return static_cast<uint16_t>((uint32_t{c} * 32768u + 127u) / 255u);
    } else {
        return static_cast<float>(c) / 255.0f;
    }
}

template <class D>
constexpr typename D::Channel fromFile(uint16_t c) {
    if constexpr (D::depth == PixelDepth::k8) {
        return static_cast<uint8_t>((uint32_t{c} * 255u + 32767u) / 65535u);
    } else if constexpr (D::depth == PixelDepth::k16) {
        return static_cast<uint16_t>((uint32_t{c} * 32768u + 32767u) / 65535u);
    } else {
        return static_cast<float>(c) / 65535.0f;
    }
}

template <class D>
inline typename D::Channel fromFile(float c) {
    if constexpr (D::depth == PixelDepth::kFloat) {
        return c;
    } else {
        // Clamped to 0..1 (NaN to 0), then the nearest step, halves rounding up.
        const float v = std::isnan(c) ? 0.0f : std::fmin(std::fmax(c, 0.0f), 1.0f);
        return static_cast<typename D::Channel>(std::floor(static_cast<double>(v) * D::fullScale + 0.5));
    }
}

// One effect channel into the file channel type that its depth writes.
constexpr uint8_t toFile(uint8_t v) { return v; }
constexpr uint16_t toFile(uint16_t v) {
    const uint32_t w = (uint32_t{v} * 65535u + 16384u) / 32768u;
    return static_cast<uint16_t>(w < 65535u ? w : 65535u);
}
constexpr float toFile(float v) { return v; }

// The file channel type an effect depth writes: uint8, uint16, float.
constexpr FileType fileTypeFor(PixelDepth depth) {
    return depth == PixelDepth::k8 ? FileType::k8 : depth == PixelDepth::k16 ? FileType::k16 : FileType::kFloat;
}
// The depth a file type renders at by default.
constexpr PixelDepth depthFor(FileType type) {
    return type == FileType::k8 ? PixelDepth::k8 : type == FileType::k16 ? PixelDepth::k16 : PixelDepth::kFloat;
}

// Fills `world` (ARGB of `depth`, the image's size) from the RGBA image.
void imageToWorld(const RgbaImage& image, const PixelWorld& world, PixelDepth depth);

// Reads `world` (ARGB of `depth`) into a new RGBA image of the type fileTypeFor(depth).
RgbaImage worldToImage(const PixelWorld& world, PixelDepth depth);
// The same into `image`, whose memory is reused when it already holds that type: a
// sequence's frames then need no fresh memory (and its page faults) each.
void worldToImage(const PixelWorld& world, PixelDepth depth, RgbaImage& image);

// Associated alpha in files: colour divided by alpha on read where alpha is non-zero
// (integers: rounded to nearest and clamped to full scale; float: where alpha is
// finite and non-zero), colour times alpha on write (integers rounded to nearest).
void unpremultiply(RgbaImage& image);
void premultiply(RgbaImage& image);

}  // namespace corvel::cli
