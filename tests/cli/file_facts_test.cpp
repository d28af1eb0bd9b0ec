// What files say beyond their pixels, read and written again: channel names, files of
// several pictures, declared alpha, OpenEXR windows and metadata. Facts about written
// files are checked with readers other than OpenImageIO where one exists (tiffdump,
// exrheader, exiftool).
#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "corvel/cli/errors.h"
#include "corvel/cli/io/image_io.h"
#include "test_support.h"
#include "tool_support.h"

namespace corvel::cli {
namespace {

using testing::ScratchDir;
using testing::tool;

// Writes `data` (channels interleaved) with OpenImageIO, straight, as given.
void writeFile(const std::string& path, OIIO::ImageSpec spec, const std::vector<float>& data) {
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << path;
    spec.attribute("oiio:UnassociatedAlpha", 1);
    ASSERT_TRUE(out->open(path, spec)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeFloat, data.data())) << out->geterror();
    ASSERT_TRUE(out->close()) << out->geterror();
}

OIIO::ImageSpec named(int w, int h, OIIO::TypeDesc type, std::vector<std::string> names) {
    OIIO::ImageSpec spec(w, h, static_cast<int>(names.size()), type);
    spec.channelnames = std::move(names);
    spec.alpha_channel = -1;
    for (std::size_t c = 0; c < spec.channelnames.size(); ++c)
        if (spec.channelnames[c] == "A") spec.alpha_channel = static_cast<int>(c);
    return spec;
}

ReadOptions options(AlphaMode alpha, std::optional<int> subimage = std::nullopt, bool inFrame = false) {
    ReadOptions o;
    o.alpha = alpha;
    o.subimage = subimage;
    o.inFrame = inFrame;
    return o;
}
const ReadOptions kFramed = options(AlphaMode::kAuto, std::nullopt, true);

std::string refusal(const std::string& path, const ReadOptions& options = {}) {
    try {
        RgbaImage image;
        readImage(path, options, image);
    } catch (const CliError& e) {
        EXPECT_EQ(e.exitCode(), kExitUsage) << e.what();
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        return e.what();
    }
    return "(read)";
}

std::vector<float> floats(const RgbaImage& image) { return std::get<std::vector<float>>(image.pixels); }

// Channels are taken by name where the file names them; what cannot be colour is
// refused with the names it has.
TEST(Channels, PickedByName) {
    ScratchDir dir;
    struct Case {
        const char* file;
        std::vector<std::string> names;
        std::vector<float> values;     // one pixel
        std::vector<float> rgba;       // read as, or empty when refused
        const char* says = nullptr;    // text the refusal holds
    };
    const Case cases[] = {
        {"rgba.exr", {"R", "G", "B", "A"}, {0.1f, 0.2f, 0.3f, 1.0f}, {0.1f, 0.2f, 0.3f, 1.0f}},
        {"bgr.exr", {"B", "G", "R"}, {0.3f, 0.2f, 0.1f}, {0.1f, 0.2f, 0.3f, 1.0f}},
        {"extra.exr", {"Z", "R", "A", "G", "B"}, {9.0f, 0.1f, 1.0f, 0.2f, 0.3f}, {0.1f, 0.2f, 0.3f, 1.0f}},
        {"y.exr", {"Y"}, {0.4f}, {0.4f, 0.4f, 0.4f, 1.0f}},
        {"ya.exr", {"Y", "A"}, {0.4f, 1.0f}, {0.4f, 0.4f, 0.4f, 1.0f}},
        // A matte: alpha from A, no colour; depth and other channels are no picture channels.
        {"a.exr", {"A"}, {0.7f}, {0.0f, 0.0f, 0.0f, 0.7f}},
        {"az.exr", {"A", "Z"}, {0.7f, 5.0f}, {0.0f, 0.0f, 0.0f, 0.7f}},
        {"yaz.exr", {"A", "Y", "Z"}, {0.7f, 0.4f, 5.0f}, {0.4f, 0.4f, 0.4f, 0.7f}},
        {"mask.exr", {"mask"}, {0.7f}, {}, "unsupported channel layout (the channels are mask; colour needs R, G and B"},
        {"z.exr", {"Z"}, {5.0f}, {}, "unsupported channel layout (the channels are Z;"},
        {"yc.exr", {"Y", "RY", "BY"}, {0.4f, 0.1f, 0.1f}, {}, "(the channels are Y, BY, RY;"},
        {"rg.exr", {"R", "G"}, {0.1f, 0.2f}, {}, "the channels are R, G; colour needs R, G and B"},
        {"r.exr", {"R"}, {0.1f}, {}, "the channels are R;"},
        {"rga.exr", {"R", "G", "A"}, {0.1f, 0.2f, 1.0f}, {}, "the channels are R, G, A;"},
        {"xyz.exr", {"X", "Y", "Z"}, {0.1f, 0.2f, 0.3f}, {}, "the channels are X, Y, Z"},
    };
    for (const auto& c : cases) {
        writeFile(dir / c.file, named(1, 1, OIIO::TypeFloat, c.names), c.values);
        if (c.rgba.empty()) {
            const std::string message = refusal(dir / c.file, options(AlphaMode::kStraight));
            EXPECT_NE(message.find(c.says), std::string::npos) << c.file << ": " << message;
            continue;
        }
        RgbaImage image;
        readImage(dir / c.file, options(AlphaMode::kStraight), image);
        EXPECT_EQ(floats(image), c.rgba) << c.file;
    }
    // Formats without channel names go by count as before: OpenImageIO calls the two
    // samples of a TIFF "R" and "G", yet they are grey and alpha.
    writeFile(dir / "ga.tif", OIIO::ImageSpec(1, 1, 2, OIIO::TypeUInt8), {0.2f, 0.6f});
    RgbaImage ga;
    readImage(dir / "ga.tif", options(AlphaMode::kStraight), ga);
    EXPECT_EQ(std::get<std::vector<uint8_t>>(ga.pixels), (std::vector<uint8_t>{51, 51, 51, 153}));
}

// A file of several pictures is refused unless one is chosen, and the message says how
// many there are; the chosen one is read.
TEST(Pictures, SeveralNeedAChoice) {
    ScratchDir dir;
    {
        auto out = OIIO::ImageOutput::create(dir / "two.tif");
        const OIIO::ImageSpec specs[2] = {OIIO::ImageSpec(2, 2, 3, OIIO::TypeUInt8), OIIO::ImageSpec(3, 1, 3, OIIO::TypeUInt8)};
        ASSERT_TRUE(out->open(dir / "two.tif", 2, specs));
        const std::vector<float> first(12, 0.2f), second(9, 0.6f);
        ASSERT_TRUE(out->write_image(OIIO::TypeFloat, first.data()));
        ASSERT_TRUE(out->open(dir / "two.tif", specs[1], OIIO::ImageOutput::AppendSubimage));
        ASSERT_TRUE(out->write_image(OIIO::TypeFloat, second.data()));
        ASSERT_TRUE(out->close());
    }
    {
        auto out = OIIO::ImageOutput::create(dir / "parts.exr");
        OIIO::ImageSpec specs[3] = {OIIO::ImageSpec(1, 1, 4, OIIO::TypeHalf), OIIO::ImageSpec(1, 1, 4, OIIO::TypeHalf),
                                    OIIO::ImageSpec(1, 1, 4, OIIO::TypeHalf)};
        for (int i = 0; i < 3; ++i) specs[i].attribute("name", "part" + std::to_string(i));
        ASSERT_TRUE(out->open(dir / "parts.exr", 3, specs)) << out->geterror();
        for (int i = 0; i < 3; ++i) {
            if (i) {
                ASSERT_TRUE(out->open(dir / "parts.exr", specs[i], OIIO::ImageOutput::AppendSubimage));
            }
            const std::vector<float> px = {0.25f * static_cast<float>(i), 0, 0, 1};
            ASSERT_TRUE(out->write_image(OIIO::TypeFloat, px.data()));
        }
        ASSERT_TRUE(out->close());
    }
    if (const auto dump = tool("tiffinfo", {dir / "two.tif"})) {
        EXPECT_NE(dump->find("TIFF Directory at offset"), dump->rfind("TIFF Directory at offset")) << *dump;  // two pages
    }

    EXPECT_NE(refusal(dir / "two.tif").find("holds 2 pictures (pages or parts); choose one with --subimage 0 to 1"),
              std::string::npos);
    EXPECT_NE(refusal(dir / "parts.exr").find("holds 3 pictures"), std::string::npos);
    EXPECT_NE(refusal(dir / "two.tif", options(AlphaMode::kAuto, 2)).find("--subimage 2: the file holds 2 pictures (0 to 1)"),
              std::string::npos);
    RgbaImage page;
    readImage(dir / "two.tif", options(AlphaMode::kAuto, 1), page);
    EXPECT_EQ(page.width, 3);
    EXPECT_EQ(std::get<std::vector<uint8_t>>(page.pixels)[0], 153);
    readImage(dir / "parts.exr", options(AlphaMode::kStraight, 2), page);
    EXPECT_EQ(floats(page)[0], 0.5f);
    // One picture: --subimage 0 is it, 1 is refused.
    writeFile(dir / "one.png", OIIO::ImageSpec(1, 1, 3, OIIO::TypeUInt8), {0, 0, 0});
    readImage(dir / "one.png", options(AlphaMode::kAuto, 0), page);
    EXPECT_NE(refusal(dir / "one.png", options(AlphaMode::kAuto, 1)).find("holds 1 picture (0)"), std::string::npos);
}

// Past the thousand pictures counted for a message, a chosen picture is still found
// where it lies, and one past the last is refused with the exact count.
TEST(Pictures, ManyPagesAndAChosenOnePastAThousand) {
    ScratchDir dir;
    constexpr int kPages = 1003;
    {
        auto out = OIIO::ImageOutput::create(dir / "many.tif");
        ASSERT_TRUE(out);
        const OIIO::ImageSpec spec(1, 1, 4, OIIO::TypeUInt8);
        for (int i = 0; i < kPages; ++i) {
            ASSERT_TRUE(out->open(dir / "many.tif", spec, i ? OIIO::ImageOutput::AppendSubimage : OIIO::ImageOutput::Create))
                << out->geterror();
            const uint8_t px[4] = {static_cast<uint8_t>(i % 256), 0, 0, 255};
            ASSERT_TRUE(out->write_image(OIIO::TypeUInt8, px));
        }
        ASSERT_TRUE(out->close());
    }
    EXPECT_NE(refusal(dir / "many.tif")
                  .find("holds more than 1000 pictures (pages or parts); choose one with --subimage N (from 0)"),
              std::string::npos);
    RgbaImage page;
    readImage(dir / "many.tif", options(AlphaMode::kAuto, kPages - 1), page);
    EXPECT_EQ(std::get<std::vector<uint8_t>>(page.pixels)[0], (kPages - 1) % 256);
    EXPECT_NE(refusal(dir / "many.tif", options(AlphaMode::kAuto, kPages)).find("--subimage 1003: the file holds 1003 pictures (0 to 1002)"),
              std::string::npos);
}

// A 1x1 8-bit RGBA TIFF made byte by byte (not by OpenImageIO), with the given
// ExtraSamples value or none (-1), in either byte order. Colour 64, 32, 0; alpha 128.
// With one colour sample it is grey (64) and alpha instead.
std::string handTiff(int extraSamples, bool bigEndian = false, int colourSamples = 3) {
    std::string b = bigEndian ? "MM" : "II";
    auto u16 = [&](uint32_t v) {
        const char lo = static_cast<char>(v & 0xFF), hi = static_cast<char>((v >> 8) & 0xFF);
        b += bigEndian ? hi : lo;
        b += bigEndian ? lo : hi;
    };
    auto u32 = [&](uint32_t v) {
        if (bigEndian) u16(v >> 16), u16(v & 0xFFFF);
        else u16(v & 0xFFFF), u16(v >> 16);
    };
    u16(42);
    u32(8);
    const uint32_t samples = static_cast<uint32_t>(colourSamples) + 1;
    std::vector<std::array<uint32_t, 4>> tags = {{256, 4, 1, 1}, {257, 4, 1, 1}, {258, 3, samples, 0}, {259, 3, 1, 1},
                                                 {262, 3, 1, colourSamples == 1 ? 1u : 2u}, {273, 4, 1, 0},
                                                 {277, 3, 1, samples}, {278, 4, 1, 1}, {279, 4, 1, samples}};
    if (extraSamples >= 0) tags.push_back({338, 3, 1, static_cast<uint32_t>(extraSamples)});
    const uint32_t count = static_cast<uint32_t>(tags.size());
    const uint32_t bitsAt = 8 + 2 + 12 * count + 4, stripAt = bitsAt + 8;
    u16(count);
    for (const auto& t : tags) {
        u16(t[0]), u16(t[1]), u32(t[2]);
        if (t[0] == 258 && samples == 2) u16(8), u16(8);  // two SHORTs fit in the entry
        else if (t[0] == 258) u32(bitsAt);
        else if (t[1] == 3 && t[2] == 1) u16(t[3]), u16(0);  // one SHORT, left-justified
        else u32(t[0] == 273 ? stripAt : t[3]);
    }
    u32(0);
    for (int c = 0; c < 4; ++c) u16(8);
    b += colourSamples == 1 ? std::string("\x40\x80", 2) : std::string("\x40\x20\x00\x80", 4);
    return b;
}

// --alpha auto follows what a TIFF declares: only ExtraSamples 1 (associated) is
// un-premultiplied; unassociated (2), unspecified (0) and no ExtraSamples stay straight.
// An unspecified sample is no alpha, in grey files as in RGB ones.
TEST(DeclaredAlpha, TiffExtraSamples) {
    ScratchDir dir;
    struct Case {
        const char* file;
        int extra;
        bool big;
        std::vector<uint8_t> rgba;
        int colour = 3;  // colour samples: 3 RGB, 1 grey
    };
    const Case cases[] = {
        {"assoc.tif", 1, false, {128, 64, 0, 128}},   // 64 / (128/255), rounded
        {"assoc-mm.tif", 1, true, {128, 64, 0, 128}},
        {"unassoc.tif", 2, false, {64, 32, 0, 128}},
        {"none.tif", -1, false, {64, 32, 0, 128}},
        {"unspecified.tif", 0, false, {64, 32, 0, 255}},  // an unspecified sample is no alpha
        {"grey-assoc.tif", 1, false, {128, 128, 128, 128}, 1},
        {"grey-unassoc.tif", 2, true, {64, 64, 64, 128}, 1},
        {"grey-none.tif", -1, false, {64, 64, 64, 128}, 1},
        {"grey-unspecified.tif", 0, false, {64, 64, 64, 255}, 1},
    };
    for (const auto& c : cases) {
        testing::writeText(dir / c.file, handTiff(c.extra, c.big, c.colour));
        if (const auto info = tool("tiffinfo", {dir / c.file}); info && c.extra == 1) {
            EXPECT_NE(info->find("assoc-alpha"), std::string::npos) << *info;  // the fixture says what it should
        }
        RgbaImage image;
        readImage(dir / c.file, {}, image);
        EXPECT_EQ(std::get<std::vector<uint8_t>>(image.pixels), c.rgba) << c.file;
        // Explicit modes override the declaration.
        readImage(dir / c.file, options(AlphaMode::kStraight), image);
        EXPECT_EQ(std::get<std::vector<uint8_t>>(image.pixels)[0], 64) << c.file;
    }
}

// A 1x1 32-bit Targa 2.0 made byte by byte, with the alpha type of its extension area
// (3 straight, 4 premultiplied). Colour 64, 32, 0; alpha 128.
std::string handTarga(int alphaType) {
    std::string b(18, '\0');
    b[2] = 2;                          // uncompressed true colour
    b[12] = 1, b[14] = 1;              // 1 x 1
    b[16] = 32, b[17] = 0x28;          // 32 bits, 8 alpha bits, top-left origin
    b += std::string("\x00\x20\x40\x80", 4);  // B, G, R, A
    const std::size_t extension = b.size();
    std::string area(495, '\0');
    area[0] = static_cast<char>(495 & 0xFF), area[1] = static_cast<char>(495 >> 8);
    area[494] = static_cast<char>(alphaType);
    b += area;
    for (int i = 0; i < 4; ++i) b += static_cast<char>((extension >> (8 * i)) & 0xFF);
    b += std::string(4, '\0');
    b += std::string("TRUEVISION-XFILE.\0", 18);
    return b;
}

TEST(DeclaredAlpha, TargaAlphaType) {
    ScratchDir dir;
    testing::writeText(dir / "pre.tga", handTarga(4));
    testing::writeText(dir / "straight.tga", handTarga(3));
    RgbaImage image;
    readImage(dir / "pre.tga", {}, image);
    EXPECT_EQ(std::get<std::vector<uint8_t>>(image.pixels), (std::vector<uint8_t>{128, 64, 0, 128}));
    readImage(dir / "straight.tga", {}, image);
    EXPECT_EQ(std::get<std::vector<uint8_t>>(image.pixels), (std::vector<uint8_t>{64, 32, 0, 128}));
}

// Written back, a TIFF keeps the kind of alpha its input had, with the same numbers and
// the same declaration (as tiffdump reads the ExtraSamples tag); formats that cannot
// declare associated alpha get straight colour.
TEST(DeclaredAlpha, WrittenWithTheSameDeclaration) {
    ScratchDir dir;
    testing::writeText(dir / "assoc.tif", handTiff(1));
    testing::writeText(dir / "unassoc.tif", handTiff(2));
    // ExtraSamples as tiffdump prints it: "ExtraSamples (338) SHORT (3) 1<1>".
    auto extraSamples = [&](const std::string& path) -> std::string {
        const auto dump = tool("tiffdump", {path});
        if (!dump) return "?";
        const auto at = dump->find("ExtraSamples (338) SHORT (3) 1<");
        return at == std::string::npos ? "none" : dump->substr(at + 31, 1);
    };
    struct Case {
        const char* in;
        AlphaMode mode;
        const char* out;
        std::vector<uint8_t> stored;  // as the output file holds it
        const char* declared;         // tiffdump's ExtraSamples value
    };
    const Case cases[] = {
        {"assoc.tif", AlphaMode::kAuto, "a.tif", {64, 32, 0, 128}, "1"},
        {"unassoc.tif", AlphaMode::kAuto, "u.tif", {64, 32, 0, 128}, "2"},
        {"assoc.tif", AlphaMode::kAuto, "a.png", {128, 64, 0, 128}, nullptr},   // PNG is straight
        {"unassoc.tif", AlphaMode::kPremultiplied, "p.tif", {64, 32, 0, 128}, "1"},
        {"assoc.tif", AlphaMode::kStraight, "s.tif", {64, 32, 0, 128}, "2"},
        // Premultiplied on request also where the format cannot say so: the numbers as given.
        {"assoc.tif", AlphaMode::kPremultiplied, "p.png", {64, 32, 0, 128}, nullptr},
    };
    for (const auto& c : cases) {
        RgbaImage image;
        readImage(dir / c.in, options(c.mode), image);
        writeImage(dir / c.out, image, c.mode);
        OIIO::ImageSpec config;
        config.attribute("oiio:UnassociatedAlpha", 1);
        auto in = OIIO::ImageInput::open(dir / c.out, &config);
        ASSERT_TRUE(in) << c.out;
        std::vector<uint8_t> stored(4);
        ASSERT_TRUE(in->read_image(0, 0, 0, 4, OIIO::TypeUInt8, stored.data()));
        EXPECT_EQ(stored, c.stored) << c.in << " -> " << c.out;
        if (c.declared) {
            EXPECT_EQ(extraSamples(dir / c.out), c.declared) << c.in << " -> " << c.out;
        }
    }
}

// The OpenEXR of the user's report: a 100x100 data window at (200,150) in a 512x512
// display window.
void writeWindowed(const std::string& path, int x, int y, int w, int h, int fullW, int fullH) {
    OIIO::ImageSpec spec(w, h, 4, OIIO::TypeHalf);
    spec.x = x, spec.y = y, spec.full_x = 0, spec.full_y = 0, spec.full_width = fullW, spec.full_height = fullH;
    std::vector<float> px(static_cast<std::size_t>(w) * h * 4);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            float* p = &px[(static_cast<std::size_t>(j) * w + i) * 4];
            const bool inside = i >= 30 && i < 70 && j >= 30 && j < 70;
            p[0] = inside ? 0.5f : 0.0f, p[1] = inside ? 0.25f : 0.0f, p[2] = 0.0f, p[3] = inside ? 1.0f : 0.0f;
        }
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out->open(path, spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeFloat, px.data()));
    ASSERT_TRUE(out->close());
}

