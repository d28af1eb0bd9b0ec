// Files streamed straight into effect worlds and out of them (WorldReader, writeWorld,
// renderFile) against the picture path (readImage, imageToWorld, worldToImage,
// writeImage): the same world values and the same file bytes for every file type, depth,
// channel layout, window and tile layout, over pictures of several bands; and a file cut
// short failing with nothing written.
#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>

#include "corvel/cli/errors.h"
#include "corvel/cli/io/convert.h"
#include "corvel/cli/io/image_io.h"
#include "corvel/cli/render_job.h"
#include "test_support.h"

namespace corvel::cli {
namespace {

using testing::ScratchDir;

// An input file: its layout as OpenImageIO is told to write it.
struct Input {
    const char* name;
    OIIO::TypeDesc type;
    int width, height;
    std::vector<std::string> channels;
    Window data;             // x and y of the data window (width and height above)
    Window display;          // the display window; width 0: the data window
    int tile = 0;            // tile side; 0: scanlines
    bool associated = false; // TIFF: declare associated alpha
};

// Values with every kind a file may hold: colour under alpha 0, full and partial alpha,
// and for float negative, above one, -0.0, NaN and infinity.
void writeInput(const std::string& path, const Input& in, unsigned seed) {
    OIIO::ImageSpec spec(in.width, in.height, static_cast<int>(in.channels.size()), in.type);
    spec.channelnames = in.channels;
    spec.alpha_channel = -1;
    for (std::size_t c = 0; c < in.channels.size(); ++c)
        if (in.channels[c] == "A") spec.alpha_channel = static_cast<int>(c);
    spec.x = in.data.x;
    spec.y = in.data.y;
    if (in.display.width > 0) {
        spec.full_x = in.display.x, spec.full_y = in.display.y;
        spec.full_width = in.display.width, spec.full_height = in.display.height;
    }
    if (in.tile) spec.tile_width = spec.tile_height = in.tile;
    if (!in.associated) spec.attribute("oiio:UnassociatedAlpha", 1);
    std::mt19937 random(seed);
    std::vector<float> values(static_cast<std::size_t>(in.width) * in.height * in.channels.size());
    const float specials[] = {-0.0f, -0.25f, 1.5f, std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(), 0.0f, 1.0f};
    for (float& v : values) {
        const unsigned r = random();
        v = r % 11 == 0 ? (in.type == OIIO::TypeFloat || in.type == OIIO::TypeHalf ? specials[r / 11 % 7] : 0.0f)
                        : static_cast<float>(r % 10007) / 10006.0f;
    }
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << path;
    ASSERT_TRUE(out->open(path, spec)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeFloat, values.data())) << out->geterror();
    ASSERT_TRUE(out->close()) << out->geterror();
}

std::string bytesOf(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A world with padding at the end of each row, its bytes set to something other than 0
// so that a row or a surround left unwritten shows.
struct PaddedWorld {
    PaddedWorld(int32_t width, int32_t height, PixelDepth depth) {
        const int32_t pixel = depth == PixelDepth::k8 ? 4 : depth == PixelDepth::k16 ? 8 : 16;
        world.width = width;
        world.height = height;
        world.rowbytes = width * pixel + 48;
        bytes.assign(static_cast<std::size_t>(world.rowbytes) * static_cast<std::size_t>(height), 0xCD);
        world.data = bytes.data();
        pixelBytes = static_cast<std::size_t>(width * pixel);
    }
    // Row y's pixels, without the padding.
    std::string row(int32_t y) const {
        return std::string(reinterpret_cast<const char*>(bytes.data()) + static_cast<std::size_t>(y) * world.rowbytes,
                           pixelBytes);
    }
    bool paddingUntouched() const {
        for (int32_t y = 0; y < world.height; ++y)
            for (std::size_t i = pixelBytes; i < static_cast<std::size_t>(world.rowbytes); ++i)
                if (bytes[static_cast<std::size_t>(y) * world.rowbytes + i] != 0xCD) return false;
        return true;
    }
    PixelWorld world;
    std::vector<unsigned char> bytes;
    std::size_t pixelBytes = 0;
};

// Scanline pictures run over several bands (kBandBytes, 1 MB) with a last band cut short;
// tiled ones over rows of tiles whose last row and column are partial.
const Input kInputs[] = {
    {"rgba8.png", OIIO::TypeUInt8, 1031, 300, {"R", "G", "B", "A"}, {}, {}},
    {"grey-alpha16.tif", OIIO::TypeUInt16, 700, 400, {"R", "G"}, {}, {}},
    {"rgb8.tif", OIIO::TypeUInt8, 513, 700, {"R", "G", "B"}, {}, {}},
    {"associated16.tif", OIIO::TypeUInt16, 300, 450, {"R", "G", "B", "A"}, {}, {}, 0, true},
    {"windowed-float.tif", OIIO::TypeFloat, 260, 300, {"R", "G", "B", "A"}, {12, 30, 0, 0}, {0, 0, 300, 340}},
    // Premultiplied (OpenEXR's convention), a data window reaching left of and below a
    // display window it is offset in.
    {"windowed.exr", OIIO::TypeFloat, 250, 300, {"R", "G", "B", "A"}, {-20, 35, 0, 0}, {0, 0, 400, 250}},
    {"inside.exr", OIIO::TypeHalf, 180, 100, {"R", "G", "B", "A"}, {40, 50, 0, 0}, {0, 0, 320, 240}},
    {"grey.exr", OIIO::TypeHalf, 97, 61, {"A", "Y"}, {}, {}},
    {"tiled.exr", OIIO::TypeHalf, 200, 230, {"R", "G", "B", "A"}, {10, 7, 0, 0}, {0, 0, 300, 260}, 64},
    {"tiled16.tif", OIIO::TypeUInt16, 150, 97, {"R", "G", "B", "A"}, {}, {}, 32},
};

TEST(StreamedFiles, MatchThePicturePathValueForValueAndByteForByte) {
    ScratchDir dir;
    unsigned seed = 1;
    for (const Input& in : kInputs) {
        SCOPED_TRACE(in.name);
        const std::string path = dir / in.name;
        writeInput(path, in, seed++);
        if (::testing::Test::HasFatalFailure()) return;
        ReadOptions options;
        options.inFrame = true;
        RgbaImage picture;
        readImage(path, options, picture);
        for (const PixelDepth depth : {PixelDepth::k8, PixelDepth::k16, PixelDepth::kFloat}) {
            SCOPED_TRACE(static_cast<int>(depth));
            PaddedWorld expected(picture.width, picture.height, depth);
            imageToWorld(picture, expected.world, depth);

            WorldReader reader(path, options);
            EXPECT_EQ(reader.type(), picture.type());
            EXPECT_EQ(reader.area(), (Window{picture.x, picture.y, picture.width, picture.height}));
            PaddedWorld streamed(reader.area().width, reader.area().height, depth);
            reader.read(streamed.world, depth);
            for (int32_t y = 0; y < picture.height; ++y)
                ASSERT_EQ(streamed.row(y), expected.row(y)) << "row " << y;
            EXPECT_TRUE(streamed.paddingUntouched());

            RgbaImage rendered;
            worldToImage(expected.world, depth, rendered);
            rendered.x = picture.x;
            rendered.y = picture.y;
            // A fixed time: without one, TIFF, OpenEXR and DPX get the time of writing.
            auto facts = std::make_shared<FileFacts>(*reader.facts());
            facts->attributes.push_back(OIIO::ParamValue("DateTime", "2001:02:03 04:05:06"));
            rendered.facts = facts;
            for (const char* format : {"exr", "tif", "png", "dpx"}) {
                SCOPED_TRACE(format);
                // Both under one name: DPX holds it.
                const std::string out = dir / (std::string("out.") + format);
                const bool declaresAlpha = format == std::string("exr") || format == std::string("tif");
                for (const AlphaMode mode : {AlphaMode::kAuto, AlphaMode::kStraight}) {
                    if (mode == AlphaMode::kStraight && !declaresAlpha) continue;
                    writeImage(out, rendered, mode);
                    const std::string bytes = bytesOf(out);
                    writeWorld(out, streamed.world, depth, reader.area().x, reader.area().y, facts.get(), mode);
                    EXPECT_FALSE(bytes.empty());
                    EXPECT_TRUE(bytes == bytesOf(out)) << "the files differ";
                }
            }
        }
    }
}

// A file cut short after its first band fails when a band is missing; one cut short
// within its first band fails as soon as it is opened. Either way the render fails with
// the file named and nothing is written.
TEST(StreamedFiles, AFileCutShortFailsWithNothingWritten) {
    ScratchDir dir;
    const Input in{"whole.png", OIIO::TypeUInt8, 1031, 700, {"R", "G", "B", "A"}, {}, {}};
    writeInput(dir / in.name, in, 7);
    const std::string whole = bytesOf(dir / in.name);
    runner::Effect effect;
    RenderRequest request;
    request.params = effect.declared();
    auto written = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().extension() != ".png") names.push_back(e.path().filename().string());
        return names;
    };
    struct Cut {
        const char* name;
        double kept;  // of the file's bytes
    };
    for (const Cut& cut : {Cut{"mid.png", 0.6}, Cut{"head.png", 0.05}}) {
        SCOPED_TRACE(cut.name);
        testing::writeText(dir / cut.name, whole.substr(0, static_cast<std::size_t>(static_cast<double>(whole.size()) * cut.kept)));
        try {
            renderFile(effect, dir / cut.name, dir / "out.exr", request, 1);
            ADD_FAILURE() << "no error";
        } catch (const CliError& e) {
            EXPECT_EQ(e.exitCode(), kExitUsage);
            EXPECT_EQ(std::string(e.what()).rfind(dir / cut.name + ": cannot read the pixels", 0), 0u) << e.what();
        }
        EXPECT_EQ(written(), std::vector<std::string>{});
    }
    // The same effect renders a whole file afterwards.
    EXPECT_NO_THROW(renderFile(effect, dir / in.name, dir / "out.exr", request, 1));
    EXPECT_EQ(written(), std::vector<std::string>{"out.exr"});
}

}  // namespace
}  // namespace corvel::cli
