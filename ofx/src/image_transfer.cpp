#include "image_transfer.h"

#include <algorithm>
#include <atomic>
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

// Pixels of a row converted in runs of this many, on the stack: the rows go in bands on
// the host's threads, and a band may not allocate.
constexpr int kRun = 64;

template <class D>
bool toWorld(const ImageView& source, bool premultiplied, const RectI& area, const PixelWorld& world,
             const AbortCheck& aborted, const runner::RowBands& bands) {
    using T = runner::FileChannel<D>;
    const int width = area.x2 - area.x1;
    const int rows = area.y2 - area.y1;
    const RectI held = intersect(source.bounds, area);
    std::atomic<bool> stopped{false};
    // The host's abort flag is polled on its own render thread: once before rows spread
    // over threads, every few rows when they all run here.
    const bool poll = !bands;
    if (bands && aborted()) return false;
    const std::size_t bytes = static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(rows, 0)) *
                              4 * (sizeof(T) + sizeof(typename D::Channel));
    runner::forRows(bands, std::max(rows, 0), bytes, [&](int32_t first, int32_t last) {
        T run[kRun * 4];
        for (int32_t row = first; row < last; ++row) {
            if (poll && (row - first) % kRowsPerPoll == 0 && (stopped.load(std::memory_order_relaxed) || aborted())) {
                stopped.store(true);
                return;
            }
            const int y = area.y2 - 1 - row;
            const bool inside = !isEmpty(held) && y >= held.y1 && y < held.y2;
            if (inside && source.components == 4 && !premultiplied && held.x1 == area.x1 && held.x2 == area.x2) {
                // A whole RGBA row straight from the host's image.
                runner::rgbaRowToWorld<D>(hostPixel<T>(source, area.x1, y), width, pixelAt<D>(world, 0, row));
                continue;
            }
            for (int x0 = 0; x0 < width; x0 += kRun) {
                const int n = std::min(kRun, width - x0);
                std::fill(run, run + n * 4, T(0));
                const int from = std::max(area.x1 + x0, held.x1), to = std::min(area.x1 + x0 + n, held.x2);
                if (inside && from < to)
                    readRgba(hostPixel<T>(source, from, y), to - from, source.components, run + (from - area.x1 - x0) * 4);
                if (premultiplied) runner::unpremultiplyPixels(run, static_cast<std::size_t>(n));
                runner::rgbaRowToWorld<D>(run, n, pixelAt<D>(world, x0, row));
            }
        }
    });
    return !stopped.load();
}

template <class D>
bool fromWorld(const PixelWorld& world, const RectI& area, const PixelWorld& input, const RectI& inputArea,
               const RectI& frame, bool premultiplied, const ImageView& output, const RectI& window,
               const AbortCheck& aborted, const runner::RowBands& bands) {
    using T = runner::FileChannel<D>;
    const int width = window.x2 - window.x1;
    const int rows = window.y2 - window.y1;
    const RectI rendered = intersect(intersect(window, frame), area);
    std::atomic<bool> stopped{false};
    // The host's abort flag is polled on its own render thread: once before rows spread
    // over threads, every few rows when they all run here.
    const bool poll = !bands;
    if (bands && aborted()) return false;
    const std::size_t bytes = static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(rows, 0)) *
                              4 * (sizeof(T) + sizeof(typename D::Channel));
    runner::forRows(bands, std::max(rows, 0), bytes, [&](int32_t first, int32_t last) {
        T run[kRun * 4], source[kRun * 4];
        for (int32_t n = first; n < last; ++n) {
            if (poll && (n - first) % kRowsPerPoll == 0 && (stopped.load(std::memory_order_relaxed) || aborted())) {
                stopped.store(true);
                return;
            }
            const int y = window.y1 + n;
            const bool inside = !isEmpty(rendered) && y >= rendered.y1 && y < rendered.y2;
            if (inside && output.components == 4 && !premultiplied && rendered.x1 == window.x1 &&
                rendered.x2 == window.x2) {
                // A whole RGBA row straight into the host's image.
                runner::worldRowToRgba<D>(pixelAt<D>(world, window.x1 - area.x1, area.y2 - 1 - y), width,
                                          hostPixel<T>(output, window.x1, y));
                continue;
            }
            for (int x0 = 0; x0 < width; x0 += kRun) {
                const int count = std::min(kRun, width - x0);
                std::fill(run, run + count * 4, T(0));
                const int from = std::max(window.x1 + x0, rendered.x1), to = std::min(window.x1 + x0 + count, rendered.x2);
                if (inside && from < to) {
                    const int k = to - from;
                    T* dst = run + (from - window.x1 - x0) * 4;
                    const int row = area.y2 - 1 - y;
                    runner::worldRowToRgba<D>(pixelAt<D>(world, from - area.x1, row), k, dst);
                    if (premultiplied) {
                        runner::premultiplyPixels(dst, static_cast<std::size_t>(k));
                        runner::worldRowToRgba<D>(pixelAt<D>(input, from - inputArea.x1, inputArea.y2 - 1 - y), k, source);
                        for (int i = 0; i < k * 4; i += 4)
                            if (dst[i + 3] == 0 && source[i + 3] == 0) std::copy(&source[i], &source[i] + 3, dst + i);
                    }
                }
                writeComponents(run, count, output.components, hostPixel<T>(output, window.x1 + x0, y));
            }
        }
    });
    return !stopped.load();
}

}  // namespace

RectI intersect(const RectI& a, const RectI& b) {
    return RectI{std::max(a.x1, b.x1), std::max(a.y1, b.y1), std::min(a.x2, b.x2), std::min(a.y2, b.y2)};
}

bool sourceToWorld(const ImageView& source, bool premultiplied, PixelDepth depth, const RectI& area,
                   const PixelWorld& world, const AbortCheck& aborted, const runner::RowBands& bands) {
    return withDepth(depth,
                     [&](auto d) { return toWorld<decltype(d)>(source, premultiplied, area, world, aborted, bands); });
}

bool worldToOutput(const PixelWorld& world, const RectI& area, const PixelWorld& input, const RectI& inputArea,
                   const RectI& frame, bool premultiplied, PixelDepth depth, const ImageView& output,
                   const RectI& window, const AbortCheck& aborted, const runner::RowBands& bands) {
    return withDepth(depth, [&](auto d) {
        return fromWorld<decltype(d)>(world, area, input, inputArea, frame, premultiplied, output, window, aborted,
                                      bands);
    });
}

}  // namespace corvel::ofx