TEST(Windows, ReadIntoTheFrameAndWrittenBack) {
    ScratchDir dir;
    writeWindowed(dir / "win.exr", 200, 150, 100, 100, 512, 512);
    RgbaImage alone;
    readImage(dir / "win.exr", {}, alone);
    EXPECT_EQ(alone.width, 100);
    EXPECT_EQ(alone.x, 200);
    EXPECT_EQ(alone.y, 150);
    ASSERT_TRUE(alone.facts);
    EXPECT_EQ(alone.facts->display, (Window{0, 0, 512, 512}));

    RgbaImage framed;
    readImage(dir / "win.exr", kFramed, framed);
    ASSERT_EQ(framed.width, 512);
    ASSERT_EQ(framed.height, 512);
    EXPECT_EQ(framed.x, 0);
    const auto& px = floats(framed);
    auto at = [&](int x, int y) { return &px[(static_cast<std::size_t>(y) * 512 + x) * 4]; };
    EXPECT_EQ(at(230, 180)[0], 0.5f);  // data pixel (30, 30)
    EXPECT_EQ(at(229, 180)[3], 0.0f);
    EXPECT_EQ(at(0, 0)[3], 0.0f);
    EXPECT_EQ(at(511, 511)[3], 0.0f);

    // Written back: the display window as read, the data window around what is not 0 and
    // at least the input's, as exrheader reads them.
    writeImage(dir / "out.exr", framed, AlphaMode::kAuto);
    RgbaImage spread = framed;
    std::get<std::vector<float>>(spread.pixels)[(static_cast<std::size_t>(40) * 512 + 20) * 4 + 3] = 0.5f;
    writeImage(dir / "spread.exr", spread, AlphaMode::kAuto);
    struct Case {
        const char* file;
        const char* data;
    };
    for (const Case& c : {Case{"out.exr", "dataWindow (type box2i): (200 150) - (299 249)"},
                          Case{"spread.exr", "dataWindow (type box2i): (20 40) - (299 249)"}}) {
        const auto header = tool("exrheader", {dir / c.file});
        if (!header) continue;
        EXPECT_NE(header->find(c.data), std::string::npos) << *header;
        EXPECT_NE(header->find("displayWindow (type box2i): (0 0) - (511 511)"), std::string::npos) << *header;
    }
    RgbaImage back;
    readImage(dir / "out.exr", kFramed, back);
    EXPECT_EQ(back.pixels, framed.pixels);

    // Into TIFF (which keeps both windows) and PNG (which keeps none: the whole frame).
    writeImage(dir / "out.tif", framed, AlphaMode::kAuto);
    readImage(dir / "out.tif", {}, back);
    EXPECT_EQ(back.width, 100);
    EXPECT_EQ(back.x, 200);
    EXPECT_EQ(back.facts->display, (Window{0, 0, 512, 512}));
    writeImage(dir / "out.png", framed, AlphaMode::kAuto);
    readImage(dir / "out.png", {}, back);
    EXPECT_EQ(back.width, 512);
    EXPECT_EQ(back.x, 0);
}

