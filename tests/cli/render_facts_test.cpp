// corvel render keeps what a picture is beyond its pixels: OpenEXR windows (the effect
// renders in the whole frame), metadata, declared alpha, the chosen picture; and takes
// file names as the files they name.
#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <cstring>

#include "cli_support.h"
#include "corvel/cli/io/image_io.h"
#include "test_support.h"
#include "tool_support.h"

namespace corvel::cli {
namespace {

using testing::runCorvel;
using testing::ScratchDir;
using testing::tool;

ReadOptions framed() {
    ReadOptions o;
    o.inFrame = true;
    return o;
}

// A subject whose opaque block touches the right and bottom edges of a data window of
// w x h at (x, y) in a 512 x 384 display window; the pixels are a function of the frame
// position, so two data windows over the same frame show the same picture.
void writeSubject(const std::string& path, int x, int y, int w, int h) {
    OIIO::ImageSpec spec(w, h, 4, OIIO::TypeFloat);
    spec.x = x, spec.y = y, spec.full_x = 0, spec.full_y = 0, spec.full_width = 512, spec.full_height = 384;
    std::vector<float> px(static_cast<std::size_t>(w) * h * 4, 0.0f);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const int fx = x + i, fy = y + j;
            if (fx < 270 || fx >= 300 || fy < 200 || fy >= 250) continue;
            float* p = &px[(static_cast<std::size_t>(j) * w + i) * 4];
            const float a = fx < 275 ? 0.5f : 1.0f;
            p[0] = 0.8f * a, p[1] = 0.3f * a, p[2] = 0.1f * a, p[3] = a;  // premultiplied, as OpenEXR holds it
        }
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out->open(path, spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeFloat, px.data()));
    ASSERT_TRUE(out->close());
}

// The user's case: a dilation at the edge of a data window inside a larger display
// window spreads as far as it does in the same picture stored with a full data window,
// and the output keeps the windows.
TEST(RenderWindows, TheEffectHasTheFramesRoom) {
    ScratchDir dir;
    writeSubject(dir / "window.exr", 200, 150, 100, 100);  // (200,150)-(299,249): the block touches its edges
    writeSubject(dir / "full.exr", 0, 0, 512, 384);
    for (const char* name : {"window", "full"}) {
        const auto r = runCorvel({"render", dir / (std::string(name) + ".exr"), dir / (std::string(name) + "-out.exr"),
                                  "--edge-dilate", "12", "--edge-blur", "3", "--inner-feather", "0"});
        ASSERT_EQ(r.code, 0) << r.messages;
    }
    RgbaImage window, full;
    readImage(dir / "window-out.exr", framed(), window);
    readImage(dir / "full-out.exr", framed(), full);
    ASSERT_EQ(window.width, 512);
    ASSERT_EQ(window.height, 384);
    ASSERT_EQ(full.width, 512);
    const auto& a = std::get<std::vector<float>>(window.pixels);
    const auto& b = std::get<std::vector<float>>(full.pixels);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
    // The dilation reached past the input's data window, and the written data window holds it.
    EXPECT_GT(a[(static_cast<std::size_t>(220) * 512 + 305) * 4 + 3], 0.0f);
    if (const auto header = tool("exrheader", {dir / "window-out.exr"})) {
        EXPECT_NE(header->find("displayWindow (type box2i): (0 0) - (511 383)"), std::string::npos) << *header;
        const auto at = header->find("dataWindow (type box2i): (200 150) - (");
        EXPECT_NE(at, std::string::npos) << *header;  // starts where the input's did, reaches further
        EXPECT_EQ(header->find("dataWindow (type box2i): (200 150) - (299 249)"), std::string::npos) << *header;
    }
}

