// Buffers whose rows are longer than their pixels, into worlds and back; the worlds an
// Effect keeps for frames of one size and gives back for another.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <tuple>
#include <vector>

#include "corvel/runner/convert.h"
#include "corvel/runner/effect.h"
#include "corvel/standalone/standalone_host.h"

namespace corvel::runner {
namespace {

// 8-bit RGBA rows of 3 pixels, 16 values apart (4 padding values each), through a world
// and back: the pixels come back, the padding of the output rows is never written.
TEST(Buffers, PaddedRowsIntoAWorldAndBack) {
    constexpr int32_t kWidth = 3, kHeight = 2;
    constexpr std::size_t kStride = 16;
    std::vector<uint8_t> rgba(kStride * kHeight);
    std::iota(rgba.begin(), rgba.end(), uint8_t{1});
    std::vector<uint8_t> argb(static_cast<std::size_t>(kWidth) * kHeight * 4);
    const PixelWorld world{kWidth, kHeight, kWidth * 4, argb.data()};

    rgbaToWorld<Depth8>(rgba.data(), kStride, world);
    const uint8_t* p = pixelAt<Depth8>(world, 2, 1);  // RGBA values 24..27 of the buffer
    EXPECT_EQ(p[0], rgba[27]);
    EXPECT_EQ(p[1], rgba[24]);
    EXPECT_EQ(p[2], rgba[25]);
    EXPECT_EQ(p[3], rgba[26]);

    std::vector<uint8_t> back(kStride * kHeight, 0xEE);
    worldToRgba<Depth8>(world, back.data(), kStride);
    for (std::size_t i = 0; i < back.size(); ++i) {
        if (i % kStride < kWidth * 4) EXPECT_EQ(back[i], rgba[i]) << i;
        else EXPECT_EQ(back[i], 0xEE) << i;
    }
}

// Frames of one size and depth render into the same worlds; another size or depth gets
// new ones and the host holds one pair at a time.
TEST(Effect, KeepsItsWorldsWhileTheFrameSizeStays) {
    Effect effect;
    const PixelWorld first = effect.prepare(33, 17, PixelDepth::k8);
    const PixelWorld out = effect.output();
    EXPECT_EQ(effect.renderPrepared(effect.declared(), 1), kErrNone);
    EXPECT_EQ(effect.prepare(33, 17, PixelDepth::k8).data, first.data);
    EXPECT_EQ(effect.output().data, out.data);
    EXPECT_EQ(effect.host().worldsHeld(), 2u);

    for (const auto& [w, h, depth] : {std::tuple{34, 17, PixelDepth::k8}, std::tuple{34, 17, PixelDepth::k16}}) {
        const PixelWorld in = effect.prepare(w, h, depth);
        EXPECT_EQ(in.width, w);
        EXPECT_EQ(effect.output().height, h);
        EXPECT_EQ(effect.host().worldsHeld(), 2u);
    }
}

}  // namespace
}  // namespace corvel::runner