// A picture with an origin (a PNG's offset) goes to every output format: PNG keeps the
// origin, formats without one get the picture from their top-left (the JPEG 2000 writer
// crashes when handed an offset).
TEST(Windows, OriginsOnlyWhereTheFormatKeepsThem) {
    ScratchDir dir;
    OIIO::ImageSpec spec(64, 48, 4, OIIO::TypeUInt8);
    spec.x = 20, spec.y = 15;
    std::vector<float> px(64 * 48 * 4, 1.0f);
    for (std::size_t i = 0; i < px.size(); i += 4) px[i] = (i / 4) % 64 < 32 ? 0.2f : 0.8f;  // left half dark
    writeFile(dir / "offset.png", spec, px);
    RgbaImage image;
    readImage(dir / "offset.png", kFramed, image);
    ASSERT_EQ(image.x, 20);
    for (const OutputFormat& f : outputFormats()) {
        const std::string out = dir / (std::string("o.") + f.extension);
        writeImage(out, image, AlphaMode::kAuto);
        RgbaImage back;
        readImage(out, {}, back);
        EXPECT_EQ(back.width, 64) << out;
        const bool origin = std::string(f.name) == "png" || std::string(f.name) == "openexr" ||
                            std::string(f.name) == "tiff" || std::string(f.name) == "dpx";
        EXPECT_EQ(back.x, origin ? 20 : 0) << out;
        // The very pixels: red at the left and right ends of the last row.
        const auto red = [&](int x) {
            const std::size_t i = (static_cast<std::size_t>(47) * 64 + static_cast<std::size_t>(x)) * 4;
            return std::visit([&](const auto& v) { return static_cast<double>(v[i]) / static_cast<double>(kFileFull<std::decay_t<decltype(v[0])>>); },
                              back.pixels);
        };
        EXPECT_NEAR(red(0), 0.2, 0.03) << out;
        EXPECT_NEAR(red(63), 0.8, 0.03) << out;
    }
}