// Names that hold '#' or '%' are the files they name when those exist; patterns follow
// printf (%%, %Nd, %0Nd) and do not care about doubled or trailing slashes.
TEST(RenderNames, FilesPatternsAndFolders) {
    ScratchDir dir;
    RgbaImage tiny = RgbaImage::make(6, 4, FileType::k8);
    std::get<std::vector<uint8_t>>(tiny.pixels).assign(6 * 4 * 4, 200);
    for (const char* name : {"take#2.png", "50%done.png", "50%done.0001.png", "50%done.0002.png", "s.  7.png",
                             "t.0003.png"})
        writeImage(dir / name, tiny, AlphaMode::kStraight);
    const std::string folder = dir.path().string();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> written;
        const char* says;  // text the messages hold, "" for anything
    };
    const Case cases[] = {
        {{dir / "take#2.png", dir / "o1.png"}, {"o1.png"}, "take#2.png: an existing file, read as that one file"},
        {{dir / "50%done.png", dir / "o2.png"}, {"o2.png"}, "an existing file"},
        {{dir / "50%%done.####.png", dir / "p.%04d.png"}, {"p.0001.png", "p.0002.png"}, "2 of 2 frames"},
        {{dir / "s.%3d.png", dir / "q.%d.png"}, {"q.7.png"}, "1 of 1 frames"},
        {{folder + "//t.%0004d.png", folder + "/./r.####.png"}, {"r.0003.png"}, "1 of 1 frames"},
        {{folder + "/" + "/" + "t.####.png", folder + "///u.####.png"}, {"u.0003.png"}, ""},
        {{"--literal", dir / "take#2.png", dir / "lit.####.png"}, {"lit.####.png"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"render"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = runCorvel(args);
        EXPECT_EQ(r.code, 0) << c.args[0] << ": " << r.messages;
        EXPECT_NE(r.messages.find(c.says), std::string::npos) << r.messages;
        for (const auto& name : c.written) EXPECT_TRUE(std::filesystem::exists(dir / name)) << c.args[0] << " " << name;
    }
    // A missing name that reads as a pattern says which reading failed.
    const auto missing = runCorvel({"render", dir / "gone#.png", dir / "x#.png"});
    EXPECT_EQ(missing.code, 2);
    EXPECT_NE(missing.messages.find("no file of this name, and as a frame pattern the pattern matches no file"),
              std::string::npos)
        << missing.messages;
    const auto single = runCorvel({"render", dir / "take#2.png", dir / "v.####.png"});
    EXPECT_EQ(single.code, 2);
    EXPECT_NE(single.messages.find("--literal writes a file of this very name"), std::string::npos) << single.messages;
}

// Channels and pictures through the command: refusals say what the file holds.
TEST(RenderInputs, ChannelsAndPictures) {
    ScratchDir dir;
    {
        OIIO::ImageSpec spec(2, 2, 2, OIIO::TypeHalf);
        spec.channelnames = {"R", "G"};
        spec.alpha_channel = -1;
        auto out = OIIO::ImageOutput::create(dir / "rg.exr");
        const std::vector<float> px(8, 0.5f);
        ASSERT_TRUE(out->open(dir / "rg.exr", spec));
        ASSERT_TRUE(out->write_image(OIIO::TypeFloat, px.data()));
        ASSERT_TRUE(out->close());
    }
    {
        auto out = OIIO::ImageOutput::create(dir / "two.tif");
        const OIIO::ImageSpec specs[2] = {OIIO::ImageSpec(2, 2, 4, OIIO::TypeUInt8), OIIO::ImageSpec(5, 3, 4, OIIO::TypeUInt8)};
        const std::vector<float> px(60, 0.5f);
        ASSERT_TRUE(out->open(dir / "two.tif", 2, specs));
        ASSERT_TRUE(out->write_image(OIIO::TypeFloat, px.data()));
        ASSERT_TRUE(out->open(dir / "two.tif", specs[1], OIIO::ImageOutput::AppendSubimage));
        ASSERT_TRUE(out->write_image(OIIO::TypeFloat, px.data()));
        ASSERT_TRUE(out->close());
    }
    const auto rg = runCorvel({"render", dir / "rg.exr", dir / "rg-out.exr"});
    EXPECT_EQ(rg.code, 2);
    EXPECT_NE(rg.messages.find("the channels are R, G; colour needs R, G and B"), std::string::npos) << rg.messages;
    const auto two = runCorvel({"render", dir / "two.tif", dir / "two-out.tif"});
    EXPECT_EQ(two.code, 2);
    EXPECT_NE(two.messages.find("holds 2 pictures"), std::string::npos) << two.messages;
    EXPECT_FALSE(std::filesystem::exists(dir / "two-out.tif"));
    const auto chosen = runCorvel({"render", dir / "two.tif", dir / "two-out.tif", "--subimage", "1"});
    ASSERT_EQ(chosen.code, 0) << chosen.messages;
    EXPECT_EQ(readImage(dir / "two-out.tif", AlphaMode::kAuto).width, 5);
}

// Through a whole render: the orientation tag and declared associated alpha of the
// inputs are in the outputs, as exiftool and tiffdump read them.
TEST(RenderMetadata, OrientationAndDeclaredAlpha) {
    ScratchDir dir;
    {
        OIIO::ImageSpec spec(8, 6, 3, OIIO::TypeUInt8);
        spec.attribute("Orientation", 8);
        auto out = OIIO::ImageOutput::create(dir / "in.jpg");
        const std::vector<float> px(8 * 6 * 3, 0.5f);
        ASSERT_TRUE(out->open(dir / "in.jpg", spec));
        ASSERT_TRUE(out->write_image(OIIO::TypeFloat, px.data()));
        ASSERT_TRUE(out->close());
    }
    {
        OIIO::ImageSpec spec(8, 6, 4, OIIO::TypeUInt16);
        spec.alpha_channel = 3;  // without oiio:UnassociatedAlpha: written with ExtraSamples 1
        auto out = OIIO::ImageOutput::create(dir / "assoc.tif");
        std::vector<float> px(8 * 6 * 4, 0.0f);
        for (std::size_t i = 0; i < px.size(); i += 4) px[i] = 0.25f, px[i + 3] = 0.5f;
        ASSERT_TRUE(out->open(dir / "assoc.tif", spec));
        ASSERT_TRUE(out->write_image(OIIO::TypeFloat, px.data()));
        ASSERT_TRUE(out->close());
    }
    for (const auto& [in, out] : {std::pair{"in.jpg", "out.jpg"}, std::pair{"assoc.tif", "out.tif"}}) {
        const auto r = runCorvel({"render", dir / in, dir / out});
        ASSERT_EQ(r.code, 0) << r.messages;
    }
    if (const auto exif = tool("exiftool", {"-n", "-Orientation", "-ImageWidth", dir / "out.jpg"})) {
        EXPECT_NE(exif->find("Orientation                     : 8"), std::string::npos) << *exif;
        EXPECT_NE(exif->find("Image Width                     : 8"), std::string::npos) << *exif;
    }
    if (const auto dump = tool("tiffdump", {dir / "assoc.tif"})) {
        EXPECT_NE(dump->find("ExtraSamples (338) SHORT (3) 1<1>"), std::string::npos) << *dump;
    }
    if (const auto dump = tool("tiffdump", {dir / "out.tif"})) {
        EXPECT_NE(dump->find("ExtraSamples (338) SHORT (3) 1<1>"), std::string::npos) << *dump;
    }
}

}  // namespace
}  // namespace corvel::cli
