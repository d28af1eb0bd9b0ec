// The render driver on the standalone host, read through its call log: the exact order of
// allocations, copies, the iterate and disposals, what a failed allocation and worlds of
// different sizes leave behind; and an exception thrown from inside a render (a C++ host's
// iterate, here the host's own iterate swapped for one that throws), which the standalone
// host cannot raise by itself. Then the reading of the parameter values.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "corvel/render/param_index.h"
#include "corvel/render/render_frame.h"
#include "corvel/shell/entry.h"
#include "corvel/standalone/standalone_host.h"
#include "world_fill.h"

namespace corvel::testing {
namespace {

using standalone::Host;

// An iterate suite of the host's with its iterate swapped for one that throws; every
// other slot keeps the host's trap.
enum class Thrown { kNothing, kBadAlloc, kOther };
thread_local Thrown tIterateThrows = Thrown::kNothing;
thread_local const BasicSuite* tRealBasic = nullptr;
thread_local BasicSuite tThrowingBasic;
thread_local Iterate8Suite2 tThrowing8;
thread_local Iterate16Suite1 tThrowing16;
thread_local IterateFloatSuite1 tThrowingFloat;

template <class Fn>
HostError throwingIterate(const InData*, int32_t, int32_t, EffectWorld*, const HostRect*, void*, Fn, EffectWorld*) {
    if (tIterateThrows == Thrown::kBadAlloc) throw std::bad_alloc();
    throw std::runtime_error("host failure");
}

template <class Suite, class Fn>
const void* throwingCopyOf(const void* real, Suite& copy) {
    copy = *static_cast<const Suite*>(real);
    copy.iterate = &throwingIterate<Fn>;
    return &copy;
}

HostError acquireWithThrowingIterates(const char* name, int32_t version, const void** suite) {
    const HostError err = tRealBasic->acquireSuite(name, version, suite);
    if (err != kErrNone || *suite == nullptr) return err;
    const std::string n = name;
    if (n == kIterate8SuiteName) *suite = throwingCopyOf<Iterate8Suite2, IterateFunc8>(*suite, tThrowing8);
    if (n == kIterate16SuiteName) *suite = throwingCopyOf<Iterate16Suite1, IterateFunc16>(*suite, tThrowing16);
    if (n == kIterateFloatSuiteName) {
        *suite = throwingCopyOf<IterateFloatSuite1, IterateFuncFloat>(*suite, tThrowingFloat);
    }
    return err;
}

// EffectMain behind the host's basic suite with the acquire above, while an exception is
// asked for; the host's own otherwise.
HostError effectMainWithThrowingIterates(int32_t command, const InData* inData, OutData* outData,
                                         ParamDef* params[], EffectWorld* output, void* extra) {
    if (tIterateThrows == Thrown::kNothing || !inData || !inData->basicSuite)
        return EffectMain(command, inData, outData, params, output, extra);
    InData in = *inData;
    tRealBasic = inData->basicSuite;
    tThrowingBasic = *tRealBasic;
    tThrowingBasic.acquireSuite = &acquireWithThrowingIterates;
    in.basicSuite = &tThrowingBasic;
    return EffectMain(command, &in, outData, params, output, extra);
}

class RenderDriverTest : public ::testing::Test {
protected:
    void TearDown() override { tIterateThrows = Thrown::kNothing; }

    // A fresh host with a 5x4 input of depth `d` and an output of the given size.
    void makeScene(WorldDepth d, int32_t outWidth = 5, int32_t outHeight = 4) {
        depth = d;
        host = std::make_unique<Host>(&effectMainWithThrowingIterates, &PluginDataEntryFunction2);
        input = host->newWorld(d, 5, 4, 16);
        output = host->newWorld(d, outWidth, outHeight, 32);
        fillRandom(*input, d, 3);
        fillRandom(*output, d, 4);
        inputBefore = pixelBytes(*input, d);
        outputBefore = pixelBytes(*output, d);
        params = host->defaultParams(*input);
        params[ParamBlurDirection].u.popup.value = kBlurBoth;
        host->resetAccounts();
    }
    void setRadii(double blur, double dilate, double feather) {
        params[ParamEdgeBlur].u.floatSlider.value = blur;
        params[ParamEdgeDilate].u.floatSlider.value = dilate;
        params[ParamInnerFeather].u.floatSlider.value = feather;
    }
    HostError render() { return host->render(params, output); }

