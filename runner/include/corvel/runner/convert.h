// Exact conversions between the channel values of interleaved RGBA buffers (as files,
// arrays and video hosts hold pixels; "file" values below) and the effect's channel
// values, and between such buffers and the effect's ARGB worlds.
//
//   file \ effect   8-bit                     16-bit (full scale 32768)        float
//   uint8           c                         (c * 32768 + 127) / 255          c / 255
//   uint16          (c * 255 + 32767) / 65535 (c * 32768 + 32767) / 65535     c / 65535
//   float           clamp 0..1, nearest       clamp 0..1, nearest              c (NaN and
//                   (NaN gives 0)             (NaN gives 0)                    out-of-range kept)
//
// Integer divisions are floor divisions. Effect to file: 8-bit to uint8 unchanged,
// 16-bit to uint16 as min(65535, (v * 65535 + 16384) / 32768), float to float bits
// unchanged. The conversions premultiply nothing; premultiplyPixels and
// unpremultiplyPixels do that on file values.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>

#include "corvel/ops/pixel_world.h"

namespace corvel::runner {

// The channel type of an RGBA buffer: uint8, uint16, float.
enum class FileType { k8, k16, kFloat };

// Full scale of a file channel type: 255, 65535, 1.0.
template <class T>
inline constexpr T kFileFull = T(1);
template <>
inline constexpr uint8_t kFileFull<uint8_t> = 255;
template <>
inline constexpr uint16_t kFileFull<uint16_t> = 65535;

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

// The file channel type effect depth D writes: uint8_t, uint16_t, float.
template <class D>
using FileChannel = decltype(toFile(typename D::Channel{}));

namespace detail {
// The rows of the two functions below, vectorised (src/convert.cpp): one instantiation per
// file type T (uint8_t, uint16_t, float) and effect channel type C.
template <class T, class C>
void rgbaToArgbRow(const T* src, int32_t width, C* dst);
template <class C>
void argbToRgbaRow(const C* src, int32_t width, C* dst);
}  // namespace detail

// `width` RGBA file pixels into one ARGB world row of depth D: every pixel's four values
// through fromFile<D>, alpha moved first. The row-level step of every file-to-world copy
// (whole images and bands streamed from a file alike). Source and destination do not
// overlap.
template <class D, class T>
void rgbaRowToWorld(const T* src, int32_t width, typename D::Channel* dst) {
    detail::rgbaToArgbRow(src, width, dst);
}

// One ARGB world row of depth D (`width` pixels) into RGBA values of the file type it
// writes, every value through toFile.
template <class D>
void worldRowToRgba(const typename D::Channel* src, int32_t width, FileChannel<D>* dst) {
    detail::argbToRgbaRow(src, width, dst);
}

// What a render that copies its input (runner::copiesInput) gives for one row, without
// the worlds: `width` RGBA file pixels of T through depth D's channel values (as
// rgbaRowToWorld makes them) into RGBA values of the type D writes (as worldRowToRgba
// reads them), a run of pixels at a time in cache. Source and destination are the same
// row or do not overlap.
template <class D, class T>
void rgbaRowThroughDepth(const T* src, int32_t width, FileChannel<D>* dst) {
    constexpr int32_t kRun = 256;
    typename D::Channel run[kRun * 4];
    for (int32_t x = 0; x < width; x += kRun) {
        const int32_t n = std::min(kRun, width - x);
        detail::rgbaToArgbRow(src + 4 * static_cast<std::size_t>(x), n, run);
        detail::argbToRgbaRow(run, n, dst + 4 * static_cast<std::size_t>(x));
    }
}

namespace detail {
void argbToRgbaRowClearingTransparent(const uint8_t* src, int32_t width, uint8_t* dst);
}  // namespace detail

// worldRowToRgba for 8-bit rows, every pixel of alpha 0 written as 0 in all four channels
// (for hosts that show the colour of straight pixels without their alpha).
inline void worldRowToRgbaClearingTransparent(const uint8_t* src, int32_t width, uint8_t* dst) {
    detail::argbToRgbaRowClearingTransparent(src, width, dst);
}

// Associated alpha on `count` RGBA file pixels: colour divided by alpha where alpha is
// non-zero (integers: rounded to nearest and clamped to full scale; float: where alpha is
// finite and non-zero) for reading, colour times alpha (integers rounded to nearest) for
// writing.
template <class T>
void unpremultiplyPixels(T* px, std::size_t count) {
    for (std::size_t i = 0; i < count * 4; i += 4) {
        const T a = px[i + 3];
        if constexpr (std::is_floating_point_v<T>) {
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
template <class T>
void premultiplyPixels(T* px, std::size_t count) {
    for (std::size_t i = 0; i < count * 4; i += 4) {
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

// Who runs the rows of a whole-picture conversion: bands(rows, bytes, part) calls
// part(first, last) over rows [0, rows) split into bands, on threads where it has them
// (runner::Effect::rowBands lends the host's); empty: every row on the calling thread.
// `bytes` is the work's size, for a runner to judge whether threads pay.
using RowBands = std::function<void(int32_t rows, std::size_t bytes, const std::function<void(int32_t, int32_t)>& part)>;

inline void forRows(const RowBands& bands, int32_t rows, std::size_t bytes,
                    const std::function<void(int32_t, int32_t)>& part) {
    if (bands)
        bands(rows, bytes, part);
    else
        part(0, rows);
}

// Fills `world` (ARGB of depth D) from interleaved RGBA rows of T, the world's size,
// whose rows start `stride` values apart.
template <class D, class T>
void rgbaToWorld(const T* src, std::size_t stride, const PixelWorld& world, const RowBands& bands = {}) {
    const std::size_t bytes = static_cast<std::size_t>(world.height) * static_cast<std::size_t>(world.width) * 4 *
                              (sizeof(T) + sizeof(typename D::Channel));
    forRows(bands, world.height, bytes, [&](int32_t first, int32_t last) {
        for (int32_t y = first; y < last; ++y)
            rgbaRowToWorld<D>(src + static_cast<std::size_t>(y) * stride, world.width, pixelAt<D>(world, 0, y));
    });
}

// Reads `world` (ARGB of depth D) into interleaved RGBA rows of the type D writes, whose
// rows start `stride` values apart.
template <class D>
void worldToRgba(const PixelWorld& world, FileChannel<D>* dst, std::size_t stride, const RowBands& bands = {}) {
    const std::size_t bytes = static_cast<std::size_t>(world.height) * static_cast<std::size_t>(world.width) * 4 *
                              (sizeof(FileChannel<D>) + sizeof(typename D::Channel));
    forRows(bands, world.height, bytes, [&](int32_t first, int32_t last) {
        for (int32_t y = first; y < last; ++y)
            worldRowToRgba<D>(pixelAt<D>(world, 0, y), world.width, dst + static_cast<std::size_t>(y) * stride);
    });
}

}  // namespace corvel::runner
