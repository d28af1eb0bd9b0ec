/*
 * Runs reverseChannels over random images at three depths and compares each result with
 * ref::reverseChannels, then applies it again and expects the source bytes back.
 */
#include <gtest/gtest.h>

#include <random>

#include "corvel/ops/edge_ops.h"
#include "reference_ops.h"
#include "test_image.h"

namespace corvel {
namespace {

using test::Content;
using test::Image;

template <class D>
class ReverseChannelsTest : public ::testing::Test {};
using Depths = ::testing::Types<Depth8, Depth16, DepthFloat>;
TYPED_TEST_SUITE(ReverseChannelsTest, Depths);

TYPED_TEST(ReverseChannelsTest, MatchesReferenceOnRandomImages) {
    using D = TypeParam;
    struct Size {
        int32_t w, h;
    };
    // With zero width or height only padding and the final guard byte are left to compare.
    const Size sizes[] = {{0, 0}, {0, 3}, {3, 0}, {1, 1}, {1, 21}, {21, 1}, {7, 5}, {45, 23}, {130, 9}};
    std::mt19937 rng(37);
    for (const Size& s : sizes)
        for (Content content : {Content::kPlain, Content::kSpecial})
            for (int32_t pad : {0, 1, 5}) {
                auto src = test::randomImage<D>(rng, s.w, s.h, pad, content);
                const auto before = src.bytes;
                // Two more padding channels than the source make the row strides differ, so
                // stepping both images by one stride would fail.
                Image<D> got(s.w, s.h, pad + 2), want(s.w, s.h, pad + 2);
                reverseChannels<D>(src.world(), got.world());
                ref::reverseChannels<D>(src.world(), want.world());
                // Bit for bit: NaN payloads and signed zeros move unchanged.
                ASSERT_EQ(test::compareImages(got, want), "") << s.w << "x" << s.h << " pad " << pad;
                ASSERT_EQ(src.bytes, before) << "the source was written";
                // Twice is the identity.
                Image<D> back(s.w, s.h, pad);
                // back is given the source's own padding, so the whole buffers, guard bytes
                // included, can be compared.
                reverseChannels<D>(got.world(), back.world());
                ASSERT_EQ(back.bytes, src.bytes);
            }
}

}  // namespace
}  // namespace corvel