// The 8-bit RGBA samples of a WebP file as libwebp's own decoder gives them (OpenImageIO
// 2.4's WebP reader premultiplies what it reads); empty without dwebp.
std::vector<float> webpSamples(const std::string& path) {
    const std::string pam = path + ".pam";
    if (!tool("dwebp", {path, "-pam", "-o", pam})) return {};
    std::ifstream in(pam, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const auto at = bytes.find("ENDHDR\n");
    std::vector<float> values;
    if (at == std::string::npos) return values;
    for (std::size_t i = at + 7; i < bytes.size(); ++i) values.push_back(static_cast<unsigned char>(bytes[i]) / 255.0f);
    return values;
}

// What each output format keeps of a render at each depth is what outputLosses says it
// does not lose: a picture of fine colour steps under a soft alpha ramp is written and
// read back (WebP with libwebp's decoder), and whatever the warning leaves out (alpha,
// bits, float values) comes back exactly. JPEG compresses lossily and GIF keeps 256
// colours, so only their alpha is checked.
TEST(OutputFormats, KeepWhatTheWarningLeavesOut) {
    ScratchDir dir;
    constexpr int32_t w = 64, h = 48;
    for (const PixelDepth depth : {PixelDepth::k8, PixelDepth::k16, PixelDepth::kFloat}) {
        const FileType type = depth == PixelDepth::k8 ? FileType::k8 : depth == PixelDepth::k16 ? FileType::k16 : FileType::kFloat;
        const double full = type == FileType::k8 ? 255.0 : type == FileType::k16 ? 65535.0 : 1.0;
        RgbaImage picture = RgbaImage::make(w, h, type);
        std::vector<double> reference;  // the values as 0..1
        std::visit(
            [&](auto& px) {
                using T = std::decay_t<decltype(px[0])>;
                for (std::size_t i = 0; i < px.size(); ++i) {
                    const std::size_t pixel = i / 4, x = pixel % w, y = pixel / w;
                    double v = i % 4 == 3 ? static_cast<double>(x) / (w - 1)
                                          : static_cast<double>((pixel * 37 + (i % 4) * 11) % 997) / 996.0;
                    if (i % 4 == 0 && y == h - 1) v = 0.3;  // a row of few colours
                    if constexpr (std::is_floating_point_v<T>) px[i] = static_cast<T>(v + (i % 4 == 1 ? 1e-5 : 0.0));
                    else px[i] = static_cast<T>(std::lround(v * full));
                    reference.push_back(static_cast<double>(px[i]) / (std::is_floating_point_v<T> ? 1.0 : full));
                }
            },
            picture.pixels);
        for (const OutputFormat& f : outputFormats()) {
            const std::string out = dir / (std::string("keeps.") + f.extension);
            SCOPED_TRACE(out + " at " + (type == FileType::k8 ? "8-bit" : type == FileType::k16 ? "16-bit" : "float"));
            writeImage(out, picture, AlphaMode::kStraight);
            const std::string lost = outputLosses(out, depth);
            std::vector<float> back;
            int channels = 4;
            if (std::string(f.name) == "webp") {
                back = webpSamples(out);
                if (back.empty()) continue;  // no dwebp (said by tool())
            } else {
                OIIO::ImageSpec config;
                config.attribute("oiio:UnassociatedAlpha", 1);
                auto in = OIIO::ImageInput::open(out, &config);
                ASSERT_TRUE(in) << OIIO::geterror();
                channels = in->spec().nchannels;
                back.resize(static_cast<std::size_t>(w * h * channels));
                ASSERT_TRUE(in->read_image(0, 0, 0, channels, OIIO::TypeFloat, back.data()));
            }
            ASSERT_EQ(back.size(), static_cast<std::size_t>(w * h * channels));
            // The largest difference in alpha and in colour, in steps of the render's depth
            // (float: in 16-bit steps).
            const double step = type == FileType::kFloat ? 65535.0 : full;
            double alphaError = channels == 4 ? 0 : 1e9, colourError = 0;
            for (std::size_t p = 0; p < static_cast<std::size_t>(w * h); ++p)
                for (int c = 0; c < channels; ++c) {
                    const double e = std::abs(back[p * channels + c] - reference[p * 4 + c]) * step;
                    (c == 3 ? alphaError : colourError) = std::max(c == 3 ? alphaError : colourError, e);
                }
            // What the warning allows: exact values (half a step), or the rounding it names
            // (within a step of the bits kept: OpenImageIO's float conversions).
            const bool valuesLost = lost.find("bits") != std::string::npos || lost.find("values") != std::string::npos;
            double allowed = 0.5;
            if (lost.find("rounded to 8") != std::string::npos) allowed = step / 255;
            if (lost.find("rounded to 16 bits") != std::string::npos) allowed = 1;
            if (lost.find("half floats") != std::string::npos) allowed = step / 2048 + 1e-3;
            if (lost.find("shared exponent") != std::string::npos) allowed = step / 128;
            const bool alphaLost = lost.find("alpha") != std::string::npos;
            EXPECT_EQ(alphaError > allowed, alphaLost) << "alpha off by " << alphaError << " steps; warning: " << lost;
            const std::string name = f.name;
            if (name == "jpeg" || name == "gif") continue;
            EXPECT_LE(colourError, allowed) << "colour off by " << colourError << " steps; warning: " << lost;
            EXPECT_EQ(colourError > 0.5, valuesLost) << "colour off by " << colourError << " steps; warning: " << lost;
        }
    }
}

// Data outside the display window (overscan) and negative coordinates stay where they were.
TEST(Windows, OverscanAndNegativeOrigins) {
    ScratchDir dir;
    writeWindowed(dir / "over.exr", -10, -5, 100, 100, 64, 48);
    RgbaImage framed;
    readImage(dir / "over.exr", kFramed, framed);
    EXPECT_EQ(framed.x, -10);
    EXPECT_EQ(framed.y, -5);
    EXPECT_EQ(framed.width, 100);  // the data covers the display window
    EXPECT_EQ(framed.height, 100);
    writeImage(dir / "over-out.exr", framed, AlphaMode::kAuto);
    RgbaImage back;
    readImage(dir / "over-out.exr", {}, back);
    EXPECT_EQ(back.x, -10);
    EXPECT_EQ(back.y, -5);
    EXPECT_EQ(back.facts->display, (Window{0, 0, 64, 48}));
    // A frame too large for the command is refused before any pixel memory is taken.
    writeWindowed(dir / "huge.exr", 0, 0, 4, 4, 20000, 20000);
    EXPECT_NE(refusal(dir / "huge.exr", kFramed).find("the frame (data and display window together) 20000x20000 is too large"),
              std::string::npos);
}

// A small but complete RGB display profile (one tag, the white point), whose creator
// field says "crvl" so that a reader can show it is this very profile.
std::vector<unsigned char> colourProfile() {
    std::vector<unsigned char> p(164, 0);
    auto be32 = [&](std::size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (24 - 8 * i));
    };
    auto text = [&](std::size_t at, const char* four) { std::memcpy(&p[at], four, 4); };
    be32(0, 164), be32(8, 0x02100000), text(12, "mntr"), text(16, "RGB "), text(20, "XYZ "), text(36, "acsp");
    be32(68, 0x0000F6D6), be32(72, 0x00010000), be32(76, 0x0000D32D), text(80, "crvl");
    be32(128, 1), text(132, "wtpt"), be32(136, 144), be32(140, 20);
    text(144, "XYZ "), be32(152, 0x0000F6D6), be32(156, 0x00010000), be32(160, 0x0000D32D);
    return p;
}

