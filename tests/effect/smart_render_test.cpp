// Smart pre-render and render on the standalone host: every requested part of the output
// equals, bit for bit, the same part of a render of the whole layer, at every depth, for
// amounts that reach past the picture and at reduced resolutions; the records the effect
// fills; parameters and data handed back on every way out. Then the amounts at reduced
// resolution: the sliders scaled by the downsample factor and truncated.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "corvel/render/edge_settings.h"
#include "corvel/render/param_index.h"
#include "corvel/shell/entry.h"
#include "corvel/standalone/standalone_host.h"
#include "world_fill.h"

namespace corvel::testing {
namespace {

using standalone::Host;
using standalone::SmartReport;
using standalone::SmartRequest;

struct Amounts {
    double blur, dilate, feather;
    int32_t direction;
    bool invert, custom;
};

// Cases that take each road of the driver, and amounts far beyond a 37x29 picture.
const Amounts kAmounts[] = {
    {0, 0, 10, kBlurBoth, false, false},       // a copy
    {3, 0, 10, kBlurBoth, false, false},       // blur only: the eroded inner mask
    {0, 2, 0, kBlurBoth, false, false},        // dilate, the input as the mask
    {4, 3, 5, kBlurBoth, false, false},        // feathered
    {2.7, 1.5, 3.2, kBlurHorizontal, true, false},
    {5, 2, 4, kBlurVertical, false, true},     // custom colour: no colour blur
    {60, 40, 100, kBlurBoth, false, false},    // every reach past the picture
    {100, 100, 100, kBlurHorizontal, true, true},
};

class SmartRenderTest : public ::testing::Test {
protected:
    static constexpr int32_t kWidth = 37;
    static constexpr int32_t kHeight = 29;

    void makeScene(WorldDepth d) {
        depth = d;
        host = std::make_unique<Host>(&EffectMain, &PluginDataEntryFunction2);
        layer = host->newWorld(d, kWidth, kHeight, 16);
        whole = host->newWorld(d, kWidth, kHeight, 0);
        part = host->newWorld(d, kWidth, kHeight, 48);
        fillBlob(*layer, d, 11);
        if (d == WorldDepth::kFloat) sprinkleHostileFloats();
        params = host->defaultParams(*layer);
    }

    // Values that made a float running sum depend on where it starts: tiny and huge
    // samples (a firefly of 1e30), a NaN and both infinities, negative and -0.0 alphas, left
    // of and above any part.
    void sprinkleHostileFloats() {
        const float values[] = {1e-30f, 3e7f, std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::infinity(), -0.5f, -0.0f, 1e30f, 1.5f,
                                -std::numeric_limits<float>::infinity(), 1e-7f};
        int i = 0;
        for (int32_t y = 2; y < kHeight; y += 7) {
            for (int32_t x = 1; x < kWidth; x += 9) {
                auto* px = reinterpret_cast<float*>(rowOf(*layer, y)) + 4 * x;
                px[i % 4] = values[i % 10];
                ++i;
            }
        }
    }

    void set(const Amounts& a) {
        params[ParamEdgeBlur].u.floatSlider.value = a.blur;
        params[ParamEdgeDilate].u.floatSlider.value = a.dilate;
        params[ParamInnerFeather].u.floatSlider.value = a.feather;
        params[ParamBlurDirection].u.popup.value = a.direction;
        params[ParamInvertDilate].u.checkbox.value = a.invert ? 1 : 0;
        params[ParamCustomDilateColor].u.checkbox.value = a.custom ? 1 : 0;
        params[ParamDilateColor].u.color.value = ColorArgb8{255, 20, 200, 90};
    }

    void expectClean() const {
        const auto& a = host->accounts();
        EXPECT_EQ(a.worldsAlive, 0);
        EXPECT_EQ(a.suitesHeld, 0);
        EXPECT_EQ(a.badCalls, 0);
        EXPECT_EQ(a.guardFaults, 0);
        EXPECT_EQ(a.paramsNotCheckedIn, 0);
        EXPECT_TRUE(host->allGuardsIntact());
    }

