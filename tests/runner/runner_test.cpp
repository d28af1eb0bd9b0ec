// Buffers whose rows are longer than their pixels, into worlds and back; the worlds an
// Effect keeps for frames of one size and gives back for another.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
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

// Fills a prepared world with a matte worth working on: an opaque disc with a soft rim in
// a transparent surround, colours everywhere; the world's pixel (0, 0) is the frame's
// (ox, oy). `hostile`: at float, a NaN, an infinity of either sign or a firefly of 1e30
// here and there in every channel, as CG renders carry them.
void fillDisc(const PixelWorld& w, PixelDepth depth, int32_t ox = 0, int32_t oy = 0, bool hostile = false) {
    withDepth(depth, [&](auto d) {
        using D = decltype(d);
        for (int32_t y = 0; y < w.height; ++y) {
            for (int32_t x = 0; x < w.width; ++x) {
                auto* p = pixelAt<D>(w, x, y);
                const int32_t fx = x + ox, fy = y + oy;
                const double dx = fx - 20.5, dy = fy - 13.0, r2 = dx * dx + dy * dy;
                const double a = r2 < 64 ? 1.0 : r2 < 100 ? 0.4 : 0.0;
                const double c[4] = {a, (fx % 7) / 7.0, (fy % 5) / 5.0, ((fx + fy) % 3) / 3.0};
                for (int i = 0; i < 4; ++i) {
                    if constexpr (D::depth == PixelDepth::kFloat) {
                        p[i] = static_cast<float>(c[i]);
                        static const float kHostile[] = {std::numeric_limits<float>::quiet_NaN(), 1e30f,
                                                         std::numeric_limits<float>::infinity(), -1e30f,
                                                         -std::numeric_limits<float>::infinity()};
                        if (hostile && (fx * 7 + fy * 3 + i) % 37 == 0) p[i] = kHostile[(fx + fy) % 5];
                    } else {
                        p[i] = static_cast<typename D::Channel>(c[i] * D::fullScale);
                    }
                }
            }
        }
    });
}

std::vector<unsigned char> bytesOf(const PixelWorld& w, PixelDepth depth, const HostRect& r) {
    const int32_t px = depth == PixelDepth::k8 ? 4 : depth == PixelDepth::k16 ? 8 : 16;
    std::vector<unsigned char> out;
    for (int32_t y = r.top; y < r.bottom; ++y) {
        const auto* row = static_cast<const unsigned char*>(w.data) + static_cast<std::ptrdiff_t>(y) * w.rowbytes;
        out.insert(out.end(), row + static_cast<std::ptrdiff_t>(r.left) * px,
                   row + static_cast<std::ptrdiff_t>(r.right) * px);
    }
    return out;
}

// The smart commands (what the host application sends, and the default) and the render
// command give the same bytes, at every depth; a region gives that part of them.
TEST(Effect, TheSmartRoadAndTheRenderCommandGiveTheSameBytes) {
    for (PixelDepth depth : {PixelDepth::k8, PixelDepth::k16, PixelDepth::kFloat}) {
        SCOPED_TRACE(static_cast<int>(depth));
        Effect effect;
        std::vector<ParamDef> params = effect.declared();
        params[1].u.floatSlider.value = 3;  // Edge Blur
        params[3].u.floatSlider.value = 2;  // Edge Dilate
        params[8].u.floatSlider.value = 4;  // Inner Feather
        fillDisc(effect.prepare(41, 27, depth), depth);
        const HostRect all{0, 0, 41, 27};

        effect.setRoad(RenderRoad::kRender);
        ASSERT_EQ(effect.renderPrepared(params, 1), kErrNone);
        const auto byCommand = bytesOf(effect.output(), depth, all);
        effect.setRoad(RenderRoad::kSmart);
        ASSERT_EQ(effect.renderPrepared(params, 2), kErrNone);
        EXPECT_EQ(bytesOf(effect.output(), depth, all), byCommand);

        // A part: inside, the whole frame's pixels; outside, what the output held.
        const PixelWorld out = effect.output();
        for (int32_t y = 0; y < out.height; ++y) {
            auto* row = static_cast<unsigned char*>(out.data) + static_cast<std::ptrdiff_t>(y) * out.rowbytes;
            std::fill(row, row + static_cast<std::ptrdiff_t>(byCommand.size() / 27), 0x5A);
        }
        const HostRect part{30, 2, 41, 9};
        ASSERT_EQ(effect.renderPrepared(params, 1, RenderRegion{part}), kErrNone);
        const auto after = bytesOf(out, depth, all);
        const std::size_t px = byCommand.size() / (41 * 27);
        for (int32_t y = 0; y < 27; ++y) {
            for (int32_t x = 0; x < 41; ++x) {
                const bool inside = x >= part.left && x < part.right && y >= part.top && y < part.bottom;
                const std::size_t at = (static_cast<std::size_t>(y) * 41 + static_cast<std::size_t>(x)) * px;
                for (std::size_t b = 0; b < px; ++b) {
                    ASSERT_EQ(after[at + b], inside ? byCommand[at + b] : 0x5A) << x << "," << y;
                }
            }
        }
        const HostRect needed = regionInput(params, RenderRegion{part}, 41, 27);
        // The spread (2*3 + 2 + 5 = 13) and the colour blur (6) around the part, clipped,
        // at every depth.
        EXPECT_EQ(needed.left, 11);
        EXPECT_EQ(needed.top, 0);
        EXPECT_EQ(needed.right, 41);
        EXPECT_EQ(needed.bottom, 27);
    }
}

