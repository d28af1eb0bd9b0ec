// The documented channel conversions, value by value, and the buffer conversions
// between RGBA images and ARGB worlds.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "corvel/cli/io/convert.h"

namespace corvel::cli {
namespace {

// Checks channel conversions against hand-worked tables and integer formulas, then the conversions
// of whole pictures. The effect's 16-bit scale ends at 32768 while a file's ends at 65535, and a
// file keeps RGBA while a world keeps ARGB, so both scale and order change on the way. fromFile
// takes its target from the template argument and its source from the type of the value, which is
// why the casts in the loops matter. TestWorld supplies padded memory for the picture tests.
struct Case8 {
    uint8_t file;
    uint8_t to8;
    uint16_t to16;
    float toFloat;
};

TEST(FromFile, EightBitFileValues) {
    const Case8 cases[] = {
        {0, 0, 0, 0.0f},
        {1, 1, 129, 1.0f / 255.0f},  // (32768 + 127) / 255 = 129
        {127, 127, 16320, 127.0f / 255.0f},
        {128, 128, 16448, 128.0f / 255.0f},
        {254, 254, 32639, 254.0f / 255.0f},  // 8323199 / 255 = 32639.99
        {255, 255, 32768, 1.0f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fromFile<Depth8>(c.file), c.to8) << int(c.file);
        EXPECT_EQ(fromFile<Depth16>(c.file), c.to16) << int(c.file);
        EXPECT_EQ(fromFile<DepthFloat>(c.file), c.toFloat) << int(c.file);
    }
}

TEST(FromFile, EightBitMatchesFormulaEverywhere) {
    for (unsigned c = 0; c < 256; ++c) {
        // Adding 127, just under half of 255, before dividing rounds to the nearest value.
        EXPECT_EQ(fromFile<Depth16>(static_cast<uint8_t>(c)), (c * 32768 + 127) / 255);
        EXPECT_EQ(fromFile<DepthFloat>(static_cast<uint8_t>(c)), static_cast<float>(c) / 255.0f);
    }
}

struct Case16 {
    uint16_t file;
    uint8_t to8;
    uint16_t to16;
};

TEST(FromFile, SixteenBitFileValues) {
    // 32767 and 32768 both give 16384, since 16384.25 and 16384.75 are cut after the rounding term
    // is added: a 16-bit file has about twice as many levels as the effect.
    const Case16 cases[] = {
        {0, 0, 0},
        {1, 0, 1},          // (32768 + 32767) / 65535 = 1
        {128, 0, 64},       // (128 * 255 + 32767) / 65535 = 0
        {129, 1, 65},       // 32895 + 32767 = 65662 -> 1
        {257, 1, 129},
        {32767, 127, 16384},
        {32768, 128, 16384},
        {65534, 255, 32767},
        {65535, 255, 32768},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fromFile<Depth8>(c.file), c.to8) << c.file;
        EXPECT_EQ(fromFile<Depth16>(c.file), c.to16) << c.file;
        EXPECT_EQ(fromFile<DepthFloat>(c.file), static_cast<float>(c.file) / 65535.0f) << c.file;
    }
    // The largest sum, 65535 * 32768 + 32767, is 2147483647 and fits in unsigned. ASSERT stops at
    // the first mismatch instead of reporting thousands.
    for (unsigned c = 0; c < 65536; ++c) {
        ASSERT_EQ(fromFile<Depth8>(static_cast<uint16_t>(c)), (c * 255 + 32767) / 65535) << c;
        ASSERT_EQ(fromFile<Depth16>(static_cast<uint16_t>(c)), (c * 32768 + 32767) / 65535) << c;
    }
}

TEST(FromFile, FloatFileValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float file;
        uint8_t to8;
        uint16_t to16;
    };
    // Values outside 0 to 1 are clamped, infinities included, and NaN becomes 0. Halves go up: 0.5
    // * 255 = 127.5 gives 128.
    const Case cases[] = {
        {0.0f, 0, 0},       {-0.25f, 0, 0},    {1.0f, 255, 32768},       {1.5f, 255, 32768},
        {0.5f, 128, 16384}, {nan, 0, 0},       {inf, 255, 32768},        {-inf, 0, 0},
        {0.25f, 64, 8192},  // 63.75 -> 64
        {0.75f, 191, 24576},  // 191.25 -> 191
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fromFile<Depth8>(c.file), c.to8) << c.file;
        EXPECT_EQ(fromFile<Depth16>(c.file), c.to16) << c.file;
    }
    // Float renders keep the file's float bits, NaN and out-of-range values included.
    for (float v : {0.0f, -0.0f, 0.3f, -2.0f, 7.5f, nan, inf}) {
        // Bits are compared because == would reject an identical NaN and would not notice -0.0
        // turning into 0.0.
        EXPECT_EQ(std::bit_cast<uint32_t>(fromFile<DepthFloat>(v)), std::bit_cast<uint32_t>(v));
    }
}

