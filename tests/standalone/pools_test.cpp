// The standalone host's threads and memory kept between calls: the worker pool runs every
// part once, on the same threads from call to call, and in place when nested; the storage
// pool hands back a block of the size asked for, keeps within its bounds, frees what a
// size change left behind and everything once idle. Through the Host: worlds cleared and
// guarded whatever memory they reuse.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "corvel/standalone/standalone_host.h"
#include "worker_pool.h"
#include "world_buffer.h"

namespace corvel::testing {
namespace {

using standalone::detail::StoragePool;
using standalone::detail::WorkerPool;

std::set<std::thread::id> threadsOf(WorkerPool& pool, int count, std::vector<int>* hits) {
    std::mutex mu;
    std::set<std::thread::id> ids;
    pool.run(count, [&](int t) {
        std::lock_guard lock(mu);
        ids.insert(std::this_thread::get_id());
        if (hits) ++(*hits)[static_cast<std::size_t>(t)];
    });
    return ids;
}

TEST(WorkerPool, EveryPartOnceOnThreadsKeptBetweenCalls) {
    WorkerPool pool;
    for (int count : {1, 2, 5, 16, 3}) {
        SCOPED_TRACE(count);
        std::vector<int> hits(static_cast<std::size_t>(count));
        const auto first = threadsOf(pool, count, &hits);
        for (int h : hits) EXPECT_EQ(h, 1);
        EXPECT_EQ(first.size(), static_cast<std::size_t>(count));
        EXPECT_TRUE(first.count(std::this_thread::get_id()));
        // The same threads take the parts of the next call of that size.
        EXPECT_EQ(threadsOf(pool, count, nullptr), first);
    }
    EXPECT_EQ(pool.threads(), 15);
}

TEST(WorkerPool, APartThatRunsThePoolAgainRunsItInPlace) {
    WorkerPool pool;
    std::atomic<int> inner{0};
    std::atomic<bool> elsewhere{false};
    pool.run(4, [&](int) {
        const auto self = std::this_thread::get_id();
        pool.run(3, [&](int) {
            ++inner;
            if (std::this_thread::get_id() != self) elsewhere = true;
        });
    });
    EXPECT_EQ(inner.load(), 12);
    EXPECT_FALSE(elsewhere.load());
}

// A child forked while the pool's threads lived has none of them: its calls still run
// every part (on threads of its own) and it ends cleanly.
TEST(WorkerPool, AForkedChildRunsWithThreadsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not start threads after a multi-threaded fork";
#endif
    WorkerPool pool;
    threadsOf(pool, 4, nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);
        std::vector<int> hits(4);
        threadsOf(pool, 4, &hits);
        bool ok = true;
        for (int h : hits) ok = ok && h == 1;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

std::unique_ptr<unsigned char[]> block(std::size_t size) { return std::unique_ptr<unsigned char[]>(new unsigned char[size]); }

TEST(StoragePool, SameSizeBackAndBounds) {
    if (!standalone::detail::kPoolKeepsMemory) GTEST_SKIP() << "memory is not kept under AddressSanitizer";
    StoragePool pool(1000, 60'000);
    auto a = block(300);
    const unsigned char* address = a.get();
    pool.give(std::move(a), 300);
    EXPECT_EQ(pool.take(200), nullptr);
    auto back = pool.take(300);
    EXPECT_EQ(back.get(), address);
    EXPECT_EQ(pool.bytesKept(), 0u);

    // Over the budget in bytes: the oldest blocks go first; a block larger than the
    // budget is not kept at all.
    for (int i = 0; i < 4; ++i) pool.give(block(300), 300);
    EXPECT_EQ(pool.blocksKept(), 3);
    EXPECT_EQ(pool.bytesKept(), 900u);
    pool.give(block(2000), 2000);
    EXPECT_EQ(pool.bytesKept(), 900u);
    // Over the count: at most kBlocks blocks.
    for (int i = 0; i < 20; ++i) pool.give(block(10), 10);
    EXPECT_EQ(pool.blocksKept(), StoragePool::kBlocks);
    pool.release();
    EXPECT_EQ(pool.bytesKept(), 0u);
}

TEST(StoragePool, BlocksOfAnOldSizeGoAtTheFirstMissTwoFramesLater) {
    if (!standalone::detail::kPoolKeepsMemory) GTEST_SKIP() << "memory is not kept under AddressSanitizer";
    StoragePool pool(1 << 20, 60'000);
    pool.nextCommand();
    pool.give(block(100), 100);
    pool.give(block(200), 200);
    for (int i = 0; i < 3; ++i) pool.nextCommand();
    EXPECT_EQ(pool.take(50), nullptr);  // recent enough: kept
    EXPECT_EQ(pool.bytesKept(), 300u);
    pool.nextCommand();
    EXPECT_EQ(pool.take(50), nullptr);
    EXPECT_EQ(pool.bytesKept(), 0u);
}

TEST(StoragePool, IdleMemoryIsFreed) {
    if (!standalone::detail::kPoolKeepsMemory) GTEST_SKIP() << "memory is not kept under AddressSanitizer";
    StoragePool pool(1 << 20, 50);
    pool.give(block(100), 100);
    for (int wait = 0; wait < 400 && pool.bytesKept() != 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pool.bytesKept(), 0u);
    // And again after the next use.
    pool.give(block(100), 100);
    for (int wait = 0; wait < 400 && pool.bytesKept() != 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pool.bytesKept(), 0u);
}

// Pages touched ahead are resident (the kernel's own account), up to a range's last byte.
// A reservation makes the blocks the pool lacks, mapped by any threads that help, and
// gives them to the pool, within its bounds.
TEST(StoragePool, ReservedBlocksAreKeptWithTheirPagesMapped) {
    const std::size_t page = 4096, pages = 40;
    void* map = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    // A range that starts and ends inside a page, as a heap block does.
    standalone::detail::touchPages(static_cast<unsigned char*>(map) + 100, (pages - 2) * page);
    std::vector<unsigned char> resident(pages);
    ASSERT_EQ(mincore(map, pages * page, resident.data()), 0);
    for (std::size_t i = 0; i < pages; ++i) EXPECT_EQ(resident[i] & 1, i < pages - 1 ? 1 : 0) << "page " << i;
    munmap(map, pages * page);

    if (!standalone::detail::kPoolKeepsMemory) GTEST_SKIP() << "memory is not kept under AddressSanitizer";
    using standalone::detail::Reservation;
    StoragePool pool(16 << 20, 60'000);
    pool.give(block(5000), 5000);
    const auto reserve = [&](std::size_t size, int count, int threads) {
        Reservation r(pool, size, count);
        std::vector<std::thread> helpers;
        for (int t = 0; t < threads; ++t) helpers.emplace_back([&] { r.help(); });
        r.help();
        for (auto& h : helpers) h.join();
        r.finish();
    };
    reserve(5000, 3, 0);
    EXPECT_EQ(pool.blocksOfSize(5000), 3);
    reserve(5000, 2, 1);
    EXPECT_EQ(pool.blocksOfSize(5000), 3);
    // Blocks of several runs, mapped by three threads at once.
    reserve((3 << 20) + 100, 2, 3);
    EXPECT_EQ(pool.blocksOfSize((3 << 20) + 100), 2);
    EXPECT_EQ(pool.bytesKept(), 3 * 5000u + 2 * ((3u << 20) + 100));
    reserve(20 << 20, 1, 0);  // over the budget: not kept
    EXPECT_EQ(pool.blocksOfSize(20 << 20), 0);
    for (int i = 0; i < 3; ++i) EXPECT_NE(pool.take(5000), nullptr);
    EXPECT_EQ(pool.take(5000), nullptr);
}

// Memory asked for ahead and then not wanted (spare memory released, the host gone before
// any command) is dropped without waiting for the mapping to end; what a command finds
// mapped is kept.
TEST(StandaloneWorldMemory, AReservationNotWantedIsDropped) {
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        standalone::Host host(nullptr, nullptr);
        host.reserveWorkingWorlds(standalone::WorldDepth::kFloat, 1500, 900, 4, threads);
        host.releaseSpareMemory();
        host.reserveWorkingWorlds(standalone::WorldDepth::k16, 1500, 900, 4, threads);
        host.reserveWorkingWorlds(standalone::WorldDepth::k8, 1500, 900, 2, threads);
    }
}

// A world made from reused memory is as a fresh one: cleared, guarded, its old contents gone.
TEST(StandaloneWorldMemory, ReusedWorldsAreClearAndGuarded) {
    standalone::Host host(nullptr, nullptr);
    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        host.setIterateThreads(threads);
        for (int round = 0; round < 3; ++round) {
            EffectWorld* w = host.newWorld(standalone::WorldDepth::kFloat, 700, 400, 16);
            const auto* data = static_cast<const unsigned char*>(w->data);
            for (int32_t y = 0; y < w->height; ++y)
                for (int32_t i = 0; i < w->width * 16; ++i) ASSERT_EQ(data[y * w->rowbytes + i], 0) << y << " " << i;
            EXPECT_TRUE(host.guardsIntact(w));
            for (int32_t y = 0; y < w->height; ++y) std::memset(static_cast<unsigned char*>(w->data) + y * w->rowbytes, 0x5A, 700 * 16);
            EXPECT_TRUE(host.guardsIntact(w));
            EXPECT_TRUE(host.disposeWorld(w));
        }
    }
}

}  // namespace
}  // namespace corvel::testing
