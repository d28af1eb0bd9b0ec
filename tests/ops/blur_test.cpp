#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

// Float lines whose running sums from the line's start are far from exact, or hold NaN or
// infinities: each result is its own window's exact mean, along rows, along columns (the
// walk down the picture, with one channel or three, and the strips), in place and in bands.
struct FloatLine {
    const char* name;
    std::vector<float> samples;
};

std::vector<FloatLine> floatLines() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<FloatLine> lines;
    // 240 samples; the special ones at m = k % 120, so each comes twice.
    auto line = [&](const char* name, auto sample) {
        FloatLine l{name, {}};
        for (int32_t k = 0; k < 240; ++k) l.samples.push_back(sample(k, k % 120));
        lines.push_back(l);
    };
    line("ordinary", [](int32_t k, int32_t) { return static_cast<float>(k % 7) / 7.0f; });
    line("wide dynamic range", [](int32_t k, int32_t) { return std::ldexp(1.0f + static_cast<float>(k % 64) / 64.0f, (k * 37) % 200 - 120); });
    line("alternating signs and magnitudes", [](int32_t k, int32_t) { return (k % 2 ? -1.0f : 1.0f) * std::ldexp(1.3f, (k % 5) * 30 - 60); });
    line("a firefly", [](int32_t k, int32_t m) { return m == 20 ? 1e30f : 1.0f - static_cast<float>(k) / 256.0f; });
    line("a firefly at the ends", [](int32_t k, int32_t) { return k == 0 || k == 239 ? 1e30f : 0.25f + static_cast<float>(k) / 1024.0f; });
    line("fireflies of both signs", [](int32_t, int32_t m) { return m == 10 ? 3e38f : m == 30 ? -3e38f : 0.7f; });
    line("subnormals beside ones", [](int32_t k, int32_t) { return k % 3 ? 1.0f : std::ldexp(1.0f + static_cast<float>(k % 64) / 64.0f, -140); });
    line("tiny tails beside ones", [](int32_t k, int32_t) { return k % 40 < 20 ? 1.0f : std::ldexp(1.0f + static_cast<float>(k) / 512.0f, -(k % 40) * 2); });
    // Samples on fine grids whose means are not: the first pass's results need more than
    // the samples did.
    line("small multiples with finer means", [](int32_t k, int32_t) { return std::ldexp(static_cast<float>(1 + k % 3), -40); });
    line("tiny multiples with finer means", [](int32_t k, int32_t) { return std::ldexp(static_cast<float>(1 + k % 3), -80); });
    line("ones, then small multiples", [](int32_t k, int32_t) { return k < 100 ? 1.0f : std::ldexp(static_cast<float>(1 + k % 3), -40); });
    line("a NaN", [&](int32_t, int32_t m) { return m == 22 ? nan : 0.5f; });
    line("a NaN at the ends", [&](int32_t k, int32_t) { return k == 0 || k == 239 ? nan : 0.5f; });
    line("+Inf", [&](int32_t, int32_t m) { return m == 12 ? inf : 0.25f; });
    line("-Inf", [&](int32_t, int32_t m) { return m == 30 ? -inf : 0.75f; });
    line("both infinities", [&](int32_t, int32_t m) { return m == 15 ? inf : m == 19 ? -inf : 0.5f; });
    line("infinities, NaN and a firefly", [&](int32_t, int32_t m) { return m == 5 ? inf : m == 20 ? nan : m == 33 ? -inf : m == 40 ? 1e30f : 0.1f; });
    return lines;
}

// Claims `threads` threads and runs the bands in the calling thread, in reverse: the
// operators then split their passes into bands.
class ReverseBands final : public BandRunner {
public:
    explicit ReverseBands(int32_t threads) : threads_(threads) {}
    int32_t threads() const override { return threads_; }
    void run(int32_t count, void* context, Task task) const override {
        for (int32_t b = count - 1; b >= 0; --b) task(context, b);
    }

private:
    int32_t threads_;
};

// The line's two reference passes.
std::vector<float> filteredLine(const std::vector<float>& in, int32_t r) {
    return ref::boxPass<DepthFloat>(ref::boxPass<DepthFloat>(in, r), r);
}

