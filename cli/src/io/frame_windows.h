// Data and display windows: which formats keep them, the frame a picture is rendered in,
// and the data window an output is given.
#pragma once

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "codec_threads.h"
#include "corvel/cli/io/image.h"

namespace corvel::cli::io {

// The smallest window holding every pixel of a `frame`-sized picture whose channels are
// not all 0, or an empty one; `rowOf(y, row)` gives its row y as RGBA values. Bands of
// rows are searched on the codec threads.
template <class T, class Rows>
Window nonZeroBounds(const Window& frame, Rows&& rowOf) {
    int32_t x0 = frame.width, y0 = frame.height, x1 = -1, y1 = -1;
    std::mutex mu;
    forRows(frame.height, [&](int32_t first, int32_t end) {
        int32_t bx0 = frame.width, by0 = frame.height, bx1 = -1, by1 = -1;
        thread_local std::vector<T> row;
        row.resize(static_cast<std::size_t>(frame.width) * 4);
        for (int32_t y = first; y < end; ++y) {
            rowOf(y, row.data());
            for (int32_t x = 0; x < frame.width; ++x) {
                const T* p = row.data() + static_cast<std::size_t>(x) * 4;
                // Bits, not values: -0.0 and NaN are kept too.
                bool zero = true;
                for (int c = 0; c < 4; ++c) {
                    T none{};
                    zero = zero && std::memcmp(&p[c], &none, sizeof(T)) == 0;
                }
                if (zero) continue;
                bx0 = std::min(bx0, x), bx1 = std::max(bx1, x), by0 = std::min(by0, y), by1 = std::max(by1, y);
            }
        }
        if (bx1 < 0) return;
        std::lock_guard lock(mu);
        x0 = std::min(x0, bx0), x1 = std::max(x1, bx1), y0 = std::min(y0, by0), y1 = std::max(y1, by1);
    });
    if (x1 < 0) return {};
    return {frame.x + x0, frame.y + y0, x1 - x0 + 1, y1 - y0 + 1};
}

// Formats whose files keep a display window apart from the data window (OpenEXR's data
// and display windows; TIFF's position and full size tags; DPX's offsets and original
// size). Other formats keep at most an origin (PNG), which OpenImageIO reports with a
// display window of the picture's own size.
bool windowFormat(const std::string& format);

// Whether this picture has a display window of its own that a render keeps.
bool keepsWindows(const OIIO::ImageSpec& spec, const std::string& format);

// Of those, the ones whose coordinates may be negative.
bool negativeWindowFormat(const std::string& format);

Window unite(const Window& a, const Window& b);

Window intersect(const Window& a, const Window& b);

}  // namespace corvel::cli::io