// Memory mapped ahead for the working worlds changes no byte, whichever worlds the
// settings take (none for a copy, three, four with an inner mask); frames after it reuse
// what the render gave back.
TEST(Effect, WorkingMemoryReservedAheadRendersTheSameBytes) {
    struct Case {
        double blur, dilate, feather;
    };
    for (PixelDepth depth : {PixelDepth::k8, PixelDepth::k16, PixelDepth::kFloat}) {
        for (const Case c : {Case{0, 0, 0}, Case{3, 2, 0}, Case{3, 2, 4}, Case{2, 0, 0}}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(depth)) + " blur " + std::to_string(c.blur));
            Effect plain, reserved;
            std::vector<ParamDef> params = plain.declared();
            params[1].u.floatSlider.value = c.blur;     // Edge Blur
            params[3].u.floatSlider.value = c.dilate;   // Edge Dilate
            params[8].u.floatSlider.value = c.feather;  // Inner Feather
            const HostRect all{0, 0, 41, 27};
            fillDisc(plain.prepare(41, 27, depth), depth);
            ASSERT_EQ(plain.renderPrepared(params, 1), kErrNone);
            for (int frame = 0; frame < 2; ++frame) {
                const PixelWorld in = reserved.prepare(41, 27, depth);
                reserved.reserveRenderMemory(params, frame + 1);
                fillDisc(in, depth);
                ASSERT_EQ(reserved.renderPrepared(params, 2), kErrNone);
                EXPECT_EQ(bytesOf(reserved.output(), depth, all), bytesOf(plain.output(), depth, all));
            }
        }
    }
}

// A window rendered in worlds of its own (the part of the input it needs and the window)
// holds the whole frame's pixels there, at every depth and downsample factor, float
// pictures with NaNs, infinities and fireflies included; the worlds are the window's sizes. A window whose input part misses pixels the render reads fails
// instead of rendering from what is not there.
TEST(Effect, AWindowRendersInWorldsOfItsOwnSize) {
    constexpr int32_t kW = 41, kH = 27;
    const HostRatio half{1, 2}, quarter{1, 4}, one{1, 1};
    for (PixelDepth depth : {PixelDepth::k8, PixelDepth::k16, PixelDepth::kFloat}) {
        for (const auto& [fx, fy] : {std::pair{one, one}, std::pair{half, quarter}}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(depth)) + " at 1/" + std::to_string(fx.den) + " x 1/" +
                         std::to_string(fy.den));
            Effect whole, windowed;
            std::vector<ParamDef> params = whole.declared();
            params[1].u.floatSlider.value = 3;  // Edge Blur
            params[3].u.floatSlider.value = 2;  // Edge Dilate
            params[8].u.floatSlider.value = 4;  // Inner Feather
            fillDisc(whole.prepare(kW, kH, depth), depth, 0, 0, true);
            const HostRect all{0, 0, kW, kH};
            ASSERT_EQ(whole.renderPrepared(params, 1, RenderRegion{all, fx, fy}), kErrNone);
            const PixelWorld reference = whole.output();

            for (const HostRect& part : {HostRect{30, 2, 41, 9}, HostRect{0, 0, 9, 9}, HostRect{17, 11, 18, 12},
                                         HostRect{9, 18, 36, 27}, all}) {
                const RenderRegion region{part, fx, fy};
                const HostRect input = regionInput(params, region, kW, kH);
                const PixelWorld in = windowed.prepare(FrameWindow{kW, kH, input, part}, depth);
                ASSERT_EQ(in.width, input.right - input.left);
                ASSERT_EQ(in.height, input.bottom - input.top);
                fillDisc(in, depth, input.left, input.top, true);
                ASSERT_EQ(windowed.renderPrepared(params, 2, region), kErrNone);
                const PixelWorld out = windowed.output();
                ASSERT_EQ(out.width, part.right - part.left);
                ASSERT_EQ(out.height, part.bottom - part.top);
                EXPECT_EQ(bytesOf(out, depth, HostRect{0, 0, out.width, out.height}),
                          bytesOf(reference, depth, part))
                    << "window (" << part.left << "," << part.top << ")-(" << part.right << "," << part.bottom << ")";
                EXPECT_EQ(windowed.host().worldsHeld(), 2u);
            }

            // One column short of what the window needs on its right.
            const HostRect part{0, 0, 9, 9};
            HostRect input = regionInput(params, RenderRegion{part, fx, fy}, kW, kH);
            ASSERT_LT(input.right, kW);
            --input.right;
            fillDisc(windowed.prepare(FrameWindow{kW, kH, input, part}, depth), depth, input.left, input.top);
            EXPECT_EQ(windowed.renderPrepared(params, 1, RenderRegion{part, fx, fy}), kErrBadCallbackParam);
        }
    }
}

}  // namespace
}  // namespace corvel::runner
