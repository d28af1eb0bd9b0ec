// corvel render on 8-bit PNG, 16-bit TIFF and float TIFF inputs gives exactly the
// pixels of the same buffer rendered directly through the standalone host, through
// the documented conversions, for every kind of render the effect makes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "cli_support.h"
#include "corvel/cli/io/convert.h"
#include "corvel/cli/io/image_io.h"
#include "corvel/shell/entry.h"
#include "corvel/standalone/standalone_host.h"
#include "test_support.h"

namespace corvel::cli {
namespace {

using testing::runCorvel;
using testing::ScratchDir;

constexpr int32_t kW = 23, kH = 17;

// A subject over a transparent surround that keeps colour under alpha 0: a hard
// square, a soft ramp, a half-transparent strip. `v` maps 0..1 to the file type.
template <class T, class F>
std::vector<T> subject(F v) {
    std::vector<T> px(static_cast<std::size_t>(kW * kH * 4));
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            T* p = px.data() + (y * kW + x) * 4;
            double r = 0.1 + 0.8 * x / kW, g = 0.9 - 0.7 * y / kH, b = 0.3, a = 0.0;
            if (x >= 4 && x < 11 && y >= 3 && y < 10) r = 0.95, g = 0.4, b = 0.05, a = 1.0;
            if (x >= 13 && y >= 4 && y < 14) a = std::min(1.0, (x - 12) / 8.0), b = 0.8;
            if (y == 15 && x > 2 && x < 20) a = 0.5, r = 0.6;
            p[0] = v(r), p[1] = v(g), p[2] = v(b), p[3] = v(a);
        }
    }
    return px;
}

struct Input {
    const char* name;
    FileType type;
};
const Input kInputs[] = {{"in8.png", FileType::k8}, {"in16.tif", FileType::k16}, {"inf.tif", FileType::kFloat}};

RgbaImage inputImage(FileType type) {
    RgbaImage img = RgbaImage::make(kW, kH, type);
    switch (type) {
        case FileType::k8:
            img.pixels = subject<uint8_t>([](double c) { return static_cast<uint8_t>(std::lround(c * 255)); });
            break;
        case FileType::k16:
            // Odd steps, so that the 65535 to 32768 scale change is exercised.
            img.pixels = subject<uint16_t>(
                [](double c) { return static_cast<uint16_t>(c == 0 ? 0 : std::lround(c * 65535) | 1); });
            break;
        case FileType::kFloat: {
            auto px = subject<float>([](double c) { return static_cast<float>(c); });
            px[1] = 1.75f;                                    // colour above 1 under alpha 0
            px[6] = -0.25f;                                   // and below 0
            px[(5 * kW + 6) * 4 + 2] = 2.5f;                  // inside the opaque square
            px[(1 * kW + 20) * 4] = std::numeric_limits<float>::quiet_NaN();
            img.pixels = std::move(px);
            break;
        }
    }
    return img;
}

// The effect's settings, as values and as options.
struct Settings {
    const char* label;
    double blur = 0;
    int direction = 1;
    double dilate = 0;
    int invert = 0;
    int custom = 0;
    ColorArgb8 color{255, 255, 0, 0};
    double feather = 10;

    std::vector<std::string> args() const {
        static const char* const kWays[] = {"", "both", "horizontal", "vertical"};
        std::vector<std::string> a = {"--edge-blur", std::to_string(blur), "--blur-direction", kWays[direction],
                                      "--edge-dilate", std::to_string(dilate), "--inner-feather",
                                      std::to_string(feather)};
        if (invert) a.push_back("--invert-dilate");
        if (custom) a.push_back("--custom-color");
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X%02X%02X", color.red, color.green, color.blue);
        a.insert(a.end(), {"--dilate-color", hex});
        return a;
    }
};

Settings make(const char* label, double blur, int direction, double dilate, int invert, int custom, ColorArgb8 color,
              double feather) {
    Settings s;
    s.label = label;
    s.blur = blur, s.direction = direction, s.dilate = dilate, s.invert = invert, s.custom = custom;
    s.color = color, s.feather = feather;
    return s;
}

const ColorArgb8 kRed{255, 255, 0, 0};
const Settings kSettings[] = {
    make("defaults", 0, 1, 0, 0, 0, kRed, 10),
    make("radii below one copy", 0.9, 1, 0.5, 1, 1, ColorArgb8{255, 0, 0, 255}, 30),
    make("dilate without feather", 0, 1, 3, 0, 0, kRed, 0),
    make("blur without dilate", 4, 1, 0, 1, 1, kRed, 7),
    make("custom colour", 1, 1, 2, 0, 1, ColorArgb8{7, 0, 255, 128}, 3),
    make("erode then blur", 2, 1, 5, 1, 0, kRed, 10),
    make("vertical with feather", 3, 3, 1, 0, 0, kRed, 4),
    make("horizontal truncated", 2.7, 2, 0, 0, 0, kRed, 10),
    make("large radii", 50.7, 1, 12, 0, 0, kRed, 100),
};

