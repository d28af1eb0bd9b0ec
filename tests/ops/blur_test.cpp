#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "corvel/ops/edge_ops.h"
#include "reference_ops.h"
#include "test_image.h"

namespace corvel {
namespace {

using test::Content;
using test::Image;

template <class D>
class BlurTest : public ::testing::Test {};
using Depths = ::testing::Types<Depth8, Depth16, DepthFloat>;
TYPED_TEST_SUITE(BlurTest, Depths);

template <class D>
Image<D> rowImage(const std::vector<typename D::Channel>& alpha, int32_t pad = 0) {
    Image<D> img(static_cast<int32_t>(alpha.size()), 1, pad);
    for (std::size_t x = 0; x < alpha.size(); ++x) {
        img.at(static_cast<int32_t>(x), 0, 0) = alpha[x];
        for (int c = 1; c < 4; ++c)
            img.at(static_cast<int32_t>(x), 0, c) = static_cast<typename D::Channel>(c);
    }
    return img;
}

template <class D>
std::vector<typename D::Channel> alphaRow(Image<D>& img, int32_t y = 0) {
    std::vector<typename D::Channel> out;
    for (int32_t x = 0; x < img.width; ++x) out.push_back(img.at(x, y, 0));
    return out;
}

TEST(BlurWorkedExample, TruncatesEachPassInEightBit) {
    // First pass 0, 85, 170, 255, 255; the second averages those stored integers.
    auto img = rowImage<Depth8>({0, 0, 255, 255, 255}, 3);
    blurAlpha<Depth8>(img.world(), 1, kBlurHorizontal);
    EXPECT_EQ(alphaRow(img), (std::vector<uint8_t>{42, 85, 170, 226, 255}));
    EXPECT_TRUE(img.guardsIntact());
}

TEST(BlurWorkedExample, SixteenBitAboveFullScaleIsAveragedUnclamped) {
    auto img = rowImage<Depth16>({65535, 65535, 0});
    blurAlpha<Depth16>(img.world(), 5, kBlurHorizontal);
    EXPECT_EQ(alphaRow(img), (std::vector<uint16_t>{43690, 43690, 43690}));
}

TEST(BlurWorkedExample, FloatRoundsTheDoubleQuotientToNearest) {
    auto img = rowImage<DepthFloat>({0.0f, 1.0f, 1.0f, -0.5f, 2.0f});
    blurAlpha<DepthFloat>(img.world(), 1, kBlurHorizontal);
    const double s[] = {0.5, 2.0 / 3.0, 0.5, 2.5 / 3.0, 0.75};  // first pass, in double
    std::vector<float> p1;
    for (double v : s) p1.push_back(static_cast<float>(v));
    const std::vector<float> want = {
        static_cast<float>((0.0 + p1[0] + p1[1]) / 2.0),
        static_cast<float>(((0.0 + p1[0] + p1[1] + p1[2]) - 0.0) / 3.0),
        static_cast<float>(((0.0 + p1[0] + p1[1] + p1[2] + p1[3]) - (0.0 + p1[0])) / 3.0),
        static_cast<float>(((0.0 + p1[0] + p1[1] + p1[2] + p1[3] + p1[4]) - (0.0 + p1[0] + p1[1])) / 3.0),
        static_cast<float>(((0.0 + p1[0] + p1[1] + p1[2] + p1[3] + p1[4]) - (0.0 + p1[0] + p1[1] + p1[2])) /
                           2.0),
    };
    const auto got = alphaRow(img);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
}

TEST(BlurWorkedExample, FloatQuotientHalfwayBetweenTwoFloatsRoundsToEven) {
    // (2^-26 + (0.75 + 2^-23) + 0) / 3 = 0.25 + 3 * 2^-26 is exactly halfway between the
    // floats 0.25 + 2^-25 and 0.25 + 2^-24: the first pass keeps the even one, 0.25 + 2^-24,
    // and the second pass's third mean shows it (0x1.555558p-3 had it kept the odd one).
    const float samples[] = {0x1p-26f, 0.75f + 0x1p-23f, 0.0f};
    for (bool vertical : {false, true}) {
        // 16 rows: the column walk that streams down the picture, not the strips.
        const int32_t n = 16;
        Image<DepthFloat> img(vertical ? 1 : n, vertical ? n : 1);
        for (int32_t i = 0; i < 3; ++i) img.at(vertical ? 0 : i, vertical ? i : 0, 0) = samples[i];
        auto want = img;
        const int32_t direction = vertical ? kBlurVertical : kBlurHorizontal;
        blurAlpha<DepthFloat>(img.world(), 1, direction);
        ref::blurAlpha<DepthFloat>(want.world(), 1, direction);
        const char* line = vertical ? "column" : "row";
        EXPECT_EQ(img.at(vertical ? 0 : 2, vertical ? 2 : 0, 0), 0x1.55555ap-3f) << line;
        EXPECT_EQ(test::compareImages(img, want), "") << line;
    }
}

TEST(BlurWorkedExample, WholePlaneBecomesTheMeanOfTruncatedRowMeans) {
    Image<Depth8> img(3, 2);
    const uint8_t a[2][3] = {{0, 0, 255}, {255, 255, 254}};  // row means 85 and 254
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) img.at(x, y, 0) = a[y][x];
    blurAlpha<Depth8>(img.world(), 7, kBlurBoth);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(img.at(x, y, 0), 169) << x << "," << y;
}

// 32768 samples: the longest lines whose sums stay in 32 bits (up to 65535 * 32768);
// 40000: sums past 32 bits.
TEST(BlurWorkedExample, SixteenBitLinesOf32768AndLongerDoNotOverflow) {
    for (int32_t n : {32768, 40000})
        for (bool vertical : {false, true}) {
            Image<Depth16> img(vertical ? 1 : n, vertical ? n : 1);
            std::mt19937 rng(7);
            for (int32_t i = 0; i < n; ++i)
                img.at(vertical ? 0 : i, vertical ? i : 0, 0) =
                    i < n - 100 ? 65535 : static_cast<uint16_t>(rng());
            auto want = img;
            blurAlpha<Depth16>(img.world(), 30000, kBlurBoth);
            ref::blurAlpha<Depth16>(want.world(), 30000, kBlurBoth);
            EXPECT_EQ(test::compareImages(img, want), "") << n << (vertical ? " column" : " row");
            EXPECT_GT(img.at(0, 0, 0), 60000);
        }
}

// What the 16-bit kernels rely on for windows of 64 to 256 samples: a sum of up to 256
// samples of up to 65535, divided by the count in single precision and truncated, is the
// integer quotient, also just below each multiple of the count, where rounding up would
// show.
TEST(BlurWorkedExample, SixteenBitSumsOfUpTo256SamplesDivideExactlyInSinglePrecision) {
    int64_t wrong = 0;
    for (int32_t count = 1; count <= 256; ++count) {
        const float c = static_cast<float>(count);
        for (int32_t q = 0; q <= 65535; ++q)
            for (int32_t below = 0; below <= 1; ++below) {
                const int32_t sum = q * count - below;
                if (sum < 0) continue;
                wrong += static_cast<int32_t>(static_cast<float>(sum) / c) != sum / count;
            }
    }
    EXPECT_EQ(wrong, 0);
}

// Windows either side of 256 samples (radius 127 and 128) on 16-bit lines long enough to
// hold them, with sums up to the largest the single-precision division is used for.
TEST(BlurWorkedExample, SixteenBitWindowsEitherSideOf256SamplesMatchTheReference) {
    std::mt19937 rng(17);
    for (int32_t r : {100, 127, 128})
        for (bool vertical : {false, true})
            for (bool nearFull : {false, true}) {
                const int32_t n = 300;
                Image<Depth16> img(vertical ? 20 : n, vertical ? n : 20, 1);
                for (int32_t y = 0; y < img.height; ++y)
                    for (int32_t x = 0; x < img.width; ++x)
                        for (int c = 0; c < 4; ++c)
                            img.at(x, y, c) = static_cast<uint16_t>(nearFull ? 65535 - rng() % 3 : rng());
                auto want = img;
                blurAlpha<Depth16>(img.world(), r, vertical ? kBlurVertical : kBlurBoth);
                ref::blurAlpha<Depth16>(want.world(), r, vertical ? kBlurVertical : kBlurBoth);
                EXPECT_EQ(test::compareImages(img, want), "")
                    << "blurAlpha r=" << r << " vertical=" << vertical;
                img = want;
                blurColorChannels<Depth16>(img.world(), r, kBlurBoth);
                ref::blurColorChannels<Depth16>(want.world(), r, kBlurBoth);
                EXPECT_EQ(test::compareImages(img, want), "") << "blurColorChannels r=" << r;
            }
}

TEST(BlurWorkedExample, FloatNaNSpoilsItsLineFromTwoRadiiBeforeIt) {
    std::vector<float> a(12, 0.5f);
    a[6] = std::nanf("");
    auto img = rowImage<DepthFloat>(a);
    blurAlpha<DepthFloat>(img.world(), 1, kBlurHorizontal);
    for (int32_t x = 0; x < 12; ++x) EXPECT_EQ(std::isfinite(img.at(x, 0, 0)), x < 4) << x;
}

// The AVX2 copy runs wherever the processor has it (Windows builds included), and the
// switch rules it out; the other tests then check whichever copy this process runs.
TEST(BlurKernelCopy, WideWhereTheProcessorHasAvx2UnlessSwitchedOff) {
    const char* off = std::getenv("CORVEL_BASELINE_KERNELS");
    const bool switchedOff = off != nullptr && off[0] != '\0' && std::string(off) != "0";
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") != 0;
#else
    const bool avx2 = false;
#endif
    EXPECT_EQ(blurUsesWideKernels(), avx2 && !switchedOff) << "AVX2: " << avx2 << ", switched off: " << switchedOff;
    std::printf("blur kernels: %s copy\n", blurUsesWideKernels() ? "AVX2" : "baseline");
}

TYPED_TEST(BlurTest, RadiusZeroOrNegativeTouchesNothing) {
    using D = TypeParam;
    std::mt19937 rng(1);
    auto img = test::randomImage<D>(rng, 9, 5, 3, Content::kSpecial);
    const auto before = img.bytes;
    for (int32_t r : {0, -1, -100}) {
        for (int32_t dir : {1, 2, 3}) {
            blurAlpha<D>(img.world(), r, dir);
            blurColorChannels<D>(img.world(), r, dir);
        }
        EXPECT_EQ(img.bytes, before) << r;
    }
}

TYPED_TEST(BlurTest, FullScaleStaysFullScaleIncludingCorners) {
    using D = TypeParam;
    for (int32_t r : {1, 3, 50}) {
        Image<D> img(11, 7, 2);
        for (int32_t y = 0; y < 7; ++y)
            for (int32_t x = 0; x < 11; ++x)
                for (int c = 0; c < 4; ++c) img.at(x, y, c) = D::fullScale;
        blurAlpha<D>(img.world(), r, kBlurBoth);
        blurColorChannels<D>(img.world(), r, kBlurBoth);
        for (int32_t y = 0; y < 7; ++y)
            for (int32_t x = 0; x < 11; ++x)
                for (int c = 0; c < 4; ++c)
                    ASSERT_EQ(img.at(x, y, c), D::fullScale) << x << "," << y << "," << c;
        EXPECT_TRUE(img.guardsIntact());
    }
}

TYPED_TEST(BlurTest, OnePixelWideLinesAreLeftAlone) {
    using D = TypeParam;
    std::mt19937 rng(2);
    auto column = test::randomImage<D>(rng, 1, 9, 1);
    auto want = column;
    blurAlpha<D>(column.world(), 3, kBlurHorizontal);
    EXPECT_EQ(test::compareImages(column, want), "");
    auto row = test::randomImage<D>(rng, 9, 1, 1);
    want = row;
    blurAlpha<D>(row.world(), 3, kBlurVertical);
    EXPECT_EQ(test::compareImages(row, want), "");
}

// The operators against the plain definitions: every depth, odd sizes, radii up to
// beyond the image, every direction, padded rows.
TYPED_TEST(BlurTest, MatchesReferenceOnRandomImages) {
    using D = TypeParam;
    struct Size {
        int32_t w, h;
    };
    // 21x150: tall enough for the float column walk over the colour channels at once
    // (radius up to 5), one at a time (up to 17), and in strips past that.
    const Size sizes[] = {{0, 0}, {0, 4},   {4, 0},  {1, 1},  {1, 13},  {13, 1},
                          {7, 5}, {40, 23}, {67, 3}, {3, 70}, {21, 150}};
    // 31 and 32: the widest 16-bit windows with quotients by a single-precision
    // reciprocal, and the first without.
    const int32_t radii[] = {-2, 1, 2, 5, 16, 31, 32, 200};
    const int32_t directions[] = {kBlurBoth, kBlurHorizontal, kBlurVertical, 0, 9};
    const Content contents[] = {Content::kPlain, Content::kSpecial};
    std::mt19937 rng(42);
    for (const Size& s : sizes)
        for (int32_t r : radii)
            for (int32_t dir : directions)
                for (Content content : contents) {
                    const int32_t pad = static_cast<int32_t>(rng() % 6);
                    auto img = test::randomImage<D>(rng, s.w, s.h, pad, content);
                    auto want = img;
                    blurAlpha<D>(img.world(), r, dir);
                    ref::blurAlpha<D>(want.world(), r, dir);
                    ASSERT_EQ(test::compareImages(img, want, true), "")
                        << "blurAlpha " << s.w << "x" << s.h << " r=" << r << " dir=" << dir;
                    img = test::randomImage<D>(rng, s.w, s.h, pad, content);
                    want = img;
                    blurColorChannels<D>(img.world(), r, dir);
                    ref::blurColorChannels<D>(want.world(), r, dir);
                    ASSERT_EQ(test::compareImages(img, want, true), "")
                        << "blurColorChannels " << s.w << "x" << s.h << " r=" << r << " dir=" << dir;
                }
}

// Wider than the kernels' blocks of columns many times over, at heights where the float
// column walk takes the colour channels at once (radius up to 5) or one at a time (up to
// 17).
TYPED_TEST(BlurTest, MatchesReferenceOnWideImages) {
    using D = TypeParam;
    constexpr int32_t w = 1031;
    std::mt19937 rng(43);
    for (int32_t r : {1, 5, 16})
        for (int32_t dir : {kBlurBoth, kBlurVertical}) {
            const int32_t pad = static_cast<int32_t>(rng() % 6);
            auto img = test::randomImage<D>(rng, w, 150, pad, Content::kSpecial);
            auto want = img;
            blurAlpha<D>(img.world(), r, dir);
            ref::blurAlpha<D>(want.world(), r, dir);
            ASSERT_EQ(test::compareImages(img, want, true), "") << "blurAlpha r=" << r << " dir=" << dir;
            img = test::randomImage<D>(rng, w, 150, pad, Content::kSpecial);
            want = img;
            blurColorChannels<D>(img.world(), r, dir);
            ref::blurColorChannels<D>(want.world(), r, dir);
            ASSERT_EQ(test::compareImages(img, want, true), "")
                << "blurColorChannels r=" << r << " dir=" << dir;
        }
}

TYPED_TEST(BlurTest, ColorBlurLeavesAlphaBitsAndBlursEachChannelLikeAlpha) {
    using D = TypeParam;
    std::mt19937 rng(5);
    auto img = test::randomImage<D>(rng, 19, 11, 2, Content::kSpecial);
    auto orig = img;
    blurColorChannels<D>(img.world(), 2, kBlurBoth);
    for (int c = 0; c < 4; ++c) {
        auto single = orig;
        for (int32_t y = 0; y < 11; ++y)
            for (int32_t x = 0; x < 19; ++x) single.at(x, y, 0) = orig.at(x, y, c);
        if (c > 0) blurAlpha<D>(single.world(), 2, kBlurBoth);
        for (int32_t y = 0; y < 11; ++y)
            for (int32_t x = 0; x < 19; ++x)
                ASSERT_TRUE(test::sameSample(img.at(x, y, c), single.at(x, y, 0), c > 0))
                    << x << "," << y << "," << c;
    }
}

}  // namespace
}  // namespace corvel
