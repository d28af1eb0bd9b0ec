/*
 * Lays out, fills and checks the memory of pixel worlds and recycles it through a bounded pool. A
 * WorldBuffer gets its block from StoragePool::obtain, fills it in bands and writes
 * position-dependent guards; guardsIntact later recomputes the same bytes, and recycleInto returns
 * the block through give. The pool's slots, byte count and command counter are shared under one
 * mutex with a thread that frees idle memory. A Reservation allocates blocks up front, lets
 * several threads touch their pages through help, and hands them to the pool in finish once the
 * helpers have returned.
 */
#include "world_buffer.h"

#include "process_id.h"
#include "worker_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace corvel::standalone::detail {

namespace {

#if defined(__SSE2__)
// Stores the 16-byte blocks of [p, p + n) that lie on 16-byte boundaries with next(offset)
// bypassing the caches; returns how many bytes lead up to the first such block, and sets
// `body` to the bytes the blocks cover. The caller does the ends itself.
template <class Next>
std::size_t streamBlocks(unsigned char* p, std::size_t n, std::size_t& body, Next&& next) {
    // With p % 16 == 5 the head is 11 bytes; the outer % 16 turns the 16 of an aligned p into 0.
    // For n = 100 the body is then 89 rounded down to 80, which leaves 9 bytes for the caller.
    const std::size_t head = std::min(n, (16 - reinterpret_cast<std::uintptr_t>(p) % 16) % 16);
    body = (n - head) & ~std::size_t{15};
    for (std::size_t i = head; i < head + body; i += 16)
        _mm_stream_si128(reinterpret_cast<__m128i*>(p + i), next(i));
    _mm_sfence();  // the streamed stores are seen before anything written after them
    return head;
}
#endif

#if defined(__linux__)
// MADV_POPULATE_WRITE (Linux 5.14); older kernels refuse it and the pages are touched
// one by one.
#if defined(MADV_POPULATE_WRITE)
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;
#endif
#endif

// A position-dependent pattern, so an overwrite with any single constant byte shows.
unsigned char guardByte(std::size_t offset) { return static_cast<unsigned char>(0xA5u ^ (offset * 29u)); }

// Pixel bytes of a world that was not asked to be cleared: something other than zero,
// so an effect that relies on uncleared memory being clear is caught.
constexpr unsigned char kUnclearedByte = 0xCD;

}  // namespace

// Writes zeros into the block, so it belongs only on memory whose contents do not matter yet. The
// pointer is volatile so that the compiler cannot drop stores nobody reads.
void touchPages(unsigned char* p, std::size_t n) noexcept {
    auto* bytes = static_cast<volatile unsigned char*>(p);
#if defined(__linux__)
    // The kernel maps the pages in one call, without a fault per page.
    const std::uintptr_t page = 4096;
    // Only whole pages go to madvise: the start is rounded up and the end down. For p = 0x1010 and
    // n = 0x3000 the call covers 0x2000 to 0x4000, and the single writes below map the partial
    // pages at both ends.
    const auto first = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(page - 1);
    if (last > first && ::madvise(reinterpret_cast<void*>(first), last - first, kPopulateWrite) == 0) {
        if (first > reinterpret_cast<std::uintptr_t>(p)) bytes[0] = 0;
        if (last < reinterpret_cast<std::uintptr_t>(p) + n) bytes[n - 1] = 0;
        return;
    }
#endif
    // A write to one byte of every page maps it.
    for (std::size_t i = 0; i < n; i += 4096) bytes[i] = 0;
    // Steps of 4096 from an unaligned p can miss the last page. Starting 4000 bytes into a page
    // with n = 5000, the loop writes at 4000 and 8096, while the last byte, 8999, lies on a third
    // page.
    if (n) bytes[n - 1] = 0;
}

void streamFill(unsigned char* p, unsigned char byte, std::size_t n) {
#if defined(__SSE2__)
    const __m128i v = _mm_set1_epi8(static_cast<char>(byte));
    std::size_t body = 0;
    const std::size_t head = streamBlocks(p, n, body, [&](std::size_t) { return v; });
    std::memset(p, byte, head);
    std::memset(p + head + body, byte, n - head - body);
#else
    std::memset(p, byte, n);
#endif
}

void streamCopy(unsigned char* dst, const unsigned char* src, std::size_t n) {
#if defined(__SSE2__)
    std::size_t body = 0;
    // Offsets are aligned for dst alone, so src needs the unaligned load.
    const std::size_t head = streamBlocks(dst, n, body, [&](std::size_t i) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    });
    std::memcpy(dst, src, head);
    std::memcpy(dst + head + body, src + head + body, n - head - body);
