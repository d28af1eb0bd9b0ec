/*
 * Does the rectangle arithmetic for data and display windows, and tells by format name and header
 * whether a picture has a display window to keep. Windows are half-open, x + width being the first
 * column outside, and far edges are summed in 64 bits because two int32_t values can overflow.
 */
#include "frame_windows.h"

#include <algorithm>

#include "corvel/cli/io/image_io.h"

namespace corvel::cli::io {

bool windowFormat(const std::string& format) { return format == "openexr" || format == "tiff" || format == "dpx"; }

bool keepsWindows(const OIIO::ImageSpec& spec, const std::string& format) {
    return windowFormat(format) && spec.full_width > 0 && spec.full_height > 0;
}

bool negativeWindowFormat(const std::string& format) { return format == "openexr"; }

Window unite(const Window& a, const Window& b) {
    // An empty window must not stretch the union towards its position, so the other is returned
    // unchanged.
    if (a.width <= 0 || a.height <= 0) return b;
    if (b.width <= 0 || b.height <= 0) return a;
    const int64_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const int64_t x1 = std::max(int64_t{a.x} + a.width, int64_t{b.x} + b.width);
    const int64_t y1 = std::max(int64_t{a.y} + a.height, int64_t{b.y} + b.height);
    // The spans are narrowed unchecked: the united width and height must fit int32_t.
    return {static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
            static_cast<int32_t>(y1 - y0)};
}

Window intersect(const Window& a, const Window& b) {
    const int64_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int64_t x1 = std::min(int64_t{a.x} + a.width, int64_t{b.x} + b.width);
    const int64_t y1 = std::min(int64_t{a.y} + a.height, int64_t{b.y} + b.height);
    // Windows that merely touch, such as columns 0 to 10 and 10 to 20, give x1 == x0 and count as
    // disjoint.
    if (x1 <= x0 || y1 <= y0) return {};
    return {static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
            static_cast<int32_t>(y1 - y0)};
}

}  // namespace corvel::cli::io

namespace corvel::cli {

using namespace io;

FrameExtent frameExtent(const OIIO::ImageSpec& spec, const std::string& format) {
    if (!keepsWindows(spec, format)) return {spec.x, spec.y, spec.width, spec.height};
    // The frame the host would hand the effect: the whole display window, and any data
    // outside it, so that the effect's reach is never cut at the data window.
    const int64_t x0 = std::min<int64_t>(spec.x, spec.full_x), y0 = std::min<int64_t>(spec.y, spec.full_y);
    // Data at x -10, 50 wide, with a display window at 0, 100 wide, spans -10 to 100: width 110.
    // The extent stays in 64 bits so that openPicture can check its size before narrowing it.
    const int64_t x1 = std::max(int64_t{spec.x} + spec.width, int64_t{spec.full_x} + spec.full_width);
    const int64_t y1 = std::max(int64_t{spec.y} + spec.height, int64_t{spec.full_y} + spec.full_height);
    return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace corvel::cli
