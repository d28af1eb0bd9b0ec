// The memory behind one world of the standalone host: the pixel rows with their padding,
// framed by guard bytes, plus the bookkeeping the host's suites check calls against.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvel/standalone/standalone_host.h"

namespace corvel::standalone::detail {

// Guard bytes before the first row and after the last one. A multiple of 16, so the
// first row keeps the allocation's alignment.
inline constexpr std::size_t kGuardBytes = 64;

// Under AddressSanitizer disposed worlds are really freed, so that a use after disposal
// is reported instead of landing in a recycled block.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPoolKeepsMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kPoolKeepsMemory = false;
#else
inline constexpr bool kPoolKeepsMemory = true;
#endif
#else
inline constexpr bool kPoolKeepsMemory = true;
#endif

// The memory of disposed worlds, kept for the next world of the same byte size: a render
// allocates the same few worlds every frame, and fresh memory costs a page fault per page
// on first touch (served on one thread, the kernel zeroing every page), more than clearing
// it does. Bounded: at most kBlocks blocks and `budget` bytes (the least recently used go
// first); blocks that missed two frames' commands go at the next miss (the frame size or depth
// changed); everything kept is freed once the pool has been idle for `idle` (a thread of
// its own waits for that while the pool holds memory), and whenever fresh memory cannot
// be had. Safe to call from any thread.
class StoragePool {
public:
    static constexpr int kBlocks = 8;  // a render's working worlds and the caller's two
    static constexpr std::size_t kDefaultBudget = std::size_t{2} << 30;
    // Longer than a frame's reading and writing around a render takes (seconds for a large,
    // compressed file), so that a sequence keeps its memory from frame to frame.
    static constexpr int kDefaultIdleMilliseconds = 10000;

    explicit StoragePool(std::size_t budget = kDefaultBudget, int idleMilliseconds = kDefaultIdleMilliseconds);
    ~StoragePool();
    StoragePool(const StoragePool&) = delete;
    StoragePool& operator=(const StoragePool&) = delete;

    // A block of exactly `size` bytes, or null when none is kept; then the blocks not
    // given back in the last four commands (two frames through the smart commands) are
    // freed.
    std::unique_ptr<unsigned char[]> take(std::size_t size);
    // A block of `size` bytes: a kept one, else fresh memory (all kept memory freed first
    // when none can be had otherwise). Throws std::bad_alloc.
    std::unique_ptr<unsigned char[]> obtain(std::size_t size);
    // A host command begins.
    void nextCommand() noexcept;
    // Keeps `memory` (of `size` bytes), freeing the least recently used blocks while the
    // pool is over its bounds (`memory` itself when it alone is over the budget). Never
    // allocates memory for the pool's own use.
    void give(std::unique_ptr<unsigned char[]> memory, std::size_t size) noexcept;
    // How many blocks of exactly `size` bytes are kept.
    int blocksOfSize(std::size_t size) const;
    // Frees every block kept.
    void release() noexcept;
    std::size_t bytesKept() const;
    int blocksKept() const;

private:
    struct Block {
        std::unique_ptr<unsigned char[]> memory;
        std::size_t size = 0;
        uint64_t used = 0;     // when it was given back, in gives
        uint64_t command = 0;  // the command it was last given back in
    };
    struct Reaper;
    void freeLocked(Block& b) noexcept;

