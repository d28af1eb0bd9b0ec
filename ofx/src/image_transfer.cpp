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

// The pixel must lie inside the image's bounds; nothing checks it. With y1 = 0 and rowBytes =
// -7680, y = 2 lies 15360 bytes before `data`, which is why the offset is signed.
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
                // Full value of the channel type, which makes the pixel opaque and leaves its
                // colour unchanged by un-premultiplying.
                rgba[3] = runner::kFileFull<T>;
                break;
            default:
                rgba[0] = rgba[1] = rgba[2] = T(0);
                rgba[3] = px[0];
                break;
        }
    }
}

// Reverse of readRgba; px advances by the host's channel count while rgba advances by 4.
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

// Host pixels [x, x + n) of row y (n <= kRun) into n ARGB world pixels of D: those that
// `held` (inside the source's bounds) lacks transparent black.
template <class D>
void sourceRun(const ImageView& source, bool premultiplied, const RectI& held, int y, int x, int n,
               typename D::Channel* world) {
    using T = runner::FileChannel<D>;
    T run[kRun * 4];
    std::fill(run, run + n * 4, T(0));
    const int from = std::max(x, held.x1), to = std::min(x + n, held.x2);
    if (y >= held.y1 && y < held.y2 && from < to)
        readRgba(hostPixel<T>(source, from, y), to - from, source.components, run + (from - x) * 4);
    if (premultiplied) runner::unpremultiplyPixels(run, static_cast<std::size_t>(n));
    runner::rgbaRowToWorld<D>(run, n, world);
}

// Output pixels [x, x + n) of row y (n <= kRun): those in [from, to) from the ARGB pixels
// of `world` (the one rendered) and `input` (the one it was rendered from), each starting
// at pixel `from`; the others transparent black. Empty when to <= from.
template <class D>
void outputRun(const typename D::Channel* world, const typename D::Channel* input, bool premultiplied, int from,
               int to, const ImageView& output, int y, int x, int n) {
    using T = runner::FileChannel<D>;
    T run[kRun * 4], source[kRun * 4];
    std::fill(run, run + n * 4, T(0));
    if (from < to) {
        const int k = to - from;
        T* dst = run + (from - x) * 4;
        runner::worldRowToRgba<D>(world, k, dst);
        if (premultiplied) {
            runner::premultiplyPixels(dst, static_cast<std::size_t>(k));
            runner::worldRowToRgba<D>(input, k, source);
            for (int i = 0; i < k * 4; i += 4)
                if (dst[i + 3] == 0 && source[i + 3] == 0) std::copy(&source[i], &source[i] + 3, dst + i);
        }
    }
    writeComponents(run, n, output.components, hostPixel<T>(output, x, y));
}

// Runs part(row) for rows 0 .. rows - 1, in bands when there are any (the host's abort flag
// polled once, first, on the calling thread), otherwise here with the flag polled every
// few rows. `backwards`: each band's rows last to first, so that the image read goes up
// through memory (reading rows down through memory, a 1080p 16-bit frame took a quarter
// longer here). False when the flag said stop.
template <class Part>
bool overRows(int rows, bool backwards, std::size_t bytes, const AbortCheck& aborted, const runner::RowBands& bands,
              Part&& part) {
    if (bands && aborted()) return false;
    std::atomic<bool> stopped{false};
    runner::forRows(bands, std::max(rows, 0), bytes, [&](int32_t first, int32_t last) {
        for (int32_t i = 0; i < last - first; ++i) {
            if (!bands && i % kRowsPerPoll == 0 && (stopped.load(std::memory_order_relaxed) || aborted())) {
                stopped.store(true);
                return;
            }
            part(backwards ? last - 1 - i : first + i);
        }
    });
    return !stopped.load();
}

template <class D>
std::size_t frameBytes(int width, int rows) {
    return static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(rows, 0)) * 4 *
           (sizeof(runner::FileChannel<D>) + sizeof(typename D::Channel));
}

template <class D>
bool toWorld(const ImageView& source, bool premultiplied, const RectI& area, const PixelWorld& world,
             const AbortCheck& aborted, const runner::RowBands& bands) {
    using T = runner::FileChannel<D>;
    const int width = area.x2 - area.x1;
    const RectI held = intersect(source.bounds, area);
    // World row r is host row area.y2 - 1 - r, which lies lower in memory than row r + 1's
    // when the host's rows run bottom-up.
    const bool backwards = source.rowBytes > 0;
    return overRows(area.y2 - area.y1, backwards, frameBytes<D>(width, area.y2 - area.y1), aborted, bands, [&](int32_t row) {
        const int y = area.y2 - 1 - row;
        if (source.components == 4 && !premultiplied && held.x1 == area.x1 && held.x2 == area.x2 && y >= held.y1 &&
            y < held.y2) {
            // A whole RGBA row straight from the host's image.
            runner::rgbaRowToWorld<D>(hostPixel<T>(source, area.x1, y), width, pixelAt<D>(world, 0, row));
            return;
        }
        for (int x0 = 0; x0 < width; x0 += kRun)
            sourceRun<D>(source, premultiplied, held, y, area.x1 + x0, std::min(kRun, width - x0),
                         pixelAt<D>(world, x0, row));
    });
}

