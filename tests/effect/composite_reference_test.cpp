// The composite against a plain, literal version of its formula: every mask alpha with
// every colour pair in 8-bit, every custom byte at every depth, and 16-bit and float
// values out of range (float NaN, infinities and signed zeros included), bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "corvel/render/composite.h"

namespace corvel {
namespace {

// ---- the plain version: one pixel, single precision, in the order the blend is defined ----

template <class D>
float plainWeight(typename D::Channel a) {
    if constexpr (D::depth == PixelDepth::k8) return static_cast<float>(a) / 255.0f;
    else if constexpr (D::depth == PixelDepth::k16) return static_cast<float>(a) * 0.000030517578125f;
    else return a;
}

template <class D>
float plainCustom(uint8_t byte) {
    if constexpr (D::depth == PixelDepth::k8) return static_cast<float>(byte);
    else if constexpr (D::depth == PixelDepth::k16) return static_cast<float>(byte) * 32768.0f / 255.0f;
    else return static_cast<float>(byte) / 255.0f;
}

template <class D>
typename D::Channel plainBlend(float u, float e, float w) {
    const float v = 1.0f - w;
    if constexpr (D::depth == PixelDepth::kFloat) {
        return w * u + e * v;
    } else {
        const float s = (u * w + e * v) + 0.5f;
        return static_cast<typename D::Channel>(static_cast<int32_t>(s));
    }
}

// ---- one pixel of three one-pixel worlds ----

template <class D>
struct OnePixel {
    using C = typename D::Channel;
    C unblurred[4] = {}, edge[4] = {}, mask[4] = {};
    PixelWorld unblurredWorld{1, 1, sizeof unblurred, unblurred};
    PixelWorld edgeWorld{1, 1, sizeof edge, edge};
    PixelWorld maskWorld{1, 1, sizeof mask, mask};
    CompositeSources sources;

    OnePixel() {
        sources.unblurredColor = &unblurredWorld;
        sources.edgeColor = &edgeWorld;
        sources.innerMask = &maskWorld;
    }

    // Runs the composite and returns the output's four channels.
    template <class Pixel>
    void run(HostError (*fn)(void*, int32_t, int32_t, Pixel*, Pixel*), C inAlpha, C out[4]) {
        Pixel in{}, result{};
        in.alpha = inAlpha;
        ASSERT_EQ(fn(&sources, 0, 0, &in, &result), kErrNone);
        std::memcpy(out, &result, sizeof result);
    }

