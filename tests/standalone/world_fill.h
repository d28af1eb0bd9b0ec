// Small helpers for tests that run worlds of the standalone host: deterministic contents,
// snapshots of the pixel bytes (padding excluded) and typed pixel access.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "corvel/standalone/standalone_host.h"

namespace corvel::testing {

using standalone::WorldDepth;

inline unsigned char* rowOf(const EffectWorld& w, int32_t y) {
    return static_cast<unsigned char*>(w.data) + static_cast<std::ptrdiff_t>(y) * w.rowbytes;
}

// The pixel bytes of a world, row after row, without the padding.
inline std::vector<unsigned char> pixelBytes(const EffectWorld& w, WorldDepth depth) {
    const auto rowBytes = static_cast<std::size_t>(w.width * standalone::pixelSize(depth));
    std::vector<unsigned char> out(rowBytes * static_cast<std::size_t>(w.height));
    for (int32_t y = 0; y < w.height; ++y)
        std::memcpy(out.data() + rowBytes * static_cast<std::size_t>(y), rowOf(w, y), rowBytes);
    return out;
}

// A small linear congruential generator: the same picture on every platform.
class Lcg {
public:
    explicit Lcg(uint32_t seed) : state_(seed) {}
    uint32_t next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_ >> 8;
    }

private:
    uint32_t state_;
};

// Fills every channel with pseudo-random values within the depth's full scale.
inline void fillRandom(const EffectWorld& w, WorldDepth depth, uint32_t seed) {
    Lcg rng(seed);
    for (int32_t y = 0; y < w.height; ++y) {
        unsigned char* row = rowOf(w, y);
        for (int32_t i = 0; i < w.width * 4; ++i) {
            switch (depth) {
                case WorldDepth::k8: row[i] = static_cast<unsigned char>(rng.next() & 0xFF); break;
                case WorldDepth::k16: {
                    const auto v = static_cast<uint16_t>(rng.next() % 32769u);
                    std::memcpy(row + 2 * i, &v, 2);
                    break;
                }
                case WorldDepth::kFloat: {
                    const float v = static_cast<float>(rng.next() % 10001u) / 10000.0f;
                    std::memcpy(row + 4 * i, &v, 4);
                    break;
                }
            }
        }
    }
}

// A picture with an edge worth working on: an opaque blob with a soft rim in a fully
// transparent surround, random colours everywhere (also under transparent alpha).
inline void fillBlob(const EffectWorld& w, WorldDepth depth, uint32_t seed) {
    fillRandom(w, depth, seed);
    const double cx = w.width * 0.45, cy = w.height * 0.55;
    const double r = 0.3 * (w.width < w.height ? w.width : w.height);
    for (int32_t y = 0; y < w.height; ++y) {
        unsigned char* row = rowOf(w, y);
        for (int32_t x = 0; x < w.width; ++x) {
            const double dx = x - cx, dy = y - cy;
            const double d = dx * dx + dy * dy;
            double a = d < r * r ? 1.0 : (d < (r + 2) * (r + 2) ? 0.5 : 0.0);
            if ((x * 7 + y * 3) % 17 == 0 && a > 0.0) a = 0.25;  // a few holes inside
            switch (depth) {
                case WorldDepth::k8: row[4 * x] = static_cast<unsigned char>(a * 255.0); break;
                case WorldDepth::k16: {
                    const auto v = static_cast<uint16_t>(a * 32768.0);
                    std::memcpy(row + 8 * x, &v, 2);
                    break;
                }
                case WorldDepth::kFloat: {
                    const auto v = static_cast<float>(a);
                    std::memcpy(row + 16 * x, &v, 4);
                    break;
                }
            }
        }
    }
}

inline const char* depthName(WorldDepth d) {
    switch (d) {
        case WorldDepth::k16: return "16";
        case WorldDepth::kFloat: return "Float";
        case WorldDepth::k8: break;
    }
    return "8";
}

}  // namespace corvel::testing
