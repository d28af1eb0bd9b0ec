// The memory behind one world of the standalone host: the pixel rows with their padding,
// framed by guard bytes, plus the bookkeeping the host's suites check calls against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "corvel/standalone/standalone_host.h"

namespace corvel::standalone::detail {

// Guard bytes before the first row and after the last one. A multiple of 16, so the
// first row keeps the allocation's alignment.
inline constexpr std::size_t kGuardBytes = 64;

// The memory of disposed working worlds, kept for the next world of the same byte size:
// a render allocates the same few worlds every frame, and fresh memory costs a page fault
// per page on first touch, more than clearing it does. Holds at most kBlocks blocks (a
// render's working worlds); giving a block back never allocates.
class StoragePool {
public:
    static constexpr int kBlocks = 4;

    // A block of exactly `size` bytes, or null when none is kept; then every block kept
    // (all of another size) is freed.
    std::unique_ptr<unsigned char[]> take(std::size_t size);
    // Keeps `memory` (of `size` bytes) in a free slot, or in place of a kept block.
    void give(std::unique_ptr<unsigned char[]> memory, std::size_t size) noexcept;

private:
    struct Block {
        std::unique_ptr<unsigned char[]> memory;
        std::size_t size = 0;
    };
    Block blocks_[kBlocks];
};

// Fills and copies with non-temporal stores, for worlds of kStreamBytes and more: a
// frame-sized world is far larger than the caches and is not read right after it is
// filled, so ordinary stores would first read every cache line in only to write it back.
// Smaller worlds take the C library's own functions. `streamCopy` takes blocks that do
// not overlap.
inline constexpr std::size_t kStreamBytes = std::size_t{8} << 20;
void streamFill(unsigned char* p, unsigned char byte, std::size_t n);
void streamCopy(unsigned char* dst, const unsigned char* src, std::size_t n);

class WorldBuffer {
public:
    // Rows of width * pixelSize bytes followed by `padding` bytes (rounded up to a
    // multiple of 16), taken from `pool` when it holds a block of that size. Every byte is
    // written: pixels cleared (or filled with a non-zero byte), guards rewritten. Throws
    // std::bad_alloc when the world is too large.
    WorldBuffer(WorldDepth depth, int32_t width, int32_t height, int32_t padding, bool clear,
                StoragePool* pool = nullptr);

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