    // What the plain version gives for the colour channel c (1..3).
    C expected(int c) const {
        const float w = plainWeight<D>(mask[0]);
        float e;
        if (sources.useCustomColor != 0) {
            const uint8_t bytes[3] = {sources.customRed, sources.customGreen, sources.customBlue};
            e = plainCustom<D>(bytes[c - 1]);
        } else {
            e = static_cast<float>(edge[c]);
        }
        return plainBlend<D>(static_cast<float>(unblurred[c]), e, w);
    }
};

template <class C>
bool sameBits(C a, C b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Colour channels: the same bits, except that any NaN matches any NaN (which of two NaN
// operands an addition passes on depends on the operand order the compiler picks).
template <class C>
bool sameColour(C a, C b) {
    if constexpr (std::is_floating_point_v<C>) {
        if (std::isnan(a) && std::isnan(b)) return true;
    }
    return sameBits(a, b);
}

// Compares one composite call with the plain version; counts and reports mismatches.
template <class D, class Pixel>
void check(OnePixel<D>& p, HostError (*fn)(void*, int32_t, int32_t, Pixel*, Pixel*), typename D::Channel inAlpha,
           int& mismatches) {
    typename D::Channel out[4];
    p.run(fn, inAlpha, out);
    bool ok = sameBits(out[0], inAlpha);
    for (int c = 1; c < 4; ++c) ok = ok && sameColour(out[c], p.expected(c));
    if (!ok && ++mismatches <= 5) {
        ADD_FAILURE() << "mask " << +p.mask[0] << " unblurred " << +p.unblurred[1] << "," << +p.unblurred[2] << ","
                      << +p.unblurred[3] << " edge " << +p.edge[1] << "," << +p.edge[2] << "," << +p.edge[3]
                      << " custom " << p.sources.useCustomColor << " -> " << +out[1] << "," << +out[2] << ","
                      << +out[3];
    }
}

TEST(CompositeAgainstPlainVersion, EveryMaskAndColourPair8) {
    OnePixel<Depth8> p;
    int mismatches = 0;
    for (int a = 0; a < 256; ++a) {
        p.mask[0] = static_cast<uint8_t>(a);
        for (int u = 0; u < 256; ++u) {
            for (int e = 0; e < 256; ++e) {
                p.unblurred[1] = static_cast<uint8_t>(u);
                p.unblurred[2] = static_cast<uint8_t>(255 - u);
                p.unblurred[3] = static_cast<uint8_t>(u ^ 0x5A);
                p.edge[1] = static_cast<uint8_t>(e);
                p.edge[2] = static_cast<uint8_t>(e ^ 0xA5);
                p.edge[3] = static_cast<uint8_t>(255 - e);
                check(p, compositePixel8, static_cast<uint8_t>(a ^ u), mismatches);
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// Every custom byte against every mask value (8-bit), or a spread of mask values.
template <class D, class Pixel>
void checkCustomBytes(HostError (*fn)(void*, int32_t, int32_t, Pixel*, Pixel*),
                      const std::vector<typename D::Channel>& masks) {
    OnePixel<D> p;
    p.sources.useCustomColor = 1;
    for (int c = 0; c < 4; ++c) p.edge[c] = typename D::Channel{17};  // must not be read
    int mismatches = 0;
    for (const auto a : masks) {
        p.mask[0] = a;
        for (int b = 0; b < 256; ++b) {
            p.sources.customRed = static_cast<uint8_t>(b);
            p.sources.customGreen = static_cast<uint8_t>(255 - b);
            p.sources.customBlue = static_cast<uint8_t>(b ^ 0x3C);
            p.unblurred[1] = p.unblurred[2] = p.unblurred[3] = D::fullScale;
            p.unblurred[2] = typename D::Channel{};
            check(p, fn, a, mismatches);
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(CompositeAgainstPlainVersion, EveryCustomByteAtEveryDepth) {
    std::vector<uint8_t> masks8;
    for (int a = 0; a < 256; ++a) masks8.push_back(static_cast<uint8_t>(a));
    checkCustomBytes<Depth8>(compositePixel8, masks8);
    checkCustomBytes<Depth16>(compositePixel16, {0, 1, 255, 16384, 32767, 32768, 32769, 65535});
    checkCustomBytes<DepthFloat>(compositePixelFloat, {0.0f, -0.0f, 0.25f, 0.5f, 1.0f, 1.25f, -0.5f});
}

TEST(CompositeAgainstPlainVersion, Random16BitValuesAboveFullScaleIncluded) {
    std::mt19937 rng(16);
    std::uniform_int_distribution<int> any(0, 65535), scale(0, 32768);
    OnePixel<Depth16> p;
    int mismatches = 0;
    for (int i = 0; i < 200000; ++i) {
        // Mostly values within full scale, as a render makes them; every fourth anywhere.
        auto pick = [&] { return static_cast<uint16_t>(i % 4 == 0 ? any(rng) : scale(rng)); };
        p.mask[0] = pick();
        for (int c = 1; c < 4; ++c) {
            p.unblurred[c] = pick();
            p.edge[c] = pick();
        }
        check(p, compositePixel16, pick(), mismatches);
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(CompositeAgainstPlainVersion, RandomFloatsWithSpecialValues) {
    const float specials[] = {0.0f,
                              -0.0f,
                              1.0f,
                              -1.0f,
                              1e30f,
                              -1e30f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::denorm_min()};
    std::mt19937 rng(32);
    std::uniform_real_distribution<float> around(-0.5f, 1.5f);
    std::uniform_int_distribution<int> which(0, 9 + 30);
    auto pick = [&] {
        const int k = which(rng);
        return k < 10 ? specials[k] : around(rng);
    };
    OnePixel<DepthFloat> p;
    int mismatches = 0;
    for (int i = 0; i < 200000; ++i) {
        p.mask[0] = pick();
        for (int c = 1; c < 4; ++c) {
            p.unblurred[c] = pick();
            p.edge[c] = pick();
        }
        check(p, compositePixelFloat, pick(), mismatches);
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace corvel
