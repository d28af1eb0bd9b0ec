// The render driver against a small fake host that logs every call, for what a well-behaved
// host cannot show: the exact order of allocations, copies and disposals, and exceptions
// thrown from inside a render (a C++ host's callback, or an operator out of memory).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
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

namespace corvel {
namespace {

struct FakeRenderHost {
    std::vector<std::string> log;
    uint32_t outputFormat = kPixelFormatArgb32;
    int failAllocation = 0;  // 1-based; 0: never
    int allocations = 0;
    int alive = 0;
    int held = 0;
    enum class Throw { kNothing, kBadAlloc, kOther } iterateThrows = Throw::kNothing;
    std::map<int, std::vector<unsigned char>> buffers;  // working worlds by allocation number
};
FakeRenderHost* gFake = nullptr;

int32_t pixelSizeOf(uint32_t format) {
    return format == kPixelFormatArgb128 ? 16 : format == kPixelFormatArgb64 ? 8 : 4;
}

HostError makeWorld(int32_t w, int32_t h, uint32_t format, EffectWorld* world) {
    const int n = ++gFake->allocations;
    if (n == gFake->failAllocation) return kErrOutOfMemory;
    auto& bytes = gFake->buffers[n];
    bytes.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * static_cast<std::size_t>(pixelSizeOf(format)), 0);
    *world = EffectWorld{w, h, w * pixelSizeOf(format), format, bytes.data(), reinterpret_cast<void*>(static_cast<intptr_t>(n))};
    ++gFake->alive;
    return kErrNone;
}
HostError newWorld1(void*, int32_t w, int32_t h, int32_t flags, EffectWorld* world) {
    gFake->log.push_back("new1 flags=" + std::to_string(flags));
    return makeWorld(w, h, (flags & kNewWorldDeep) ? kPixelFormatArgb64 : kPixelFormatArgb32, world);
}
HostError newWorld2(void*, int32_t w, int32_t h, int32_t clear, uint32_t format, EffectWorld* world) {
    gFake->log.push_back("new2 clear=" + std::to_string(clear) + (format == kPixelFormatArgb128 ? " float" : " other"));
    return makeWorld(w, h, format, world);
}
HostError disposeWorld(void*, EffectWorld* world) {
    gFake->log.push_back("dispose " + std::to_string(reinterpret_cast<intptr_t>(world->hostRef)));
    --gFake->alive;
    return kErrNone;
}
HostError pixelFormat(const EffectWorld*, uint32_t* format) {
    *format = gFake->outputFormat;
    return kErrNone;
}
HostError copyWorld(void*, EffectWorld* src, EffectWorld* dst, const HostRect*, const HostRect*) {
    gFake->log.push_back("copy");
    const auto rowBytes = static_cast<std::size_t>(src->width * pixelSizeOf(src->pixelFormat));
    for (int32_t y = 0; y < src->height; ++y) {
        std::memcpy(static_cast<char*>(dst->data) + y * dst->rowbytes, static_cast<char*>(src->data) + y * src->rowbytes,
                    rowBytes);
    }
    return kErrNone;
}
template <class Pixel, class Fn>
HostError iterate(const InData*, int32_t, int32_t, EffectWorld* src, const HostRect*, void* refcon, Fn fn,
                  EffectWorld* dst) {
    gFake->log.push_back("iterate");
    if (gFake->iterateThrows == FakeRenderHost::Throw::kBadAlloc) throw std::bad_alloc();
    if (gFake->iterateThrows == FakeRenderHost::Throw::kOther) throw std::runtime_error("host failure");
    for (int32_t y = 0; y < dst->height; ++y) {
        for (int32_t x = 0; x < dst->width; ++x) {
            auto* in = reinterpret_cast<Pixel*>(static_cast<char*>(src->data) + y * src->rowbytes) + x;
            auto* out = reinterpret_cast<Pixel*>(static_cast<char*>(dst->data) + y * dst->rowbytes) + x;
            if (HostError err = fn(refcon, x, y, in, out)) return err;
        }
    }
    return kErrNone;
}

const WorldSuite1 kWorld1 = {newWorld1, disposeWorld};
const WorldSuite2 kWorld2 = {newWorld2, disposeWorld, pixelFormat};
const WorldTransformSuite1 kTransform = {copyWorld};
const Iterate8Suite2 kIterate8 = {iterate<Pixel8, IterateFunc8>};
const Iterate16Suite1 kIterate16 = {iterate<Pixel16, IterateFunc16>};
const IterateFloatSuite1 kIterateFloat = {iterate<PixelFloat, IterateFuncFloat>};

HostError acquire(const char* name, int32_t version, const void** suite) {
    const std::string n(name);
    if (n == kWorldSuiteName && version == 1) *suite = &kWorld1;
    else if (n == kWorldSuiteName && version == 2) *suite = &kWorld2;
    else if (n == kWorldTransformSuiteName && version == 1) *suite = &kTransform;
    else if (n == kIterate8SuiteName && version == 2) *suite = &kIterate8;
    else if (n == kIterate16SuiteName && version == 1) *suite = &kIterate16;
    else if (n == kIterateFloatSuiteName && version == 1) *suite = &kIterateFloat;
    else return kErrMissingSuite;
    ++gFake->held;
    return kErrNone;
}
HostError release(const char*, int32_t) {
    --gFake->held;
    return kErrNone;
}
const BasicSuite kBasic = {acquire, release};

class RenderDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        gFake = &host;
        in.basicSuite = &kBasic;
        params.resize(ParamCount);
        std::memset(params.data(), 0, params.size() * sizeof(ParamDef));
        for (auto& p : params) pointers.push_back(&p);
        params[ParamBlurDirection].u.popup.value = kBlurBoth;
        setInput(5, 4, kPixelFormatArgb32);
        setOutput(5, 4, kPixelFormatArgb32);
    }
    void TearDown() override { gFake = nullptr; }

    void setInput(int32_t w, int32_t h, uint32_t format) {
        inputBytes.assign(static_cast<std::size_t>(w * h * pixelSizeOf(format)), 0);
        for (std::size_t i = 0; i < inputBytes.size(); ++i) inputBytes[i] = static_cast<unsigned char>(i * 37 % 251);
        params[ParamInput].u.layer = EffectWorld{w, h, w * pixelSizeOf(format), format, inputBytes.data(), nullptr};
    }
    void setOutput(int32_t w, int32_t h, uint32_t format) {
        outputBytes.assign(static_cast<std::size_t>(w * h * pixelSizeOf(format)), 0xCD);
        output = EffectWorld{w, h, w * pixelSizeOf(format), format, outputBytes.data(), nullptr};
        host.outputFormat = format;
    }
    void setRadii(double blur, double dilate, double feather) {
        params[ParamEdgeBlur].u.floatSlider.value = blur;
        params[ParamEdgeDilate].u.floatSlider.value = dilate;
        params[ParamInnerFeather].u.floatSlider.value = feather;
    }
    HostError render() { return EffectMain(kCmdRender, &in, nullptr, pointers.data(), &output, nullptr); }

    FakeRenderHost host;
    InData in{};
    std::vector<ParamDef> params;
    std::vector<ParamDef*> pointers;
    std::vector<unsigned char> inputBytes, outputBytes;
    EffectWorld output{};
};

