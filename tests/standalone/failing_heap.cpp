/*
 * Replaces global operator new and delete with malloc and free, and counts allocations while armed
 * so that the chosen one throws.
 */
#include "failing_heap.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> gFailAt{-1};
std::atomic<long> gCount{0};
std::atomic<bool> gFailed{false};
}  // namespace

namespace corvel::testing {
void failAllocationAt(long n) {
    if (n >= 0) {
        gFailed = false;
        gCount = 0;
    }
    gFailAt = n;
}
bool allocationFailed() { return gFailed; }
}  // namespace corvel::testing

void* operator new(std::size_t size) {
    const long failAt = gFailAt.load();
    // The post-increment gives each allocation its own number, so 0 throws at the next one.
    if (failAt >= 0 && gCount++ == failAt) {
        gFailed = true;
        throw std::bad_alloc();
    }
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
