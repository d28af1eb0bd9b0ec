// The corvel command line: the real program for smoke runs, in-process runs for the
// table of refusals (exit code, one-line message, nothing written), sequences against
// single-frame renders.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "cli_support.h"
#include "corvel/cli/diagnostics.h"
#include "corvel/cli/errors.h"
#include "corvel/cli/io/convert.h"
#include "corvel/cli/io/image_io.h"
#include "corvel/cli/pictures.h"
#include "corvel/cli/render_job.h"
#include "corvel/standalone/standalone_host.h"
#include "test_support.h"
#include "tool_support.h"

namespace corvel::cli {
namespace {

using testing::runCorvel;
using testing::ScratchDir;

// Runs commands and judges them by exit code, message text and the files left in a scratch folder.
// program() starts the built executable through a shell and reads its redirected output with
// slurp(), while runCorvel() calls corvelMain inside the test process; two tests instead call
// renderFile or renderPicture on an effect they have set up. The fixture writes in.png before a
// test body runs. To show that a failure left an output alone, a test plants the text "existing"
// there first and compares it afterwards.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// code stays -1 when the shell did not exit normally; a real exit code is 0 to 255, so the two
// cannot be confused.
struct ProgramRun {
    int code = -1;
    std::string out, err;
};

// Runs the built corvel program with `args` (shell-quoted by the caller).
ProgramRun program(const ScratchDir& dir, const std::string& args) {
    const std::string out = dir / "stdout.txt", err = dir / "stderr.txt";
    // std::system returns a wait status, not the exit code: exit code 2 usually arrives as 512, so
    // the macros below have to unpack it.
    const int status = std::system((std::string("'") + CORVEL_PROGRAM + "' " + args + " >'" + out + "' 2>'" + err + "'").c_str());
    ProgramRun run;
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = slurp(out);
    run.err = slurp(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return run;
}

// googletest builds a new fixture object for each test. The 40 by 30 size of in.png is relied on
// below, where the preview's size is worked out from it.
class Program : public ::testing::Test {
protected:
    void SetUp() override { writeImage(dir / "in.png", makeSample(40, 30), AlphaMode::kStraight); }
    ScratchDir dir;
};

TEST_F(Program, InformationCommands) {
    auto run = program(dir, "--version");
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "corvel 1.0.0.1, effect 1.0.0 release build 1\n");

    run = program(dir, "about");
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "Corvel v1.0\nFast edge blur, dilate / erode and custom edge color.\n");

    run = program(dir, "params");
    EXPECT_EQ(run.code, 0);
    for (const char* expected : {"1   Edge Blur", "float slider", "0 to 100", "both|horizontal|vertical",
                                 "--custom-color", "FF0000", "8   Inner Feather", "group end"})
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;

    run = program(dir, "render --help");
    EXPECT_EQ(run.code, 0);
    for (const char* expected : {"--edge-blur PX", "(default 10)", "--chunk K/N", "--jobs N", "--compression NAME",
                                 "--timing", "OpenEXR none, rle, zip, zips, piz, pxr24, b44, b44a, dwaa, dwab;", "Exit codes"})
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected;
}

TEST_F(Program, RenderPreviewAndRefusal) {
    // dir / name is evaluated before +, so each path is complete when its quotes are added. The
    // single quotes keep a path with spaces as one shell word.
    auto run = program(dir, "render '" + dir / "in.png" + "' '" + dir / "out.exr" + "' --edge-blur 3 --edge-dilate 2");
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(std::filesystem::exists(dir / "out.exr"));

    run = program(dir, "preview '" + dir / "in.png" + "' '" + dir / "preview.png" + "' --edge-blur 3");
    EXPECT_EQ(run.code, 0) << run.err;
    OIIO::ImageSpec spec;
    testing::storedPixels<uint8_t>(dir / "preview.png", OIIO::TypeUInt8, &spec);
    EXPECT_EQ(spec.width, 3 * 40 + 2 * 8);
    EXPECT_EQ(spec.height, 30);

    run = program(dir, "render '" + dir / "in.png" + "' '" + dir / "bad.png" + "' --edge-blur 101");
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, "corvel: --edge-blur 101: Edge Blur takes a number from 0 to 100\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.png"));
}

