// Pixels between host images and the effect's worlds where corvel-ofx-host does not go:
// source images smaller than the area the effect renders, both row directions of the same
// pixels, RGB and Alpha channels, and windows reaching past the region of definition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corvel/runner/effect.h"
#include "image_transfer.h"

namespace corvel::ofx {
namespace {

// Stands for a host that never asks to stop: the transfer functions call it, and false means carry
// on.
AbortCheck never() {
    return [] { return false; };
}

// A host image over `bounds` with `components` 8-bit channels, pixel (x, y) channel c
// holding 10 * (x + 1) + (y + 1) + 100 * c; rows stored bottom-up or top-down.
struct HostImage8 {
    std::vector<uint8_t> bytes;
    ImageView view;
    // `view.data` points into this object's own `bytes`, so a HostImage8 has to stay where it was
    // built for as long as its view is used.
    HostImage8(RectI bounds, int components, bool topDown) {
        const int w = bounds.x2 - bounds.x1, h = bounds.y2 - bounds.y1;
        const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(w) * components + 3;  // padded rows
        bytes.assign(static_cast<std::size_t>(step * h), 0xEE);
        view.bounds = bounds;
        view.components = components;
        view.rowBytes = topDown ? -step : step;
        // The data pointer addresses the row for `bounds.y1`, whichever end of the buffer that is.
        // For a 2x2 RGBA image the step is 2 * 4 + 3 = 11 bytes: top-down, the pointer starts at
        // byte 11 and a row step of -11 brings y1 + 1 to byte 0.
        view.data = bytes.data() + (topDown ? step * (h - 1) : 0);
        for (int y = bounds.y1; y < bounds.y2; ++y)
            for (int x = bounds.x1; x < bounds.x2; ++x)
                for (int c = 0; c < components; ++c) *at(x, y, c) = static_cast<uint8_t>(10 * (x + 1) + (y + 1) + 100 * c);
    }
    uint8_t* at(int x, int y, int c) {
        return static_cast<uint8_t*>(view.data) + (y - view.bounds.y1) * view.rowBytes +
               (x - view.bounds.x1) * view.components + c;
    }
};

struct World8 {
    std::vector<uint8_t> bytes;
    PixelWorld world;
    // `bytes` is declared before `world`, so the buffer exists when its pointer is taken. The 0x77
    // fill makes a pixel that the transfer skips differ from the zeros expected there.
    World8(int w, int h) : bytes(static_cast<std::size_t>(w * h * 4), 0x77), world{w, h, w * 4, bytes.data()} {}
    const uint8_t* at(int x, int row) const { return bytes.data() + (row * world.width + x) * 4; }
};

TEST(ImageTransfer, SourcePixelsLandTheRightWayUpAndMissingOnesAreTransparent) {
    const RectI area{0, 0, 4, 3};
    for (bool topDown : {false, true}) {
        HostImage8 src(RectI{1, 1, 3, 3}, 4, topDown);  // lacks column 0, column 3 and row 0
        World8 w(4, 3);
        ASSERT_TRUE(sourceToWorld(src.view, false, PixelDepth::k8, area, w.world, never()));
        for (int row = 0; row < 3; ++row) {
            // World rows run downwards while host y runs upwards, so row 0 is y = 2 and row 2 is y
            // = 0, the row the source lacks.
            const int y = area.y2 - 1 - row;
            for (int x = 0; x < 4; ++x) {
                const uint8_t* px = w.at(x, row);
                // No upper test on y is needed: the area ends at y = 3, as the source does.
                const bool held = x >= 1 && x < 3 && y >= 1;
                for (int c = 0; c < 4; ++c) {
                    const int hostChannel = c == 0 ? 3 : c - 1;  // world A,R,G,B from host R,G,B,A
                    const int want = held ? *src.at(x, y, hostChannel) : 0;
                    EXPECT_EQ(px[c], want) << "x " << x << " y " << y << " channel " << c << " top-down " << topDown;
                }
            }
        }
    }
}

TEST(ImageTransfer, RgbIsOpaqueAndAlphaHasBlackColour) {
    const RectI area{0, 0, 2, 2};
    struct Case {
        int components;
        // The last channel is alpha in a one-channel image; RGB has none, so its alpha must come
        // out as 255.
        uint8_t alpha(HostImage8& s, int x, int y) const { return components == 3 ? 255 : *s.at(x, y, components - 1); }
    };
    for (const Case& k : {Case{3}, Case{1}}) {
        HostImage8 src(area, k.components, false);
        World8 w(2, 2);
        ASSERT_TRUE(sourceToWorld(src.view, false, PixelDepth::k8, area, w.world, never()));
        const uint8_t* px = w.at(1, 0);  // top row: y = 1
        EXPECT_EQ(px[0], k.alpha(src, 1, 1));
        for (int c = 1; c < 4; ++c) EXPECT_EQ(px[c], k.components == 3 ? *src.at(1, 1, c - 1) : 0);
    }
}

TEST(ImageTransfer, WindowsPastTheFrameGetTransparentBlackAndOnlyTheirOwnPixels) {
    const RectI frame{0, 0, 3, 2};
    World8 w(3, 2);
    for (std::size_t i = 0; i < w.bytes.size(); ++i) w.bytes[i] = static_cast<uint8_t>(i + 1);
    for (int components : {4, 1}) {
        HostImage8 out(RectI{-1, -1, 5, 3}, components, true);
        std::fill(out.bytes.begin(), out.bytes.end(), 0xEE);
        const RectI window{-1, 0, 4, 2};
        ASSERT_TRUE(worldToOutput(w.world, frame, w.world, frame, frame, false, PixelDepth::k8, out.view, window, never()));
        for (int y = -1; y < 3; ++y) {
            for (int x = -1; x < 5; ++x) {
                const bool inWindow = x >= window.x1 && x < window.x2 && y >= window.y1 && y < window.y2;
                const bool inFrame = x >= 0 && x < 3 && y >= 0 && y < 2;
                for (int c = 0; c < components; ++c) {
                    int want = 0xEE;
                    if (inWindow) {
                        const int worldChannel = components == 1 ? 0 : (c == 3 ? 0 : c + 1);
                        want = inFrame ? w.at(x, 1 - y)[worldChannel] : 0;
                    }
                    EXPECT_EQ(*out.at(x, y, c), want) << "x " << x << " y " << y << " channel " << c;
                }
            }
        }
    }
}

// The same pixels when the rows go in bands on threads: a source smaller than the area
// (runs of the row partly inside it), premultiplied, every channel layout, both ways.
TEST(ImageTransfer, BandsOnThreadsGiveTheSameBytes) {
    runner::Effect effect;
    const RectI area{-3, -2, 901, 500};
    for (int components : {4, 3, 1}) {
        for (bool premultiplied : {false, true}) {
            SCOPED_TRACE(std::to_string(components) + (premultiplied ? " premultiplied" : " straight"));
            HostImage8 src(RectI{0, 5, 880, 470}, components, components == 3);
            World8 serial(904, 502), banded(904, 502);
            ASSERT_TRUE(sourceToWorld(src.view, premultiplied, PixelDepth::k8, area, serial.world, never()));
            ASSERT_TRUE(
                sourceToWorld(src.view, premultiplied, PixelDepth::k8, area, banded.world, never(), effect.rowBands(5)));
            ASSERT_EQ(serial.bytes, banded.bytes);
            const RectI window{10, -1, 950, 480};
            HostImage8 outSerial(RectI{0, -1, 950, 490}, components, false), outBanded = outSerial;
            outBanded.view.data = outBanded.bytes.data();
            ASSERT_TRUE(worldToOutput(serial.world, area, serial.world, area, RectI{0, 0, 900, 498}, premultiplied,
                                      PixelDepth::k8, outSerial.view, window, never()));
            ASSERT_TRUE(worldToOutput(serial.world, area, serial.world, area, RectI{0, 0, 900, 498}, premultiplied,
                                      PixelDepth::k8, outBanded.view, window, never(), effect.rowBands(5)));
            ASSERT_EQ(outSerial.bytes, outBanded.bytes);
        }
    }
}

// Whole RGBA rows go straight between the host's image and the world: the right pixels,
// the right way up, in both directions, on threads or not.
TEST(ImageTransfer, WholeRowsStraightAcross) {
    runner::Effect effect;
    const RectI area{-3, -2, 901, 500};
    for (int threads : {1, 5}) {
        SCOPED_TRACE(threads);
        HostImage8 src(RectI{-10, -4, 910, 505}, 4, threads == 5);
        World8 w(904, 502);
        ASSERT_TRUE(sourceToWorld(src.view, false, PixelDepth::k8, area, w.world, never(),
                                  threads == 1 ? runner::RowBands{} : effect.rowBands(threads)));
        for (int row = 0; row < 502; row += 7)
            for (int x = 0; x < 904; x += 3)
                for (int c = 0; c < 4; ++c)
                    ASSERT_EQ(w.at(x, row)[c], *src.at(area.x1 + x, area.y2 - 1 - row, c == 0 ? 3 : c - 1)) << x << " " << row;
        HostImage8 out(area, 4, threads == 1);
        ASSERT_TRUE(worldToOutput(w.world, area, w.world, area, area, false, PixelDepth::k8, out.view, area, never(),
                                  threads == 1 ? runner::RowBands{} : effect.rowBands(threads)));
        for (int y = area.y1; y < area.y2; y += 5)
            for (int x = area.x1; x < area.x2; x += 3)
                for (int c = 0; c < 4; ++c) ASSERT_EQ(*out.at(x, y, c), *src.at(x, y, c)) << x << " " << y;
    }
}

// A host image over `bounds` of `components` channels of T, random values (floats with
// negatives, values above 1, NaN and infinities among them), rows padded and stored
// bottom-up or top-down.
template <class T>
struct HostImage {
    std::vector<T> values;
    ImageView view;
    HostImage(RectI bounds, int components, bool topDown, std::mt19937& rng) {
        const int w = bounds.x2 - bounds.x1, h = bounds.y2 - bounds.y1;
        const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(w) * components + 5;
        values.resize(static_cast<std::size_t>(step * h));
        for (T& v : values) v = randomValue(rng);
        view.bounds = bounds;
        view.components = components;
        view.rowBytes = (topDown ? -step : step) * static_cast<std::ptrdiff_t>(sizeof(T));
        view.data = values.data() + (topDown ? step * (h - 1) : 0);
    }
    static T randomValue(std::mt19937& rng) {
        if constexpr (std::is_floating_point_v<T>) {
            static constexpr float kOdd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                             -std::numeric_limits<float>::infinity(), 0.0f, 1.0f, -0.25f, 1.5f};
            if (rng() % 8 == 0) return kOdd[rng() % 7];
            return std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
        } else {
            if (rng() % 4 == 0) return rng() % 2 ? T(0) : runner::kFileFull<T>;
            return static_cast<T>(rng());
        }
    }
};

template <class D>
void expectCopyInOnePassAsThroughTheWorlds() {
    using T = runner::FileChannel<D>;
    runner::Effect effect;
    std::mt19937 rng(7);
    const RectI frame{-2, 0, 300, 90};
    const RectI windows[] = {frame, RectI{-9, -3, 310, 95}, RectI{40, 10, 41, 80}, RectI{5, 7, 170, 8}};
    for (int components : {4, 3, 1}) {
        for (bool premultiplied : {false, true}) {
            for (const RectI& window : windows) {
                for (int threads : {1, 5}) {
                    SCOPED_TRACE(std::to_string(components) + (premultiplied ? " premultiplied" : " straight") +
                                 " window " + std::to_string(window.x1) + "," + std::to_string(window.y1) + " threads " +
                                 std::to_string(threads));
                    // The source holds part of the frame: rows and columns of the window lack it.
                    const HostImage<T> src(RectI{0, 2, 290, 90}, components, threads == 5, rng);
                    const RectI outBounds{window.x1 - 1, window.y1 - 2, window.x2 + 3, window.y2 + 1};
                    HostImage<T> viaWorlds(outBounds, components, threads == 1, rng), direct = viaWorlds;
                    direct.view.data = direct.values.data() + (static_cast<const T*>(viaWorlds.view.data) - viaWorlds.values.data());
                    const runner::RowBands bands = threads == 1 ? runner::RowBands{} : effect.rowBands(threads);

                    // Through the worlds, as the effect's copy of its input would go.
                    const RectI area = intersect(window, frame);
                    const int w = std::max(area.x2 - area.x1, 0), h = std::max(area.y2 - area.y1, 0);
                    std::vector<typename D::Channel> pixels(static_cast<std::size_t>(w) * h * 4 + 4);
                    const PixelWorld world{w, h, static_cast<int32_t>(w * 4 * sizeof(typename D::Channel)), pixels.data()};
                    ASSERT_TRUE(sourceToWorld(src.view, premultiplied, D::depth, area, world, never(), bands));
                    ASSERT_TRUE(worldToOutput(world, area, world, area, frame, premultiplied, D::depth, viaWorlds.view,
                                              window, never(), bands));

                    ASSERT_TRUE(sourceToOutput(src.view, premultiplied, D::depth, frame, direct.view, window, never(), bands));
                    ASSERT_EQ(0, std::memcmp(direct.values.data(), viaWorlds.values.data(), direct.values.size() * sizeof(T)));
                }
            }
        }
    }
}

// The copy in one pass (an effect with nothing to do) writes the bytes the two conversions
// write through the worlds, at every depth, for every channel layout, straight and
// premultiplied, and windows in, across and past the frame.
TEST(ImageTransfer, TheCopyInOnePassGivesTheBytesOfTheWorlds) {
    expectCopyInOnePassAsThroughTheWorlds<Depth8>();
    expectCopyInOnePassAsThroughTheWorlds<Depth16>();
    expectCopyInOnePassAsThroughTheWorlds<DepthFloat>();
}

TEST(ImageTransfer, AnAbortStopsTheCopy) {
    HostImage8 src(RectI{0, 0, 2, 2}, 4, false);
    World8 w(2, 2);
    EXPECT_FALSE(sourceToWorld(src.view, false, PixelDepth::k8, RectI{0, 0, 2, 2}, w.world, [] { return true; }));
    // Rows in bands: the flag is asked on the calling thread, before any row.
    runner::Effect effect;
    const auto caller = std::this_thread::get_id();
    bool elsewhere = false;
    const AbortCheck stop = [&] {
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
        return true;
    };
    EXPECT_FALSE(sourceToWorld(src.view, false, PixelDepth::k8, RectI{0, 0, 2, 2}, w.world, stop, effect.rowBands(4)));
    EXPECT_FALSE(worldToOutput(w.world, RectI{0, 0, 2, 2}, w.world, RectI{0, 0, 2, 2}, RectI{0, 0, 2, 2}, false,
                               PixelDepth::k8, src.view, RectI{0, 0, 2, 2}, stop, effect.rowBands(4)));
    EXPECT_FALSE(elsewhere);
}

}  // namespace
}  // namespace corvel::ofx
