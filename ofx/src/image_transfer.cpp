#include "image_transfer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "corvel/runner/convert.h"

namespace corvel::ofx {

namespace {

// Rows copied between two polls of the host's abort flag.
constexpr int kRowsPerPoll = 64;

template <class T>
T* hostPixel(const ImageView& image, int x, int y) {
    auto* row = static_cast<unsigned char*>(image.data) +
                static_cast<std::ptrdiff_t>(y - image.bounds.y1) * image.rowBytes;
    return reinterpret_cast<T*>(row) + static_cast<std::ptrdiff_t>(x - image.bounds.x1) * image.components;
}

// One host row segment [x1, x2) into RGBA values.
template <class T>
void readRgba(const T* px, int count, int components, T* rgba) {
    for (int i = 0; i < count; ++i, px += components, rgba += 4) {
        switch (components) {
            case 4: std::copy(px, px + 4, rgba); break;
            case 3:
                std::copy(px, px + 3, rgba);
                rgba[3] = runner::kFileFull<T>;
                break;
            default:
                rgba[0] = rgba[1] = rgba[2] = T(0);
                rgba[3] = px[0];
                break;
        }
    }
}

template <class T>
void writeComponents(const T* rgba, int count, int components, T* px) {
    for (int i = 0; i < count; ++i, px += components, rgba += 4) {
        switch (components) {
            case 4: std::copy(rgba, rgba + 4, px); break;
            case 3: std::copy(rgba, rgba + 3, px); break;
            default: px[0] = rgba[3]; break;
        }
    }
}

template <class D>
bool toWorld(const ImageView& source, bool premultiplied, const RectI& area, const PixelWorld& world,
             const AbortCheck& aborted) {
    using T = runner::FileChannel<D>;
    const int width = area.x2 - area.x1;
    std::vector<T> rgba(static_cast<std::size_t>(width) * 4);
    const RectI held = intersect(source.bounds, area);
    for (int y = area.y2 - 1, row = 0; y >= area.y1; --y, ++row) {
        if (row % kRowsPerPoll == 0 && aborted()) return false;
        std::fill(rgba.begin(), rgba.end(), T(0));
        if (!isEmpty(held) && y >= held.y1 && y < held.y2) {
            readRgba(hostPixel<T>(source, held.x1, y), held.x2 - held.x1, source.components,
                     rgba.data() + static_cast<std::size_t>(held.x1 - area.x1) * 4);
        }
        if (premultiplied) runner::unpremultiplyPixels(rgba.data(), static_cast<std::size_t>(width));
        runner::rgbaRowToWorld<D>(rgba.data(), width, pixelAt<D>(world, 0, row));
    }
    return true;
}

template <class D>
bool fromWorld(const PixelWorld& world, const RectI& area, const PixelWorld& input, const RectI& inputArea,
               const RectI& frame, bool premultiplied, const ImageView& output, const RectI& window,
               const AbortCheck& aborted) {
    using T = runner::FileChannel<D>;
    const int width = window.x2 - window.x1;
    std::vector<T> rgba(static_cast<std::size_t>(width) * 4), source;
    if (premultiplied) source.resize(rgba.size());
    const RectI rendered = intersect(intersect(window, frame), area);
    for (int y = window.y1, n = 0; y < window.y2; ++y, ++n) {
        if (n % kRowsPerPoll == 0 && aborted()) return false;
        std::fill(rgba.begin(), rgba.end(), T(0));
        if (!isEmpty(rendered) && y >= rendered.y1 && y < rendered.y2) {
            const int count = rendered.x2 - rendered.x1;
            T* dst = rgba.data() + static_cast<std::size_t>(rendered.x1 - window.x1) * 4;
            const int row = area.y2 - 1 - y;
            runner::worldRowToRgba<D>(pixelAt<D>(world, rendered.x1 - area.x1, row), count, dst);
            if (premultiplied) {
                runner::premultiplyPixels(dst, static_cast<std::size_t>(count));
                runner::worldRowToRgba<D>(pixelAt<D>(input, rendered.x1 - inputArea.x1, inputArea.y2 - 1 - y), count,
                                          source.data());
                for (std::size_t i = 0; i < static_cast<std::size_t>(count) * 4; i += 4)
                    if (dst[i + 3] == 0 && source[i + 3] == 0) std::copy(&source[i], &source[i] + 3, dst + i);
            }
        }
        writeComponents(rgba.data(), width, output.components, hostPixel<T>(output, window.x1, y));
    }
    return true;
}

}  // namespace

RectI intersect(const RectI& a, const RectI& b) {
    return RectI{std::max(a.x1, b.x1), std::max(a.y1, b.y1), std::min(a.x2, b.x2), std::min(a.y2, b.y2)};
}

bool sourceToWorld(const ImageView& source, bool premultiplied, PixelDepth depth, const RectI& area,
                   const PixelWorld& world, const AbortCheck& aborted) {
    return withDepth(depth, [&](auto d) { return toWorld<decltype(d)>(source, premultiplied, area, world, aborted); });
}

bool worldToOutput(const PixelWorld& world, const RectI& area, const PixelWorld& input, const RectI& inputArea,
                   const RectI& frame, bool premultiplied, PixelDepth depth, const ImageView& output,
                   const RectI& window, const AbortCheck& aborted) {
    return withDepth(depth, [&](auto d) {
        return fromWorld<decltype(d)>(world, area, input, inputArea, frame, premultiplied, output, window, aborted);
    });
}

}  // namespace corvel::ofx
