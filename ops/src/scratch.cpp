#include "corvel/ops/scratch.h"

#include <cstdint>
#include <mutex>

namespace corvel {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCaching = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kCaching = false;
#else
constexpr bool kCaching = true;
#endif
#else
constexpr bool kCaching = true;
#endif

// A block is `capacity` bytes at a 64-byte boundary inside memory from operator new (so
// that a test's replaced operator new sees every allocation), whose address sits in the
// eight bytes before the block.
constexpr std::size_t kHeader = 64 + sizeof(void*);

void* allocate(std::size_t capacity) {
    void* raw = ::operator new(capacity + kHeader);
    const auto at = (reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*) + 63) & ~std::uintptr_t{63};
    void* block = reinterpret_cast<void*>(at);
    std::memcpy(static_cast<unsigned char*>(block) - sizeof(void*), &raw, sizeof raw);
    return block;
}

void deallocate(void* block) noexcept {
    void* raw = nullptr;
    std::memcpy(&raw, static_cast<unsigned char*>(block) - sizeof(void*), sizeof raw);
    ::operator delete(raw);
}

struct Cache {
    struct Entry {
        void* block = nullptr;
        std::size_t capacity = 0;
        unsigned long long given = 0;  // when it came back, in gives
    };
    std::mutex mu;
    Entry entries[kScratchCacheBlocks];
    std::size_t bytes = 0;
    unsigned long long gives = 0;

    // At the library's unloading (the process's end, or a host that unloads the plug-in)
    // the blocks kept go back to the heap.
    ~Cache() {
        for (Entry& e : entries)
            if (e.block) deallocate(std::exchange(e.block, nullptr));
    }
};

Cache& cache() {
    static Cache c;
    return c;
}

}  // namespace

namespace detail {

void* takeScratch(std::size_t bytes, std::size_t& capacity) {
    if (kCaching && bytes >= kScratchMinCached) {
        Cache& c = cache();
        std::lock_guard lock(c.mu);
        Cache::Entry* best = nullptr;
        for (Cache::Entry& e : c.entries)
            if (e.block && e.capacity >= bytes && e.capacity / 2 <= bytes && (!best || e.capacity < best->capacity))
                best = &e;
        if (best) {
            void* block = std::exchange(best->block, nullptr);
            capacity = best->capacity;
            c.bytes -= best->capacity;
            return block;
        }
    }
    // Whole pages, so that near sizes (another radius, another strip width) share blocks.
    capacity = bytes >= kScratchMinCached ? (bytes + 4095) / 4096 * 4096 : bytes;
    return allocate(capacity);
}

void giveScratch(void* block, std::size_t capacity) noexcept {
    if (!kCaching || capacity < kScratchMinCached || capacity > kScratchCacheBytes) {
        deallocate(block);
        return;
    }
    Cache& c = cache();
    void* evicted[kScratchCacheBlocks];
    int nEvicted = 0;
    {
        std::lock_guard lock(c.mu);
        for (;;) {
            Cache::Entry* oldest = nullptr;
            int used = 0;
            for (Cache::Entry& e : c.entries) {
                if (!e.block) continue;
                ++used;
                if (!oldest || e.given < oldest->given) oldest = &e;
            }
            if (used < kScratchCacheBlocks && c.bytes + capacity <= kScratchCacheBytes) break;
            evicted[nEvicted++] = std::exchange(oldest->block, nullptr);
            c.bytes -= oldest->capacity;
        }
        for (Cache::Entry& e : c.entries) {
            if (e.block) continue;
            e = Cache::Entry{block, capacity, ++c.gives};
            c.bytes += capacity;
            break;
        }
    }
    for (int i = 0; i < nEvicted; ++i) deallocate(evicted[i]);
}

}  // namespace detail

std::size_t scratchCachedBytes() {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    return c.bytes;
}

}  // namespace corvel