// The documented conversions, written out again so that the reference does not lean
// on the command's own conversion code.
double fileToEffect(double c, FileType from, PixelDepth to) {
    if (from == FileType::kFloat) {
        if (to == PixelDepth::kFloat) return c;
        const double full = to == PixelDepth::k8 ? 255 : 32768;
        const double clamped = std::isnan(c) ? 0.0 : std::min(1.0, std::max(0.0, c));
        return std::floor(clamped * full + 0.5);
    }
    const uint64_t v = static_cast<uint64_t>(c);
    if (from == FileType::k8) {
        if (to == PixelDepth::k8) return static_cast<double>(v);
        if (to == PixelDepth::k16) return static_cast<double>((v * 32768 + 127) / 255);
        return static_cast<double>(static_cast<float>(v) / 255.0f);
    }
    if (to == PixelDepth::k8) return static_cast<double>((v * 255 + 32767) / 65535);
    if (to == PixelDepth::k16) return static_cast<double>((v * 32768 + 32767) / 65535);
    return static_cast<double>(static_cast<float>(v) / 65535.0f);
}

template <class T>
void fillReference(const RgbaImage& input, const EffectWorld& w, PixelDepth depth) {
    std::visit(
        [&](const auto& px) {
            for (int32_t y = 0; y < w.height; ++y)
                for (int32_t x = 0; x < w.width; ++x) {
                    const auto* s = &px[static_cast<std::size_t>((y * w.width + x) * 4)];
                    T* d = reinterpret_cast<T*>(static_cast<char*>(w.data) + y * w.rowbytes) + x * 4;
                    const int order[4] = {3, 0, 1, 2};  // ARGB from RGBA
                    for (int k = 0; k < 4; ++k)
                        d[k] = static_cast<T>(fileToEffect(static_cast<double>(s[order[k]]), input.type(), depth));
                }
        },
        input.pixels);
}

template <class T, class F>
RgbaImage readReference(const EffectWorld& w, FileType type, F toFileValue) {
    RgbaImage img = RgbaImage::make(w.width, w.height, type);
    std::visit(
        [&](auto& px) {
            using U = typename std::decay_t<decltype(px)>::value_type;
            for (int32_t y = 0; y < w.height; ++y)
                for (int32_t x = 0; x < w.width; ++x) {
                    const T* s = reinterpret_cast<const T*>(static_cast<const char*>(w.data) + y * w.rowbytes) + x * 4;
                    U* d = &px[static_cast<std::size_t>((y * w.width + x) * 4)];
                    d[0] = toFileValue(s[1]), d[1] = toFileValue(s[2]), d[2] = toFileValue(s[3]), d[3] = toFileValue(s[0]);
                }
        },
        img.pixels);
    return img;
}

// The reference: the converted buffer rendered directly through a fresh standalone host.
RgbaImage directRender(const RgbaImage& input, PixelDepth depth, const Settings& s) {
    standalone::Host host(&EffectMain, &PluginDataEntryFunction2);
    const auto wd = depth == PixelDepth::k8    ? standalone::WorldDepth::k8
                    : depth == PixelDepth::k16 ? standalone::WorldDepth::k16
                                               : standalone::WorldDepth::kFloat;
    EffectWorld* in = host.newWorld(wd, input.width, input.height, 12);
    EffectWorld* out = host.newWorld(wd, input.width, input.height, 4);
    if (depth == PixelDepth::k8) fillReference<uint8_t>(input, *in, depth);
    if (depth == PixelDepth::k16) fillReference<uint16_t>(input, *in, depth);
    if (depth == PixelDepth::kFloat) fillReference<float>(input, *in, depth);
    std::vector<ParamDef> params = host.defaultParams(*in);
    params[1].u.floatSlider.value = s.blur;
    params[2].u.popup.value = s.direction;
    params[3].u.floatSlider.value = s.dilate;
    params[4].u.checkbox.value = s.invert;
    params[6].u.checkbox.value = s.custom;
    params[7].u.color.value = s.color;
    params[8].u.floatSlider.value = s.feather;
    std::vector<ParamDef*> pointers;
    for (auto& p : params) pointers.push_back(&p);
    EXPECT_EQ(host.render(pointers.data(), out), kErrNone);
    if (depth == PixelDepth::k8) return readReference<uint8_t>(*out, FileType::k8, [](uint8_t v) { return v; });
    if (depth == PixelDepth::k16)
        return readReference<uint16_t>(*out, FileType::k16, [](uint16_t v) {
            return static_cast<uint16_t>(std::min<uint32_t>(65535, (uint32_t{v} * 65535 + 16384) / 32768));
        });
    return readReference<float>(*out, FileType::kFloat, [](float v) { return v; });
}

