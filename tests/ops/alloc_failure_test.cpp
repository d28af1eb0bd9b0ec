// Runs each operator with the heap failing at its first, second, ... allocation: the
// std::bad_alloc must leave the operator with every temporary released. Global operator
// new is replaced in this executable only.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>

#include "corvel/ops/edge_ops.h"
#include "test_image.h"

namespace {
std::atomic<long> gLive{0};     // allocations not yet released
std::atomic<long> gFailAt{-1};  // the allocation number that fails; -1: none
std::atomic<long> gCount{0};    // allocations since arming
}  // namespace

void* operator new(std::size_t size) {
    if (gFailAt >= 0 && gCount++ == gFailAt) throw std::bad_alloc();
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    ++gLive;
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    --gLive;
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace corvel {
namespace {

using test::Image;

template <class D>
void expectReleasedOnEveryFailure(const std::function<void(const PixelWorld&, const PixelWorld&)>& op) {
    std::mt19937 rng(9);
    auto src = test::randomImage<D>(rng, 37, 29, 1);
    Image<D> dst(37, 29, 1);
    bool completed = false;
    for (long failAt = 0; !completed && failAt < 50; ++failAt) {
        const long live = gLive;
        gCount = 0;
        gFailAt = failAt;
        try {
            op(src.world(), dst.world());
            completed = true;
        } catch (const std::bad_alloc&) {
        }
        gFailAt = -1;
        EXPECT_EQ(gLive, live) << "after failing allocation " << failAt;
    }
    EXPECT_TRUE(completed);
}

template <class D>
class AllocFailure : public ::testing::Test {};
using Depths = ::testing::Types<Depth8, Depth16, DepthFloat>;
TYPED_TEST_SUITE(AllocFailure, Depths);

TYPED_TEST(AllocFailure, EveryOperatorReleasesItsTemporaries) {
    using D = TypeParam;
    for (int32_t dir : {kBlurBoth, kBlurHorizontal, kBlurVertical}) {
        expectReleasedOnEveryFailure<D>(
            [dir](const PixelWorld&, const PixelWorld& w) { blurAlpha<D>(w, 3, dir); });
        expectReleasedOnEveryFailure<D>(
            [dir](const PixelWorld&, const PixelWorld& w) { blurColorChannels<D>(w, 3, dir); });
    }
    for (bool grow : {true, false})
        expectReleasedOnEveryFailure<D>(
            [grow](const PixelWorld& s, const PixelWorld& d) { morphAlpha<D>(s, d, 4, grow); });
    expectReleasedOnEveryFailure<D>(
        [](const PixelWorld& s, const PixelWorld& d) { extendEdgeColor<D>(s, d, 5); });
}

// The edge colour spread must not allocate at all: its callers rely on it not failing.
TYPED_TEST(AllocFailure, EdgeColourSpreadAllocatesNothing) {
    using D = TypeParam;
    std::mt19937 rng(10);
    for (int32_t w : {37, 5000}) {
        auto src = test::randomImage<D>(rng, w, 9, 1);
        Image<D> dst(w, 9, 1);
        gCount = 0;
        gFailAt = 1L << 40;  // count without failing
        extendEdgeColor<D>(src.world(), dst.world(), 7);
        gFailAt = -1;
        EXPECT_EQ(gCount, 0) << w;
    }
}

}  // namespace
}  // namespace corvel
