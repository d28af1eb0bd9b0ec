/*
 * Checks how `extendEdgeColor` spreads the colour of visible pixels into transparent ones, mostly
 * at all three pixel depths. The small cases start from `emptyImage`, place seeds with `paint`,
 * run the operator into a second image and sort the resulting pixels with `isFilledWith` and
 * `isUntouchedEmpty`. Float-only cases pin down NaN, negative and minus-zero alpha, which the
 * integer depths cannot hold. The last test compares random pictures with the plain reference
 * version over many sizes and distances.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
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
class ExtendTest : public ::testing::Test {};
using Depths = ::testing::Types<Depth8, Depth16, DepthFloat>;
TYPED_TEST_SUITE(ExtendTest, Depths);

// A transparent picture whose colour channels hold a recognisable "empty" colour.
template <class D>
Image<D> emptyImage(int32_t w, int32_t h, int32_t pad = 0) {
    Image<D> img(w, h, pad);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            img.at(x, y, 0) = 0;
            // The tests paint their seeds in colours other than 7, so a 7 in the result means the
            // pixel was copied and not filled.
            for (int c = 1; c < 4; ++c) img.at(x, y, c) = 7;
        }
    return img;
}

template <class D>
void paint(Image<D>& img, int32_t x, int32_t y, typename D::Channel a, typename D::Channel color) {
    img.at(x, y, 0) = a;
    for (int c = 1; c < 4; ++c) img.at(x, y, c) = color;
}

template <class D>
bool isFilledWith(Image<D>& img, int32_t x, int32_t y, typename D::Channel color) {
    // Alpha is compared exactly: filled pixels and seeds alike must end at full scale, whatever
    // alpha the seed had.
    return img.at(x, y, 0) == D::fullScale && img.at(x, y, 1) == color && img.at(x, y, 2) == color &&
           img.at(x, y, 3) == color;
}

template <class D>
bool isUntouchedEmpty(Image<D>& img, int32_t x, int32_t y) {
    // In float this also accepts an alpha of -0.0, which compares equal to 0; a test that cares
    // about the sign has to compare bits.
    return img.at(x, y, 0) == 0 && img.at(x, y, 1) == 7;
}

TYPED_TEST(ExtendTest, LonePixelReachesSquareOfTheDistance) {
    using D = TypeParam;
    auto src = emptyImage<D>(15, 13, 3);
    // A third of full scale shows that a seed need only be visible, not opaque, and that its faint
    // alpha is not what gets spread.
    paint<D>(src, 6, 5, static_cast<typename D::Channel>(D::fullScale / 3), 40);
    Image<D> dst(15, 13, 3);
    extendEdgeColor<D>(src.world(), dst.world(), 3);
    for (int32_t y = 0; y < 13; ++y)
        for (int32_t x = 0; x < 15; ++x) {
            // Reach is counted separately along x and y, so the filled area is a square with its
            // corners: columns 3 to 9 and rows 2 to 8, 49 pixels in all.
            const bool reached = std::abs(x - 6) <= 3 && std::abs(y - 5) <= 3;
            EXPECT_TRUE(reached ? isFilledWith(dst, x, y, 40) : isUntouchedEmpty(dst, x, y)) << x << "," << y;
        }
    EXPECT_TRUE(dst.guardsIntact());
}

TYPED_TEST(ExtendTest, LeftBeatsRightAndAboveBeatsBelowWhateverTheDistance) {
    using D = TypeParam;
    for (bool column : {false, true}) {
        auto src = emptyImage<D>(column ? 3 : 9, column ? 9 : 3);
        auto put = [&](int32_t i, typename D::Channel color) {
            paint<D>(src, column ? 1 : i, column ? i : 1, D::fullScale, color);
        };
        put(0, 50);
        put(8, 90);
        Image<D> dst(src.width, src.height);
        extendEdgeColor<D>(src.world(), dst.world(), 5);
        // Positions 3 to 5 are within reach of both seeds. Position 5 is five steps from the first
        // and three from the second, yet takes 50; 6 and 7 are past the first seed's reach and
        // take 90.
        for (int32_t i = 1; i <= 7; ++i)
            EXPECT_TRUE(isFilledWith(dst, column ? 1 : i, column ? i : 1, i <= 5 ? 50 : 90))
                << i << " column=" << column;
    }
}

TYPED_TEST(ExtendTest, VisibleAlphaBecomesFullScaleColourKept) {
    using D = TypeParam;
    using T = typename D::Channel;
    std::vector<T> alphas = {1, D::fullScale, std::numeric_limits<T>::max()};
    // The branch has to be `if constexpr`: these fractions in a braced list would not compile for
    // the integer channel types.
    if constexpr (std::is_floating_point_v<T>)
        alphas = {1e-30f, 0.5f, 1.0f, 3.5f, std::numeric_limits<float>::infinity()};
    // Visible pixels are raised to full scale even when the distance allows no spreading. With
    // distance 2, each must also keep its own colour beside differently coloured neighbours.
    for (int32_t distance : {0, -4, 2}) {
        auto src = emptyImage<D>(static_cast<int32_t>(alphas.size()), 1);
        for (std::size_t i = 0; i < alphas.size(); ++i)
            paint<D>(src, static_cast<int32_t>(i), 0, alphas[i], static_cast<T>(20 + i));
        Image<D> dst(src.width, 1);
        extendEdgeColor<D>(src.world(), dst.world(), distance);
        for (std::size_t i = 0; i < alphas.size(); ++i)
            EXPECT_TRUE(isFilledWith(dst, static_cast<int32_t>(i), 0, static_cast<T>(20 + i))) << i;
    }
}

TYPED_TEST(ExtendTest, DistanceZeroOrNegativeFillsNothing) {
    using D = TypeParam;
    // The smallest int32 is included because negating it or subtracting from it would overflow.
    for (int32_t distance : {0, -1, std::numeric_limits<int32_t>::min()}) {
        auto src = emptyImage<D>(5, 4, 1);
        paint<D>(src, 2, 2, D::fullScale, 60);
        Image<D> dst(5, 4, 1);
        extendEdgeColor<D>(src.world(), dst.world(), distance);
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 5; ++x)
                EXPECT_TRUE((x == 2 && y == 2) ? isFilledWith(dst, x, y, 60) : isUntouchedEmpty(dst, x, y));
    }
}

TEST(ExtendFloat, NegativeAndNaNAlphaAreCopiedNeverSeedNeverFilledAndDoNotBlock) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // K, NaN, transparent, -0.5, -0.0, transparent, then a NaN-alpha "seed" candidate.
    auto src = emptyImage<DepthFloat>(8, 3);
    paint<DepthFloat>(src, 0, 1, 0.8f, 0.25f);
    paint<DepthFloat>(src, 1, 1, nan, 0.5f);
    paint<DepthFloat>(src, 3, 1, -0.5f, 0.5f);
    src.at(4, 1, 0) = -0.0f;
    paint<DepthFloat>(src, 7, 1, nan, 0.75f);
    Image<DepthFloat> dst(8, 3);
    extendEdgeColor<DepthFloat>(src.world(), dst.world(), 6);
    // The one usable seed is at x = 0, and distance 6 just reaches x = 6. The colour passes over
    // the NaN at 1 and the negative alpha at 3 without changing them.
    for (int32_t x : {0, 2, 4, 5, 6}) EXPECT_TRUE(isFilledWith(dst, x, 1, 0.25f)) << x;
    EXPECT_TRUE(std::isnan(dst.at(1, 1, 0)));
    EXPECT_EQ(dst.at(1, 1, 1), 0.5f);
    EXPECT_EQ(dst.at(3, 1, 0), -0.5f);
    EXPECT_EQ(dst.at(3, 1, 1), 0.5f);
    EXPECT_TRUE(std::isnan(dst.at(7, 1, 0)));
    // Rows 0 and 2 are filled from the row above/below, except under the unfillable pixels
    // which are not visible and so seed nothing.
    for (int32_t x : {0, 2, 4, 5, 6}) {
        EXPECT_TRUE(isFilledWith(dst, x, 0, 0.25f)) << x;
        EXPECT_TRUE(isFilledWith(dst, x, 2, 0.25f)) << x;
    }
    // Pixels 1 and 3 have filled neighbours in row 0, but those were filled from row 1, and a
    // colour arriving that way does not spread sideways.
    for (int32_t x : {1, 3, 7}) EXPECT_TRUE(isUntouchedEmpty(dst, x, 0)) << x;
}

TEST(ExtendFloat, MinusZeroAlphaIsTransparentAndIsFilled) {
    auto src = emptyImage<DepthFloat>(3, 1);
    src.at(1, 0, 0) = -0.0f;
    src.at(2, 0, 0) = -0.0f;
    paint<DepthFloat>(src, 0, 0, 1.0f, 0.5f);
    Image<DepthFloat> dst(3, 1);
    extendEdgeColor<DepthFloat>(src.world(), dst.world(), 1);
    EXPECT_TRUE(isFilledWith(dst, 1, 0, 0.5f));
    // -0.0 equals 0.0 in a float comparison, so only the bits can show that the sign survived. The
    // pixel is two steps from the seed and the distance is 1.
    EXPECT_EQ(test::bitsOf(dst.at(2, 0, 0)), 0x80000000u);  // out of reach: copied
}

TYPED_TEST(ExtendTest, MatchesReferenceOnRandomImages) {
    using D = TypeParam;
    struct Size {
        int32_t w, h;
    };
    const Size sizes[] = {{0, 0}, {0, 3},   {3, 0},  {1, 1},  {1, 21},  {21, 1},
                          {7, 5}, {45, 23}, {70, 3}, {3, 70}, {130, 9}, {4101, 3}};
    // 1000 is longer than every line but the 4101-pixel one, and the largest int32 would overflow
    // if it were added to a coordinate.
    const int32_t distances[] = {-3, 0, 1, 2, 4, 9, 30, 1000, std::numeric_limits<int32_t>::max()};
    std::mt19937 rng(21);
    std::bernoulli_distribution sparse(0.9);
    std::uniform_int_distribution<int32_t> runLength(1, 40);
    for (const Size& s : sizes)
        for (int32_t d : distances)
            for (Content content : {Content::kPlain, Content::kSpecial})
                for (bool runs : {false, true}) {
                    const int32_t pad = static_cast<int32_t>(rng() % 6);
                    auto src = test::randomImage<D>(rng, s.w, s.h, pad, content);
                    if (runs) {
                        // Long runs of kept and of cleared alpha: opaque stretches, wide gaps.
                        for (int32_t y = 0; y < s.h; ++y)
                            for (int32_t x = 0; x < s.w;) {
                                const bool clear = rng() % 2 == 0;
                                // The inner loop advances x, which is why the outer one has no
                                // increment. The run's end is fixed once, up to 40 pixels on and
                                // cut at the picture's edge.
                                for (int32_t e = std::min(s.w, x + runLength(rng)); x < e; ++x)
                                    if (clear)
                                        src.at(x, y, 0) = 0;
                                    else if (src.at(x, y, 0) == 0)
                                        src.at(x, y, 0) = D::fullScale;
                            }
                    } else {
                        // Mostly transparent, so that the sweeps have room to fill.
                        for (int32_t y = 0; y < s.h; ++y)
                            for (int32_t x = 0; x < s.w; ++x)
                                if (sparse(rng)) src.at(x, y, 0) = 0;
                    }
                    Image<D> dst(s.w, s.h, pad), want(s.w, s.h, pad);
                    extendEdgeColor<D>(src.world(), dst.world(), d);
                    ref::extendEdgeColor<D>(src.world(), want.world(), d);
                    ASSERT_EQ(test::compareImages(dst, want), "")
                        << s.w << "x" << s.h << " distance=" << d << " runs=" << runs;
                }
}

}  // namespace
}  // namespace corvel