#else
    std::memcpy(dst, src, n);
#endif
}

void inBands(WorkerPool* workers, int threads, std::size_t bytes, int64_t units,
             const std::function<void(int64_t first, int64_t last)>& part) {
    if (units <= 0) return;
    // Never more parts than units and never fewer than one, so no part is empty.
    const int64_t parts = workers && bytes >= kBandBytes ? std::min<int64_t>(std::max(threads, 1), units) : 1;
    if (parts == 1) {
        part(0, units);
        return;
    }
    // Neighbours compute their common bound the same way, so the runs meet without gap or overlap:
    // 10 units in 3 parts give [0, 3), [3, 6) and [6, 10).
    workers->run(static_cast<int>(parts), [&](int t) { part(units * t / parts, units * (t + 1) / parts); });
}

WorldBuffer::WorldBuffer(WorldDepth depth, int32_t width, int32_t height, int32_t padding, bool clear,
                         StoragePool* pool, WorkerPool* workers, int threads)
    : reportedFormat(pixelFormatCode(depth)), depth_(depth), width_(width), height_(height) {
    size_ = storageBytes(depth, width, height, padding);
    // The same row size as in storageBytes, which has already thrown if it does not fit in 32
    // bits, so the cast loses nothing.
    rowbytes_ = static_cast<int32_t>(static_cast<int64_t>(width) * pixelSize(depth) +
                                     (static_cast<int64_t>(padding) + 15) / 16 * 16);
    if (pool)
        storage_ = pool->obtain(size_);
    else
        storage_.reset(new unsigned char[size_]);
    data_ = storage_.get() + kGuardBytes;

    // All rows are filled in one go, streamed out when the world is large; then the
    // guards go in front, in each row's padding and behind.
    auto writeGuards = [this](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) storage_[i] = guardByte(i);
    };
    // Covers the row padding too; the guards written afterwards replace the fill there.
    const std::size_t pixelBytes = size_ - 2 * kGuardBytes;
    const unsigned char byte = clear ? 0 : kUnclearedByte;
    // In runs of whole cache lines, one per thread.
    inBands(workers, threads, pixelBytes, static_cast<int64_t>((pixelBytes + 63) / 64), [&](int64_t first, int64_t last) {
        const auto from = static_cast<std::size_t>(first) * 64;
        // The last band is cut at the real end: 100 bytes make 2 units, and the second covers 64
        // to 100.
        const std::size_t n = std::min(pixelBytes, static_cast<std::size_t>(last) * 64) - from;
        // The size of the whole world decides, not that of the band, so a large world is streamed
        // even when one thread's share is small.
        if (pixelBytes >= kStreamBytes)
            streamFill(data_ + from, byte, n);
        else
            std::memset(data_ + from, byte, n);
    });
    // Must follow the fill, which would otherwise overwrite the guards in the row padding. Offsets
    // count from the start of storage_, not from data_, and guardsIntact has to use the same
    // origin.
    writeGuards(0, kGuardBytes);
    const auto rowPixels = static_cast<std::size_t>(rowPixelBytes());
    for (int32_t y = 0; y < height_; ++y) {
        const std::size_t rowStart = kGuardBytes + static_cast<std::size_t>(y) * static_cast<std::size_t>(rowbytes_);
        writeGuards(rowStart + rowPixels, rowStart + static_cast<std::size_t>(rowbytes_));
    }
    writeGuards(size_ - kGuardBytes, size_);
}

std::size_t WorldBuffer::storageBytes(WorldDepth depth, int32_t width, int32_t height, int32_t padding) {
    if (width < 0 || height < 0 || padding < 0) throw std::invalid_argument("negative world size");
    // Rounds up to a multiple of 16: 20 becomes 32, while 0 and 16 stay as they are.
    const int64_t pad = (static_cast<int64_t>(padding) + 15) / 16 * 16;
    const int64_t rowbytes = static_cast<int64_t>(width) * pixelSize(depth) + pad;
    const int64_t rows = rowbytes * height;
    // Stay well inside what a 32-bit rowbytes and a sane test machine can hold.
    if (rowbytes > std::numeric_limits<int32_t>::max() || rows > (int64_t{1} << 34)) throw std::bad_alloc();
    return static_cast<std::size_t>(rows) + 2 * kGuardBytes;
}

