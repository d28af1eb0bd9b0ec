// Image files in and out: values unchanged, alpha association by format, channel
// layouts, and one clear refusal per kind of bad file.
#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "corvel/cli/errors.h"
#include "corvel/cli/io/image_io.h"
#include "test_support.h"

namespace corvel::cli {
namespace {

using testing::ScratchDir;

// Writes raw channels with OpenImageIO, straight alpha, exactly as given.
template <class T>
void writeRaw(const std::string& path, int w, int h, int channels, const std::vector<T>& data, OIIO::TypeDesc type,
              std::vector<std::string> names = {}) {
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << path;
    OIIO::ImageSpec spec(w, h, channels, type);
    if (!names.empty()) spec.channelnames = names;
    // OpenImageIO takes pixels as premultiplied unless told otherwise. Without this mark a PNG
    // writer would divide colours by alpha, and the file would not hold the values the test gave.
    spec.attribute("oiio:UnassociatedAlpha", 1);
    ASSERT_TRUE(out->open(path, spec)) << out->geterror();
    ASSERT_TRUE(out->write_image(type, data.data())) << out->geterror();
    ASSERT_TRUE(out->close());
}

// Reads every channel as stored, straight alpha left alone.
template <class T>
std::vector<T> readRaw(const std::string& path, OIIO::TypeDesc type, int* channels = nullptr) {
    OIIO::ImageSpec config;
    // The hint has to go in with open: without it a reader of straight files multiplies colour by
    // alpha, and colour stored under alpha 0 would come back as 0.
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path, &config);
    EXPECT_TRUE(in) << path;
    // ASSERT cannot be used in a function that returns a value, so the failed open is recorded
    // above and an empty result is returned before the null pointer can be used.
    if (!in) return {};
    const auto& spec = in->spec();
    if (channels) *channels = spec.nchannels;
    std::vector<T> data(static_cast<std::size_t>(spec.width * spec.height * spec.nchannels));
    EXPECT_TRUE(in->read_image(0, 0, 0, spec.nchannels, type, data.data()));
    return data;
}

// A 3x2 RGBA picture with colour under alpha 0 and every alpha kind.
template <class T>
std::vector<T> samplePixels(std::initializer_list<T> values) {
    return std::vector<T>(values);
}

// Compares bytes, since == on floats calls a NaN different from itself and -0 equal to 0. The
// sizes are compared first, so memcmp stays inside both buffers.
template <class T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Goes through 8-bit, 16-bit and float pictures. Each holds a pixel with colour under alpha 0,
// which a trip through premultiplied values would lose.
TEST(Roundtrip, StraightFilesKeepEveryValue) {
    ScratchDir dir;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    {
        RgbaImage img = RgbaImage::make(3, 1, FileType::k8);
        std::get<std::vector<uint8_t>>(img.pixels) = {200, 100, 50, 0, 1, 2, 3, 128, 255, 255, 255, 255};
        for (const char* name : {"a.png", "a.tif"}) {
            writeImage(dir / name, img, AlphaMode::kAuto);
            EXPECT_EQ(readRaw<uint8_t>(dir / name, OIIO::TypeUInt8), std::get<std::vector<uint8_t>>(img.pixels)) << name;
            const RgbaImage back = readImage(dir / name, AlphaMode::kAuto);
            ASSERT_EQ(back.type(), FileType::k8);
            EXPECT_EQ(back.pixels, img.pixels) << name;
        }
    }
    {
        RgbaImage img = RgbaImage::make(2, 1, FileType::k16);
        std::get<std::vector<uint16_t>>(img.pixels) = {60000, 1234, 1, 0, 65535, 32768, 7, 40000};
        for (const char* name : {"b.png", "b.tif"}) {
            writeImage(dir / name, img, AlphaMode::kAuto);
            const RgbaImage back = readImage(dir / name, AlphaMode::kAuto);
            ASSERT_EQ(back.type(), FileType::k16);
            EXPECT_EQ(back.pixels, img.pixels) << name;
        }
    }
    {
        RgbaImage img = RgbaImage::make(2, 1, FileType::kFloat);
        // -0.5 and 3.0 lie outside 0 to 1 and would show clamping, and the NaN must come through
        // as stored.
        std::get<std::vector<float>>(img.pixels) = {0.75f, -0.5f, 3.0f, 0.0f, nan, 0.25f, 1.0f, 0.5f};
        writeImage(dir / "c.tif", img, AlphaMode::kAuto);
        const RgbaImage back = readImage(dir / "c.tif", AlphaMode::kAuto);
        ASSERT_EQ(back.type(), FileType::kFloat);
        EXPECT_TRUE(sameBits(std::get<std::vector<float>>(back.pixels), std::get<std::vector<float>>(img.pixels)));
        // Asked to, straight EXR keeps the colour under alpha 0 as well.
        writeImage(dir / "c.exr", img, AlphaMode::kStraight);
        // Both calls must name the same mode. With kAuto this .exr would count as premultiplied,
        // and the last pixel's 0.25 at alpha 0.5 would come back as 0.5.
        const RgbaImage exr = readImage(dir / "c.exr", AlphaMode::kStraight);
        EXPECT_TRUE(sameBits(std::get<std::vector<float>>(exr.pixels), std::get<std::vector<float>>(img.pixels)));
    }
    // Counts names that begin with the prefix: rfind with position 0 can match nowhere but at the
    // start, and the bool adds 1 or 0.
    std::size_t leftovers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        leftovers += entry.path().filename().string().rfind(".corvel-tmp", 0) == 0;
    EXPECT_EQ(leftovers, 0u);
}

// Pictures larger than one read band (16 MB of stored values) come back whole and in
// order: every band starts at the right row, also when the data window does not start at
// row 0, and RGB files get their alpha in every band.
TEST(Roundtrip, PicturesOfManyBandsKeepEveryRow) {
    ScratchDir dir;
    // Moving down a row adds 131 and moving right adds 7, modulo 65536, so a band placed one row
    // off changes its values. At y = 501 the sum is 65631, which wraps to 95.
    auto value = [](int x, int y, int c) { return static_cast<uint16_t>((x * 7 + y * 131 + c * 1009) & 0xFFFF); };
    {
        const int w = 1500, h = 1500;  // 18 MB of 16-bit RGBA: two bands
        std::vector<uint16_t> data(static_cast<std::size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 4; ++c) data[(static_cast<std::size_t>(y) * w + x) * 4 + c] = value(x, y, c);
        writeRaw(dir / "big.tif", w, h, 4, data, OIIO::TypeUInt16);
        const RgbaImage back = readImage(dir / "big.tif", AlphaMode::kAuto);
        ASSERT_EQ(back.width, w);
        ASSERT_EQ(back.height, h);
        EXPECT_TRUE(std::get<std::vector<uint16_t>>(back.pixels) == data);
    }
    {
        const int w = 1200, h = 1400;  // 20 MB of float RGB: two bands, alpha added
        std::vector<float> data(static_cast<std::size_t>(w) * h * 3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    data[(static_cast<std::size_t>(y) * w + x) * 3 + c] = static_cast<float>(value(x, y, c)) / 65535.0f;
        auto out = OIIO::ImageOutput::create(dir / "window.exr");
        ASSERT_TRUE(out);
        OIIO::ImageSpec spec(w, h, 3, OIIO::TypeFloat);
        spec.x = 5;
        // The rows run from -37 to 1362, and OpenImageIO addresses scanlines by these numbers, so
        // a reader must count its bands from spec.y, not from 0.
        spec.y = -37;  // data window off the origin
        ASSERT_TRUE(out->open(dir / "window.exr", spec)) << out->geterror();
        ASSERT_TRUE(out->write_image(OIIO::TypeFloat, data.data())) << out->geterror();
        ASSERT_TRUE(out->close());
        const RgbaImage back = readImage(dir / "window.exr", AlphaMode::kAuto);
        ASSERT_EQ(back.width, w);
        ASSERT_EQ(back.height, h);
        const auto& px = std::get<std::vector<float>>(back.pixels);
        ASSERT_EQ(px.size(), static_cast<std::size_t>(w) * h * 4);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) {
            // The file has 3 values a pixel and the image 4, so pixel 2 starts at data[6] and
            // px[8]. The added alpha of 1 leaves colour unchanged even though .exr counts as
            // premultiplied.
            for (int c = 0; c < 3; ++c) wrong += std::bit_cast<uint32_t>(px[i * 4 + c]) != std::bit_cast<uint32_t>(data[i * 3 + c]);
            wrong += px[i * 4 + 3] != 1.0f;
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// The frames of a sequence are read into the same image one after another: each read
// must give exactly what a fresh read gives, whatever the image held before (a larger
// picture, another type, the remains of a failed read).
TEST(Roundtrip, ReadingIntoAReusedImageGivesAFreshRead) {
    ScratchDir dir;
    writeRaw<uint8_t>(dir / "big.png", 4, 3, 4, std::vector<uint8_t>(48, 77), OIIO::TypeUInt8);
    writeRaw<uint16_t>(dir / "deep.tif", 2, 2, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, OIIO::TypeUInt16);
    writeRaw<uint8_t>(dir / "small.png", 2, 1, 4, {9, 8, 7, 6, 5, 4, 3, 2}, OIIO::TypeUInt8);
    {
        // The stream is a temporary, destroyed at the end of the statement, which flushes and
        // closes the file before it is read.
        std::ofstream(dir / "broken.png") << "not a picture";
    }
    RgbaImage reused;
    // The order matters: deep.tif changes the type and shrinks the image, the second big.png
    // changes it back and grows it, small.png follows a larger picture, and the last small.png
    // follows the failed read.
    for (const char* name : {"big.png", "deep.tif", "big.png", "small.png", "broken.png", "small.png"}) {
        if (std::string(name) == "broken.png") {
            EXPECT_THROW(readImage(dir / name, AlphaMode::kAuto, reused), CliError);
            continue;
        }
        readImage(dir / name, AlphaMode::kAuto, reused);
        const RgbaImage fresh = readImage(dir / name, AlphaMode::kAuto);
        EXPECT_EQ(reused.width, fresh.width) << name;
        EXPECT_EQ(reused.height, fresh.height) << name;
        EXPECT_EQ(reused.pixels, fresh.pixels) << name;
    }
}

// Maya IFF files as the image library writes them get past the command's checks of their
// tiles and read exactly as the library reads them alone: 8 and 16 bits, RGB and RGBA,
// stored and run-length compressed, in one tile and in several with edge tiles (64x64
// tiles). Samples in short runs, so that most tiles are compressed and some stored.
template <class T>
void expectIffReadsAsTheLibraryReadsIt(const ScratchDir& dir, OIIO::TypeDesc type) {
    struct Case {
        int width, height, channels;
    };
    // RGB files whose last tile holds a pixel count not a multiple of four are left out:
    // the library cannot read those back (below).
    const Case cases[] = {{3, 2, 4}, {64, 64, 4}, {65, 70, 4}, {200, 130, 4}, {64, 64, 3}, {130, 66, 3}, {200, 136, 3}};
    for (const Case& c : cases) {
        for (const char* compression : {"none", "rle"}) {
            const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + "-" +
                                     std::to_string(c.channels) + "-" + type.c_str() + "-" + compression + ".iff";
            SCOPED_TRACE(name);
            std::vector<T> data(static_cast<std::size_t>(c.width) * c.height * c.channels);
            uint32_t noise = 12345;
            for (std::size_t i = 0; i < data.size(); ++i) {
                noise = noise * 1103515245u + 12345u;
                const std::size_t pixel = i / c.channels;
                const unsigned jitter = (noise >> 24) % 8 == 0 ? noise >> 28 : 0;
                data[i] = static_cast<T>((pixel / 5 % 7 * 31 + i % c.channels * 50 + jitter) *
                                         (std::numeric_limits<T>::max() / 255));
            }
            auto out = OIIO::ImageOutput::create(dir / name);
            ASSERT_TRUE(out);
            OIIO::ImageSpec spec(c.width, c.height, c.channels, type);
            spec.attribute("compression", compression);
            ASSERT_TRUE(out->open(dir / name, spec)) << out->geterror();
            ASSERT_TRUE(out->write_image(type, data.data())) << out->geterror();
            ASSERT_TRUE(out->close());
            const std::size_t stored = data.size() * sizeof(T);
            if (std::string(compression) == "rle" && c.width * c.height > 6) {
                EXPECT_LT(std::filesystem::file_size(dir / name), stored * 9 / 10);
            }
            int channels = 0;
            const std::vector<T> library = readRaw<T>(dir / name, type, &channels);
            ASSERT_EQ(channels, c.channels);
            const RgbaImage back = readImage(dir / name, AlphaMode::kStraight);
            ASSERT_EQ(back.width, c.width);
            ASSERT_EQ(back.height, c.height);
            const auto& px = std::get<std::vector<T>>(back.pixels);
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < static_cast<std::size_t>(c.width) * c.height; ++i)
                for (int k = 0; k < 4; ++k)
                    wrong += px[i * 4 + k] != (k < c.channels ? library[i * c.channels + k] : std::numeric_limits<T>::max());
            EXPECT_EQ(wrong, 0u);
        }
    }
}

TEST(Roundtrip, IffFilesReadAsTheLibraryReadsThem) {
    ScratchDir dir;
    expectIffReadsAsTheLibraryReadsIt<uint8_t>(dir, OIIO::TypeUInt8);
    expectIffReadsAsTheLibraryReadsIt<uint16_t>(dir, OIIO::TypeUInt16);
    // The library writes the last tile chunk of such an RGB file with a size that counts
    // padding to four bytes it never writes, and cannot read its own file back; the
    // command refuses it as damaged.
    {
        auto out = OIIO::ImageOutput::create(dir / "odd.iff");
        ASSERT_TRUE(out);
        OIIO::ImageSpec spec(3, 2, 3, OIIO::TypeUInt8);
        spec.attribute("compression", "none");
        const std::vector<uint8_t> data(18, 7);
        ASSERT_TRUE(out->open(dir / "odd.iff", spec)) << out->geterror();
        ASSERT_TRUE(out->write_image(OIIO::TypeUInt8, data.data())) << out->geterror();
        ASSERT_TRUE(out->close());
    }
    auto in = OIIO::ImageInput::open(dir / "odd.iff");
    ASSERT_TRUE(in);
    std::vector<uint8_t> pixels(18);
    const bool read = in->read_image(0, 0, 0, 3, OIIO::TypeUInt8, pixels.data());
    EXPECT_TRUE(!read || pixels != std::vector<uint8_t>(18, 7));  // zeros, where it says it read
    in.reset();
    OIIO::geterror();
    try {
        readImage(dir / "odd.iff", AlphaMode::kAuto);
        ADD_FAILURE() << "odd.iff was read";
    } catch (const CliError& e) {
        EXPECT_EQ(e.exitCode(), kExitUsage);
        EXPECT_NE(std::string(e.what()).find("a damaged IFF file (a chunk runs past the end of its group)"),
                  std::string::npos) << e.what();
    }
}

// DPX files as the image library writes them get past the command's check of their
// header and read exactly as the library reads them alone: 8, 10, 12 and 16 bits, RGB and
// RGBA, both byte orders, lines that fill their last 32-bit word and lines that do not.
// (Not a 10-bit line whose last word holds one sample, a 7-pixel RGBA line: the library
// leaves that sample uninitialised when it reads lines, and reads it as 0 whole.)
TEST(Roundtrip, DpxFilesReadAsTheLibraryReadsThem) {
    ScratchDir dir;
    for (const int bits : {8, 10, 12, 16}) {
        for (const int channels : {3, 4}) {
            for (const char* endian : {"little", "big"}) {
                for (const auto& [width, height] : {std::pair{5, 3}, std::pair{6, 2}, std::pair{8, 1}}) {
                    const std::string name = std::to_string(bits) + "-" + std::to_string(channels) + "-" + endian + "-" +
                                             std::to_string(width) + ".dpx";
                    SCOPED_TRACE(name);
                    std::vector<uint16_t> data(static_cast<std::size_t>(width) * height * channels);
                    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint16_t>(i * 2654435761u >> 16);
                    auto out = OIIO::ImageOutput::create(dir / name);
                    ASSERT_TRUE(out);
                    OIIO::ImageSpec spec(width, height, channels, bits == 8 ? OIIO::TypeUInt8 : OIIO::TypeUInt16);
                    spec.attribute("oiio:BitsPerSample", bits);
                    spec.attribute("oiio:Endian", endian);
                    ASSERT_TRUE(out->open(dir / name, spec)) << out->geterror();
                    ASSERT_TRUE(out->write_image(OIIO::TypeUInt16, data.data())) << out->geterror();
                    ASSERT_TRUE(out->close());
                    int stored = 0;
                    const std::vector<uint16_t> library = readRaw<uint16_t>(dir / name, OIIO::TypeUInt16, &stored);
                    ASSERT_EQ(stored, channels);
                    const RgbaImage back = readImage(dir / name, AlphaMode::kStraight);
                    ASSERT_EQ(back.width, width);
                    ASSERT_EQ(back.height, height);
                    std::size_t wrong = 0;
                    std::visit(
                        [&](const auto& px) {
                            using T = typename std::decay_t<decltype(px)>::value_type;
                            for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i)
                                for (int k = 0; k < 4; ++k) {
                                    const uint16_t expected = k < channels ? library[i * channels + k] : 65535;
                                    wrong += px[i * 4 + k] != (sizeof(T) == 1 ? static_cast<T>(expected / 257) : static_cast<T>(expected));
                                }
                        },
                        back.pixels);
                    EXPECT_EQ(wrong, 0u);
                }
            }
        }
    }
}

TEST(Alpha, OpenExrIsPremultipliedByDefault) {
    ScratchDir dir;
    RgbaImage img = RgbaImage::make(2, 1, FileType::kFloat);
    // The first pixel is stored times its alpha 0.5, as 0.25, 0.125, 0.5, and dividing by 0.5 on
    // reading gives it back. The second has alpha 0, so its colour is stored as 0 and cannot be
    // recovered. These fractions are exact in binary, so the comparisons need no tolerance.
    std::get<std::vector<float>>(img.pixels) = {0.5f, 0.25f, 1.0f, 0.5f, 0.75f, 0.5f, 0.25f, 0.0f};
    writeImage(dir / "p.exr", img, AlphaMode::kAuto);
    const auto stored = readRaw<float>(dir / "p.exr", OIIO::TypeFloat);
    EXPECT_EQ(stored, (std::vector<float>{0.25f, 0.125f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f}));
    const RgbaImage back = readImage(dir / "p.exr", AlphaMode::kAuto);
    EXPECT_EQ(std::get<std::vector<float>>(back.pixels),
              (std::vector<float>{0.5f, 0.25f, 1.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f}));
    // Premultiplied on request for any format.
    writeImage(dir / "p.png", RgbaImage::make(1, 1, FileType::k8), AlphaMode::kPremultiplied);
    // p.png was just written premultiplied, yet kAuto below answers false: for a PNG it goes by
    // the format, and whoever writes one premultiplied must name the mode again to read it back.
    EXPECT_TRUE(isPremultiplied(dir / "p.png", AlphaMode::kPremultiplied));
    EXPECT_FALSE(isPremultiplied(dir / "p.png", AlphaMode::kAuto));
    EXPECT_TRUE(isPremultiplied(dir / "p.exr", AlphaMode::kAuto));
    EXPECT_FALSE(isPremultiplied(dir / "p.exr", AlphaMode::kStraight));
}

TEST(Layouts, GreyRgbAndNamedChannels) {
    ScratchDir dir;
    writeRaw<uint8_t>(dir / "g.png", 2, 1, 1, {10, 20}, OIIO::TypeUInt8);
    // Grey is copied to red, green and blue, and missing alpha becomes the type's largest value:
    // 255 here, 65535 for the 16-bit file below.
    EXPECT_EQ(std::get<std::vector<uint8_t>>(readImage(dir / "g.png", AlphaMode::kAuto).pixels),
              (std::vector<uint8_t>{10, 10, 10, 255, 20, 20, 20, 255}));
    writeRaw<uint8_t>(dir / "ga.png", 1, 1, 2, {30, 0}, OIIO::TypeUInt8);
    EXPECT_EQ(std::get<std::vector<uint8_t>>(readImage(dir / "ga.png", AlphaMode::kAuto).pixels),
              (std::vector<uint8_t>{30, 30, 30, 0}));
    writeRaw<uint16_t>(dir / "rgb.tif", 1, 1, 3, {1, 2, 3}, OIIO::TypeUInt16);
    EXPECT_EQ(std::get<std::vector<uint16_t>>(readImage(dir / "rgb.tif", AlphaMode::kAuto).pixels),
              (std::vector<uint16_t>{1, 2, 3, 65535}));
    // Red, green, blue and alpha picked by name out of more channels.
    writeRaw<float>(dir / "many.exr", 1, 1, 5, {0.1f, 0.2f, 0.3f, 0.4f, 1.0f}, OIIO::TypeFloat,
                    {"R", "G", "B", "Z", "A"});
    // Z stands fourth and A fifth in the list written, so taking the first four would give 0.4 as
    // alpha instead of 1.
    const auto many = std::get<std::vector<float>>(readImage(dir / "many.exr", AlphaMode::kStraight).pixels);
    EXPECT_EQ(many, (std::vector<float>{0.1f, 0.2f, 0.3f, 1.0f}));
    // Half files are read as float.
    writeRaw<float>(dir / "h.exr", 1, 1, 4, {0.5f, 0.25f, 1.0f, 1.0f}, OIIO::TypeHalf);
    EXPECT_EQ(readImage(dir / "h.exr", AlphaMode::kAuto).type(), FileType::kFloat);
}

TEST(Output, FormatsWithoutAlphaGetRgb) {
    ScratchDir dir;
    RgbaImage img = RgbaImage::make(2, 2, FileType::k8);
    writeImage(dir / "o.jpg", img, AlphaMode::kAuto);
    int channels = 0;
    // The pixels returned are not used, as JPEG is lossy. The call is made for the channel count,
    // which stays 0 if the file does not open.
    readRaw<uint8_t>(dir / "o.jpg", OIIO::TypeUInt8, &channels);
    EXPECT_EQ(channels, 3);
    EXPECT_EQ(std::get<std::vector<uint8_t>>(readImage(dir / "o.jpg", AlphaMode::kAuto).pixels)[3], 255);
}

// A 4x3 RGBA 8-bit TIFF with its directory before the pixels and its one uncompressed
// strip cut 20 bytes short by the end of the file.
std::string truncatedStripTiff() {
    // The fourth byte of the mark is zero and is added separately below, because a string literal
    // assigned this way ends at its first zero byte.
    std::string b = "II*";
    auto u16 = [&](uint16_t v) { b += static_cast<char>(v & 0xFF), b += static_cast<char>(v >> 8); };
    auto u32 = [&](uint32_t v) { u16(static_cast<uint16_t>(v & 0xFFFF)), u16(static_cast<uint16_t>(v >> 16)); };
    b += '\0';
    u32(8);
    // Offsets from the start of the file: 8 header bytes, a 2-byte count, 9 entries of 12 bytes
    // and a 4-byte link put the bit depths at 122, and their 8 bytes put the strip at 130. A tag
    // added below must be counted in entries.
    const uint32_t entries = 9, bitsAt = 8 + 2 + 12 * entries + 4, stripAt = bitsAt + 8;
    u16(entries);
    // Each row is a tag, its field type and its value, in rising tag order as TIFF asks. The last
    // one announces 4 x 3 x 4 = 48 bytes of strip.
    const uint32_t tags[][3] = {{256, 4, 4},   {257, 4, 3}, {258, 3, bitsAt}, {259, 3, 1},  {262, 3, 2},
                                {273, 4, stripAt}, {277, 3, 4}, {278, 4, 3},      {279, 4, 48}};
    for (const auto& t : tags) {
        u16(static_cast<uint16_t>(t[0])), u16(static_cast<uint16_t>(t[1]));
        // Tag 258 holds four 16-bit depths, which do not fit in the entry's 4-byte value field, so
        // its value is an offset to them. The others hold one value in place.
        u32(t[0] == 258 ? 4 : 1);
        u32(t[2]);
    }
    u32(0);
    for (int c = 0; c < 4; ++c) u16(8);
    for (int i = 0; i < 28; ++i) b += static_cast<char>(i);  // 48 bytes announced
    return b;
}

// Each bad input is refused with exit code 2 and a one-line message naming the file.
TEST(Refusals, BadInputs) {
    ScratchDir dir;
    testing::writeText(dir / "text.png", "this is not a picture");
    // This file and the next have a header and no pixels, so the size must be refused from the
    // header, before a pixel read can fail. The next has just 30001 pixels, so its side length
    // alone is enough to refuse it.
    testing::writeText(dir / "huge.ppm", "P6\n40000 40000\n255\n");
    testing::writeText(dir / "wide.ppm", "P6\n30001 1\n255\n");
    writeRaw<uint8_t>(dir / "good.png", 64, 64, 4, std::vector<uint8_t>(64 * 64 * 4, 99), OIIO::TypeUInt8);
    {
        std::ifstream in(dir / "good.png", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        testing::writeText(dir / "cut.png", bytes.substr(0, bytes.size() / 2));
    }
    writeRaw<float>(dir / "five.exr", 1, 1, 5, {1, 2, 3, 4, 5}, OIIO::TypeFloat, {"X", "Y", "Z", "W", "V"});
    testing::writeText(dir / "cut.tif", truncatedStripTiff());
    // The name ends like a picture's, so being a folder has to be noticed before the file is tried
    // as an image.
    std::filesystem::create_directory(dir / "folder.png");

    struct Case {
        std::string file;
        std::string says;
    };
    const Case cases[] = {
        {"missing.png", "no such file"},
        {"folder.png", "is a folder"},
        {"text.png", "not an image file"},
        {"cut.png", "cannot read the pixels"},
        {"cut.tif", "cannot read the pixels"},  // the reader fills the missing bytes with zeros
        {"huge.ppm", "40000x40000 is too large"},
        {"wide.ppm", "30001x1 is too large"},
        {"five.exr", "unsupported channel layout"},
    };
    for (const auto& c : cases) {
        try {
            readImage(dir / c.file, AlphaMode::kAuto);
            ADD_FAILURE() << c.file << " was read";
        } catch (const CliError& e) {
            const std::string message = e.what();
            EXPECT_EQ(e.exitCode(), kExitUsage);
            EXPECT_NE(message.find(dir / c.file), std::string::npos) << message;
            EXPECT_NE(message.find(c.says), std::string::npos) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
    }
}

TEST(Refusals, BadOutputsLeaveNothing) {
    ScratchDir dir;
    const RgbaImage img = RgbaImage::make(1, 1, FileType::k8);
    for (const std::string& out : {dir / "no/such/folder/o.png", dir / "o.unknownformat"}) {
        EXPECT_THROW(writeImage(out, img, AlphaMode::kAuto), CliError) << out;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    // The folder must be wholly empty, so a temporary file or a parent folder made on the way to
    // the failure counts too.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace corvel::cli