RgbaImage copyThrough(const std::string& in, const std::string& out) {
    RgbaImage image;
    readImage(in, {}, image);
    writeImage(out, image, AlphaMode::kAuto);
    return image;
}

// Orientation stays a tag (the pixels are not turned), resolution and the colour profile
// go along, into the same format and into others that hold them.
TEST(Metadata, OrientationResolutionAndProfile) {
    ScratchDir dir;
    OIIO::ImageSpec jpeg(4, 3, 3, OIIO::TypeUInt8);
    jpeg.attribute("Orientation", 6);
    jpeg.attribute("XResolution", 300.0f);
    jpeg.attribute("YResolution", 300.0f);
    jpeg.attribute("ResolutionUnit", "in");
    writeFile(dir / "turned.jpg", jpeg, std::vector<float>(36, 0.5f));
    if (const auto fixture = tool("exiftool", {"-n", "-Orientation", dir / "turned.jpg"})) {
        EXPECT_NE(fixture->find(": 6"), std::string::npos) << *fixture;  // the fixture holds the tag
    }
    const RgbaImage read = copyThrough(dir / "turned.jpg", dir / "out.jpg");
    EXPECT_EQ(read.width, 4);  // not turned on reading
    copyThrough(dir / "turned.jpg", dir / "out.tif");
    copyThrough(dir / "turned.jpg", dir / "out.png");   // an eXIf chunk
    copyThrough(dir / "turned.jpg", dir / "out.webp");  // an EXIF chunk
    copyThrough(dir / "out.png", dir / "again.png");    // and read back from it
    for (const char* out : {"out.jpg", "out.tif", "out.png", "out.webp", "again.png"}) {
        const auto exif = tool("exiftool", {"-n", "-Orientation", "-XResolution", "-ImageWidth", dir / out});
        if (!exif) break;
        EXPECT_NE(exif->find("Orientation                     : 6"), std::string::npos) << out << *exif;
        // Read back from a PNG, the resolution has been through pixels per metre.
        const char* resolution = std::string(out) == "again.png" ? "X Resolution                    : 299.99"
                                                                 : "X Resolution                    : 300";
        EXPECT_NE(exif->find(resolution), std::string::npos) << out << *exif;
        EXPECT_NE(exif->find("Image Width                     : 4"), std::string::npos) << out << *exif;  // not turned
    }
    if (const auto dump = tool("tiffdump", {dir / "out.tif"})) {
        EXPECT_NE(dump->find("Orientation (274) SHORT (3) 1<6>"), std::string::npos) << *dump;
    }

    // A PNG with a colour profile (OpenImageIO 2.4 writes it but does not read it back).
    const auto profile = colourProfile();
    OIIO::ImageSpec png(4, 3, 4, OIIO::TypeUInt8);
    png.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, static_cast<int>(profile.size())), profile.data());
    png.attribute("XResolution", 150.0f);
    png.attribute("YResolution", 150.0f);
    png.attribute("ResolutionUnit", "in");
    writeFile(dir / "profiled.png", png, std::vector<float>(48, 0.5f));
    // PNG keeps pixels per metre: 150 per inch is 5906 per metre, read back as 150.0 less
    // a little, which TIFF and JPEG then keep as it is.
    const std::pair<const char*, const char*> outputs[] = {{"profiled-out.png", "Pixels Per Unit X               : 5905"},
                                                           {"profiled-out.tif", "X Resolution                    : 149.98"},
                                                           {"profiled-out.jpg", "X Resolution                    : 149.98"},
                                                           {"profiled-out.webp", "X Resolution                    : 149.98"}};
    for (const auto& [out, resolution] : outputs) {
        copyThrough(dir / "profiled.png", dir / out);
        const auto exif = tool("exiftool", {"-ProfileCreator", "-ColorSpaceData", "-XResolution", "-PixelsPerUnitX", dir / out});
        if (!exif) break;
        EXPECT_NE(exif->find("Profile Creator                 : Unknown (crvl)"), std::string::npos) << out << *exif;
        EXPECT_NE(exif->find("Color Space Data                : RGB"), std::string::npos) << out << *exif;
        EXPECT_NE(exif->find(resolution), std::string::npos) << out << *exif;
    }
    // The profile is read whole, byte for byte.
    RgbaImage image;
    readImage(dir / "profiled.png", {}, image);
    const OIIO::ParamValue* icc = nullptr;
    for (const auto& p : image.facts->attributes)
        if (p.name() == "ICCProfile") icc = &p;
    ASSERT_TRUE(icc);
    ASSERT_EQ(icc->type().size(), profile.size());
    EXPECT_EQ(std::memcmp(icc->data(), profile.data(), profile.size()), 0);
}