// Each refusal: exit code 2, one line on stderr saying what is wrong, and an existing
// output file left exactly as it was.
TEST_F(Program, Refusals) {
    testing::writeText(dir / "text.png", "not a picture");
    testing::writeText(dir / "huge.ppm", "P6\n100000 100000\n255\n");
    {
        const std::string bytes = slurp(dir / "in.png");
        testing::writeText(dir / "cut.png", bytes.substr(0, bytes.size() / 2));
    }
    std::filesystem::create_directory(dir / "folder");
    const std::string in = dir / "in.png", out = dir / "out.png";

    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"render", dir / "missing.png", out}, "missing.png: no such file"},
        {{"render", dir / "folder", out}, "folder: is a folder"},
        {{"render", dir / "text.png", out}, "text.png: not an image file"},
        {{"render", dir / "cut.png", out}, "cut.png: cannot read the pixels"},
        {{"render", dir / "huge.ppm", out}, "100000x100000 is too large"},
        {{"render", in, dir / "nowhere/out.png"}, "the output folder"},
        {{"render", in, dir / "folder"}, "is a folder"},
        {{"render", in, out, "--sharpen"}, "--sharpen"},
        {{"render", in}, "OUT is required"},
        {{"render", in, out, "--edge-dilate", "abc"}, "--edge-dilate abc: Edge Dilate takes a number from 0 to 100"},
        {{"render", in, out, "--inner-feather", "nan"}, "Inner Feather takes a number from 0 to 100"},
        {{"render", in, out, "--edge-blur", "-1"}, "Edge Blur takes a number from 0 to 100"},
        {{"render", in, out, "--blur-direction", "diagonal"}, "Blur Direction takes one of both|horizontal|vertical"},
        {{"render", in, out, "--dilate-color", "GG0000"}, "Dilate Color takes a colour RRGGBB"},
        {{"render", in, out, "--depth", "12"}, "--depth 12"},
        {{"render", in, out, "--alpha", "sideways"}, "--alpha sideways"},
        {{"render", in, out, "--jobs", "0"}, "--jobs"},
        {{"render", in, out, "--frames", "1-5"}, "--frames and --chunk need a frame pattern"},
        {{"render", dir / "s.####.png", dir / "o.####.png", "--frames", "9-3"}, "--frames 9-3"},
        {{"render", dir / "s.####.png", dir / "o.####.png", "--frames", "1-3", "--chunk", "5/4"}, "--chunk 5/4"},
        {{"render", dir / "s.####.png", dir / "o.####.png"}, "the pattern matches no file"},
        {{"render", dir / "s.####.png", dir / "o.####.png", "--frames", "1-3"}, "no file for frames 1-3"},
        {{"render", dir / "s.####.png", out}, "the output must name frames too"},
        {{"preview", in, dir / "p.png", "--edge-blur", "x"}, "Edge Blur takes a number"},
        {{"render", dir / "s.##########.png", dir / "o.##########.png"}, "pads frame numbers to more than 9 characters"},
        {{"render", dir / "s.####.png", dir / "o.####.png", "--frames", "-5--7"}, "--frames -5--7"},
        {{"preview", dir / "s.####.png", dir / "p.png"}, "s.####.png: no such file (preview takes one file, not a frame pattern)"},
        {{"preview", in, dir / "p.####.png"}, "p.####.png: a preview is one file, and this name reads as a frame pattern"},
        // A name cannot start a line of its own, or forge one.
        {{"render", dir / "gone\ncorvel: 1 of 1 frames rendered in 0.1 s\n.png", out},
         "gone\\ncorvel: 1 of 1 frames rendered in 0.1 s\\n.png: no such file"},
        {{}, "subcommand"},
        // A compression the output's format does not take, refused before any input is read.
        {{"render", in, out, "--compression", "zip"},
         "out.png: --compression zip: PNG takes default, filtered, huffman, rle or fixed"},
        {{"render", dir / "missing.png", dir / "out.tif", "--compression", "jpeg"},
         "out.tif: --compression jpeg: TIFF takes none, lzw, zip (zip:1 to zip:9) or packbits"},
        {{"render", in, dir / "out.tif", "--compression", "zip:10"}, "--compression zip:10: TIFF takes"},
        {{"render", in, dir / "out.exr", "--compression", "dwaa:0"}, "dwaa (dwaa:LEVEL, a number above 0)"},
        {{"render", in, dir / "out.jpg", "--compression", "jpeg:0"}, "JPEG takes jpeg (jpeg:1 to jpeg:100)"},
        {{"render", in, dir / "out.jp2", "--compression", "none"}, "JPEG 2000 files have no compression to choose"},
        {{"render", dir / "s.####.png", dir / "o.####.exr", "--compression", "PIZ"}, "--compression PIZ: OpenEXR takes"},
        {{"render", in, out, "--compression", "lzw", "--memory-estimate"}, "out.png: --compression lzw: PNG takes"},
    };
    for (const auto& c : cases) {
        testing::writeText(out, "existing");
        const auto outcome = runCorvel(c.args);
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(outcome.code, 2) << line;
        EXPECT_NE(outcome.messages.find(c.says), std::string::npos) << line << "\n" << outcome.messages;
        EXPECT_EQ(outcome.messages.rfind("corvel: ", 0), 0u) << outcome.messages;
        EXPECT_EQ(std::count(outcome.messages.begin(), outcome.messages.end(), '\n'), 1) << outcome.messages;
        EXPECT_EQ(slurp(out), "existing") << line;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.rfind(".corvel-", 0), std::string::npos) << name;
        EXPECT_NE(name, "p.png");
    }
}