TEST(ToFile, SixteenBitUsesFullFileRange) {
    struct Case {
        uint16_t effect, file;
    };
    // File values are effect * 65535 / 32768, rounded: 1 gives 1.99997, so 2, and 16384 gives
    // 32767.5, so 32768. Inputs above 32768 are held at 65535 instead of wrapping.
    const Case cases[] = {{0, 0}, {1, 2}, {16384, 32768}, {32767, 65533}, {32768, 65535}, {40000, 65535}, {65535, 65535}};
    for (const auto& c : cases) EXPECT_EQ(toFile(c.effect), c.file) << c.effect;
    // Every 16-bit effect value comes back unchanged through a 16-bit file.
    for (unsigned v = 0; v <= 32768; ++v) ASSERT_EQ(fromFile<Depth16>(toFile(static_cast<uint16_t>(v))), v) << v;
}

TEST(ToFile, EightBitAndFloatUnchanged) {
    for (unsigned v = 0; v < 256; ++v) EXPECT_EQ(toFile(static_cast<uint8_t>(v)), v);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 1.25 and -3 pass through unclamped, unlike values above the limit in the 16-bit conversion.
    for (float v : {0.0f, -0.0f, 1.25f, -3.0f, nan})
        EXPECT_EQ(std::bit_cast<uint32_t>(toFile(v)), std::bit_cast<uint32_t>(v));
}

TEST(Depths, FileTypeAndDepthCorrespond) {
    EXPECT_EQ(depthFor(FileType::k8), PixelDepth::k8);
    EXPECT_EQ(depthFor(FileType::k16), PixelDepth::k16);
    EXPECT_EQ(depthFor(FileType::kFloat), PixelDepth::kFloat);
    EXPECT_EQ(fileTypeFor(PixelDepth::k8), FileType::k8);
    EXPECT_EQ(fileTypeFor(PixelDepth::k16), FileType::k16);
    EXPECT_EQ(fileTypeFor(PixelDepth::kFloat), FileType::kFloat);
}

// A world over plain memory with padded rows whose padding must stay untouched.
template <class T>
struct TestWorld {
    // world holds a pointer into memory, so memory must not be resized, and a copied TestWorld
    // would still point at the original's storage.
    std::vector<T> memory;
    PixelWorld world;
    // A row is w * 4 channels and 3 more as padding, all preset to 77. The world gets its row
    // length in bytes, whereas pixel() steps in elements: at width 3 a row is 15 elements, and
    // pixel(2, 1) starts at 15 + 8 = 23.
    TestWorld(int32_t w, int32_t h) : memory(static_cast<std::size_t>((w * 4 + 3) * h), T(77)) {
        world = PixelWorld{w, h, static_cast<int32_t>((w * 4 + 3) * sizeof(T)), memory.data()};
    }
    T* pixel(int32_t x, int32_t y) { return memory.data() + y * (world.width * 4 + 3) + x * 4; }
    bool paddingIntact() const {
        for (int32_t y = 0; y < world.height; ++y)
            for (int k = 0; k < 3; ++k)
                if (memory[static_cast<std::size_t>(y * (world.width * 4 + 3) + world.width * 4 + k)] != T(77)) return false;
        return true;
    }
};

TEST(Buffers, RgbaFileBecomesArgbWorldAndBack) {
    RgbaImage image = RgbaImage::make(3, 2, FileType::k16);
    auto& px = std::get<std::vector<uint16_t>>(image.pixels);
    // 24 distinct values up to 23 * 2731 = 62813, which still fits 16 bits, so a channel taken
    // from the wrong place shows.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint16_t>(i * 2731);

    TestWorld<uint16_t> w(3, 2);
    imageToWorld(image, w.world, PixelDepth::k16);
    EXPECT_TRUE(w.paddingIntact());
    const uint16_t* p = w.pixel(2, 1);  // pixel 5: file channels 20..23
    EXPECT_EQ(p[0], fromFile<Depth16>(px[23]));  // alpha first
    EXPECT_EQ(p[1], fromFile<Depth16>(px[20]));
    EXPECT_EQ(p[2], fromFile<Depth16>(px[21]));
    EXPECT_EQ(p[3], fromFile<Depth16>(px[22]));

    const RgbaImage back = worldToImage(w.world, PixelDepth::k16);
    ASSERT_EQ(back.type(), FileType::k16);
    const auto& bp = std::get<std::vector<uint16_t>>(back.pixels);
    // The round trip is not exact for 16-bit files, so the expected value goes through both
    // conversions: 2731 becomes 1366 and returns as 2732.
    for (std::size_t i = 0; i < px.size(); ++i) EXPECT_EQ(bp[i], toFile(fromFile<Depth16>(px[i]))) << i;
}

