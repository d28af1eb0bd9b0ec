/*
 * Checks `morphAlpha`, which replaces each alpha with the largest (grow) or smallest (shrink) in a
 * square window cut off at the picture's edges and copies the colour channels, and the helper
 * `nextPowerOfTwo`. Small cases have results worked out by hand, with `alphaImage` building the
 * input and `alphaOf` reading the result back in the same row order. Random pictures are compared
 * with a queue reference, which defines the outcome for NaN and minus zero, and, where neither can
 * occur, with the direct window extreme as well. A last test runs two calls on one source at the
 * same time.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "corvel/ops/edge_ops.h"
#include "reference_ops.h"
#include "test_image.h"

namespace corvel {
namespace {

using test::Content;
using test::Image;

// Holds no state; it only lets each typed test body run once per depth in `Depths`.
template <class D>
class MorphTest : public ::testing::Test {};
using Depths = ::testing::Types<Depth8, Depth16, DepthFloat>;
TYPED_TEST_SUITE(MorphTest, Depths);

TEST(NextPowerOfTwo, DoublesFromOneUntilReachingN) {
    // Everything up to 1 gives 1, the starting value, and an exact power gives itself. For 202 the
    // doubling passes 128 and stops at 256.
    const struct {
        int32_t n, want;
    } cases[] = {{INT32_MIN, 1},
                 {-5, 1},
                 {0, 1},
                 {1, 1},
                 {2, 2},
                 {3, 4},
                 {4, 4},
                 {5, 8},
                 {8, 8},
                 {202, 256},
                 {1 << 30, 1 << 30},
                 // Beyond 2^30 no int32 power of two is large enough; it stops at 2^30.
                 {(1 << 30) + 1, 1 << 30},
                 {INT32_MAX, 1 << 30}};
    for (const auto& c : cases) EXPECT_EQ(nextPowerOfTwo(c.n), c.want) << c.n;
}

template <class D>
Image<D> alphaImage(int32_t w, int32_t h, const std::vector<typename D::Channel>& alpha, int32_t pad = 0) {
    Image<D> img(w, h, pad);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // `alpha` is read row by row and must hold at least w * h values.
            img.at(x, y, 0) = alpha[static_cast<std::size_t>(y) * w + x];
            // The three colours of a pixel lie 10 apart, so a swapped channel shows. In these
            // small pictures they stay below 50 and fit every depth.
            for (int c = 1; c < 4; ++c) img.at(x, y, c) = static_cast<typename D::Channel>(10 * c + x + y);
        }
    return img;
}

template <class D>
std::vector<typename D::Channel> alphaOf(Image<D>& img) {
    std::vector<typename D::Channel> out;
    for (int32_t y = 0; y < img.height; ++y)
        for (int32_t x = 0; x < img.width; ++x) out.push_back(img.at(x, y, 0));
    return out;
}

TYPED_TEST(MorphTest, RampRowsGrowAndShrinkByOneStep) {
    using D = TypeParam;
    using T = typename D::Channel;
    std::vector<T> ramp, grown, shrunk;
    for (int i = 0; i <= 10; ++i) ramp.push_back(static_cast<T>(10 * i));
    // With radius 1, each sample takes its right neighbour's value when growing and its left
    // neighbour's when shrinking: 0, 10, 20 ... 100 becomes 10, 20 ... 100, 100 or 0, 0, 10 ...
    // 90. The end samples have no neighbour on one side and repeat the extreme.
    for (int i = 0; i <= 10; ++i) grown.push_back(static_cast<T>(10 * std::min(i + 1, 10)));
    for (int i = 0; i <= 10; ++i) shrunk.push_back(static_cast<T>(10 * std::max(i - 1, 0)));
    std::vector<T> rows, rowsGrown, rowsShrunk;
    // The three rows are identical, so the pass down the columns changes nothing and the expected
    // rows follow from the row pass alone.
    for (int y = 0; y < 3; ++y) {
        rows.insert(rows.end(), ramp.begin(), ramp.end());
        rowsGrown.insert(rowsGrown.end(), grown.begin(), grown.end());
        rowsShrunk.insert(rowsShrunk.end(), shrunk.begin(), shrunk.end());
    }
    auto src = alphaImage<D>(11, 3, rows);
    Image<D> dst(11, 3, 1);
    morphAlpha<D>(src.world(), dst.world(), 1, true);
    EXPECT_EQ(alphaOf(dst), rowsGrown);
    // The same destination is used again, so this also shows that the result does not depend on
    // what it held before.
    morphAlpha<D>(src.world(), dst.world(), 1, false);
    EXPECT_EQ(alphaOf(dst), rowsShrunk);
    EXPECT_TRUE(dst.guardsIntact());
}

TYPED_TEST(MorphTest, LonePixelGrowsIntoClippedSquareAndShrinksAway) {
    using D = TypeParam;
    using T = typename D::Channel;
    const T a = static_cast<T>(D::fullScale / 2);
    // The cases are a 3x3 and a 5x5 square clear of the edges, squares cut at two opposite corners
    // (4x4 at the first, 3x3 at the last) and a radius that covers the whole 9x7 picture.
    const struct { int32_t x0, y0, r; } cases[] = {{4, 3, 1}, {4, 3, 2}, {0, 0, 3}, {8, 6, 2}, {1, 5, 40}};
    for (const auto& c : cases) {
        std::vector<T> alpha(9 * 7, T{});
        alpha[static_cast<std::size_t>(c.y0) * 9 + c.x0] = a;
        auto src = alphaImage<D>(9, 7, alpha, 2);
        Image<D> grown(9, 7, 2), shrunk(9, 7, 2);
        morphAlpha<D>(src.world(), grown.world(), c.r, true);
        morphAlpha<D>(src.world(), shrunk.world(), c.r, false);
        for (int32_t y = 0; y < 7; ++y)
            for (int32_t x = 0; x < 9; ++x) {
                const bool inside = std::abs(x - c.x0) <= c.r && std::abs(y - c.y0) <= c.r;
                EXPECT_EQ(grown.at(x, y, 0), inside ? a : T{}) << x << "," << y << " r=" << c.r;
                // Every window here holds at least one zero, even the one centred on the lone
                // pixel, so nothing survives the shrink.
                EXPECT_EQ(shrunk.at(x, y, 0), T{}) << x << "," << y;
                // Only alpha changes: pixels that the grown square newly covers keep the colour
                // they had in the source.
                for (int ch = 1; ch < 4; ++ch) {
                    EXPECT_EQ(grown.at(x, y, ch), src.at(x, y, ch));
                    EXPECT_EQ(shrunk.at(x, y, ch), src.at(x, y, ch));
                }
            }
        EXPECT_TRUE(grown.guardsIntact());
        EXPECT_TRUE(shrunk.guardsIntact());
    }
}

// Samples past the border are left out of the window rather than counted as transparent; otherwise
// the edge pixels would drop to 0.
TYPED_TEST(MorphTest, OpaquePictureShrinksToItselfBordersIncluded) {
    using D = TypeParam;
    for (int32_t r : {1, 4, 100}) {
        auto src = alphaImage<D>(6, 5, std::vector<typename D::Channel>(30, D::fullScale));
        Image<D> dst(6, 5);
        morphAlpha<D>(src.world(), dst.world(), r, false);
        EXPECT_EQ(alphaOf(dst), alphaOf(src)) << r;
    }
}

TYPED_TEST(MorphTest, RadiusZeroOrNegativeCopiesEveryChannelBitForBit) {
    using D = TypeParam;
    std::mt19937 rng(3);
    auto src = test::randomImage<D>(rng, 13, 6, 3, Content::kSpecial);
    // Neither direction matters at these radii: both must give a plain copy, special values
    // included. INT32_MIN is there because negating it would overflow.
    for (int32_t r : {0, -1, INT32_MIN}) {
        for (bool grow : {true, false}) {
            Image<D> dst(13, 6, 3);
            morphAlpha<D>(src.world(), dst.world(), r, grow);
            EXPECT_EQ(test::compareImages(dst, src), "") << r;
        }
    }
}

TYPED_TEST(MorphTest, DestinationMayBeLargerThanSource) {
    using D = TypeParam;
    std::mt19937 rng(4);
    auto src = test::randomImage<D>(rng, 10, 6, 0);
    // The destination's rows are longer than the source's, so each image has to be stepped with
    // its own row size.
    Image<D> dst(14, 9, 1), want(10, 6, 0);
    ref::morphAlphaDirect<D>(src.world(), want.world(), 2, true);
    // Taken before the call, because everything outside the top-left 10x6 pixels must still equal
    // it afterwards.
    const auto before = dst.bytes;
    morphAlpha<D>(src.world(), dst.world(), 2, true);
    for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 0; x < 14; ++x)
            for (int c = 0; c < 4; ++c) {
                if (x < 10 && y < 6) {
                    ASSERT_TRUE(test::sameSample(dst.at(x, y, c), want.at(x, y, c), false)) << x << "," << y;
                } else {
                    // Byte offset of a sample: whole rows first, then four channels per pixel. In
                    // 16-bit, x = 10, channel 0 of row 0 is byte 40 * 2 = 80.
                    const std::size_t off = static_cast<std::size_t>(y) * dst.rowbytes +
                                            (x * 4 + c) * sizeof(typename D::Channel);
                    ASSERT_EQ(dst.bytes[off], before[off]) << "outside the source's size: " << x << "," << y;
                }
            }
}

// Hand-traced queue: a NaN blocks drops behind it and is output while at the front.
TEST(MorphFloat, NaNStaysAtTheFrontUntilItLeavesTheWindow) {
    const float nan = std::nanf("");
    // A newer sample drops those at the back of the queue that do not beat it, but a comparison
    // with NaN is false, so nothing drops the NaN. At x = 1 the queue is 0.2, NaN, 0.9 and gives
    // 0.2. At x = 2, 0.2 has left the window and the NaN is in front. At x = 3 the NaN has left
    // and 0.9 leads; at x = 4 only 0.1 and 0.3 are in the window, and 0.3 has dropped 0.1.
    auto src = alphaImage<DepthFloat>(5, 1, {0.2f, nan, 0.9f, 0.1f, 0.3f});
    Image<DepthFloat> dst(5, 1);
    morphAlpha<DepthFloat>(src.world(), dst.world(), 1, true);
    const auto got = alphaOf(dst);
    EXPECT_EQ(got[0], 0.2f);
    EXPECT_EQ(got[1], 0.2f);  // 0.9 sits behind the NaN and never reaches the front here
    EXPECT_TRUE(std::isnan(got[2]));
    EXPECT_EQ(got[3], 0.9f);
    EXPECT_EQ(got[4], 0.3f);
}

TEST(MorphFloat, OfEqualZerosTheNewerSampleIsKept) {
    const struct {
        float a, b;
        bool grow;
        uint32_t wantBits;
    } cases[] = {
        {0.0f, -0.0f, true, 0x80000000u},
        {-0.0f, 0.0f, true, 0u},
        {0.0f, -0.0f, false, 0x80000000u},
        {-0.0f, 0.0f, false, 0u},
    };
    // With two samples and radius 1 both windows hold both values, so both outputs must be the
    // second one. The vertical run holds the column pass to the same rule, and bits are compared
    // because the two zeros are equal as floats.
    for (const auto& c : cases) {
        for (bool vertical : {false, true}) {
            auto src = vertical ? alphaImage<DepthFloat>(1, 2, {c.a, c.b})
                                : alphaImage<DepthFloat>(2, 1, {c.a, c.b});
            Image<DepthFloat> dst(src.width, src.height);
            morphAlpha<DepthFloat>(src.world(), dst.world(), 1, c.grow);
            for (float v : alphaOf(dst))
                EXPECT_EQ(test::bitsOf(v), c.wantBits) << c.a << " " << c.b << " " << c.grow;
        }
    }
}

TEST(MorphFloat, ValuesOutsideZeroToOneAreNotClamped) {
    auto src = alphaImage<DepthFloat>(4, 1, {-3.0f, 7.5f, -1.0f, 0.5f});
    Image<DepthFloat> dst(4, 1);
    morphAlpha<DepthFloat>(src.world(), dst.world(), 1, true);
    // The last window holds only -1.0 and 0.5, hence 0.5 when growing; the other three include
    // 7.5.
    EXPECT_EQ(alphaOf(dst), (std::vector<float>{7.5f, 7.5f, 7.5f, 0.5f}));
    morphAlpha<DepthFloat>(src.world(), dst.world(), 1, false);
    EXPECT_EQ(alphaOf(dst), (std::vector<float>{-3.0f, -3.0f, -1.0f, -1.0f}));
}

// A NaN or -0.0 only in a late row, far from the rows read first, still gives the
// queue's result down the columns.
TEST(MorphFloat, LateNaNOrMinusZeroGivesTheQueueResult) {
    const struct {
        float special;
        int32_t row;
    } cases[] = {{std::nanf(""), 40}, {-0.0f, 40}, {std::nanf(""), 69}, {-0.0f, 17}};
    std::mt19937 rng(13);
    for (const auto& c : cases)
        for (int32_t r : {1, 4})
            for (bool grow : {true, false}) {
                auto src = test::randomImage<DepthFloat>(rng, 37, 70, 1, Content::kPlain);
                // One special sample among 2590 plain ones. Row 69 is the last row, so a choice
                // made from the earlier rows alone would miss it.
                src.at(20, c.row, 0) = c.special;
                Image<DepthFloat> dst(37, 70, 1), want(37, 70, 1);
                morphAlpha<DepthFloat>(src.world(), dst.world(), r, grow);
                // The direct window extreme does not define the outcome for NaN or -0.0, so the
                // queue version is the measure here.
                ref::morphAlphaQueue<DepthFloat>(src.world(), want.world(), r, grow);
                ASSERT_EQ(test::compareImages(dst, want), "")
                    << c.special << " in row " << c.row << " r=" << r << " grow=" << grow;
            }
}

TYPED_TEST(MorphTest, MatchesReferenceOnRandomImages) {
    using D = TypeParam;
    struct Size {
        int32_t w, h;
    };
    // 67x45: several batches of sixteen rows and blocks of sixteen columns, each with a
    // part-filled last one.
    const Size sizes[] = {{0, 0}, {0, 3},   {3, 0},  {1, 1},  {1, 17}, {17, 1},
                          {7, 5}, {40, 23}, {70, 3}, {3, 70}, {67, 45}};
    // 90 is larger than every side in `sizes`, so each window then spans the whole picture; -3 and
    // 0 must give a plain copy.
    const int32_t radii[] = {-3, 0, 1, 2, 3, 6, 25, 90};
    std::mt19937 rng(11);
    for (const Size& s : sizes)
        for (int32_t r : radii)
            for (bool grow : {true, false})
                for (Content content : {Content::kPlain, Content::kSpecial}) {
                    const int32_t pad = static_cast<int32_t>(rng() % 6);
                    auto src = test::randomImage<D>(rng, s.w, s.h, pad, content);
                    Image<D> dst(s.w, s.h, pad), want(s.w, s.h, pad);
                    morphAlpha<D>(src.world(), dst.world(), r, grow);
                    ref::morphAlphaQueue<D>(src.world(), want.world(), r, grow);
                    ASSERT_EQ(test::compareImages(dst, want), "")
                        << s.w << "x" << s.h << " r=" << r << " grow=" << grow
                        << " special=" << (content == Content::kSpecial);
                    // Integer channels cannot hold NaN or -0.0, so they get this second check for
                    // both kinds of content, float only for the plain kind.
                    if (std::is_integral_v<typename D::Channel> || content == Content::kPlain) {
                        // Without NaN and -0.0 the queue is the plain window extreme.
                        Image<D> direct(s.w, s.h, pad);
                        ref::morphAlphaDirect<D>(src.world(), direct.world(), r, grow);
                        ASSERT_EQ(test::compareImages(dst, direct), "") << s.w << "x" << s.h << " r=" << r;
                    }
                }
}

TEST(MorphConcurrency, CallsOverOneSourceRunSideBySide) {
    std::mt19937 rng(12);
    auto src = test::randomImage<DepthFloat>(rng, 64, 48, 2, Content::kSpecial);
    Image<DepthFloat> a(64, 48, 2), b(64, 48, 2), want(64, 48, 2);
    ref::morphAlphaQueue<DepthFloat>(src.world(), want.world(), 3, true);
    // Both calls read `src` while writing separate destinations, so any working storage inside the
    // operator must not be shared between calls. The lambdas capture locals by reference, and both
    // threads are joined before the results are read.
    std::thread t1([&] { morphAlpha<DepthFloat>(src.world(), a.world(), 3, true); });
    std::thread t2([&] { morphAlpha<DepthFloat>(src.world(), b.world(), 3, true); });
    t1.join();
    t2.join();
    EXPECT_EQ(test::compareImages(a, want), "");
    EXPECT_EQ(test::compareImages(b, want), "");
}

}  // namespace
}  // namespace corvel