TEST(BlurFloatLines, EachResultIsItsWindowsExactMean) {
    for (const FloatLine& l : floatLines())
        for (int32_t r : {1, 3, 8, 16, 50}) {
            const int32_t n = static_cast<int32_t>(l.samples.size());
            const std::vector<float> want = filteredLine(l.samples, r);
            // Along a row; and along a column, in every channel, of a picture tall enough
            // for the column walk with the colour channels together (radius up to 8) or one
            // at a time (16), or in strips (50); then the same in bands.
            for (bool vertical : {false, true})
                for (int bandsThreads : {0, 3}) {
                    Image<DepthFloat> img(vertical ? 5 : n, vertical ? n : 2, 1);
                    for (int32_t k = 0; k < n; ++k)
                        for (int32_t s = 0; s < (vertical ? 5 : 2); ++s)
                            for (int c = 0; c < 4; ++c)
                                img.at(vertical ? s : k, vertical ? k : s, c) = l.samples[static_cast<std::size_t>(k)];
                    const ReverseBands bands(bandsThreads);
                    const BandRunner* runner = bandsThreads > 0 ? &bands : nullptr;
                    const int32_t direction = vertical ? kBlurVertical : kBlurHorizontal;
                    blurAlpha<DepthFloat>(img.world(), r, direction, runner);
                    blurColorChannels<DepthFloat>(img.world(), r, direction, runner);
                    for (int32_t k = 0; k < n; ++k)
                        for (int32_t s = 0; s < (vertical ? 5 : 2); ++s)
                            for (int c = 0; c < 4; ++c) {
                                const float got = img.at(vertical ? s : k, vertical ? k : s, c);
                                ASSERT_EQ(test::bitsOf(got), test::bitsOf(want[static_cast<std::size_t>(k)]))
                                    << l.name << ", r=" << r << (vertical ? ", column" : ", row") << " bands "
                                    << bandsThreads << ", sample " << k << " channel " << c << ": got " << got
                                    << ", want " << want[static_cast<std::size_t>(k)];
                            }
                    EXPECT_TRUE(img.guardsIntact());
                }
        }
}

// A NaN changes only the results whose windows hold it: two passes of radius r reach 2r.
TEST(BlurFloatLines, ANaNReachesTwoRadiiAndNoFurther) {
    std::vector<float> a(40, 0.5f);
    a[20] = std::nanf("");
    for (int32_t r : {1, 4}) {
        auto img = rowImage<DepthFloat>(a);
        blurAlpha<DepthFloat>(img.world(), r, kBlurHorizontal);
        for (int32_t x = 0; x < 40; ++x)
            EXPECT_EQ(std::isnan(img.at(x, 0, 0)), std::abs(x - 20) <= 2 * r) << "r=" << r << " x=" << x;
        for (int32_t x = 0; x < 40; ++x) {
            if (std::abs(x - 20) > 2 * r) {
                EXPECT_EQ(img.at(x, 0, 0), 0.5f) << "r=" << r << " x=" << x;
            }
        }
    }
}

// On lines whose running double sums from the start are exact, the results are the bytes
// of the former definition (window sums as differences of those running sums).
TEST(BlurFloatLines, LinesWithExactRunningSumsKeepTheFormerBytes) {
    std::mt19937 rng(34);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    int checked = 0;
    for (int32_t n : {1, 7, 64, 300, 2000})
        for (int32_t r : {1, 2, 16, 100})
            for (int trial = 0; trial < 3; ++trial) {
                std::vector<float> line(static_cast<std::size_t>(n));
                for (float& v : line) v = trial == 2 ? std::round(unit(rng) * 255.0f) / 255.0f : unit(rng) * 2.0f - 0.5f;
                const std::vector<float> once = ref::boxPassFromLineStart(line, r);
                if (!ref::prefixSumsExact(line) || !ref::prefixSumsExact(once)) continue;
                const std::vector<float> former = ref::boxPassFromLineStart(once, r);
                ++checked;
                for (bool vertical : {false, true}) {
                    Image<DepthFloat> img(vertical ? 3 : n, vertical ? n : 3, 2);
                    for (int32_t k = 0; k < n; ++k)
                        for (int32_t s = 0; s < 3; ++s)
                            for (int c = 0; c < 4; ++c)
                                img.at(vertical ? s : k, vertical ? k : s, c) = line[static_cast<std::size_t>(k)];
                    const int32_t direction = vertical ? kBlurVertical : kBlurHorizontal;
                    blurAlpha<DepthFloat>(img.world(), r, direction);
                    blurColorChannels<DepthFloat>(img.world(), r, direction);
                    for (int32_t k = 0; k < n; ++k)
                        for (int c = 0; c < 4; ++c)
                            ASSERT_EQ(test::bitsOf(img.at(vertical ? 1 : k, vertical ? k : 1, c)),
                                      test::bitsOf(former[static_cast<std::size_t>(k)]))
                                << "n=" << n << " r=" << r << " trial " << trial << " sample " << k;
                }
            }
    EXPECT_GT(checked, 40);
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
    // (radius up to 5), one at a time (up to 17), and in strips past that; 10x150 the same
    // with an odd number of groups of four columns (the last ring vector half full).
    const Size sizes[] = {{0, 0}, {0, 4},   {4, 0},  {1, 1},  {1, 13},   {13, 1},
                          {7, 5}, {40, 23}, {67, 3}, {3, 70}, {21, 150}, {10, 150}};
    // 31 and 32: the widest 16-bit windows with quotients by a single-precision
    // reciprocal, and the first without.
    const int32_t radii[] = {-2, 1, 2, 5, 16, 31, 32, 200};
    const int32_t directions[] = {kBlurBoth, kBlurHorizontal, kBlurVertical, 0, 9};
    const Content contents[] = {Content::kPlain, Content::kSpecial, Content::kWideRange};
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
