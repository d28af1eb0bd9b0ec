#include "world_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvel::standalone::detail {

namespace {

#if defined(__SSE2__)
// Stores the 16-byte blocks of [p, p + n) that lie on 16-byte boundaries with next(offset)
// bypassing the caches; returns how many bytes lead up to the first such block, and sets
// `body` to the bytes the blocks cover. The caller does the ends itself.
template <class Next>
std::size_t streamBlocks(unsigned char* p, std::size_t n, std::size_t& body, Next&& next) {
    const std::size_t head = std::min(n, (16 - reinterpret_cast<std::uintptr_t>(p) % 16) % 16);
    body = (n - head) & ~std::size_t{15};
    for (std::size_t i = head; i < head + body; i += 16)
        _mm_stream_si128(reinterpret_cast<__m128i*>(p + i), next(i));
    _mm_sfence();  // the streamed stores are seen before anything written after them
    return head;
}
#endif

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
    const std::size_t head = streamBlocks(dst, n, body, [&](std::size_t i) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    });
    std::memcpy(dst, src, head);
    std::memcpy(dst + head + body, src + head + body, n - head - body);
#else
    std::memcpy(dst, src, n);
#endif
}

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

    // All rows are filled in one go, streamed out when the world is large; then the
    // guards go in front, in each row's padding and behind.
    auto writeGuards = [this](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) storage_[i] = guardByte(i);
    };
    const std::size_t pixelBytes = size_ - 2 * kGuardBytes;
    if (pixelBytes >= kStreamBytes)
        streamFill(data_, clear ? 0 : kUnclearedByte, pixelBytes);
    else
        std::memset(data_, clear ? 0 : kUnclearedByte, pixelBytes);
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