    WorldDepth depth = WorldDepth::k8;
    std::unique_ptr<Host> host;
    EffectWorld* layer = nullptr;
    EffectWorld* whole = nullptr;
    EffectWorld* part = nullptr;
    std::vector<ParamDef> params;
};

std::string text(const HostRect& r) {
    return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + ")-(" + std::to_string(r.right) + "," +
           std::to_string(r.bottom) + ")";
}

HostRect clip(const HostRect& r, int32_t w, int32_t h) {
    HostRect c{std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, w), std::min(r.bottom, h)};
    if (c.left >= c.right || c.top >= c.bottom) c = HostRect{0, 0, 0, 0};
    return c;
}

// The whole layer, one pixel, each edge and corner, parts reaching outside, empty ones,
// and random ones from a fixed seed.
std::vector<HostRect> requests(int32_t w, int32_t h) {
    std::vector<HostRect> r = {
        {0, 0, w, h},        {18, 14, 19, 15},   {0, 0, 1, 1},       {w - 1, h - 1, w, h},
        {0, 0, w, 3},        {0, h - 2, w, h},   {0, 0, 2, h},       {w - 4, 0, w, h},
        {0, 0, 9, 7},        {w - 6, 0, w, 5},   {0, h - 5, 8, h},   {w - 7, h - 6, w, h},
        {-10, -4, 6, 9},     {30, 20, 90, 70},   {-5, -5, w + 5, h + 5},
        {12, 10, 12, 20},    {5, 5, 3, 9},       {100, 100, 110, 120},
    };
    Lcg rng(2024);
    for (int i = 0; i < 10; ++i) {
        const auto x0 = static_cast<int32_t>(rng.next() % static_cast<uint32_t>(w));
        const auto y0 = static_cast<int32_t>(rng.next() % static_cast<uint32_t>(h));
        r.push_back(HostRect{x0, y0, x0 + 1 + static_cast<int32_t>(rng.next() % 12u),
                             y0 + 1 + static_cast<int32_t>(rng.next() % 10u)});
    }
    return r;
}

TEST_F(SmartRenderTest, EveryRequestedPartEqualsThatPartOfTheWholeLayerRender) {
    const HostRatio factors[][2] = {{{1, 1}, {1, 1}}, {{1, 2}, {1, 2}}, {{1, 3}, {1, 3}}, {{1, 2}, {1, 1}},
                                    {{2, 3}, {1, 4}}};
    for (WorldDepth d : {WorldDepth::k8, WorldDepth::k16, WorldDepth::kFloat}) {
        makeScene(d);
        for (const auto& f : factors) {
            host->setDownsample(f[0], f[1]);
            for (const Amounts& a : kAmounts) {
                set(a);
                ASSERT_EQ(host->render(params, whole), kErrNone);
                for (const HostRect& request : requests(kWidth, kHeight)) {
                    SCOPED_TRACE(std::string("depth ") + depthName(d) + ", factor " + std::to_string(f[0].num) + "/" +
                                 std::to_string(f[0].den) + " " + std::to_string(f[1].num) + "/" +
                                 std::to_string(f[1].den) + ", blur " + std::to_string(a.blur) + ", dilate " +
                                 std::to_string(a.dilate) + ", request " + text(request));
                    fillRandom(*part, d, 99);
                    const auto before = pixelBytes(*part, d);
                    host->resetAccounts();
                    SmartReport report;
                    ASSERT_EQ(host->smartRender(params, part, SmartRequest{request}, &report), kErrNone);

                    const HostRect result = clip(request, kWidth, kHeight);
                    const PreRenderOutput& pre = report.preRenderOutput;
                    EXPECT_EQ(text(pre.resultRect), text(result));
                    EXPECT_EQ(text(pre.maxResultRect), text(HostRect{0, 0, kWidth, kHeight}));
                    EXPECT_EQ(pre.flags, 0);
                    EXPECT_EQ(pre.solid, 0);
                    EXPECT_NE(pre.deletePreRenderData, nullptr);
                    EXPECT_EQ(host->accounts().preRenderDataDeleted, 1);
                    expectClean();

                    // Inside the result, the whole-layer render; outside, what was there.
                    std::vector<unsigned char> expected = before;
                    const auto reference = pixelBytes(*whole, d);
                    const auto px = static_cast<std::size_t>(standalone::pixelSize(d));
                    for (int32_t y = result.top; y < result.bottom; ++y) {
                        const std::size_t at =
                            (static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(result.left)) * px;
                        std::memcpy(expected.data() + at, reference.data() + at,
                                    static_cast<std::size_t>(result.right - result.left) * px);
                    }
                    ASSERT_EQ(pixelBytes(*part, d), expected);
                }
            }
        }
    }
}

TEST_F(SmartRenderTest, TheLayerIsCheckedOutForTheRequestGrownByTheReach) {
    makeScene(WorldDepth::k8);
    set({2, 3, 1, kBlurBoth, false, false});  // spread 2*2+3+5 = 12, then the colour blur 4: 16
    SmartReport report;
    ASSERT_EQ(host->smartRender(params, part, SmartRequest{{20, 15, 22, 16}}, &report), kErrNone);
    ASSERT_EQ(report.layerCheckouts.size(), 1u);
    EXPECT_EQ(report.layerCheckouts[0].first, 0);
    EXPECT_EQ(text(report.layerCheckouts[0].second), text(HostRect{4, 0, 37, 29}));

    // Horizontal blur only: the columns reach as far as the spread.
    set({2, 3, 1, kBlurHorizontal, false, false});
    ASSERT_EQ(host->smartRender(params, part, SmartRequest{{20, 15, 22, 16}}, &report), kErrNone);
    EXPECT_EQ(text(report.layerCheckouts[0].second), text(HostRect{4, 3, 37, 28}));

    // A float render reaches exactly as far: one checkout of the same part.
    makeScene(WorldDepth::kFloat);
    set({2, 3, 1, kBlurBoth, false, false});
    ASSERT_EQ(host->smartRender(params, part, SmartRequest{{20, 15, 22, 16}}, &report), kErrNone);
    ASSERT_EQ(report.layerCheckouts.size(), 1u);
    EXPECT_EQ(text(report.layerCheckouts[0].second), text(HostRect{4, 0, 37, 29}));

    // Nothing asked: the maximum result only, no pixels beyond an empty checkout.
    makeScene(WorldDepth::k8);
    set({2, 3, 1, kBlurBoth, false, false});
    ASSERT_EQ(host->smartRender(params, part, SmartRequest{{5, 5, 5, 9}}, &report), kErrNone);
    EXPECT_EQ(text(report.preRenderOutput.resultRect), text(HostRect{0, 0, 0, 0}));
    EXPECT_EQ(text(report.preRenderOutput.maxResultRect), text(HostRect{0, 0, 37, 29}));
    EXPECT_EQ(text(report.layerCheckouts[0].second), text(HostRect{0, 0, 0, 0}));
}

// A host whose parameter check-out fails on its third call.
thread_local int tCheckouts = 0;
thread_local HostError (*tRealCheckout)(void*, int32_t, int32_t, int32_t, uint32_t, ParamDef*) = nullptr;
HostError thirdCheckoutFails(void* ref, int32_t index, int32_t time, int32_t step, uint32_t scale, ParamDef* p) {
    if (++tCheckouts == 3) return kErrOutOfMemory;
    return tRealCheckout(ref, index, time, step, scale, p);
}
HostError effectMainWithFailingCheckout(int32_t command, const InData* inData, OutData* outData, ParamDef* params[],
                                        EffectWorld* output, void* extra) {
    InData in = *inData;
    tRealCheckout = inData->interact.checkoutParam;
    in.interact.checkoutParam = &thirdCheckoutFails;
    return EffectMain(command, &in, outData, params, output, extra);
}

TEST_F(SmartRenderTest, AFailedParameterCheckoutGivesBackTheOthersAndLeavesNoData) {
    makeScene(WorldDepth::k16);
    Host failing(&effectMainWithFailingCheckout, &PluginDataEntryFunction2);
    EffectWorld* l = failing.newWorld(WorldDepth::k16, 8, 8);
    EffectWorld* o = failing.newWorld(WorldDepth::k16, 8, 8);
    std::vector<ParamDef> p = failing.defaultParams(*l);
    tCheckouts = 0;
    SmartReport report;
    EXPECT_EQ(failing.smartRender(p, o, SmartRequest{{0, 0, 8, 8}}, &report), kErrOutOfMemory);
    EXPECT_FALSE(report.rendered);
    EXPECT_EQ(report.preRenderOutput.preRenderData, nullptr);
    EXPECT_EQ(failing.accounts().paramsCheckedOut, 2);
    EXPECT_EQ(failing.accounts().paramsNotCheckedIn, 0);
    EXPECT_TRUE(report.layerCheckouts.empty());
}

TEST_F(SmartRenderTest, MissingRecordsAreRefused) {
    makeScene(WorldDepth::k8);
    OutData out{};
    EXPECT_EQ(host->command(kCmdSmartPreRender, &out, nullptr, nullptr, nullptr), kErrBadCallbackParam);
    EXPECT_EQ(host->command(kCmdSmartRender, &out, nullptr, nullptr, nullptr), kErrBadCallbackParam);
    // A render without the data its pre-render leaves behind.
    SmartRenderInput input{};
    const SmartRenderCallbacks callbacks{
        [](void*, int32_t, EffectWorld**) -> HostError { return kErrInternalStructDamaged; },
        [](void*, int32_t) -> HostError { return kErrInternalStructDamaged; },
        [](void*, EffectWorld**) -> HostError { return kErrInternalStructDamaged; }};
    SmartRenderExtra extra{&input, &callbacks};
    EXPECT_EQ(host->command(kCmdSmartRender, &out, nullptr, nullptr, &extra), kErrBadCallbackParam);
}

// ---- amounts at reduced resolution ----

TEST(ReducedResolution, SlidersScaleByTheirAxisFactorAndTruncate) {
    struct Case {
        double slider;
        HostRatio factor;
        int32_t pixels;
    };
    const Case cases[] = {
        {7, {1, 2}, 3},      {8, {1, 2}, 4},      {7.9, {1, 2}, 3},  {29, {1, 1}, 29},
        {6, {1, 3}, 2},      {5, {1, 3}, 1},      {30, {1, 3}, 10},  {100, {1, 4}, 25},   {3, {1, 4}, 0},
        {9, {2, 3}, 6},      {10, {5, 0}, 10},    {10, {0, 0}, 10},  {10, {-1, 2}, 0},    {100, {3, 1}, 100},
        {std::nan(""), {1, 2}, 0}, {-4, {1, 2}, 0}, {1e300, {1, 2}, 50},
    };
    ParamDef defs[ParamCount] = {};
    ParamDef* p[ParamCount];
    for (int i = 0; i < ParamCount; ++i) p[i] = &defs[i];
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.slider) + " at " + std::to_string(c.factor.num) + "/" +
                     std::to_string(c.factor.den));
        defs[ParamEdgeBlur].u.floatSlider.value = c.slider;
        defs[ParamEdgeDilate].u.floatSlider.value = c.slider;
        defs[ParamInnerFeather].u.floatSlider.value = c.slider;
        const EdgeSettings s = readEdgeSettings(p, c.factor, c.factor);
        EXPECT_EQ(s.blurRadius, c.pixels);
        EXPECT_EQ(s.blurRadiusY, c.pixels);
        EXPECT_EQ(s.dilateRadius, c.pixels);
        EXPECT_EQ(s.featherRadius, c.pixels);
        EXPECT_EQ(s.featherRadiusY, c.pixels);
    }
    // Unequal factors: the blurs per axis, the square dilate by the larger amount.
    defs[ParamEdgeBlur].u.floatSlider.value = 9;
    defs[ParamEdgeDilate].u.floatSlider.value = 5;
    defs[ParamInnerFeather].u.floatSlider.value = 12;
    const EdgeSettings s = readEdgeSettings(p, HostRatio{1, 3}, HostRatio{1, 1});
    EXPECT_EQ(s.blurRadius, 3);
    EXPECT_EQ(s.blurRadiusY, 9);
    EXPECT_EQ(s.dilateRadius, 5);
    EXPECT_EQ(s.featherRadius, 4);
    EXPECT_EQ(s.featherRadiusY, 12);
    EXPECT_EQ(s.extendDistance(), 2 * 9 + 5 + 5);
}