// Leaves storage_ null but size_ unchanged, so guardsIntact must be called before this, not after.
void WorldBuffer::recycleInto(StoragePool& pool) {
    pool.give(std::move(storage_), size_);
    data_ = nullptr;
}

// State of the thread that frees idle memory. `ending` and `lastUse` are read and written under
// the pool's mu_; `owner` records the process that started the thread, because a forked child
// inherits the record but not the thread.
struct StoragePool::Reaper {
    std::condition_variable wake;
    bool ending = false;
    std::chrono::steady_clock::time_point lastUse{};
    long owner = processId();
    std::thread thread;
};

StoragePool::StoragePool(std::size_t budget, int idleMilliseconds)
    : budget_(budget), idleMilliseconds_(std::max(0, idleMilliseconds)) {}

StoragePool::~StoragePool() {
    if (!reaper_) return;
    if (reaper_->owner != processId()) {
        // Forked: the reaper is the parent's; its record is left alone for good.
        (void)reaper_.release();
        return;
    }
    {
        std::lock_guard lock(mu_);
        reaper_->ending = true;
    }
    // The lock is released first: the thread needs mu_ to wake from its wait and see `ending`, so
    // joining while holding it would deadlock.
    reaper_->wake.notify_one();
    reaper_->thread.join();
}

// The caller holds mu_ and passes a slot that has memory. kept_ is lowered before the size it
// depends on is cleared.
void StoragePool::freeLocked(Block& b) noexcept {
    kept_ -= b.size;
    b.memory.reset();
    b.size = 0;
}

std::unique_ptr<unsigned char[]> StoragePool::take(std::size_t size) {
    std::lock_guard lock(mu_);
    Block* found = nullptr;
    // Among blocks of the exact size the one given back last wins.
    for (Block& b : blocks_)
        if (b.memory && b.size == size && (!found || b.used > found->used)) found = &b;
    if (!found) {
        // A miss clears out stale sizes: a block given in command 5 survives through command 8 and
        // is freed at a miss in command 9, as 5 + 3 < 9.
        for (Block& b : blocks_)
            if (b.memory && b.command + 3 < command_) freeLocked(b);
        return nullptr;
    }
    if (reaper_) reaper_->lastUse = std::chrono::steady_clock::now();
    kept_ -= found->size;
    found->size = 0;
    return std::move(found->memory);
}

void StoragePool::give(std::unique_ptr<unsigned char[]> memory, std::size_t size) noexcept {
    // `memory` is owned by the parameter, so returning here frees it.
    if (!kPoolKeepsMemory || !memory || size > budget_) return;
    std::unique_lock lock(mu_);
    // The least recently given blocks make room, in slots and in bytes.
    for (;;) {
        Block* oldest = nullptr;
        int used = 0;
        for (Block& b : blocks_) {
            if (!b.memory) continue;
            ++used;
            if (!oldest || b.used < oldest->used) oldest = &b;
        }
        // With a budget of 100, 80 kept and 30 arriving, blocks are freed until at most 70 remain.
        // An empty pool passes this test, since size is within the budget, so `oldest` is not null
        // below.
        if (used < kBlocks && kept_ + size <= budget_) break;
        freeLocked(*oldest);
    }
    for (Block& b : blocks_) {
        if (b.memory) continue;
        b.memory = std::move(memory);
        b.size = size;
        b.used = ++gives_;
        b.command = command_;
        kept_ += size;
        break;
    }
    if (!reaper_) {
        try {
            auto reaper = std::make_unique<Reaper>();
            // The thread holds a plain pointer to the Reaper, which stays valid when reaper_ takes
            // ownership because the object itself does not move. It blocks on mu_ until this give
            // lets go, and by then lastUse is set.
            reaper->thread = withSignalsHeld([&] { return std::thread([this, r = reaper.get()] {
                std::unique_lock hold(mu_);
                const auto idle = std::chrono::milliseconds(idleMilliseconds_);
                while (!r->ending) {
                    // Nothing to free, so no deadline: it sleeps until a give or the destructor
                    // notifies it.
                    if (kept_ == 0) {
                        r->wake.wait(hold);
                    } else if (std::chrono::steady_clock::now() >= r->lastUse + idle) {
                        for (Block& b : blocks_)
                            if (b.memory) freeLocked(b);
                    } else {
                        // A take or give may move lastUse on during the wait; the loop then finds
                        // the deadline not yet reached and waits again for the later one.
                        r->wake.wait_until(hold, r->lastUse + idle);
                    }
                }
            }); });
            reaper_ = std::move(reaper);
        } catch (...) {
            // No thread to be had: the memory is kept until the pool goes, still bounded.
        }
    }
    if (reaper_) {
        reaper_->lastUse = std::chrono::steady_clock::now();
        lock.unlock();
        reaper_->wake.notify_one();
    }
}

