// The vectorised conversions between RGBA buffers and ARGB worlds against a plain
// version written from the mappings (each value through fromFile / toFile, alpha moved),
// on random values of every file type and depth, widths that leave every tail length,
// rows with padding (never written), bands on the host's threads, and every 8- and 16-bit
// value once.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "corvel/runner/convert.h"
#include "corvel/runner/effect.h"

namespace corvel::runner {
namespace {

// File alpha at index 3 goes to channel 0 and the colours move up by one, so a pixel 10, 20, 30,
// 40 is converted in the order 40, 10, 20, 30. Only width * 4 values are written, which leaves row
// padding as the caller filled it.
template <class D, class T>
void plainToWorld(const T* src, int32_t width, typename D::Channel* dst) {
    for (int32_t x = 0; x < width; ++x) {
        dst[4 * x + 0] = fromFile<D>(src[4 * x + 3]);
        for (int c = 0; c < 3; ++c) dst[4 * x + 1 + c] = fromFile<D>(src[4 * x + c]);
    }
}

// The inverse order: channel 0 goes to index 3 and the colours move down by one.
template <class D>
void plainToRgba(const typename D::Channel* src, int32_t width, FileChannel<D>* dst) {
    for (int32_t x = 0; x < width; ++x) {
        dst[4 * x + 3] = toFile(src[4 * x + 0]);
        for (int c = 0; c < 3; ++c) dst[4 * x + c] = toFile(src[4 * x + 1 + c]);
    }
}

// Random values of T: integers over their whole range; floats mostly in and around 0..1,
// with NaNs (of several payloads), infinities, signed zeros, tiny and huge values.
template <class T>
T randomValue(std::mt19937& rng) {
    if constexpr (std::is_floating_point_v<T>) {
        // One draw in eight is a raw bit pattern, one in eight comes from the list, and the other
        // six lie in -0.25..1.25, so about a third of those fall outside 0..1.
        switch (rng() % 8) {
            case 0: return std::bit_cast<float>(static_cast<uint32_t>(rng()));
            case 1: {
                // The two half steps, of 1/255 and of 1/32768, sit where rounding to nearest
                // changes its answer, and nextafter gives the largest float below 1.
                const float special[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                                         std::bit_cast<float>(0x7F800001u), std::numeric_limits<float>::infinity(),
                                         -std::numeric_limits<float>::infinity(), 0.0f, -0.0f, 1.0f,
                                         std::numeric_limits<float>::denorm_min(), 1e-30f, 0.5f / 255.0f,
                                         0.5f / 32768.0f, std::nextafter(1.0f, 0.0f), 1e30f};
                return special[rng() % std::size(special)];
            }
            default: return std::uniform_real_distribution<float>(-0.25f, 1.25f)(rng);
        }
    } else {
        // rng() yields 32 bits and the cast keeps the low 8 or 16, so each value of T is equally
        // likely.
        return static_cast<T>(rng());
    }
}

// Floats are compared as bits because == would reject two identical NaNs and accept 0.0 for -0.0.
template <class T>
bool same(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
    else return a == b;
}

template <class T>
const char* typeName() {
    return std::is_same_v<T, uint8_t> ? "uint8" : std::is_same_v<T, uint16_t> ? "uint16" : "float";
}

// One file type into one depth and, for the type that depth writes, back.
template <class D, class T>
void checkPair(std::mt19937& rng) {
    using C = typename D::Channel;
    const int threads[] = {1, 3};
    for (const int32_t width : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 33, 250, 1031}) {
        // Seven is not a multiple of four, so with it rows do not start a whole number of pixels
        // apart.
        for (const int32_t padValues : {0, 4, 7}) {
            SCOPED_TRACE(std::string(typeName<T>()) + " into depth " + std::to_string(static_cast<int>(D::depth)) +
                         ", width " + std::to_string(width) + ", padding " + std::to_string(padValues));
            const int32_t height = width > 1000 ? 300 : 5;  // large enough for bands on threads
            const auto srcStride = static_cast<std::size_t>(width) * 4 + static_cast<std::size_t>(padValues);
            std::vector<T> src(srcStride * height);
            for (T& v : src) v = randomValue<T>(rng);
            const auto rowValues = static_cast<std::size_t>(width) * 4 + static_cast<std::size_t>(padValues);
            // Both buffers start as 77 and the plain loop stays inside the pixels, so comparing
            // them whole also catches a write to the padding of fast.
            std::vector<C> fast(rowValues * height, C(77)), plain(rowValues * height, C(77));
            const PixelWorld world{width, height, static_cast<int32_t>(rowValues * sizeof(C)), fast.data()};
            for (const int t : threads) {
                Effect effect;
                rgbaToWorld<D>(src.data(), srcStride, world, t == 1 ? RowBands{} : effect.rowBands(t));
                for (int32_t y = 0; y < height; ++y)
                    plainToWorld<D>(src.data() + y * srcStride, width, plain.data() + y * rowValues);
                for (std::size_t i = 0; i < fast.size(); ++i)
                    ASSERT_TRUE(same(fast[i], plain[i])) << "value " << i << " threads " << t;
            }
            // worldToRgba writes FileChannel<D>, so the way back runs only when T is that type.
            if constexpr (std::is_same_v<T, FileChannel<D>>) {
                // The world's own values back (any channel value the effect may leave).
                for (C& v : fast)
                    if constexpr (std::is_floating_point_v<C>) v = randomValue<C>(rng);
                    else v = static_cast<C>(rng() % (D::depth == PixelDepth::k16 ? 65536 : 256));
                // world still points into fast, so the values just drawn there are the ones
                // converted. The fill of 55 does for the output padding what 77 did above.
                std::vector<T> back(srcStride * height, T(55)), backPlain(srcStride * height, T(55));
                worldToRgba<D>(world, back.data(), srcStride);
                for (int32_t y = 0; y < height; ++y)
                    plainToRgba<D>(fast.data() + y * rowValues, width, backPlain.data() + y * srcStride);
                for (std::size_t i = 0; i < back.size(); ++i) ASSERT_TRUE(same(back[i], backPlain[i])) << "value " << i;
            }
        }
    }
}

// A copy's row, straight through a depth's channel values, against the two conversions
// through a world row; also in place.
template <class D, class T>
void checkThrough(std::mt19937& rng) {
    using C = typename D::Channel;
    for (const int32_t width : {0, 1, 3, 4, 255, 256, 257, 600}) {
        SCOPED_TRACE(std::string(typeName<T>()) + " through depth " + std::to_string(static_cast<int>(D::depth)) +
                     ", width " + std::to_string(width));
        std::vector<T> src(static_cast<std::size_t>(width) * 4);
        for (T& v : src) v = randomValue<T>(rng);
        std::vector<C> world(src.size());
        // through has one spare pixel of nines past the row; the second loop below expects them
        // untouched.
        std::vector<FileChannel<D>> viaWorld(src.size()), through(src.size() + 4, FileChannel<D>(9));
        plainToWorld<D>(src.data(), width, world.data());
        plainToRgba<D>(world.data(), width, viaWorld.data());
        rgbaRowThroughDepth<D>(src.data(), width, through.data());
        for (std::size_t i = 0; i < viaWorld.size(); ++i) ASSERT_TRUE(same(through[i], viaWorld[i])) << "value " << i;
        for (std::size_t i = viaWorld.size(); i < through.size(); ++i) ASSERT_TRUE(same(through[i], FileChannel<D>(9)));
        if constexpr (std::is_same_v<T, FileChannel<D>>) {
            // This comes last because it overwrites src, and it needs input and output of one type
            // to share the buffer.
            rgbaRowThroughDepth<D>(src.data(), width, src.data());
            for (std::size_t i = 0; i < src.size(); ++i) ASSERT_TRUE(same(src[i], viaWorld[i])) << "in place, value " << i;
        }
    }
}

TEST(ConvertAgainstPlainVersion, ACopysRowThroughEachDepth) {
    std::mt19937 rng(33);
    for (const PixelDepth depth : {PixelDepth::k8, PixelDepth::k16, PixelDepth::kFloat}) {
        // withDepth hands the lambda an object of the depth's type, and decltype turns the
        // run-time depth into the template argument.
        withDepth(depth, [&](auto d) {
            using D = decltype(d);
            checkThrough<D, uint8_t>(rng), checkThrough<D, uint16_t>(rng), checkThrough<D, float>(rng);
        });
    }
}

// A failed ASSERT leaves only the checkPair call it is in, so the remaining pairs still run, and
// SCOPED_TRACE names the one that failed. All nine draw from one generator, so reordering them
// changes the values each gets.
TEST(ConvertAgainstPlainVersion, EveryFileTypeAndDepthOnRandomValues) {
    std::mt19937 rng(20270104);
    withDepth(PixelDepth::k8, [&](auto d) {
        using D = decltype(d);
        checkPair<D, uint8_t>(rng), checkPair<D, uint16_t>(rng), checkPair<D, float>(rng);
    });
    withDepth(PixelDepth::k16, [&](auto d) {
        using D = decltype(d);
        checkPair<D, uint8_t>(rng), checkPair<D, uint16_t>(rng), checkPair<D, float>(rng);
    });
    withDepth(PixelDepth::kFloat, [&](auto d) {
        using D = decltype(d);
        checkPair<D, uint8_t>(rng), checkPair<D, uint16_t>(rng), checkPair<D, float>(rng);
    });
}

// Every 8- and 16-bit file value in every channel position, and every 16-bit world value
// back: the integer divisions of the vector code hold for all of them.
template <class D, class T>
void checkAllValues() {
    using C = typename D::Channel;
    // T promotes to int before the addition, so this is 256 or 65536 and does not wrap to 0.
    constexpr int32_t kCount = std::numeric_limits<T>::max() + 1;
    std::vector<T> src(static_cast<std::size_t>(kCount) * 4);
    // Shifting channel c by c * 97 keeps each channel a full cycle through the values while the
    // four in a pixel differ, so a swapped channel shows. For uint8_t, i = 200 and c = 3 give 491
    // % 256 = 235.
    for (int32_t i = 0; i < kCount; ++i)
        for (int c = 0; c < 4; ++c) src[static_cast<std::size_t>(i) * 4 + c] = static_cast<T>((i + c * 97) % kCount);
    std::vector<C> fast(src.size()), plain(src.size());
    rgbaRowToWorld<D>(src.data(), kCount, fast.data());
    plainToWorld<D>(src.data(), kCount, plain.data());
    for (std::size_t i = 0; i < fast.size(); ++i) ASSERT_TRUE(same(fast[i], plain[i])) << typeName<T>() << " " << i;
}

TEST(ConvertAgainstPlainVersion, EveryIntegerValue) {
    checkAllValues<Depth8, uint8_t>(), checkAllValues<Depth16, uint8_t>(), checkAllValues<DepthFloat, uint8_t>();
    checkAllValues<Depth8, uint16_t>(), checkAllValues<Depth16, uint16_t>(), checkAllValues<DepthFloat, uint16_t>();
    std::vector<uint16_t> world(65536 * 4), fast(world.size()), plain(world.size());
    // i / 4 is the pixel and i % 4 the channel, so again each channel meets every value once: the
    // last entry is (65535 + 3 * 4099) % 65536 = 12296.
    for (std::size_t i = 0; i < world.size(); ++i) world[i] = static_cast<uint16_t>((i / 4 + (i % 4) * 4099) % 65536);
    worldRowToRgba<Depth16>(world.data(), 65536, fast.data());
    plainToRgba<Depth16>(world.data(), 65536, plain.data());
    EXPECT_EQ(fast, plain);
}

// The expected bytes are the plain conversion with red, green and blue set to 0 wherever alpha is
// 0.
TEST(ConvertAgainstPlainVersion, ClearingUnderTransparent) {
    std::mt19937 rng(7);
    for (const int32_t width : {0, 1, 3, 4, 5, 9, 64, 67}) {
        std::vector<uint8_t> world(static_cast<std::size_t>(width) * 4), fast(world.size()), plain(world.size());
        // About a third of the values are forced to 0, so zero alpha often sits beside colour that
        // is not zero, the case the clearing acts on.
        for (uint8_t& v : world) v = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng());
        worldRowToRgbaClearingTransparent(world.data(), width, fast.data());
        plainToRgba<Depth8>(world.data(), width, plain.data());
        for (int32_t x = 0; x < width; ++x)
            if (plain[4 * x + 3] == 0) plain[4 * x] = plain[4 * x + 1] = plain[4 * x + 2] = 0;
        EXPECT_EQ(fast, plain) << width;
    }
}

}  // namespace
}  // namespace corvel::runner
