// The operators split into bands and run by a host's threads give the one-thread bits: on
// 1, 2, 3 and 7 threads, with the bands taken in order, in reverse and shuffled, and when
// the runner leaves bands out (they then run in the calling thread).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>  // the Windows build's threads: its C++ library has no std::thread
#else
#include <thread>
#endif

#include "corvel/ops/edge_ops.h"
#include "test_image.h"

namespace corvel {
namespace {

using test::Content;
using test::Image;

enum class Order { kForward, kReverse, kShuffled };

// Runs `work` on `extra` new threads and on this one, and waits for them all.
void onThreads(int32_t extra, const std::function<void()>& work) {
#if defined(_WIN32)
    std::vector<HANDLE> pool;
    auto start = [](LPVOID w) -> DWORD {
        (*static_cast<const std::function<void()>*>(w))();
        return 0;
    };
    for (int32_t t = 0; t < extra; ++t)
        pool.push_back(CreateThread(nullptr, 0, start, const_cast<std::function<void()>*>(&work), 0, nullptr));
    work();
    for (HANDLE h : pool) {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
#else
    std::vector<std::thread> pool;
    for (int32_t t = 0; t < extra; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
#endif
}

// A host's threads: `threads` threads take the bands from one list, in the given order.
// With `skipEvery` > 0 every skipEvery-th band of the list is never called, as a host that
// gives up part of the work.
class ThreadBands final : public BandRunner {
public:
    ThreadBands(int32_t threads, Order order, int32_t skipEvery = 0)
        : threads_(threads), order_(order), skipEvery_(skipEvery) {}
    int32_t threads() const override { return threads_; }
    void run(int32_t count, void* context, Task task) const override {
        std::vector<int32_t> list(static_cast<std::size_t>(count));
        std::iota(list.begin(), list.end(), 0);
        if (order_ == Order::kReverse) std::reverse(list.begin(), list.end());
        if (order_ == Order::kShuffled) std::shuffle(list.begin(), list.end(), std::mt19937(count * 7 + 1));
        if (skipEvery_ > 0) {
            std::vector<int32_t> kept;
            for (std::size_t i = 0; i < list.size(); ++i)
                if (i % static_cast<std::size_t>(skipEvery_) != 0) kept.push_back(list[i]);
            list = kept;
        }
        std::atomic<std::size_t> next{0};
        onThreads(threads_ - 1, [&] {
            for (std::size_t i = next++; i < list.size(); i = next++) task(context, list[i]);
        });
    }

private:
    int32_t threads_;
    Order order_;
    int32_t skipEvery_;
};

// Every runner the operators must give the one-thread bits under.
std::vector<std::pair<std::string, ThreadBands>> runners() {
    std::vector<std::pair<std::string, ThreadBands>> out;
    out.emplace_back("1 thread", ThreadBands(1, Order::kForward));
    for (int32_t t : {2, 3, 7}) {
        const std::string n = std::to_string(t) + " threads";
        out.emplace_back(n + ", in order", ThreadBands(t, Order::kForward));
        out.emplace_back(n + ", reversed", ThreadBands(t, Order::kReverse));
        out.emplace_back(n + ", shuffled", ThreadBands(t, Order::kShuffled));
    }
    out.emplace_back("3 threads, every third band left out", ThreadBands(3, Order::kShuffled, 3));
    out.emplace_back("2 threads, every band left out", ThreadBands(2, Order::kForward, 1));
    return out;
}

struct Shape {
    int32_t w, h, pad;
};
// Wide and tall pictures (many row bands and strips), pictures narrower than a strip or
// lower than a block of rows, a single row and a single column; a tall one whose bands on
// 2, 3 and 7 threads (about 150, 100 and 40 rows) lie either side of the rows a band needs
// above and below it for the radii below (the halo: a blur 2r, a dilate r, the spread its
// distance), so that bands walk rows and columns in one go, and not; and one whose bands
// on 2 threads (64 and 66 rows) are under three radii of 25.
constexpr Shape kShapes[] = {{203, 67, 3}, {37, 150, 0}, {500, 9, 5}, {7, 40, 1}, {1, 33, 0}, {45, 1, 2},
                             {29, 300, 1}, {23, 130, 1}};

// One operator call on `img` (in place) or from `src` into `img`, with a runner.
template <class D>
using OpCall = std::function<void(Image<D>& src, Image<D>& img, const BandRunner* bands)>;

template <class D>
std::vector<std::pair<std::string, OpCall<D>>> opCalls() {
    std::vector<std::pair<std::string, OpCall<D>>> ops;
    for (int32_t r : {1, 4, 25}) {
        for (int32_t dir : {kBlurBoth, kBlurHorizontal, kBlurVertical}) {
            const std::string n = " r=" + std::to_string(r) + " dir=" + std::to_string(dir);
            ops.emplace_back("blurAlpha" + n,
                             [=](Image<D>&, Image<D>& img, const BandRunner* b) { blurAlpha<D>(img.world(), r, dir, b); });
            ops.emplace_back("blurColorChannels" + n, [=](Image<D>&, Image<D>& img, const BandRunner* b) {
                blurColorChannels<D>(img.world(), r, dir, b);
            });
        }
    }
    for (int32_t r : {0, 1, 3, 30}) {
        for (bool grow : {true, false}) {
            ops.emplace_back("morphAlpha r=" + std::to_string(r) + (grow ? " grow" : " shrink"),
                             [=](Image<D>& src, Image<D>& img, const BandRunner* b) {
                                 morphAlpha<D>(src.world(), img.world(), r, grow, b);
                             });
        }
    }
    ops.emplace_back("reverseChannels", [](Image<D>& src, Image<D>& img, const BandRunner* b) {
        reverseChannels<D>(src.world(), img.world(), b);
    });
    for (int32_t d : {0, 2, 60}) {
        ops.emplace_back("extendEdgeColor distance=" + std::to_string(d),
                         [=](Image<D>& src, Image<D>& img, const BandRunner* b) {
                             extendEdgeColor<D>(src.world(), img.world(), d, b);
                         });
    }
    return ops;
}

template <class D>
class BandsTest : public ::testing::Test {};
using Depths = ::testing::Types<Depth8, Depth16, DepthFloat>;
TYPED_TEST_SUITE(BandsTest, Depths);

TYPED_TEST(BandsTest, EveryRunnerGivesTheOneThreadBits) {
    using D = TypeParam;
    std::mt19937 rng(24);
    const auto all = runners();
    for (const Shape& s : kShapes) {
        for (Content content : {Content::kPlain, Content::kSpecial, Content::kWideRange}) {
            if (content != Content::kPlain && !std::is_floating_point_v<typename D::Channel>) continue;
            const Image<D> src = test::randomImage<D>(rng, s.w, s.h, s.pad, content);
            const Image<D> dstStart = test::randomImage<D>(rng, s.w, s.h, s.pad + 1);
            for (const auto& [opName, op] : opCalls<D>()) {
                Image<D> in = src;
                Image<D> want = opName.rfind("blur", 0) == 0 ? src : dstStart;
                op(in, want, nullptr);
                for (const auto& [runnerName, runner] : all) {
                    Image<D> in2 = src;
                    Image<D> got = opName.rfind("blur", 0) == 0 ? src : dstStart;
                    op(in2, got, &runner);
                    ASSERT_EQ(test::compareImages(got, want), "")
                        << opName << ", " << s.w << "x" << s.h << " pad " << s.pad << ", " << runnerName;
                    ASSERT_EQ(in2.bytes, src.bytes) << opName << ": the source was written";
                }
            }
        }
    }
}

// The spread's bands on a picture wider than the column sweeps' strips (4096 columns): each
// band sweeps its rows first, then every strip down and up.
TYPED_TEST(BandsTest, TheSpreadOnPicturesWiderThanAStrip) {
    using D = TypeParam;
    std::mt19937 rng(25);
    Image<D> src = test::randomImage<D>(rng, 4101, 70, 1);
    std::bernoulli_distribution sparse(0.9);  // mostly transparent, so that the sweeps fill
    for (int32_t y = 0; y < src.height; ++y)
        for (int32_t x = 0; x < src.width; ++x)
            if (sparse(rng)) src.at(x, y, 0) = 0;
    const ThreadBands runner(3, Order::kShuffled);
    for (int32_t d : {1, 7}) {
        Image<D> want(4101, 70, 2), got(4101, 70, 2);
        extendEdgeColor<D>(src.world(), want.world(), d);
        extendEdgeColor<D>(src.world(), got.world(), d, &runner);
        ASSERT_EQ(test::compareImages(got, want), "") << "distance " << d;
    }
}

TEST(RunBands, ABandsExceptionComesBackAfterTheRunnerReturns) {
    const ThreadBands runner(3, Order::kShuffled);
    std::atomic<int> ran{0};
    EXPECT_THROW(runBands(&runner, 40,
                          [&](int32_t b) {
                              ++ran;
                              if (b == 17) throw std::bad_alloc();
                          }),
                 std::bad_alloc);
    EXPECT_GE(ran.load(), 1);
}

TEST(RunBands, EveryBandRunsOnceWhateverTheRunnerLeavesOut) {
    for (int32_t skip : {0, 1, 2, 5}) {
        const ThreadBands runner(4, Order::kReverse, skip);
        std::vector<std::atomic<int>> calls(50);
        runBands(&runner, 50, [&](int32_t b) { ++calls[static_cast<std::size_t>(b)]; });
        for (std::size_t b = 0; b < calls.size(); ++b) EXPECT_EQ(calls[b].load(), 1) << "band " << b << " skip " << skip;
    }
}

}  // namespace
}  // namespace corvel
