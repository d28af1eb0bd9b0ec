/*
 * Generates the benchmark pictures from formulas, with no input file. A zeroed, packed frame is
 * allocated first, then filled row by row: alpha comes from the signed distance to two overlapping
 * shapes, colour from gradients plus noise. One noise state runs through the whole picture, so the
 * pixels depend on the order in which they are visited.
 */
#include "frames.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace corvel::bench {

template <class D>
Frame blankFrame(int32_t width, int32_t height) {
    Frame f;
    const int32_t rowbytes = static_cast<int32_t>(width * kPixelSize<D>);
    // Size the buffer before taking its address below: a later resize could leave world.data
    // dangling.
    f.bytes.assign(static_cast<std::size_t>(rowbytes) * static_cast<std::size_t>(height), 0);
    f.world = PixelWorld{width, height, rowbytes, f.bytes.data()};
    return f;
}

namespace {

// Full scale times v (0..1) in the channel type.
template <class D>
typename D::Channel scaled(double v) {
    // Integer channels round to nearest: with a full scale of 255, 0.5 becomes lround(127.5) =
    // 128.
    if constexpr (std::is_floating_point_v<typename D::Channel>)
        return static_cast<float>(v);
    else
        return static_cast<typename D::Channel>(std::lround(v * D::fullScale));
}

}  // namespace

// A large ellipse and a smaller disc overlapping it, edges ramped over ~12 pixels with a
// little ripple so the edge is not perfectly smooth; colour gradients with fine noise
// everywhere, also under alpha 0.
template <class D>
Frame subjectFrame(int32_t width, int32_t height) {
    Frame f = blankFrame<D>(width, height);
    const double cx = width * 0.45, cy = height * 0.5;
    const double ax = width * 0.28, ay = height * 0.38;
    const double dx2 = width * 0.72, dy2 = height * 0.35, rd = height * 0.18;
    const double soft = 12.0;
    uint32_t noise = 12345u;
    for (int32_t y = 0; y < height; ++y) {
        auto* p = pixelAt<D>(f.world, 0, y);
        for (int32_t x = 0; x < width; ++x, p += 4) {
            const double ex = (x - cx) / ax, ey = (y - cy) / ay;
            const double dEllipse = (1.0 - std::sqrt(ex * ex + ey * ey)) * std::min(ax, ay);
            const double dDisc = rd - std::hypot(x - dx2, y - dy2);
            const double ripple = 3.0 * std::sin(x * 0.05) * std::cos(y * 0.07);
            // The larger distance wins, which joins the two shapes. It is positive inside and
            // roughly in pixels.
            const double d = std::max(dEllipse, dDisc) + ripple;
            // d = -6 gives alpha 0, d = 0 gives 0.5 and d = 6 gives 1.
            const double a = std::clamp(0.5 + d / soft, 0.0, 1.0);
            // Unsigned overflow wraps by definition, which this generator relies on.
            noise = noise * 1664525u + 1013904223u;
            const double n = ((noise >> 24) & 0xff) / 255.0 * 0.06;
            p[0] = scaled<D>(a);
            // 0.6 * x is a double, so the division keeps its fraction; x / width alone would be 0.
            p[1] = scaled<D>(std::clamp(0.2 + 0.6 * x / width + n, 0.0, 1.0));
            p[2] = scaled<D>(std::clamp(0.7 - 0.5 * y / height + n, 0.0, 1.0));
            p[3] = scaled<D>(std::clamp(0.3 + 0.3 * std::sin(x * 0.003 + y * 0.002) + n, 0.0, 1.0));
        }
    }
    return f;
}

// The header only declares these templates, so a further depth needs its own lines here to link.
template Frame blankFrame<Depth8>(int32_t, int32_t);
template Frame blankFrame<Depth16>(int32_t, int32_t);
template Frame blankFrame<DepthFloat>(int32_t, int32_t);
template Frame subjectFrame<Depth8>(int32_t, int32_t);
template Frame subjectFrame<Depth16>(int32_t, int32_t);
template Frame subjectFrame<DepthFloat>(int32_t, int32_t);

}  // namespace corvel::bench
