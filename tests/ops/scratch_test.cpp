// The operators' scratch memory: a large block released comes back to the next request
// of a near size (on any thread), small ones and far sizes do not, the cache keeps to its
// bounds, and zeroed() clears what a reused block held.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "corvel/ops/scratch.h"

namespace corvel {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCached = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kCached = false;
#else
constexpr bool kCached = true;
#endif
#else
constexpr bool kCached = true;
#endif

TEST(Scratch, LargeBlocksComeBackSmallOnesDoNot) {
    if (!kCached) GTEST_SKIP() << "nothing is cached under AddressSanitizer";
    const std::size_t large = kScratchMinCached * 3;
    const void* address = nullptr;
    {
        Scratch<double> a(large / sizeof(double));
        address = a.get();
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(address) % 64, 0u);
        a[0] = 1.0, a[large / sizeof(double) - 1] = 2.0;
    }
    const std::size_t held = scratchCachedBytes();
    EXPECT_GE(held, large);
    // A request of a little less, on another thread, takes that block.
    std::thread([&] {
        Scratch<float> b((large - 1000) / sizeof(float));
        EXPECT_EQ(static_cast<const void*>(b.get()), address);
        EXPECT_EQ(scratchCachedBytes(), held - large);
    }).join();
    // Less than half of it, or more, does not.
    {
        Scratch<char> c(large / 3);
        EXPECT_NE(static_cast<const void*>(c.get()), address);
        Scratch<char> d(large + 1);
        EXPECT_NE(static_cast<const void*>(d.get()), address);
    }
    // Small blocks are the heap's.
    const std::size_t before = scratchCachedBytes();
    { Scratch<char> small(100); }
    EXPECT_EQ(scratchCachedBytes(), before);
}

TEST(Scratch, TheCacheKeepsToItsBounds) {
    std::vector<Scratch<char>> many;
    for (int i = 0; i < kScratchCacheBlocks + 10; ++i) many.emplace_back(kScratchMinCached * (1 + i % 3));
    many.clear();
    EXPECT_LE(scratchCachedBytes(), kScratchCacheBytes);
    for (int i = 0; i < 3; ++i) many.emplace_back(kScratchCacheBytes / 2 + 4096);
    many.clear();
    EXPECT_LE(scratchCachedBytes(), kScratchCacheBytes);
}

TEST(Scratch, ZeroedClearsAReusedBlock) {
    const std::size_t n = kScratchMinCached / sizeof(int32_t) * 2;
    {
        Scratch<int32_t> dirty(n);
        for (std::size_t i = 0; i < n; ++i) dirty[i] = -1;
    }
    const Scratch<int32_t> clean = Scratch<int32_t>::zeroed(n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(clean[i], 0) << i;
}

}  // namespace
}  // namespace corvel