std::unique_ptr<unsigned char[]> StoragePool::obtain(std::size_t size) {
    if (auto kept = take(size)) return kept;
    try {
        return std::unique_ptr<unsigned char[]>(new unsigned char[size]);
    } catch (const std::bad_alloc&) {
        // A second failure, with the kept blocks gone, goes to the caller as bad_alloc.
        release();
        return std::unique_ptr<unsigned char[]>(new unsigned char[size]);
    }
}

int StoragePool::blocksOfSize(std::size_t size) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const Block& b : blocks_) n += b.memory && b.size == size ? 1 : 0;
    return n;
}

Reservation::Reservation(StoragePool& pool, std::size_t size, int count)
    : pool_(pool), size_(size), runsPerBlock_((size + kRun - 1) / kRun) {
    if (!kPoolKeepsMemory || size == 0) return;
    // Starts at the number already kept: with 2 kept and a count of 5, three are allocated.
    for (int k = pool.blocksOfSize(size); k < std::min(count, StoragePool::kBlocks); ++k) {
        std::unique_ptr<unsigned char[]> memory(new (std::nothrow) unsigned char[size]);
        if (!memory) break;
        blocks_.push_back(std::move(memory));
    }
}

void Reservation::help() noexcept {
    const std::size_t runs = runsPerBlock_ * blocks_.size();
    // The shared counter hands each run to exactly one thread. A block of 2.5 MiB has 3 runs, so
    // with two blocks k = 5 is block 1 at 2 MiB, with half a MiB left to touch.
    for (std::size_t k = next_.fetch_add(1); k < runs; k = next_.fetch_add(1)) {
        const std::size_t at = k % runsPerBlock_ * kRun;
        touchPages(blocks_[k / runsPerBlock_].get() + at, std::min(kRun, size_ - at));
    }
}

void Reservation::finish() noexcept {
    for (auto& memory : blocks_) pool_.give(std::move(memory), size_);
    // Drops the emptied pointers, so that a later help() finds no runs instead of touching null
    // blocks.
    blocks_.clear();
}

void StoragePool::nextCommand() noexcept {
    std::lock_guard lock(mu_);
    ++command_;
}

void StoragePool::release() noexcept {
    std::lock_guard lock(mu_);
    for (Block& b : blocks_)
        if (b.memory) freeLocked(b);
}

std::size_t StoragePool::bytesKept() const {
    std::lock_guard lock(mu_);
    return kept_;
}

int StoragePool::blocksKept() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const Block& b : blocks_) n += b.memory ? 1 : 0;
    return n;
}

EffectWorld WorldBuffer::record() const {
    EffectWorld w{};
    w.worldFlags = depth_ == WorldDepth::k16 ? kWorldFlagDeep : 0;
    if (working) w.worldFlags |= kWorldFlagWriteable;
    w.data = data_;
    w.rowbytes = rowbytes_;
    w.width = width_;
    w.height = height_;
    w.extentHint = HostRect{0, 0, width_, height_};
    w.pixelAspectRatio = HostRatio{1, 1};
    return w;
}

bool WorldBuffer::matches(const EffectWorld& w) const {
    return w.data == data_ && w.width == width_ && w.height == height_ && w.rowbytes == rowbytes_;
}

bool WorldBuffer::guardsIntact() const {
    const std::size_t rowsStart = kGuardBytes;
    const std::size_t rowsEnd = size_ - kGuardBytes;
    for (std::size_t i = 0; i < rowsStart; ++i)
        if (storage_[i] != guardByte(i)) return false;
    for (std::size_t i = rowsEnd; i < size_; ++i)
        if (storage_[i] != guardByte(i)) return false;
    const auto rowPixels = static_cast<std::size_t>(rowPixelBytes());
    for (int32_t y = 0; y < height_; ++y) {
        const std::size_t rowStart = rowsStart + static_cast<std::size_t>(y) * static_cast<std::size_t>(rowbytes_);
        // Checks the padding only, from the end of the pixels to the next row; pixels may change
        // freely.
        for (std::size_t i = rowStart + rowPixels; i < rowStart + static_cast<std::size_t>(rowbytes_); ++i)
            if (storage_[i] != guardByte(i)) return false;
    }
    return true;
}

}  // namespace corvel::standalone::detail