// The output file's stored channels in the type its depth writes.
RgbaImage storedOutput(const std::string& path, FileType type) {
    RgbaImage img = RgbaImage::make(kW, kH, type);
    OIIO::ImageSpec spec;
    switch (type) {
        case FileType::k8: img.pixels = testing::storedPixels<uint8_t>(path, OIIO::TypeUInt8, &spec); break;
        case FileType::k16: img.pixels = testing::storedPixels<uint16_t>(path, OIIO::TypeUInt16, &spec); break;
        case FileType::kFloat: img.pixels = testing::storedPixels<float>(path, OIIO::TypeFloat, &spec); break;
    }
    const OIIO::TypeDesc expected = type == FileType::k8    ? OIIO::TypeUInt8
                                    : type == FileType::k16 ? OIIO::TypeUInt16
                                                            : OIIO::TypeFloat;
    EXPECT_EQ(spec.format, expected) << path;
    EXPECT_EQ(spec.nchannels, 4) << path;
    return img;
}

bool sameBits(const RgbaImage& a, const RgbaImage& b) {
    if (a.type() != b.type() || a.width != b.width || a.height != b.height) return false;
    return std::visit(
        [&](const auto& pa) {
            const auto& pb = std::get<std::decay_t<decltype(pa)>>(b.pixels);
            return pa.size() == pb.size() && std::memcmp(pa.data(), pb.data(), pa.size() * sizeof(pa[0])) == 0;
        },
        a.pixels);
}

const char* depthOption(PixelDepth d) { return d == PixelDepth::k8 ? "8" : d == PixelDepth::k16 ? "16" : "float"; }
const char* outputName(PixelDepth d) { return d == PixelDepth::k8 ? "out.png" : d == PixelDepth::k16 ? "out16.tif" : "outf.tif"; }

class RenderFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir;
        for (const auto& in : kInputs) writeImage(*dir_ / in.name, inputImage(in.type), AlphaMode::kStraight);
    }
    static void TearDownTestSuite() { delete dir_; }

    // Renders input `in` at `depth` (nullptr: the default) and compares with the direct render.
    void check(const Input& in, const Settings& s, std::optional<PixelDepth> depth) {
        const PixelDepth d = depth.value_or(depthFor(in.type));
        const std::string out = *dir_ / outputName(d);
        std::vector<std::string> args = {"render", *dir_ / in.name, out};
        if (depth) args.insert(args.end(), {"--depth", depthOption(*depth)});
        const auto more = s.args();
        args.insert(args.end(), more.begin(), more.end());
        const auto outcome = runCorvel(args);
        ASSERT_EQ(outcome.code, 0) << outcome.messages;
        EXPECT_EQ(outcome.messages, "");
        const RgbaImage expected = directRender(inputImage(in.type), d, s);
        EXPECT_TRUE(sameBits(storedOutput(out, fileTypeFor(d)), expected))
            << in.name << " at " << depthOption(d) << ": " << s.label;
    }

    static ScratchDir* dir_;
};
ScratchDir* RenderFiles::dir_ = nullptr;

TEST_F(RenderFiles, EveryRenderCaseAtTheFileDepth) {
    for (const auto& in : kInputs)
        for (const auto& s : kSettings) check(in, s, std::nullopt);
}

TEST_F(RenderFiles, OtherDepthsConvertExactly) {
    for (const auto& in : kInputs)
        for (PixelDepth d : {PixelDepth::k8, PixelDepth::k16, PixelDepth::kFloat})
            for (const Settings* s : {&kSettings[3], &kSettings[6]}) check(in, *s, d);
}