// Control characters in messages are shown as escapes, other bytes (UTF-8 text) as they are.
TEST(Messages, ControlCharactersAreEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain name.png", "plain name.png"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"\x1b[2Jgone", "\\e[2Jgone"},
        {std::string("nul\0bel\a\x7f", 9), "nul\\x00bel\\x07\\x7f"},
        {"csi\xc2\x9b" "1m \xc2\xa0 caf\xc3\xa9", "csi\\u009b" "1m \xc2\xa0 caf\xc3\xa9"},  // C1 escaped, NBSP and é kept
        {"trailing\xc2", "trailing\xc2"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(printable(text), shown) << shown;
}

// Negative frames (handles before the first frame) are frames like any other, written as
// printf writes them, and --frames takes negative ranges.
TEST_F(Program, NegativeFrames) {
    std::filesystem::create_directory(dir / "neg");
    for (const char* name : {"s.-002.png", "s.-001.png", "s.0000.png", "s.0001.png"})
        writeImage(dir / (std::string("neg/") + name), makeSample(20, 16), AlphaMode::kStraight);
    auto outcome = runCorvel({"render", dir / "neg/s.####.png", dir / "neg/o.%04d.png"});
    ASSERT_EQ(outcome.code, 0) << outcome.messages;
    EXPECT_NE(outcome.messages.find("4 of 4 frames rendered"), std::string::npos) << outcome.messages;
    for (const char* name : {"o.-002.png", "o.-001.png", "o.0000.png", "o.0001.png"})
        EXPECT_TRUE(std::filesystem::is_regular_file(dir / (std::string("neg/") + name))) << name;

    outcome = runCorvel({"render", dir / "neg/s.####.png", dir / "neg/p.####.png", "--frames", "-4--1"});
    EXPECT_EQ(outcome.code, 2) << outcome.messages;
    EXPECT_NE(outcome.messages.find("frames -4--3: " + dir / "neg/s.####.png" + ": no such file"), std::string::npos)
        << outcome.messages;
    EXPECT_NE(outcome.messages.find("2 of 4 frames rendered"), std::string::npos) << outcome.messages;
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "neg/p.-001.png"));
    EXPECT_FALSE(std::filesystem::exists(dir / "neg/p.0000.png"));
}

// The sample picture: hard and soft edges over a transparent surround with colour.
TEST_F(Program, SamplePicture) {
    ASSERT_EQ(runCorvel({"make-sample", dir / "sample.png", "--width", "120", "--height", "80"}).code, 0);
    OIIO::ImageSpec spec;
    const auto px = testing::storedPixels<uint8_t>(dir / "sample.png", OIIO::TypeUInt8, &spec);
    ASSERT_EQ(spec.width, 120);
    // The loop steps by four and reads alpha at i + 3, so it must not run on a file with another
    // channel count.
    ASSERT_EQ(spec.nchannels, 4);
    int transparentWithColour = 0, opaque = 0, partial = 0;
    for (std::size_t i = 0; i < px.size(); i += 4) {
        if (px[i + 3] == 0 && (px[i] | px[i + 1] | px[i + 2]) != 0) ++transparentWithColour;
        if (px[i + 3] == 255) ++opaque;
        if (px[i + 3] > 0 && px[i + 3] < 255) ++partial;
    }
    EXPECT_EQ(px[3], 0);  // the corner is surround
    // Lower bounds rather than exact counts, so details of the drawing can change: of 9600 pixels,
    // more than 2400 are coloured but transparent, and more than 480 each are opaque and partly
    // covered.
    EXPECT_GT(transparentWithColour, 120 * 80 / 4);
    EXPECT_GT(opaque, 120 * 80 / 20);
    EXPECT_GT(partial, 120 * 80 / 20);
}

// Writes a 16x12 RGBA picture of type `type` with `compression`, through OpenImageIO.
void writeCompressed(const std::string& path, OIIO::TypeDesc type, const std::string& compression) {
    OIIO::ImageSpec spec(16, 12, 4, type);
    spec.attribute("compression", compression);
    spec.attribute("oiio:UnassociatedAlpha", 1);
    std::vector<float> values(16 * 12 * 4);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 17) / 16.0f;
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out && out->open(path, spec)) << path;
    ASSERT_TRUE(out->write_image(OIIO::TypeFloat, values.data()));
    ASSERT_TRUE(out->close());
}