template <class D>
bool fromWorld(const PixelWorld& world, const RectI& area, const PixelWorld& input, const RectI& inputArea,
               const RectI& frame, bool premultiplied, const ImageView& output, const RectI& window,
               const AbortCheck& aborted, const runner::RowBands& bands) {
    using T = runner::FileChannel<D>;
    const int width = window.x2 - window.x1;
    const RectI rendered = intersect(intersect(window, frame), area);
    // Host row y is world row area.y2 - 1 - y: from the window's top row down, the world
    // is read up through memory.
    return overRows(window.y2 - window.y1, true, frameBytes<D>(width, window.y2 - window.y1), aborted, bands, [&](int32_t n) {
        const int y = window.y1 + n;
        const bool inside = !isEmpty(rendered) && y >= rendered.y1 && y < rendered.y2;
        if (inside && output.components == 4 && !premultiplied && rendered.x1 == window.x1 && rendered.x2 == window.x2) {
            // A whole RGBA row straight into the host's image.
            runner::worldRowToRgba<D>(pixelAt<D>(world, window.x1 - area.x1, area.y2 - 1 - y), width,
                                      hostPixel<T>(output, window.x1, y));
            return;
        }
        for (int x0 = 0; x0 < width; x0 += kRun) {
            const int x = window.x1 + x0, count = std::min(kRun, width - x0);
            const int from = std::max(x, rendered.x1), to = inside ? std::min(x + count, rendered.x2) : from;
            outputRun<D>(from < to ? pixelAt<D>(world, from - area.x1, area.y2 - 1 - y) : nullptr,
                         from < to ? pixelAt<D>(input, from - inputArea.x1, inputArea.y2 - 1 - y) : nullptr,
                         premultiplied, from, to, output, y, x, count);
        }
    });
}

// The output of an effect that copies its input, without the worlds: each run of a row
// goes through the world conversion and back while it is in cache, the same values as
// toWorld then fromWorld.
template <class D>
bool toOutput(const ImageView& source, bool premultiplied, const RectI& frame, const ImageView& output,
              const RectI& window, const AbortCheck& aborted, const runner::RowBands& bands) {
    const int width = window.x2 - window.x1;
    const RectI rendered = intersect(window, frame);
    const RectI held = intersect(source.bounds, rendered);
    const bool straight = source.components == 4 && output.components == 4 && !premultiplied;
    return overRows(window.y2 - window.y1, source.rowBytes < 0, frameBytes<D>(width, window.y2 - window.y1), aborted, bands,
                    [&](int32_t n) {
        using T = runner::FileChannel<D>;
        typename D::Channel world[kRun * 4];
        const int y = window.y1 + n;
        const bool inside = !isEmpty(rendered) && y >= rendered.y1 && y < rendered.y2;
        const bool whole = straight && y >= held.y1 && y < held.y2;
        for (int x0 = 0; x0 < width; x0 += kRun) {
            const int x = window.x1 + x0, count = std::min(kRun, width - x0);
            if (whole && held.x1 <= x && x + count <= held.x2) {
                // RGBA pixels the source holds, straight across.
                runner::rgbaRowToWorld<D>(hostPixel<T>(source, x, y), count, world);
                runner::worldRowToRgba<D>(world, count, hostPixel<T>(output, x, y));
                continue;
            }
            const int from = std::max(x, rendered.x1), to = inside ? std::min(x + count, rendered.x2) : from;
            if (from < to) sourceRun<D>(source, premultiplied, held, y, from, to - from, world);
            outputRun<D>(world, world, premultiplied, from, to, output, y, x, count);
        }
    });
}

}  // namespace

// Disjoint inputs give an inverted rectangle: x ranges 0 to 10 and 20 to 30 yield x1 = 20, x2 =
// 10. Check isEmpty before using a difference as a size.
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

bool sourceToOutput(const ImageView& source, bool premultiplied, PixelDepth depth, const RectI& frame,
                    const ImageView& output, const RectI& window, const AbortCheck& aborted,
                    const runner::RowBands& bands) {
    return withDepth(depth, [&](auto d) {
        return toOutput<decltype(d)>(source, premultiplied, frame, output, window, aborted, bands);
    });
}

}  // namespace corvel::ofx