using Log = std::vector<std::string>;

TEST_F(RenderDriverTest, AllocatesCopiesIteratesAndDisposesInOrderAtEveryDepth) {
    struct Case {
        uint32_t format;
        const char* newWorld;
    };
    for (const Case& c : {Case{kPixelFormatArgb32, "new1 flags=1"}, Case{kPixelFormatArgb64, "new1 flags=3"},
                          Case{kPixelFormatArgb128, "new2 clear=1 float"}}) {
        host = FakeRenderHost{};
        setInput(5, 4, c.format);
        setOutput(5, 4, c.format);
        setRadii(1.0, 2.0, 3.0);  // feather in force: four worlds, the inner mask a copy of the input
        EXPECT_EQ(render(), kErrNone);
        const std::string n = c.newWorld;
        EXPECT_EQ(host.log, (Log{n, n, n, n, "copy", "copy", "iterate", "dispose 1", "dispose 2", "dispose 3",
                                 "dispose 4"}));
        EXPECT_EQ(host.alive, 0);
        EXPECT_EQ(host.held, 0);
    }
}

TEST_F(RenderDriverTest, WithoutFeatherTheInputIsTheMask) {
    setRadii(0.0, 3.0, 0.0);
    EXPECT_EQ(render(), kErrNone);
    const std::string n = "new1 flags=1";
    EXPECT_EQ(host.log, (Log{n, n, n, "copy", "iterate", "dispose 1", "dispose 2", "dispose 3"}));
}

