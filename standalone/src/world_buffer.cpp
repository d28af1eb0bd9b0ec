#include "world_buffer.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace corvel::standalone::detail {

namespace {

// A position-dependent pattern, so an overwrite with any single constant byte shows.
unsigned char guardByte(std::size_t offset) { return static_cast<unsigned char>(0xA5u ^ (offset * 29u)); }

// Pixel bytes of a world that was not asked to be cleared: something other than zero,
// so an effect that relies on uncleared memory being clear is caught.
constexpr unsigned char kUnclearedByte = 0xCD;

// Under AddressSanitizer disposed worlds are really freed, so that a use after disposal
// is reported instead of landing in a recycled block.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPoolEnabled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPoolEnabled = false;
#else
constexpr bool kPoolEnabled = true;
#endif
#else
constexpr bool kPoolEnabled = true;
#endif

}  // namespace

WorldBuffer::WorldBuffer(WorldDepth depth, int32_t width, int32_t height, int32_t padding, bool clear,
                         StoragePool* pool)
    : reportedFormat(pixelFormatCode(depth)), depth_(depth), width_(width), height_(height) {
    if (width < 0 || height < 0 || padding < 0) throw std::invalid_argument("negative world size");
    const int64_t pad = (static_cast<int64_t>(padding) + 15) / 16 * 16;
    const int64_t rowbytes = static_cast<int64_t>(width) * pixelSize(depth) + pad;
    const int64_t rows = rowbytes * height;
    // Stay well inside what a 32-bit rowbytes and a sane test machine can hold.
    if (rowbytes > std::numeric_limits<int32_t>::max() || rows > (int64_t{1} << 34)) throw std::bad_alloc();
    rowbytes_ = static_cast<int32_t>(rowbytes);
    size_ = static_cast<std::size_t>(rows) + 2 * kGuardBytes;
    storage_ = pool ? pool->take(size_) : nullptr;
    if (!storage_) storage_.reset(new unsigned char[size_]);
    data_ = storage_.get() + kGuardBytes;

    // All rows are filled in one call, which lets the C library stream a large world out
    // without first reading every cache line in; then the guards go in front, in each
    // row's padding and behind.
    auto writeGuards = [this](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) storage_[i] = guardByte(i);
    };
    std::memset(data_, clear ? 0 : kUnclearedByte, size_ - 2 * kGuardBytes);
    writeGuards(0, kGuardBytes);
    const auto rowPixels = static_cast<std::size_t>(rowPixelBytes());
    for (int32_t y = 0; y < height_; ++y) {
        const std::size_t rowStart = kGuardBytes + static_cast<std::size_t>(y) * static_cast<std::size_t>(rowbytes_);
        writeGuards(rowStart + rowPixels, rowStart + static_cast<std::size_t>(rowbytes_));
    }
    writeGuards(size_ - kGuardBytes, size_);
}

void WorldBuffer::recycleInto(StoragePool& pool) {
    pool.give(std::move(storage_), size_);
    data_ = nullptr;
}

std::unique_ptr<unsigned char[]> StoragePool::take(std::size_t size) {
    for (Block& b : blocks_) {
        if (b.memory && b.size == size) {
            b.size = 0;
            return std::move(b.memory);
        }
    }
    // The frame size or depth changed: the blocks kept are of no further use and are freed
    // before the new world's memory is taken, not held on top of it.
    for (Block& b : blocks_) {
        b.memory.reset();
        b.size = 0;
    }
    return nullptr;
}

void StoragePool::give(std::unique_ptr<unsigned char[]> memory, std::size_t size) noexcept {
    if (!kPoolEnabled || !memory) return;
    // A free slot, else the first one: the newest blocks are the likeliest to fit next.
    Block* slot = &blocks_[0];
    for (Block& b : blocks_) {
        if (!b.memory) {
            slot = &b;
            break;
        }
    }
    slot->memory = std::move(memory);
    slot->size = size;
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
        for (std::size_t i = rowStart + rowPixels; i < rowStart + static_cast<std::size_t>(rowbytes_); ++i)
            if (storage_[i] != guardByte(i)) return false;
    }
    return true;
}

}  // namespace corvel::standalone::detail