TEST(Buffers, EightBitFileIntoFloatWorld) {
    RgbaImage image = RgbaImage::make(2, 1, FileType::k8);
    // Alpha is the fourth and eighth value, 0 and 51. The first pixel keeps its red of 10 despite
    // alpha 0: this conversion does not multiply by alpha.
    std::get<std::vector<uint8_t>>(image.pixels) = {10, 20, 30, 0, 255, 128, 1, 51};
    TestWorld<float> w(2, 1);
    imageToWorld(image, w.world, PixelDepth::kFloat);
    EXPECT_EQ(w.pixel(0, 0)[0], 0.0f);
    EXPECT_EQ(w.pixel(0, 0)[1], 10.0f / 255.0f);
    EXPECT_EQ(w.pixel(1, 0)[0], 51.0f / 255.0f);
    EXPECT_EQ(w.pixel(1, 0)[3], 1.0f / 255.0f);
    const RgbaImage back = worldToImage(w.world, PixelDepth::kFloat);
    EXPECT_EQ(std::get<std::vector<float>>(back.pixels)[4], 1.0f);
}

// A sequence hands the same output image from frame to frame: whatever it held before
// (another type, a larger picture) must not show through.
TEST(Buffers, ReusedImageTakesTheWorldsTypeAndSize) {
    TestWorld<uint8_t> w(2, 1);
    const uint8_t argb[] = {40, 1, 2, 3, 255, 9, 8, 7};
    for (int x = 0; x < 2; ++x)
        for (int c = 0; c < 4; ++c) w.pixel(x, 0)[c] = argb[4 * x + c];
    RgbaImage reused = RgbaImage::make(5, 4, FileType::kFloat);
    std::get<std::vector<float>>(reused.pixels).assign(80, 0.5f);
    for (int round = 0; round < 2; ++round) {  // from another type, then from the same one
        worldToImage(w.world, PixelDepth::k8, reused);
        EXPECT_EQ(reused.width, 2);
        EXPECT_EQ(reused.height, 1);
        ASSERT_EQ(reused.type(), FileType::k8);
        EXPECT_EQ(std::get<std::vector<uint8_t>>(reused.pixels), (std::vector<uint8_t>{1, 2, 3, 40, 9, 8, 7, 255}));
    }
}

TEST(Alpha, PremultiplyAndBack) {
    RgbaImage f = RgbaImage::make(3, 1, FileType::kFloat);
    std::get<std::vector<float>>(f.pixels) = {0.5f, 0.25f, 1.0f, 0.5f, 0.7f, 0.1f, 0.2f, 0.0f, 2.0f, 1.0f, 0.0f, 1.0f};
    premultiply(f);
    // This reference is read again after unpremultiply, so the checks rely on the functions
    // changing the existing vector rather than putting a new one in its place.
    const auto& fp = std::get<std::vector<float>>(f.pixels);
    EXPECT_EQ(fp[0], 0.25f);
    EXPECT_EQ(fp[4], 0.0f);  // alpha 0 loses its colour in an associated file
    EXPECT_EQ(fp[8], 2.0f);
    unpremultiply(f);
    EXPECT_EQ(fp[0], 0.5f);
    EXPECT_EQ(fp[2], 1.0f);
    EXPECT_EQ(fp[4], 0.0f);  // nothing to divide by: kept

    RgbaImage b = RgbaImage::make(2, 1, FileType::k8);
    std::get<std::vector<uint8_t>>(b.pixels) = {200, 100, 255, 128, 90, 80, 70, 0};
    unpremultiply(b);
    const auto& bp = std::get<std::vector<uint8_t>>(b.pixels);
    EXPECT_EQ(bp[0], 255);  // 200 * 255 / 128 clamps
    EXPECT_EQ(bp[1], 199);  // (100 * 255 + 64) / 128 = 199.7 -> 199
    EXPECT_EQ(bp[4], 90);   // alpha 0: unchanged
    // Green returns to 100, but red does not return to 200: it was clamped to 255, and 255 * 128 /
    // 255 is 128.
    premultiply(b);
    EXPECT_EQ(bp[1], 100);  // (199 * 128 + 127) / 255 = 100.39 -> 100
}

}  // namespace
}  // namespace corvel::cli