    mutable std::mutex mu_;
    Block blocks_[kBlocks];
    std::size_t kept_ = 0;
    uint64_t gives_ = 0;
    uint64_t command_ = 0;
    const std::size_t budget_;
    const int idleMilliseconds_;
    std::unique_ptr<Reaper> reaper_;  // started at the first give
};

// Fills and copies with non-temporal stores, for worlds of kStreamBytes and more: a
// frame-sized world is far larger than the caches and is not read right after it is
// filled, so ordinary stores would first read every cache line in only to write it back.
// Smaller worlds take the C library's own functions. `streamCopy` takes blocks that do
// not overlap.
inline constexpr std::size_t kStreamBytes = std::size_t{8} << 20;
// Maps every page of [p, p + n) (memory of this process's own) by writing to it.
void touchPages(unsigned char* p, std::size_t n) noexcept;
void streamFill(unsigned char* p, unsigned char byte, std::size_t n);
void streamCopy(unsigned char* dst, const unsigned char* src, std::size_t n);

// Fresh blocks for `pool`, their pages mapped ahead of use (a process's first frame would
// otherwise take a page fault per page inside its render): any number of threads map
// them at once, a run of pages at a time, through help(); finish() then gives them to the
// pool. The blocks the pool already keeps are not made again.
class Reservation {
public:
    // The blocks the pool lacks for `count` of `size` bytes, allocated but not yet mapped
    // (fewer when memory runs short).
    Reservation(StoragePool& pool, std::size_t size, int count);
    // Maps runs of pages until none is left.
    void help() noexcept;
    // Makes help() stop after the run it is in.
    void cancel() noexcept { next_.store(runsPerBlock_ * blocks_.size()); }
    // Once every help() has returned: the blocks into the pool.
    void finish() noexcept;

private:
    static constexpr std::size_t kRun = std::size_t{1} << 20;
    StoragePool& pool_;
    std::size_t size_;
    std::vector<std::unique_ptr<unsigned char[]>> blocks_;
    std::size_t runsPerBlock_;
    std::atomic<std::size_t> next_{0};
};

class WorkerPool;

// Calls part(first, last) over units [0, units) split into nearly equal runs, one per
// thread of `workers` up to `threads`, when the work is large enough (`bytes` at least
// kBandBytes) for threads to pay; otherwise once, on the calling thread.
inline constexpr std::size_t kBandBytes = std::size_t{1} << 20;
void inBands(WorkerPool* workers, int threads, std::size_t bytes, int64_t units,
             const std::function<void(int64_t first, int64_t last)>& part);

class WorldBuffer {
public:
    // Rows of width * pixelSize bytes followed by `padding` bytes (rounded up to a
    // multiple of 16), taken from `pool` when it holds a block of that size. Every byte is
    // written: pixels cleared (or filled with a non-zero byte), guards rewritten. Throws
    // std::bad_alloc when the world is too large.
    // The pixels are filled in bands on `threads` of `workers` (when given).
    WorldBuffer(WorldDepth depth, int32_t width, int32_t height, int32_t padding, bool clear,
                StoragePool* pool = nullptr, WorkerPool* workers = nullptr, int threads = 1);

    // The bytes a world of these sizes takes: its rows with their padding and the guards.
    // Throws std::bad_alloc when the world is too large, std::invalid_argument for
    // negative sizes.
    static std::size_t storageBytes(WorldDepth depth, int32_t width, int32_t height, int32_t padding);

    // Hands the memory to `pool`; the buffer holds no pixels afterwards.
    void recycleInto(StoragePool& pool);

    WorldDepth depth() const { return depth_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t rowbytes() const { return rowbytes_; }
    unsigned char* data() const { return data_; }
    int32_t rowPixelBytes() const { return width_ * pixelSize(depth_); }

    // The record a host hands out for this world.
    EffectWorld record() const;
    // True when `w` describes exactly this world (same address, size, rowbytes).
    bool matches(const EffectWorld& w) const;
    // True while no guard byte (before, after, or in a row's padding) has changed.
    bool guardsIntact() const;

    // What the pixel-format query reports for this world: the depth's code unless a test
    // asked for another.
    uint32_t reportedFormat = 0;

    // Name used in the host's call log: "c1" for the caller's worlds, "w1" for working ones.
    std::string name;
    bool working = false;
    EffectWorld callerRecord{};  // the record handed to the caller for its own worlds

private:
    WorldDepth depth_;
    int32_t width_, height_, rowbytes_;
    std::size_t size_;  // guard + rows + guard
    std::unique_ptr<unsigned char[]> storage_;
    unsigned char* data_;
};

}  // namespace corvel::standalone::detail