    // The call log without the suites' acquires and releases: worlds, copies, iterates.
    std::vector<std::string> work() const {
        std::vector<std::string> lines;
        for (const auto& l : host->callLog())
            if (l.rfind("acquire ", 0) != 0 && l.rfind("release ", 0) != 0) lines.push_back(l);
        return lines;
    }
    std::vector<unsigned char> out() const { return pixelBytes(*output, depth); }
    // Every world disposed and suite released, nothing refused, no guard or input damaged.
    void expectClean() const {
        const auto& a = host->accounts();
        EXPECT_EQ(a.worldsAlive, 0);
        EXPECT_EQ(a.suitesHeld, 0);
        EXPECT_EQ(a.releaseMismatches, 0);
        EXPECT_EQ(a.badCalls, 0);
        EXPECT_EQ(a.guardFaults, 0);
        EXPECT_TRUE(host->allGuardsIntact());
        EXPECT_EQ(pixelBytes(*input, depth), inputBefore);
    }

    WorldDepth depth = WorldDepth::k8;
    std::unique_ptr<Host> host;
    EffectWorld* input = nullptr;
    EffectWorld* output = nullptr;
    std::vector<ParamDef> params;
    std::vector<unsigned char> inputBefore, outputBefore;
};

using Log = std::vector<std::string>;

TEST_F(RenderDriverTest, AllocatesCopiesIteratesAndDisposesInOrderAtEveryDepth) {
    struct Case {
        WorldDepth depth;
        const char* newWorld;  // the allocation line, before the world's name
        const char* newWorldDetail;
        const char* iterate;
        const char* dispose;
    };
    const Case cases[] = {
        {WorldDepth::k8, "newWorld1", "5x4 flags=1", "iterate8", "disposeWorld1"},
        {WorldDepth::k16, "newWorld1", "5x4 flags=3", "iterate16", "disposeWorld1"},
        {WorldDepth::kFloat, "newWorld2", "5x4 clear=1 ae32", "iterateFloat", "disposeWorld2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(depthName(c.depth));
        makeScene(c.depth);
        setRadii(1.0, 2.0, 3.0);  // feather in force: four worlds, the inner mask a copy of the input
        EXPECT_EQ(render(), kErrNone);
        auto made = [&](const char* w) { return std::string(c.newWorld) + " " + w + " " + c.newWorldDetail + " -> 0"; };
        auto disposed = [&](const char* w) { return std::string(c.dispose) + " " + w + " -> 0"; };
        // w1 edge colour, w2 alpha, w3 inner mask, w4 unblurred colour; the composite runs
        // from the alpha world into the output (c2).
        EXPECT_EQ(work(), (Log{made("w1"), made("w2"), made("w3"), made("w4"), "copy c1 -> w3 -> 0",
                               "copy w1 -> w4 -> 0", std::string(c.iterate) + " w2 -> c2 progress=0..4 whole -> 0",
                               disposed("w1"), disposed("w2"), disposed("w3"), disposed("w4")}));
        expectClean();
    }
}

TEST_F(RenderDriverTest, WithoutFeatherTheInputIsTheMask) {
    makeScene(WorldDepth::k8);
    setRadii(0.0, 3.0, 0.0);
    EXPECT_EQ(render(), kErrNone);
    EXPECT_EQ(work(), (Log{"newWorld1 w1 5x4 flags=1 -> 0", "newWorld1 w2 5x4 flags=1 -> 0",
                           "newWorld1 w3 5x4 flags=1 -> 0", "copy w1 -> w3 -> 0",
                           "iterate8 w2 -> c2 progress=0..4 whole -> 0", "disposeWorld1 w1 -> 0",
                           "disposeWorld1 w2 -> 0", "disposeWorld1 w3 -> 0"}));
    expectClean();
}

TEST_F(RenderDriverTest, NoRadiusCopiesTheInputAndAllocatesNothing) {
    makeScene(WorldDepth::k8);
    setRadii(0.9, 0.5, 10.0);
    EXPECT_EQ(render(), kErrNone);
    EXPECT_EQ(work(), Log{"copy c1 -> c2 -> 0"});
    EXPECT_EQ(out(), inputBefore);
    expectClean();
}

TEST_F(RenderDriverTest, FailedAllocationDisposesOnlyTheWorldsMade) {
    makeScene(WorldDepth::k8);
    setRadii(4.0, 0.0, 0.0);
    host->faults().failWorldAllocation = 3;
    EXPECT_EQ(render(), kErrOutOfMemory);
    EXPECT_EQ(work(), (Log{"newWorld1 w1 5x4 flags=1 -> 0", "newWorld1 w2 5x4 flags=1 -> 0",
                           "newWorld1 5x4 flags=1 -> 4", "disposeWorld1 w1 -> 0", "disposeWorld1 w2 -> 0"}));
    EXPECT_EQ(out(), outputBefore);
    expectClean();
}

// Input and output of different sizes would make the operators walk past the working
// worlds: the effect refuses them as a bad callback parameter (516) before anything is
// allocated or copied. The host itself refused nothing.
TEST_F(RenderDriverTest, MismatchedWorldSizesAreRefusedUntouched) {
    // The last case would take the copy path.
    for (auto [w, h, blur, dilate] :
         {std::tuple{6, 4, 2.0, 1.0}, std::tuple{5, 3, 2.0, 0.0}, std::tuple{4, 4, 0.0, 0.0}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        makeScene(WorldDepth::k8, w, h);
        setRadii(blur, dilate, 0.0);
        EXPECT_EQ(render(), 516);  // bad callback parameter
        EXPECT_TRUE(work().empty());
        EXPECT_EQ(out(), outputBefore);
        expectClean();
    }
}

// An exception from inside the render (here thrown by the host's iterate, as an operator's
// std::bad_alloc would be) disposes every world, releases every suite and becomes a result.
TEST_F(RenderDriverTest, ExceptionsDisposeEverythingAndBecomeResults) {
    for (auto [thrown, expected] :
         {std::pair{Thrown::kBadAlloc, kErrOutOfMemory}, std::pair{Thrown::kOther, kErrInternalStructDamaged}}) {
        for (WorldDepth d : {WorldDepth::k8, WorldDepth::k16, WorldDepth::kFloat}) {
            SCOPED_TRACE(std::string(depthName(d)) + (thrown == Thrown::kBadAlloc ? " bad_alloc" : " other"));
            makeScene(d);
            setRadii(2.0, 1.0, 1.0);
            tIterateThrows = thrown;
            HostError result = -1;
            EXPECT_NO_THROW(result = render());
            tIterateThrows = Thrown::kNothing;
            EXPECT_EQ(result, expected);
            const Log log = work();
            ASSERT_EQ(log.size(), 10u);  // four worlds, two copies, four disposals: the iterate never ran
            const std::string dispose = d == WorldDepth::kFloat ? "disposeWorld2 " : "disposeWorld1 ";
            EXPECT_EQ(Log(log.end() - 4, log.end()),
                      (Log{dispose + "w1 -> 0", dispose + "w2 -> 0", dispose + "w3 -> 0", dispose + "w4 -> 0"}));
            EXPECT_EQ(out(), outputBefore);
            expectClean();
        }
    }
}

TEST(EdgeSettingsRead, TruncatesSlidersAndReadsFlags) {
    std::vector<ParamDef> params(ParamCount);
    std::memset(params.data(), 0, params.size() * sizeof(ParamDef));
    std::vector<ParamDef*> p;
    for (auto& d : params) p.push_back(&d);
    params[ParamEdgeBlur].u.floatSlider.value = 50.7;
    params[ParamEdgeDilate].u.floatSlider.value = 0.9;
    params[ParamInnerFeather].u.floatSlider.value = 100.0;
    params[ParamBlurDirection].u.popup.value = kBlurVertical;
    params[ParamInvertDilate].u.checkbox.value = 1;
    params[ParamCustomDilateColor].u.checkbox.value = 2;
    params[ParamDilateColor].u.color.value = ColorArgb8{9, 10, 20, 30};
    const EdgeSettings s = readEdgeSettings(p.data());
    EXPECT_EQ(s.blurRadius, 50);
    EXPECT_EQ(s.dilateRadius, 0);
    EXPECT_EQ(s.featherRadius, 100);
    EXPECT_EQ(s.blurDirection, kBlurVertical);
    EXPECT_FALSE(s.grow);
    EXPECT_TRUE(s.customColorOn);
    EXPECT_EQ(s.customColor[0], 10);
    EXPECT_EQ(s.customColor[1], 20);
    EXPECT_EQ(s.customColor[2], 30);
    // Derived: nothing of the custom colour or the feather acts without dilation.
    EXPECT_FALSE(s.useCustomColor());
    EXPECT_FALSE(s.featherActive());
    EXPECT_TRUE(s.needInnerMask());
    EXPECT_EQ(s.extendDistance(), 105);
}

TEST(EdgeSettingsRead, SliderValuesOutsideTheValidRangeAreClamped) {
    // NaN, infinities, huge and negative values never reach the operators as such: the
    // conversion to whole pixels stays defined and the radii stay within 0..100.
    struct Case {
        double value;
        int32_t pixels;
    };
    const Case cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), 100},
        {-std::numeric_limits<double>::infinity(), 0},
        {1e300, 100},
        {2147483648.0, 100},
        {100.9, 100},
        {-0.5, 0},
        {-7.0, 0},
        {99.99, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<ParamDef> params(ParamCount);
        std::memset(params.data(), 0, params.size() * sizeof(ParamDef));
        std::vector<ParamDef*> p;
        for (auto& d : params) p.push_back(&d);
        params[ParamEdgeBlur].u.floatSlider.value = c.value;
        params[ParamEdgeDilate].u.floatSlider.value = c.value;
        params[ParamInnerFeather].u.floatSlider.value = c.value;
        const EdgeSettings s = readEdgeSettings(p.data());
        EXPECT_EQ(s.blurRadius, c.pixels);
        EXPECT_EQ(s.dilateRadius, c.pixels);
        EXPECT_EQ(s.featherRadius, c.pixels);
    }
}

TEST(EdgeSettingsRead, DerivedValues) {
    struct Case {
        int32_t blur, dilate, feather;
        bool customOn;
        bool useCustom, featherActive, needMask;
        int32_t distance;
    };
    const Case cases[] = {
        {0, 3, 0, true, true, false, false, 8},
        {4, 0, 5, true, false, false, true, 13},
        {2, 1, 1, false, false, true, true, 10},
    };
    for (const Case& c : cases) {
        EdgeSettings s;
        s.blurRadius = c.blur;
        s.dilateRadius = c.dilate;
        s.featherRadius = c.feather;
        s.customColorOn = c.customOn;
        EXPECT_EQ(s.useCustomColor(), c.useCustom);
        EXPECT_EQ(s.featherActive(), c.featherActive);
        EXPECT_EQ(s.needInnerMask(), c.needMask);
        EXPECT_EQ(s.extendDistance(), c.distance);
    }
}

}  // namespace
}  // namespace corvel::testing