TEST_F(RenderDriverTest, NoRadiusCopiesTheInputAndAllocatesNothing) {
    setRadii(0.9, 0.5, 10.0);
    EXPECT_EQ(render(), kErrNone);
    EXPECT_EQ(host.log, Log{"copy"});
    EXPECT_EQ(outputBytes, inputBytes);
    EXPECT_EQ(host.held, 0);
}

TEST_F(RenderDriverTest, FailedAllocationDisposesOnlyTheWorldsMade) {
    setRadii(4.0, 0.0, 0.0);
    host.failAllocation = 3;
    const std::vector<unsigned char> before = outputBytes;
    EXPECT_EQ(render(), kErrOutOfMemory);
    const std::string n = "new1 flags=1";
    EXPECT_EQ(host.log, (Log{n, n, n, "dispose 1", "dispose 2"}));
    EXPECT_EQ(outputBytes, before);
    EXPECT_EQ(host.held, 0);
}

// Input and output of different sizes would make the operators walk past the working
// worlds: refused before anything is allocated or copied.
TEST_F(RenderDriverTest, MismatchedWorldSizesAreRefusedUntouched) {
    // The last case would take the copy path.
    for (auto [w, h, blur, dilate] :
         {std::tuple{6, 4, 2.0, 1.0}, std::tuple{5, 3, 2.0, 0.0}, std::tuple{4, 4, 0.0, 0.0}}) {
        host = FakeRenderHost{};
        setOutput(w, h, kPixelFormatArgb32);
        setRadii(blur, dilate, 0.0);
        const std::vector<unsigned char> before = outputBytes;
        EXPECT_EQ(render(), kErrInvalidWorld);
        EXPECT_TRUE(host.log.empty());
        EXPECT_EQ(outputBytes, before);
        EXPECT_EQ(host.held, 0);
    }
}

// An exception from inside the render (here thrown by the host's iterate, as an operator's
// std::bad_alloc would be) disposes every world, releases every suite and becomes a result.
TEST_F(RenderDriverTest, ExceptionsDisposeEverythingAndBecomeResults) {
    using T = FakeRenderHost::Throw;
    for (auto [thrown, expected] : {std::pair{T::kBadAlloc, kErrOutOfMemory}, std::pair{T::kOther, kErrInternal}}) {
        for (uint32_t format : {kPixelFormatArgb32, kPixelFormatArgb64, kPixelFormatArgb128}) {
            host = FakeRenderHost{};
            host.iterateThrows = thrown;
            setInput(5, 4, format);
            setOutput(5, 4, format);
            setRadii(2.0, 1.0, 1.0);
            EXPECT_EQ(render(), expected);
            EXPECT_EQ(host.alive, 0);
            EXPECT_EQ(host.held, 0);
            ASSERT_GE(host.log.size(), 4u);
            EXPECT_EQ(Log(host.log.end() - 4, host.log.end()),
                      (Log{"dispose 1", "dispose 2", "dispose 3", "dispose 4"}));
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
}  // namespace corvel