// Colour under alpha 0 survives read, a render with both radii 0 and write, bit for bit.
TEST_F(RenderFiles, ColourUnderAlphaZeroSurvives) {
    for (const auto& in : kInputs) {
        const std::string out = *dir_ / (std::string("same.") + (in.type == FileType::k8 ? "png" : "tif"));
        ASSERT_EQ(runCorvel({"render", *dir_ / in.name, out}).code, 0);
        const RgbaImage written = storedOutput(out, in.type);
        const RgbaImage original = readImage(*dir_ / in.name, AlphaMode::kAuto);
        if (in.type == FileType::k16) {
            // 16-bit files pass through the effect's 0..32768 scale: odd file values
            // come back as the nearest value that scale can hold.
            const auto& a = std::get<std::vector<uint16_t>>(original.pixels);
            const auto& b = std::get<std::vector<uint16_t>>(written.pixels);
            ASSERT_EQ(a.size(), b.size());
            for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(b[i], toFile(fromFile<Depth16>(a[i]))) << i;
            EXPECT_NE(b[1], 0);  // the first pixel is transparent and keeps its green
            EXPECT_EQ(b[3], 0);
        } else {
            EXPECT_TRUE(sameBits(written, original)) << in.name;
        }
    }
}

// Associated colour under alpha 0 (light without coverage: a glow) goes out as it came
// in wherever the render leaves the pixel transparent; the edge colour the effect spreads
// under transparent pixels stays out of an associated file, and so does a straight
// file's colour under alpha 0.
TEST(AssociatedColour, GlowsUnderAlphaZeroPassThrough) {
    ScratchDir dir;
    constexpr int32_t w = 40;
    RgbaImage glow = RgbaImage::make(w, 1, FileType::kFloat);
    auto& px = std::get<std::vector<float>>(glow.pixels);
    const float light[4] = {0.5f, 0.25f, 2.0f, 0.0f};
    std::copy(light, light + 4, px.begin());
    const float half[4] = {0.25f, 0.125f, 0.5f, 0.5f};  // premultiplied, exact both ways
    std::copy(half, half + 4, px.begin() + 4 * 20);
    for (int32_t x = 30; x < w; ++x) {
        const float opaque[4] = {0.2f, 0.4f, 0.6f, 1.0f};
        std::copy(opaque, opaque + 4, px.begin() + 4 * x);
    }
    writeImage(dir / "glow.exr", glow, AlphaMode::kStraight);  // the values stored as given

    // Nothing changed: every value as it was, the glow included.
    ASSERT_EQ(runCorvel({"render", dir / "glow.exr", dir / "same.exr"}).code, 0);
    EXPECT_EQ(testing::storedPixels<float>(dir / "same.exr", OIIO::TypeFloat), px);

    // Grown by one pixel: the glow far from the edge is kept; next to the edge the spread
    // colour under alpha 0 is not light, and nothing shows there.
    ASSERT_EQ(runCorvel({"render", dir / "glow.exr", dir / "grown.exr", "--edge-dilate", "1", "--inner-feather", "0"}).code, 0);
    const std::vector<float> grown = testing::storedPixels<float>(dir / "grown.exr", OIIO::TypeFloat);
    ASSERT_EQ(grown.size(), px.size());
    EXPECT_EQ(std::vector<float>(grown.begin(), grown.begin() + 4), std::vector<float>(light, light + 4));
    EXPECT_EQ(grown[4 * 29 + 3], 1.0f);  // the grown edge
    EXPECT_EQ(std::vector<float>(grown.begin() + 4 * 27, grown.begin() + 4 * 28), std::vector<float>(4, 0.0f));

    // Straight colour under alpha 0 is hidden colour, not light.
    RgbaImage straight = RgbaImage::make(1, 1, FileType::k8);
    std::get<std::vector<uint8_t>>(straight.pixels) = {200, 100, 50, 0};
    writeImage(dir / "hidden.png", straight, AlphaMode::kStraight);
    ASSERT_EQ(runCorvel({"render", dir / "hidden.png", dir / "hidden.exr"}).code, 0);
    EXPECT_EQ(testing::storedPixels<float>(dir / "hidden.exr", OIIO::TypeFloat), std::vector<float>(4, 0.0f));
}

// An 8-bit render written to OpenEXR is premultiplied at the precision of the half it is
// stored in: a dark colour under a faint alpha comes back as it went in.
TEST(AssociatedColour, PremultipliedAtTheFilesPrecision) {
    ScratchDir dir;
    RgbaImage faint = RgbaImage::make(2, 1, FileType::k8);
    const std::vector<uint8_t> values = {26, 166, 201, 2, 3, 250, 128, 1};
    std::get<std::vector<uint8_t>>(faint.pixels) = values;
    writeImage(dir / "faint.png", faint, AlphaMode::kStraight);
    ASSERT_EQ(runCorvel({"render", dir / "faint.png", dir / "faint.exr"}).code, 0);
    ASSERT_EQ(runCorvel({"render", dir / "faint.exr", dir / "back.png", "--depth", "8"}).code, 0);
    EXPECT_EQ(testing::storedPixels<uint8_t>(dir / "back.png", OIIO::TypeUInt8), values);
}

}  // namespace
}  // namespace corvel::cli
