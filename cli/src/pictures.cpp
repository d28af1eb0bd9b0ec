/*
 * Builds two 8-bit RGBA pictures in memory: a side-by-side view of an input, its rendered output
 * and the output's alpha, and a synthetic sample computed from its size alone. Both work in floats
 * where 1 is full value and convert to bytes at the last step. The view is opaque, with
 * transparency shown over a checkerboard; the sample keeps its alpha, with straight (unmultiplied)
 * colour.
 */
#include "corvel/cli/pictures.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvel::cli {

namespace {

struct Rgba {
    float r, g, b, a;
};

Rgba pixelOf(const RgbaImage& image, int32_t x, int32_t y) {
    // Widened before multiplying: 30000 x 30000 pixels times 4 channels is 3.6 billion, more than
    // int32_t holds. The caller must keep x and y inside the image.
    const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(x)) * 4;
    return std::visit(
        [i](const auto& px) {
            using T = typename std::decay_t<decltype(px)>::value_type;
            const float s = 1.0f / static_cast<float>(kFileFull<T>);
            return Rgba{px[i] * s, px[i + 1] * s, px[i + 2] * s, px[i + 3] * s};
        },
        image.pixels);
}

// 0..1 to 0..255, NaN and out-of-range values clamped.
uint8_t byteOf(float v) {
    // Written as a negated test because NaN fails every comparison and so lands here, before
    // lround could see it.
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 255;
    return static_cast<uint8_t>(std::lround(v * 255.0f));
}

void put(std::vector<uint8_t>& px, std::size_t i, float r, float g, float b) {
    px[i] = byteOf(r);
    px[i + 1] = byteOf(g);
    px[i + 2] = byteOf(b);
    px[i + 3] = 255;
}

}  // namespace

// Both images are read at the same coordinates, so output must be at least as large as input.
RgbaImage makePreview(const RgbaImage& input, const RgbaImage& output) {
    const int32_t w = input.width, h = input.height;
    const int32_t gap = 8;
    RgbaImage preview = RgbaImage::make(3 * w + 2 * gap, h, FileType::k8);
    auto& px = std::get<std::vector<uint8_t>>(preview.pixels);
    const int32_t square = std::max(8, std::min(w, h) / 24);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < preview.width; ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(preview.width) + static_cast<std::size_t>(x)) * 4;
            // With w = 100 a panel and its gap take 108 columns: x = 210 gives panel 1 and px0 =
            // 102, which is gap, and x = 216 starts panel 2. The width of 316 ends with the third
            // panel, so panel never reaches 3.
            const int32_t panel = x / (w + gap);
            const int32_t px0 = x - panel * (w + gap);
            if (px0 >= w) {
                put(px, i, 0.12f, 0.12f, 0.12f);
                continue;
            }
            // Using px0 rather than x restarts the checker in each panel, so input and output sit
            // on the same pattern.
            const float checker = ((px0 / square + y / square) % 2) ? 0.78f : 0.55f;
            const Rgba c = pixelOf(panel == 0 ? input : output, px0, y);
            // std::clamp would pass NaN through, so it is tested first and treated as transparent.
            const float a = std::isnan(c.a) ? 0.0f : std::clamp(c.a, 0.0f, 1.0f);
            if (panel == 2) {
                put(px, i, a, a, a);
            } else {
                put(px, i, c.r * a + checker * (1 - a), c.g * a + checker * (1 - a), c.b * a + checker * (1 - a));
            }
        }
    }
    return preview;
}

RgbaImage makeSample(int32_t width, int32_t height) {
    RgbaImage sample = RgbaImage::make(width, height, FileType::k8);
    auto& px = std::get<std::vector<uint8_t>>(sample.pixels);
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    const float unit = std::min(w, h);

    // A five-pointed star: inside when the angle-dependent radius exceeds the distance.
    const float starX = 0.3f * w, starY = 0.5f * h, outer = 0.36f * unit, inner = 0.16f * unit;
    auto inStar = [&](float x, float y) {
        const float dx = x - starX, dy = y - starY;
        // Negating dy puts angle 0 straight up, since y grows downwards, so one tip points up. The
        // full turn added below keeps fmod's argument positive.
        const float angle = std::atan2(dx, -dy);
        const float sector = 2.0f * std::numbers::pi_v<float> / 5.0f;
        float t = std::fmod(angle + 2.0f * std::numbers::pi_v<float>, sector) / sector;  // 0..1 within a point
        t = std::fabs(t - 0.5f) * 2.0f;  // 1 at a tip, 0 between tips
        const float reach = inner + (outer - inner) * t;
        return std::hypot(dx, dy) <= reach;
    };
    const float discX = 0.68f * w, discY = 0.42f * h, solid = 0.14f * unit, fade = 0.3f * unit;

    for (int32_t yi = 0; yi < height; ++yi) {
        for (int32_t xi = 0; xi < width; ++xi) {
            // Sampled at pixel centres.
            const float x = static_cast<float>(xi) + 0.5f, y = static_cast<float>(yi) + 0.5f;
            // The transparent surround keeps a colour gradient under alpha 0.
            float r = 0.15f + 0.6f * x / w, g = 0.35f + 0.4f * y / h, b = 0.8f - 0.5f * x / w, a = 0.0f;
            // Lays a straight-alpha colour over the pixel so far. Dividing by outA keeps hidden
            // colour from leaking in: 0.5 over alpha 0 gives exactly the new colour at alpha 0.5.
            auto over = [&](float cr, float cg, float cb, float ca) {
                const float outA = ca + a * (1 - ca);
                // Avoids 0/0 and leaves the gradient in place when both are fully transparent.
                if (outA <= 0.0f) return;
                r = (cr * ca + r * a * (1 - ca)) / outA;
                g = (cg * ca + g * a * (1 - ca)) / outA;
                b = (cb * ca + b * a * (1 - ca)) / outA;
                a = outA;
            };
            if (inStar(x, y)) over(0.95f, 0.45f + 0.4f * (y / h), 0.1f, 1.0f);
            const float d = std::hypot(x - discX, y - discY);
            if (d < fade) {
                // t is 1 within solid and falls to 0 at fade. Halfway, at 0.22 of unit, t is 0.5
                // and the smoothstep gives alpha 0.5; at t = 0.25 it gives about 0.16.
                const float t = std::clamp((fade - d) / (fade - solid), 0.0f, 1.0f);
                over(0.1f, 0.65f, 0.6f + 0.3f * (x / w), t * t * (3 - 2 * t));
            }
            if (x > 0.55f * w && x < 0.92f * w && y > 0.76f * h && y < 0.88f * h) over(0.55f, 0.2f, 0.75f, 0.5f);
            const std::size_t i = (static_cast<std::size_t>(yi) * static_cast<std::size_t>(width) + static_cast<std::size_t>(xi)) * 4;
            px[i] = byteOf(r);
            px[i + 1] = byteOf(g);
            px[i + 2] = byteOf(b);
            px[i + 3] = byteOf(a);
        }
    }
    return sample;
}

}  // namespace corvel::cli