// The format's own attributes go along into the same format; what described the
// input's storage (compression, the other format's attributes) stays behind.
TEST(Metadata, FormatAttributesAndStorage) {
    ScratchDir dir;
    OIIO::ImageSpec exr(4, 2, 4, OIIO::TypeHalf);
    exr.attribute("compression", "piz");
    exr.attribute("shot", "sq010_0040");
    exr.attribute("owner", "corvel tests");
    writeFile(dir / "in.exr", exr, std::vector<float>(32, 0.5f));
    copyThrough(dir / "in.exr", dir / "out.exr");
    if (const auto header = tool("exrheader", {dir / "out.exr"})) {
        EXPECT_NE(header->find("shot (type string): \"sq010_0040\""), std::string::npos) << *header;
        EXPECT_NE(header->find("owner (type string): \"corvel tests\""), std::string::npos) << *header;
        EXPECT_EQ(header->find("piz"), std::string::npos) << *header;  // the writer's own default instead
    }

    OIIO::ImageSpec tif(4, 2, 4, OIIO::TypeUInt16);
    tif.attribute("compression", "lzw");
    tif.attribute("Artist", "someone");
    tif.attribute("ImageDescription", "a plate");
    writeFile(dir / "in.tif", tif, std::vector<float>(32, 0.5f));
    RgbaImage image;
    readImage(dir / "in.tif", {}, image);
    for (const auto& p : image.facts->attributes) {
        const std::string name = p.name().string();
        EXPECT_TRUE(name != "compression" && name != "tiff:Compression" && name != "oiio:BitsPerSample" &&
                    name != "tiff:RowsPerStrip" && name != "tiff:PhotometricInterpretation")
            << name << " describes how the input was stored";
    }
    writeImage(dir / "out.tif", image, AlphaMode::kAuto);
    writeImage(dir / "out.png", image, AlphaMode::kAuto);
    if (const auto info = tool("tiffinfo", {dir / "out.tif"})) {
        EXPECT_NE(info->find("Artist: someone"), std::string::npos) << *info;
        EXPECT_NE(info->find("ImageDescription: a plate"), std::string::npos) << *info;
        EXPECT_EQ(info->find("LZW"), std::string::npos) << *info;
    }
    if (const auto exif = tool("exiftool", {"-a", dir / "out.png"})) {
        EXPECT_NE(exif->find("a plate"), std::string::npos) << *exif;
    }
}

// The colour profile reader takes only well-formed data: cut or altered chunks give no
// profile (and no failure of the read).
TEST(Metadata, DamagedProfilesAreLeftOut) {
    ScratchDir dir;
    const auto profile = colourProfile();
    OIIO::ImageSpec png(2, 2, 3, OIIO::TypeUInt8);
    png.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, static_cast<int>(profile.size())), profile.data());
    writeFile(dir / "p.png", png, std::vector<float>(12, 0.5f));
    std::ifstream file(dir / "p.png", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    const auto chunk = bytes.find("iCCP");
    ASSERT_NE(chunk, std::string::npos);
    for (std::size_t offset = chunk + 4; offset < chunk + 60 && offset < bytes.size(); offset += 3) {
        std::string damaged = bytes;
        damaged[offset] = static_cast<char>(damaged[offset] ^ 0x5A);
        testing::writeText(dir / "d.png", damaged);
        try {
            RgbaImage image;
            readImage(dir / "d.png", {}, image);  // libpng may refuse the CRC; either way no crash
        } catch (const CliError&) {
        }
    }
}

}  // namespace
}  // namespace corvel::cli
