// The two ways an operator's pass is split into bands (corvel/ops/bands.h): whole rows in
// blocks, and strips of whole columns seen as worlds of their own.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "corvel/ops/bands.h"
#include "corvel/ops/pixel_world.h"

namespace corvel {

// Rows [y, y + n) of a world, as a world of their own.
inline PixelWorld rowsOf(const PixelWorld& world, int32_t y, int32_t n) {
    return PixelWorld{world.width, n, world.rowbytes,
                      static_cast<unsigned char*>(world.data) + static_cast<std::ptrdiff_t>(y) * world.rowbytes};
}

// Calls f(y0, y1) for bands of rows [y0, y1) covering rows 0 .. height - 1, each band whole
// blocks of `block` rows from row 0 (the last block may be short), so that a band's rows are
// exactly the blocks the one-thread pass walks.
template <class F>
void spreadRows(const BandRunner* runner, int32_t height, int32_t block, F&& f) {
    const int32_t units = (height + block - 1) / block;
    const int32_t bands = bandCount(runner, units, 4);
    runBands(runner, bands, [&](int32_t b) {
        const int32_t y0 = bandStart(b, bands, units) * block;
        const int32_t y1 = std::min(height, bandStart(b + 1, bands, units) * block);
        if (y0 < y1) f(y0, y1);
    });
}

// Calls f(strip) for strips of whole columns covering the world, each strip the world's
// columns [x0, x1) as a world of its own (same rows, same row bytes), x0 and x1 multiples of
// `group` columns but for the last. Groups are at least 64 bytes of a row, so two threads
// writing neighbouring strips share at most the cache line a strip boundary falls in.
template <class D, class F>
void spreadColumns(const BandRunner* runner, const PixelWorld& world, int32_t group, F&& f) {
    constexpr int32_t kMinGroupBytes = 64;
    const int32_t minGroup = static_cast<int32_t>((kMinGroupBytes + kPixelSize<D> - 1) / kPixelSize<D>);
    group = std::max(group, minGroup);
    const int32_t units = (world.width + group - 1) / group;
    const int32_t bands = bandCount(runner, units, 1);
    runBands(runner, bands, [&](int32_t b) {
        const int32_t x0 = bandStart(b, bands, units) * group;
        const int32_t x1 = std::min(world.width, bandStart(b + 1, bands, units) * group);
        if (x0 >= x1) return;
        const PixelWorld strip{x1 - x0, world.height, world.rowbytes, pixelAt<D>(world, x0, 0)};
        f(strip);
    });
}

// The bands of a pass whose bands walk rows and columns in one go: `count` bands of whole
// blocks of `block` rows, as spreadRows splits them, one per thread.
struct RowBands {
    RowBands(const BandRunner* runner, int32_t rows, int32_t blockRows)
        : height(rows), block(blockRows), units((rows + blockRows - 1) / blockRows), count(bandCount(runner, units, 1)) {}
    int32_t first(int32_t b) const { return std::min(height, bandStart(b, count, units) * block); }
    int32_t end(int32_t b) const { return std::min(height, bandStart(b + 1, count, units) * block); }
    // Rows of the lowest band.
    int32_t lowest() const {
        int32_t low = height;
        for (int32_t b = 0; b < count; ++b) low = std::min(low, end(b) - first(b));
        return low;
    }
    int32_t height, block, units, count;
};

// Work done once per band that a neighbouring band may need before the band itself comes
// to it (the band's edge rows as they are before it writes them over). ensure(b, make)
// runs make() on the first thread that asks for band b and makes the others wait for it;
// make() itself waits for nothing, so nobody waits long. A failure in make() is thrown
// there, and a std::bad_alloc to those who wait for it.
class BandOnce {
public:
    explicit BandOnce(int32_t count) : state_(new std::atomic<int>[static_cast<std::size_t>(count)]) {
        for (int32_t b = 0; b < count; ++b) state_[static_cast<std::size_t>(b)].store(kNone, std::memory_order_relaxed);
    }
    template <class F>
    void ensure(int32_t b, F&& make) {
        std::atomic<int>& st = state_[static_cast<std::size_t>(b)];
        int s = kNone;
        if (st.compare_exchange_strong(s, kMaking, std::memory_order_acq_rel)) {
            try {
                make();
            } catch (...) {
                st.store(kFailed, std::memory_order_release);
                throw;
            }
            st.store(kDone, std::memory_order_release);
            return;
        }
        while ((s = st.load(std::memory_order_acquire)) == kMaking) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (s == kFailed) throw std::bad_alloc();
    }

private:
    enum : int { kNone, kMaking, kDone, kFailed };
    std::unique_ptr<std::atomic<int>[]> state_;
};

}  // namespace corvel
