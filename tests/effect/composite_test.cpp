/*
 * Checks the three per-pixel composite functions against results worked out by hand, one blended
 * pixel at a time. A scene owns three small padded pictures and the source record that points at
 * them; a test sets the mask alpha and the colours, calls the function through the scene and
 * compares the pixel that comes back. The two integer depths share one kind of case table, while
 * float has its own and is compared exactly. Later tests cover what must not influence the result.
 * A scene has to stay where it was built, because its records hold addresses into itself.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "corvel/host/world_view.h"
#include "corvel/render/composite.h"

namespace corvel {
namespace {

// Three 3x2 worlds with padded rows; the tests blend pixel (2, 1), so a wrong row or
// column offset reads the wrong values.
template <class D>
struct CompositeScene {
    using C = typename D::Channel;
    static constexpr int32_t kWidth = 3, kHeight = 2, kX = 2, kY = 1;
    // The 12 extra bytes keep the row stride apart from the width: with four-byte pixels a row is
    // 3 * 4 + 12 = 24 bytes, so code that steps by 12 lands in the wrong place.
    static constexpr int32_t kRowbytes = static_cast<int32_t>(kWidth * kPixelSize<D> + 12);

    // Parentheses matter here: a braced {size, 0xEE} would build a vector of two elements. The
    // buffers also have to be declared before the worlds below, whose initialisers take data()
    // from them.
    std::vector<unsigned char> unblurredBytes = std::vector<unsigned char>(kRowbytes * kHeight, 0xEE);
    std::vector<unsigned char> edgeBytes = std::vector<unsigned char>(kRowbytes * kHeight, 0xEE);
    std::vector<unsigned char> maskBytes = std::vector<unsigned char>(kRowbytes * kHeight, 0xEE);
    PixelWorld unblurred{kWidth, kHeight, kRowbytes, unblurredBytes.data()};
    PixelWorld edge{kWidth, kHeight, kRowbytes, edgeBytes.data()};
    PixelWorld mask{kWidth, kHeight, kRowbytes, maskBytes.data()};
    CompositeSources sources;

    CompositeScene() {
        sources.unblurredColor = &unblurred;
        sources.edgeColor = &edge;
        sources.innerMask = &mask;
    }
    // Channel 0 is alpha and channels 1 to 3 are the colours, so this and setColor can be called
    // on the same world in either order without undoing each other.
    void setMask(C alpha) { pixelAt<D>(mask, kX, kY)[0] = alpha; }
    void setColor(const PixelWorld& w, C value) {
        for (int c = 1; c < 4; ++c) pixelAt<D>(w, kX, kY)[c] = value;
    }
    // Stays in force for the life of the scene, since nothing here resets useCustomColor.
    void useCustom(uint8_t r, uint8_t g, uint8_t b) {
        sources.useCustomColor = 1;
        sources.customRed = r;
        sources.customGreen = g;
        sources.customBlue = b;
    }
    // Pixel appears only as the return type and cannot be deduced, so callers name it; Fn is
    // deduced. The result check is an EXPECT because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    template <class Pixel, class Fn>
    Pixel run(Fn fn, C inAlpha) {
        Pixel in{};
        in.alpha = inAlpha;
        Pixel out{};
        EXPECT_EQ(fn(&sources, kX, kY, &in, &out), kErrNone);
        return out;
    }
};

// Shared by the 8-bit and 16-bit tables; the fields are wide enough for both and each test casts
// them down to its channel type.
struct IntCase {
    const char* what;
    uint32_t mask, unblurred, edge;
    int custom;  // -1: the edge world; else the custom byte for all three channels
    uint32_t expected;
};

TEST(Composite8, BlendsByMaskAlpha) {
    const IntCase cases[] = {
        {"opaque mask shows the unblurred colour", 255, 200, 100, -1, 200},
        {"transparent mask shows the edge colour", 0, 200, 100, -1, 100},
        {"half mask rounds 150.696 down", 128, 200, 100, -1, 150},
        {"full scale stays 255", 128, 255, 255, -1, 255},
        {"custom byte where the mask is transparent", 0, 200, 100, 37, 37},
        {"custom colour blends like an edge colour", 128, 200, 0, 100, 150},
    };
    for (const IntCase& c : cases) {
        // A new scene for each row, or a custom colour set by one row would carry over into the
        // next.
        CompositeScene<Depth8> s;
        s.setMask(static_cast<uint8_t>(c.mask));
        s.setColor(s.unblurred, static_cast<uint8_t>(c.unblurred));
        s.setColor(s.edge, static_cast<uint8_t>(c.edge));
        if (c.custom >= 0) {
            s.useCustom(static_cast<uint8_t>(c.custom), static_cast<uint8_t>(c.custom), static_cast<uint8_t>(c.custom));
        }
        const Pixel8 out = s.run<Pixel8>(compositePixel8, 77);
        EXPECT_EQ(out.red, c.expected) << c.what;
        EXPECT_EQ(out.green, c.expected) << c.what;
        EXPECT_EQ(out.blue, c.expected) << c.what;
        EXPECT_EQ(out.alpha, 77) << c.what;
    }
}

// Custom bytes are scaled to 32768 before the blend: 128 * 32768 / 255 = 16448.25, plus 0.5,
// truncates to 16448.
TEST(Composite16, BlendsByMaskAlphaOnTheFullScale32768) {
    const IntCase cases[] = {
        {"half mask", 16384, 20000, 10000, -1, 15000},
        {"opaque mask", 32768, 20000, 10000, -1, 20000},
        {"custom 255 is full scale", 0, 20000, 10000, 255, 32768},
        {"custom 128 is 16448.25", 0, 20000, 10000, 128, 16448},
        // Mask alpha above full scale: w > 1, the blend extrapolates and only the low
        // 16 bits of the integer are kept (131068 -> 65532); nothing is clamped.
        {"low 16 bits of an over-range result", 65535, 65535, 0, -1, 65532},
        // s = -65532.5 truncates toward zero to -65532, whose low 16 bits are 4.
        {"negative results truncate toward zero", 65535, 0, 65535, -1, 4},
    };
    for (const IntCase& c : cases) {
        CompositeScene<Depth16> s;
        s.setMask(static_cast<uint16_t>(c.mask));
        s.setColor(s.unblurred, static_cast<uint16_t>(c.unblurred));
        s.setColor(s.edge, static_cast<uint16_t>(c.edge));
        if (c.custom >= 0) {
            s.useCustom(static_cast<uint8_t>(c.custom), static_cast<uint8_t>(c.custom), static_cast<uint8_t>(c.custom));
        }
        // The alpha passed in is above full scale on purpose: it must come back as 40000, not
        // limited to 32768.
        const Pixel16 out = s.run<Pixel16>(compositePixel16, 40000);
        EXPECT_EQ(out.red, c.expected) << c.what;
        EXPECT_EQ(out.green, c.expected) << c.what;
        EXPECT_EQ(out.blue, c.expected) << c.what;
        EXPECT_EQ(out.alpha, 40000) << c.what;
    }
}

// Exact comparison works because of the numbers chosen: a mask of 0 or 1 leaves one colour
// untouched, and 1.25 and -0.25 are exact in binary.
TEST(CompositeFloat, BlendsWithoutClamping) {
    struct Case {
        const char* what;
        float mask, unblurred, edge;
        int custom;
        float expected;
    };
    const Case cases[] = {
        {"opaque mask", 1.0f, 0.8f, 0.4f, -1, 0.8f},
        {"transparent mask", 0.0f, 0.8f, 0.4f, -1, 0.4f},
        {"custom 255 is 1.0", 0.0f, 0.8f, 0.4f, 255, 1.0f},
        {"mask 1.25 extrapolates past 1", 1.25f, 1.0f, 0.0f, -1, 1.25f},
        {"mask 1.25 weighs the edge by -0.25", 1.25f, 0.0f, 1.0f, -1, -0.25f},
        {"colours outside 0..1 pass through", 1.0f, 3.5f, 0.0f, -1, 3.5f},
    };
    for (const Case& c : cases) {
        CompositeScene<DepthFloat> s;
        s.setMask(c.mask);
        s.setColor(s.unblurred, c.unblurred);
        s.setColor(s.edge, c.edge);
        if (c.custom >= 0) {
            s.useCustom(static_cast<uint8_t>(c.custom), static_cast<uint8_t>(c.custom), static_cast<uint8_t>(c.custom));
        }
        const PixelFloat out = s.run<PixelFloat>(compositePixelFloat, 0.5f);
        EXPECT_EQ(out.red, c.expected) << c.what;
        EXPECT_EQ(out.green, c.expected) << c.what;
        EXPECT_EQ(out.blue, c.expected) << c.what;
    }
}

// Three different bytes make a swapped channel show. The unblurred colour keeps its 0xEE fill,
// which is a finite float, so the zero weight removes it; a NaN fill would have spoiled the
// result.
TEST(CompositeFloat, CustomColourChannelsScaleSeparately) {
    CompositeScene<DepthFloat> s;
    s.setMask(0.0f);
    s.useCustom(255, 0, 51);
    const PixelFloat out = s.run<PixelFloat>(compositePixelFloat, 1.0f);
    EXPECT_EQ(out.red, 1.0f);
    EXPECT_EQ(out.green, 0.0f);
    EXPECT_EQ(out.blue, 51.0f / 255.0f);
}

// Compared as bits because a NaN equals nothing and -0.0 equals 0.0. The first pattern is a NaN
// with its quiet bit clear, which arithmetic would alter, so only a plain copy passes.
TEST(CompositeFloat, CopiesOutputAlphaBitForBit) {
    for (uint32_t bits : {0x7FA00001u, 0x80000000u, 0x3F800000u, 0xC0490FDBu}) {
        CompositeScene<DepthFloat> s;
        s.setMask(0.5f);
        const PixelFloat out = s.run<PixelFloat>(compositePixelFloat, std::bit_cast<float>(bits));
        EXPECT_EQ(std::bit_cast<uint32_t>(out.alpha), bits);
    }
}

// With the custom colour in force the edge world is never read: garbage there changes
// nothing at any depth.
TEST(Composite, CustomColourIgnoresTheEdgeWorld) {
    CompositeScene<Depth8> a, b;
    for (auto* s : {&a, &b}) {
        s->setMask(100);
        s->setColor(s->unblurred, 10);
        s->useCustom(1, 2, 3);
    }
    a.setColor(a.edge, 0);
    b.setColor(b.edge, 255);
    const Pixel8 pa = a.run<Pixel8>(compositePixel8, 9);
    const Pixel8 pb = b.run<Pixel8>(compositePixel8, 9);
    EXPECT_EQ(std::memcmp(&pa, &pb, sizeof pa), 0);

    // The unblurred colour is not set here; both scenes hold the same fill, so the two results can
    // still be compared.
    CompositeScene<Depth16> c, d;
    for (auto* s : {&c, &d}) {
        s->setMask(1000);
        s->useCustom(200, 100, 0);
    }
    c.setColor(c.edge, 0);
    d.setColor(d.edge, 65535);
    const Pixel16 pc = c.run<Pixel16>(compositePixel16, 9);
    const Pixel16 pd = d.run<Pixel16>(compositePixel16, 9);
    EXPECT_EQ(std::memcmp(&pc, &pd, sizeof pc), 0);
}

// Only the mask's alpha is read: its colour channels do not matter.
TEST(Composite, ReadsOnlyTheMaskAlpha) {
    CompositeScene<Depth8> a;
    a.setMask(128);
    a.setColor(a.unblurred, 200);
    a.setColor(a.edge, 100);
    // setColor skips channel 0, so the mask alpha stays 128 through both changes.
    a.setColor(a.mask, 0);
    const Pixel8 first = a.run<Pixel8>(compositePixel8, 1);
    a.setColor(a.mask, 255);
    const Pixel8 second = a.run<Pixel8>(compositePixel8, 1);
    EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
    // Equal results alone could both be wrong, so the value itself is pinned as well.
    EXPECT_EQ(first.red, 150);
}

}  // namespace
}  // namespace corvel
