// Memory for an operator's large temporaries (line buffers, planes, rings), reused from
// call to call. Fresh memory costs a page fault per page on first touch, served on one
// thread with the kernel zeroing every page, and a heap hands large blocks back to the
// system when they are freed (Windows' heap does, and so does glibc's once a thread's heap
// shrinks): the same temporaries taken every frame would cost those faults every frame.
//
// Blocks of kScratchMinCached bytes and more go back to a cache shared by every thread of
// the process when released, bounded (kScratchCacheBlocks blocks, kScratchCacheBytes
// bytes; the oldest go first), and a later request of at most a block's size and at least
// half of it takes that block. Smaller ones are the heap's. The cache holds memory only:
// nothing that one call computes reaches another (every temporary is written before it is
// read, or cleared when asked), so the operators keep no state between calls as far as any
// caller can tell. Thread-safe. Under AddressSanitizer nothing is cached, so that a use
// after release is reported.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace corvel {

inline constexpr std::size_t kScratchMinCached = std::size_t{64} << 10;
inline constexpr std::size_t kScratchCacheBytes = std::size_t{128} << 20;
inline constexpr int kScratchCacheBlocks = 128;

namespace detail {
// At least `bytes` bytes, 64-byte aligned; `capacity` receives the block's size. Throws
// std::bad_alloc.
void* takeScratch(std::size_t bytes, std::size_t& capacity);
void giveScratch(void* block, std::size_t capacity) noexcept;
}  // namespace detail

// Bytes the cache holds now (for tests).
std::size_t scratchCachedBytes();

// An array of `count` values of a trivial type, from the scratch memory; its contents are
// undefined unless made by zeroed(). Move-only, released when it goes.
template <class T>
class Scratch {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
    static_assert(alignof(T) <= 64);

public:
    Scratch() = default;
    explicit Scratch(std::size_t count) { reset(count); }
    static Scratch zeroed(std::size_t count) {
        Scratch s(count);
        if (count) std::memset(static_cast<void*>(s.data_), 0, count * sizeof(T));
        return s;
    }
    ~Scratch() { release(); }
    Scratch(Scratch&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
    Scratch& operator=(Scratch&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // Releases what it holds, then takes `count` values (none for 0).
    void reset(std::size_t count) {
        release();
        if (count == 0) return;
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        data_ = static_cast<T*>(detail::takeScratch(count * sizeof(T), capacity_));
    }
    void reset() noexcept { release(); }

    T* get() const { return data_; }
    T& operator[](std::size_t i) const { return data_[i]; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    void release() noexcept {
        if (data_) detail::giveScratch(data_, capacity_);
        data_ = nullptr;
        capacity_ = 0;
    }
    T* data_ = nullptr;
    std::size_t capacity_ = 0;
};

}  // namespace corvel
