// Benchmark frames: a UHD picture laid out like a host world, with realistic content for
// the edge operators (an opaque subject with soft edges over a transparent surround that
// still carries colour). Shared by every benchmark that needs a frame.
#pragma once

#include <cstdint>
#include <vector>

#include "corvel/ops/pixel_world.h"

namespace corvel::bench {

inline constexpr int32_t kFrameWidth = 3840;
inline constexpr int32_t kFrameHeight = 2160;

// Owns the pixels that `world` describes. Movable, not copyable.
struct Frame {
    Frame() = default;
    Frame(Frame&&) = default;
    Frame& operator=(Frame&&) = default;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    std::vector<unsigned char> bytes;
    PixelWorld world;
};

// Zero-filled frame of the depth's layout, rows packed.
template <class D>
Frame blankFrame(int32_t width = kFrameWidth, int32_t height = kFrameHeight);

// The subject frame. Deterministic: equal arguments give equal pixels.
template <class D>
Frame subjectFrame(int32_t width = kFrameWidth, int32_t height = kFrameHeight);

}  // namespace corvel::bench
