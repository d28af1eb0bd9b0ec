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

// Claims three threads and runs the bands in the calling thread, last first: the operators
// split their passes into bands (their bands that walk rows and columns in one go among
// them, on a picture as tall as kBandsHeight), and a failing band must end the call too.
class CallingThreadBands final : public BandRunner {
public:
    int32_t threads() const override { return 3; }
    void run(int32_t count, void* context, Task task) const override {
        for (int32_t b = count - 1; b >= 0; --b) task(context, b);
    }
};
constexpr int32_t kBandsHeight = 150;

template <class D>
void expectReleasedOnEveryFailure(const std::function<void(const PixelWorld&, const PixelWorld&)>& op,
                                  int32_t height = 29) {
    std::mt19937 rng(9);
    auto src = test::randomImage<D>(rng, 37, height, 1);
    Image<D> dst(37, height, 1);
    bool completed = false;
    for (long failAt = 0; !completed && failAt < 200; ++failAt) {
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

TYPED_TEST(AllocFailure, EveryOperatorInBandsReleasesItsTemporaries) {
    using D = TypeParam;
    static const CallingThreadBands bands;
    for (int32_t dir : {kBlurBoth, kBlurVertical}) {
        expectReleasedOnEveryFailure<D>(
            [dir](const PixelWorld&, const PixelWorld& w) { blurAlpha<D>(w, 3, dir, &bands); }, kBandsHeight);
        expectReleasedOnEveryFailure<D>(
            [dir](const PixelWorld&, const PixelWorld& w) { blurColorChannels<D>(w, 3, dir, &bands); },
            kBandsHeight);
    }
    for (bool grow : {true, false})
        expectReleasedOnEveryFailure<D>(
            [grow](const PixelWorld& s, const PixelWorld& d) { morphAlpha<D>(s, d, 4, grow, &bands); },
            kBandsHeight);
    expectReleasedOnEveryFailure<D>(
        [](const PixelWorld& s, const PixelWorld& d) { extendEdgeColor<D>(s, d, 5, &bands); }, kBandsHeight);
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