// At an equal factor in both axes a render is exactly the render of the reduced picture
// with the scaled whole-pixel amounts, at every depth.
TEST(ReducedResolution, ARenderAtAFactorIsTheRenderWithTheScaledAmounts) {
    struct Case {
        HostRatio factor;
        double blur, dilate, feather;  // sliders
        double scaledBlur, scaledDilate, scaledFeather;
    };
    const Case cases[] = {
        {{1, 2}, 7, 5, 9, 3, 2, 4},
        {{1, 3}, 10, 6, 2, 3, 2, 0},
        {{1, 2}, 1, 1, 1, 0, 0, 0},  // everything drops to a copy
        {{1, 0}, 4, 2, 3, 4, 2, 3},  // a zero denominator is full resolution
    };
    for (WorldDepth d : {WorldDepth::k8, WorldDepth::k16, WorldDepth::kFloat}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(depthName(d)) + " factor 1/" + std::to_string(c.factor.den));
            Host host(&EffectMain, &PluginDataEntryFunction2);
            EffectWorld* in = host.newWorld(d, 23, 17, 16);
            EffectWorld* scaled = host.newWorld(d, 23, 17);
            EffectWorld* direct = host.newWorld(d, 23, 17);
            fillBlob(*in, d, 5);
            std::vector<ParamDef> p = host.defaultParams(*in);
            p[ParamEdgeBlur].u.floatSlider.value = c.blur;
            p[ParamEdgeDilate].u.floatSlider.value = c.dilate;
            p[ParamInnerFeather].u.floatSlider.value = c.feather;
            host.setDownsample(c.factor, c.factor);
            ASSERT_EQ(host.render(p, scaled), kErrNone);
            p[ParamEdgeBlur].u.floatSlider.value = c.scaledBlur;
            p[ParamEdgeDilate].u.floatSlider.value = c.scaledDilate;
            p[ParamInnerFeather].u.floatSlider.value = c.scaledFeather;
            host.setDownsample(HostRatio{1, 1}, HostRatio{1, 1});
            ASSERT_EQ(host.render(p, direct), kErrNone);
            EXPECT_EQ(pixelBytes(*scaled, d), pixelBytes(*direct, d));
        }
    }
}

}  // namespace
}  // namespace corvel::testing