// An output keeps its input's compression where the formats match and the format's
// default otherwise; --compression chooses one. Read with exrheader, tiffinfo and a
// Targa's image type byte (2 uncompressed, 10 run-length), not with the writer's library.
TEST_F(Program, OutputsKeepTheInputsCompressionOrTheChosenOne) {
    writeCompressed(dir / "none.tif", OIIO::TypeUInt8, "none");
    writeCompressed(dir / "lzw.tif", OIIO::TypeUInt16, "lzw");
    writeCompressed(dir / "piz.exr", OIIO::TypeHalf, "piz");
    writeCompressed(dir / "dwaa.exr", OIIO::TypeFloat, "dwaa:30");
    writeCompressed(dir / "rle.tga", OIIO::TypeUInt8, "rle");
    writeCompressed(dir / "none.tga", OIIO::TypeUInt8, "none");
    struct Case {
        const char* in;
        const char* out;
        std::vector<std::string> options;
        const char* tool;
        std::vector<std::string> says;  // lines the reader prints, or the Targa type byte
    };
    const Case cases[] = {
        {"none.tif", "o1.tif", {}, "tiffinfo", {"Compression Scheme: None"}},
        {"lzw.tif", "o2.tif", {}, "tiffinfo", {"Compression Scheme: LZW"}},
        {"none.tif", "o3.tif", {"--compression", "zip:9"}, "tiffinfo", {"Compression Scheme: AdobeDeflate"}},
        {"none.tif", "o4.exr", {}, "exrheader", {"compression (type compression): zip"}},  // not the TIFF's
        {"piz.exr", "o5.exr", {"--edge-blur", "2"}, "exrheader", {"compression (type compression): piz"}},
        {"piz.exr", "o6.exr", {"--compression", "none"}, "exrheader", {"compression (type compression): none"}},
        {"dwaa.exr", "o7.exr", {}, "exrheader", {"compression (type compression): dwa", "dwaCompressionLevel (type float): 30"}},
        {"lzw.tif", "o8.tif", {"--compression", "packbits"}, "tiffinfo", {"Compression Scheme: PackBits"}},
        {"rle.tga", "o9.tga", {}, "", {"\x0a"}},
        {"none.tga", "o10.tga", {}, "", {"\x02"}},
        {"none.tga", "o11.tga", {"--compression", "rle"}, "", {"\x0a"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"render", dir / c.in, dir / c.out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(std::string(c.in) + " -> " + c.out);
        const auto outcome = runCorvel(args);
        ASSERT_EQ(outcome.code, 0) << outcome.messages;
        if (std::string(c.tool).empty()) {
            EXPECT_EQ(slurp(dir / c.out).substr(2, 1), c.says[0]);  // the Targa header's image type
            continue;
        }
        if (const auto printed = testing::tool(c.tool, {dir / c.out})) {
            for (const std::string& line : c.says) EXPECT_NE(printed->find(line), std::string::npos) << line << "\n" << *printed;
        }
    }
    // A lossy compression is among what the output cannot keep.
    const auto lossy = runCorvel({"render", dir / "none.tif", dir / "lossy.exr", "--compression", "dwab"});
    EXPECT_EQ(lossy.code, 0);
    EXPECT_EQ(lossy.messages, "corvel: " + dir / "lossy.exr" +
                                  ": OpenEXR cannot keep exact values (its dwab compression is lossy)\n");
    const auto exact = runCorvel({"render", dir / "none.tif", dir / "exact.exr", "--compression", "b44", "--depth", "float"});
    EXPECT_EQ(exact.messages, "");  // B44 leaves float samples as they are
}

// The pixels of an uncompressed 8-bit IFF holding one tile, as RGBA rows from the top,
// read from its chunks as Maya's format lays them out: "FOR4" <size> "CIMG", a "TBHD"
// header (width and height first), then "FOR4" <size> "TBMP" with one "RGBA" chunk: the
// tile's corners (four 16-bit numbers), then A, B, G, R of each pixel, rows from the
// bottom. Empty for anything else.
std::vector<uint8_t> iffPixels(const std::string& b, int& width, int& height) {
    auto u32 = [&](std::size_t at) {
        return at + 4 <= b.size() ? (uint32_t{uint8_t(b[at])} << 24) | (uint32_t{uint8_t(b[at + 1])} << 16) |
                                        (uint32_t{uint8_t(b[at + 2])} << 8) | uint8_t(b[at + 3])
                                  : 0u;
    };
    if (b.compare(0, 4, "FOR4") != 0 || b.compare(8, 4, "CIMG") != 0 || b.compare(12, 4, "TBHD") != 0) return {};
    width = static_cast<int>(u32(20));
    height = static_cast<int>(u32(24));
    const std::size_t tbmp = b.find("TBMP");
    if (tbmp == std::string::npos || b.compare(tbmp + 4, 4, "RGBA") != 0) return {};
    const std::size_t size = u32(tbmp + 8), data = tbmp + 12 + 8;
    const std::size_t values = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    if (size != 8 + values || data + values > b.size()) return {};
    std::vector<uint8_t> rgba(values);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::size_t from = data + (static_cast<std::size_t>(height - 1 - y) * width + x) * 4;
            uint8_t* to = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
            to[0] = uint8_t(b[from + 3]), to[1] = uint8_t(b[from + 2]), to[2] = uint8_t(b[from + 1]), to[3] = uint8_t(b[from]);
        }
    return rgba;
}

// IFF holds premultiplied colour: a render of a straight PNG is written premultiplied (the
// colour under alpha 0 gone, soft edges scaled), as its chunks say read without the
// writer's library; read back in --alpha auto it is un-premultiplied, with --alpha
// straight taken as stored.
TEST_F(Program, IffIsPremultiplied) {
    const std::vector<std::string> effect = {"--edge-blur", "2", "--compression", "none"};
    std::vector<std::string> args = {"render", dir / "in.png", dir / "out.iff"};
    args.insert(args.end(), effect.begin(), effect.end());
    ASSERT_EQ(runCorvel(args).code, 0);
    ASSERT_EQ(runCorvel({"render", dir / "in.png", dir / "out.png", "--edge-blur", "2"}).code, 0);
    int width = 0, height = 0;
    const std::vector<uint8_t> stored = iffPixels(slurp(dir / "out.iff"), width, height);
    ASSERT_EQ(width, 40);
    ASSERT_EQ(height, 30);
    std::vector<uint8_t> straight = testing::storedPixels<uint8_t>(dir / "out.png", OIIO::TypeUInt8);
    ASSERT_EQ(stored.size(), straight.size());
    std::size_t colourUnderZero = 0, soft = 0;
    for (std::size_t i = 0; i < straight.size(); i += 4) {
        colourUnderZero += straight[i + 3] == 0 && (straight[i] | straight[i + 1] | straight[i + 2]) != 0;
        soft += straight[i + 3] > 0 && straight[i + 3] < 255;
    }
    ASSERT_GT(colourUnderZero, 100u);  // the sample keeps colour under alpha 0
    ASSERT_GT(soft, 20u);
    std::vector<uint8_t> premultiplied = straight;
    premultiplyPixels(premultiplied.data(), premultiplied.size() / 4);
    EXPECT_EQ(stored, premultiplied);

    RgbaImage read;
    readImage(dir / "out.iff", AlphaMode::kAuto, read);
    std::vector<uint8_t> unpremultiplied = stored;
    unpremultiplyPixels(unpremultiplied.data(), unpremultiplied.size() / 4);
    EXPECT_EQ(std::get<std::vector<uint8_t>>(read.pixels), unpremultiplied);
    EXPECT_TRUE(read.facts->associatedAlpha);
    readImage(dir / "out.iff", AlphaMode::kStraight, read);
    EXPECT_EQ(std::get<std::vector<uint8_t>>(read.pixels), stored);
}

// --timing says how long reading, the effect and writing took: a line for a file, a line
// for each frame of a sequence and the totals in its summary.
TEST_F(Program, TimingSaysWhereTheTimeWent) {
    const std::string ms = "[0-9]+\\.[0-9]{2} ms", seconds = "[0-9]+\\.[0-9]{2} s";
    const std::string times = "read " + ms + ", effect " + ms + ", write " + ms;
    const auto one = runCorvel({"render", dir / "in.png", dir / "out.png", "--timing", "--edge-blur", "2"});
    ASSERT_EQ(one.code, 0) << one.messages;
    EXPECT_TRUE(std::regex_match(one.messages, std::regex("corvel: .*out\\.png: " + times + "\n"))) << one.messages;

    std::filesystem::create_directory(dir / "seq");
    for (int f = 1; f <= 2; ++f) writeImage(dir / ("seq/s.000" + std::to_string(f) + ".png"), makeSample(20, 10), AlphaMode::kStraight);
    const auto run = runCorvel({"render", dir / "seq/s.####.png", dir / "seq/o.####.png", "--timing", "--jobs", "1"});
    ASSERT_EQ(run.code, 0) << run.messages;
    EXPECT_TRUE(std::regex_match(run.messages,
                                 std::regex("corvel: frame 1: " + times + "\ncorvel: frame 2: " + times +
                                            "\ncorvel: 2 of 2 frames rendered in [0-9.]+ s; reading " + seconds +
                                            ", the effect " + seconds + ", writing " + seconds + " in all\n")))
        << run.messages;
}

// A host error from the render: exit code 1 with the code and its meaning, and the
// existing output left alone.
TEST_F(Program, RenderErrorNamesTheHostError) {
    // The render is called directly instead of through the command line, because the fault has to
    // be set on the host of the very effect object that renders.
    runner::Effect effect;
    effect.host().faults().failWorldAllocation = 1;
    RenderRequest request;
    request.params = effect.declared();
    request.params[1].u.floatSlider.value = 3;  // a blur, so that working worlds are needed
    testing::writeText(dir / "out.png", "existing");
    try {
        renderFile(effect, dir / "in.png", dir / "out.png", request, 1);
        ADD_FAILURE() << "the render succeeded";
    } catch (const CliError& e) {
        EXPECT_EQ(e.exitCode(), kExitRender);
        EXPECT_EQ(std::string(e.what()), dir / "in.png" + ": render failed: host error 4 (out of memory)");
    }
    EXPECT_EQ(slurp(dir / "out.png"), "existing");
}

// Frames that change size or depth: the host behind the effect holds one frame's pair of
// worlds at a time and logs nothing, however many frames go through it.
TEST_F(Program, TheEffectKeepsNothingPerFrame) {
    runner::Effect effect;
    std::vector<ParamDef> params = effect.declared();
    params[1].u.floatSlider.value = 2;  // a blur: working worlds come and go
    RgbaImage out;
    for (int i = 0; i < 12; ++i) {
        // The height alternates between 30 and 31 and the depth is float on every third frame, so
        // neighbouring frames differ in size and all four combinations occur within six frames.
        const RgbaImage in = makeSample(40, 30 + i % 2);
        const PixelDepth depth = i % 3 == 0 ? PixelDepth::kFloat : PixelDepth::k8;
        ASSERT_EQ(renderPicture(effect, in, depth, params, 1, out), kErrNone);
        EXPECT_EQ(effect.host().worldsHeld(), 2u) << "frame " << i;
    }
    EXPECT_TRUE(effect.host().callLog().empty());
}

// A sequence rendered with several jobs equals its frames rendered one by one; a bad
// frame is named, the others finish, and the exit code reports the failure.
TEST_F(Program, SequenceMatchesSingleFrames) {
    std::filesystem::create_directory(dir / "seq");
    std::filesystem::create_directory(dir / "out");
    for (int f = 1; f <= 5; ++f) {
        char name[64];
        std::snprintf(name, sizeof name, "seq/shot.%04d.png", f);
        // Widths run from 28 to 44 in steps of 4, so a frame stored under another frame's number
        // would differ in pixel count, not just in content.
        writeImage(dir / name, makeSample(24 + 4 * f, 20), AlphaMode::kStraight);
    }
    const std::vector<std::string> effect = {"--edge-blur", "2", "--edge-dilate", "3", "--inner-feather", "2"};
    // Input and output use the two pattern spellings, #### and %04d. Five frames are more than the
    // three jobs.
    auto args = std::vector<std::string>{"render", dir / "seq/shot.####.png", dir / "out/shot.%04d.tif", "--jobs", "3"};
    args.insert(args.end(), effect.begin(), effect.end());
    auto outcome = runCorvel(args);
    ASSERT_EQ(outcome.code, 0) << outcome.messages;
    EXPECT_NE(outcome.messages.find("5 of 5 frames rendered"), std::string::npos) << outcome.messages;

    for (int f = 1; f <= 5; ++f) {
        char seqName[64], singleName[64];
        std::snprintf(seqName, sizeof seqName, "out/shot.%04d.tif", f);
        std::snprintf(singleName, sizeof singleName, "single.%d.tif", f);
        char inName[64];
        std::snprintf(inName, sizeof inName, "seq/shot.%04d.png", f);
        auto single = std::vector<std::string>{"render", dir / inName, dir / singleName};
        single.insert(single.end(), effect.begin(), effect.end());
        ASSERT_EQ(runCorvel(single).code, 0);
        const auto a = testing::storedPixels<uint8_t>(dir / seqName, OIIO::TypeUInt8);
        const auto b = testing::storedPixels<uint8_t>(dir / singleName, OIIO::TypeUInt8);
        // storedPixels returns an empty vector when a file cannot be read, and two empty vectors
        // are equal. Without this check, two unreadable files would pass.
        EXPECT_FALSE(a.empty());
        EXPECT_EQ(a, b) << "frame " << f;
    }

    // A chunk renders only its part: frames 4 and 5 of 1-5 in chunk 2 of 2 (3 + 2).
    std::filesystem::remove_all(dir / "out");
    // Emptied first, because the listing below has to hold this chunk's files and nothing from the
    // earlier run.
    std::filesystem::create_directory(dir / "out");
    outcome = runCorvel({"render", dir / "seq/shot.####.png", dir / "out/shot.####.png", "--frames", "1-5", "--chunk", "2/2"});
    ASSERT_EQ(outcome.code, 0) << outcome.messages;
    std::vector<std::string> written;
    for (const auto& e : std::filesystem::directory_iterator(dir / "out")) written.push_back(e.path().filename().string());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"shot.0004.png", "shot.0005.png"}));

    // More chunks than frames: a chunk past the last frame has nothing to do.
    for (const std::vector<std::string>& frames : {std::vector<std::string>{"--frames", "1-5"}, std::vector<std::string>{}}) {
        // Tried once with the range given and once with the frames found on disk, which are the
        // same five. An empty chunk counts as success, with exit code 0 and a message saying so.
        auto chunkArgs = std::vector<std::string>{"render", dir / "seq/shot.####.png", dir / "out/shot.####.png", "--chunk", "7/8"};
        chunkArgs.insert(chunkArgs.end(), frames.begin(), frames.end());
        outcome = runCorvel(chunkArgs);
        EXPECT_EQ(outcome.code, 0);
        EXPECT_EQ(outcome.messages, "corvel: chunk 7/8 holds no frame\n");
    }

    // Frame 3 is broken and frame 6 missing: both named, the others written.
    testing::writeText(dir / "seq/shot.0003.png", "broken");
    // Frames 4 and 5 are still there from the chunk run and would satisfy the existence checks
    // below without being rendered again.
    std::filesystem::remove_all(dir / "out");
    std::filesystem::create_directory(dir / "out");
    outcome = runCorvel({"render", dir / "seq/shot.####.png", dir / "out/shot.####.png", "--frames", "1-6", "--jobs", "2"});
    EXPECT_EQ(outcome.code, 2);
    // The messages are searched rather than compared whole, since two jobs may finish their frames
    // in either order.
    EXPECT_NE(outcome.messages.find("frame 3: " + dir / "seq/shot.0003.png" + ": not an image file"), std::string::npos)
        << outcome.messages;
    EXPECT_NE(outcome.messages.find("frame 6: " + dir / "seq/shot.0006.png" + ": no such file"), std::string::npos)
        << outcome.messages;
    EXPECT_NE(outcome.messages.find("4 of 6 frames rendered"), std::string::npos) << outcome.messages;
    EXPECT_NE(outcome.messages.find("2 failed: 3 6"), std::string::npos) << outcome.messages;
    for (int f : {1, 2, 4, 5}) {
        char name[64];
        std::snprintf(name, sizeof name, "out/shot.%04d.png", f);
        EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out/shot.0003.png"));
}

}  // namespace
}  // namespace corvel::cli
