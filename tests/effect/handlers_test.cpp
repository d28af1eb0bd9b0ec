#include <gtest/gtest.h>

#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvel/render/param_index.h"
#include "corvel/shell/entry.h"
#include "corvel/shell/handlers.h"

namespace corvel {
namespace {

OutData filledOutData() {
    OutData out;
    std::memset(&out, 0xA5, sizeof out);
    return out;
}

TEST(EffectStrings, HoldTheNameAndDescriptionUnderTheirIds) {
    for (int32_t i = 0; i < kStringCount; ++i) EXPECT_EQ(EffectStrings[i].id, i);
    EXPECT_STREQ(EffectStrings[0].text, "");
    EXPECT_STREQ(effectString(1), "Corvel");
    EXPECT_STREQ(effectString(2), "Fast edge blur, dilate / erode and custom edge color.");
    EXPECT_EQ(sizeof EffectStrings[0].text, 256u);
}

TEST(GlobalSetup, AssignsVersionAndFlagsWhateverWasThere) {
    OutData out = filledOutData();
    EXPECT_EQ(handleGlobalSetup(&out), kErrNone);
    EXPECT_EQ(out.version, 0x00080601);
    EXPECT_EQ(out.outFlags, 0x02000000);
    EXPECT_EQ(out.outFlags2, 0x08000000);
}

TEST(UserChangedParam, OnlyDilateColorForcesARerender) {
    struct Case {
        int32_t position;
        int32_t expectedFlags;
    };
    for (const Case& c : {Case{7, 0x00400011}, Case{6, 0x11}, Case{8, 0x11}, Case{0, 0x11}, Case{-1, 0x11}}) {
        OutData out{};
        out.outFlags = 0x11;
        const UserChangedParamExtra changed{c.position};
        EXPECT_EQ(handleUserChangedParam(&out, &changed), kErrNone);
        EXPECT_EQ(out.outFlags, c.expectedFlags) << c.position;
    }
    OutData out{};
    out.outFlags = 0x11;
    EXPECT_EQ(handleUserChangedParam(&out, nullptr), kErrNone);
    EXPECT_EQ(out.outFlags, 0x11);
}

// Records the add-parameter calls; fails call number `failOn` (1-based) with `failCode`.
struct ParamRecorder {
    std::vector<ParamDef> defs;
    std::vector<int32_t> indices;
    int failOn = 0;
    HostError failCode = 0;
};
ParamRecorder* gRecorder = nullptr;
int gEffectRef = 0;

HostError recordParam(void* effectRef, int32_t index, ParamDef* def) {
    EXPECT_EQ(effectRef, &gEffectRef);
    gRecorder->defs.push_back(*def);
    gRecorder->indices.push_back(index);
    return static_cast<int>(gRecorder->defs.size()) == gRecorder->failOn ? gRecorder->failCode : kErrNone;
}

class ParamsSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        gRecorder = &recorder;
        in.interact.addParam = recordParam;
        in.effectRef = &gEffectRef;
    }
    void TearDown() override { gRecorder = nullptr; }
    ParamRecorder recorder;
    InData in{};
};

TEST_F(ParamsSetupTest, AddsNineParametersInOrderThenTheCount) {
    OutData out = filledOutData();
    ASSERT_EQ(handleParamsSetup(&in, &out), kErrNone);
    EXPECT_EQ(out.numParams, 10);
    ASSERT_EQ(recorder.defs.size(), 9u);
    const struct {
        int32_t type;
        const char* name;
        int32_t flags;
    } expected[] = {
        {kParamFloatSlider, "Edge Blur", 0}, {kParamPopup, "Blur Direction", 0},
        {kParamFloatSlider, "Edge Dilate", 0}, {kParamCheckbox, "Invert Dilate", 0},
        {kParamGroupStart, "Custom Color", 0}, {kParamCheckbox, "Custom Dilate Color", 0},
        {kParamColor, "Dilate Color", 0x40}, {kParamFloatSlider, "Inner Feather", 0},
        {kParamGroupEnd, "", 0},
    };
    for (int i = 0; i < 9; ++i) {
        const ParamDef& d = recorder.defs[static_cast<std::size_t>(i)];
        EXPECT_EQ(recorder.indices[static_cast<std::size_t>(i)], -1);
        EXPECT_EQ(d.id, i + 1);
        EXPECT_EQ(d.paramType, expected[i].type);
        EXPECT_STREQ(d.name, expected[i].name);
        EXPECT_EQ(d.name[31], '\0');
        EXPECT_EQ(d.flags, expected[i].flags);
        EXPECT_EQ(d.uiFlags, 0);
        EXPECT_EQ(d.uiWidth, 0);
        EXPECT_EQ(d.uiHeight, 0);
    }
}

TEST_F(ParamsSetupTest, FillsTheTypeSpecificFields) {
    OutData out{};
    ASSERT_EQ(handleParamsSetup(&in, &out), kErrNone);
    for (int i : {ParamEdgeBlur, ParamEdgeDilate, ParamInnerFeather}) {
        const FloatSliderDef& f = recorder.defs[static_cast<std::size_t>(i - 1)].u.floatSlider;
        const double value = i == ParamInnerFeather ? 10.0 : 0.0;
        EXPECT_EQ(f.value, value);
        EXPECT_EQ(f.defaultValue, static_cast<float>(value));
        EXPECT_EQ(f.validMin, 0.0f);
        EXPECT_EQ(f.validMax, 100.0f);
        EXPECT_EQ(f.sliderMin, 0.0f);
        EXPECT_EQ(f.sliderMax, 50.0f);
        EXPECT_EQ(f.precision, 1);
        EXPECT_EQ(f.displayFlags, 0);
        EXPECT_EQ(std::bit_cast<uint32_t>(f.curveTolerance), 0x3D4CCCCDu);
        EXPECT_EQ(f.phase, 0.0f);
        EXPECT_EQ(f.valueDesc, nullptr);
        EXPECT_EQ(f.sliderFlags, 0);
        EXPECT_EQ(f.exponent, 0.0f);
    }
    const PopupDef& popup = recorder.defs[ParamBlurDirection - 1].u.popup;
    EXPECT_EQ(popup.value, 1);
    EXPECT_EQ(popup.numChoices, 3);
    EXPECT_EQ(popup.defaultValue, 1);
    EXPECT_STREQ(popup.choices, "Both|Horizontal|Vertical");

    const CheckboxDef& invert = recorder.defs[ParamInvertDilate - 1].u.checkbox;
    EXPECT_EQ(invert.value, 0);
    EXPECT_EQ(invert.defaultValue, 0);
    EXPECT_STREQ(invert.label, "Erode (shrink)");
    const CheckboxDef& custom = recorder.defs[ParamCustomDilateColor - 1].u.checkbox;
    EXPECT_EQ(custom.value, 0);
    EXPECT_STREQ(custom.label, "");

    const ColorDef& color = recorder.defs[ParamDilateColor - 1].u.color;
    for (const ColorArgb8& c : {color.value, color.defaultValue}) {
        EXPECT_EQ(c.alpha, 255);
        EXPECT_EQ(c.red, 255);
        EXPECT_EQ(c.green, 0);
        EXPECT_EQ(c.blue, 0);
    }
    // The group markers carry nothing but id, type and name.
    for (int i : {ParamCustomColorGroup, ParamCustomColorGroupEnd}) {
        const ParamDef& d = recorder.defs[static_cast<std::size_t>(i - 1)];
        const auto* u = reinterpret_cast<const unsigned char*>(&d.u);
        for (std::size_t b = 0; b < sizeof d.u; ++b) ASSERT_EQ(u[b], 0) << i;
    }
}

TEST_F(ParamsSetupTest, StopsAtTheFirstFailureWithoutWritingTheCount) {
    recorder.failOn = 3;
    recorder.failCode = 4;
    OutData out{};
    out.numParams = 1234;
    EXPECT_EQ(handleParamsSetup(&in, &out), 4);
    EXPECT_EQ(recorder.defs.size(), 3u);
    EXPECT_EQ(out.numParams, 1234);
}

// An ANSI suite that formats like vsnprintf, and a basic suite that hands it out unless
// told to refuse.
int fakeSprintf(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, 256, format, args);
    va_end(args);
    return n;
}
const AnsiSuite1 kFakeAnsi = {fakeSprintf};
bool gRefuseAnsi = false;
int gSuitesHeld = 0;
HostError acquireAnsi(const char* name, int32_t version, const void** suite) {
    if (gRefuseAnsi || std::strcmp(name, kAnsiSuiteName) != 0 || version != 1) return 1;
    ++gSuitesHeld;
    *suite = &kFakeAnsi;
    return kErrNone;
}
HostError releaseAnsi(const char*, int32_t) {
    --gSuitesHeld;
    return kErrNone;
}
const BasicSuite kAnsiBasic = {acquireAnsi, releaseAnsi};

TEST(About, WritesTwoLinesSeparatedByACarriageReturn) {
    InData in{};
    in.basicSuite = &kAnsiBasic;
    OutData out = filledOutData();
    EXPECT_EQ(EffectMain(kCmdAbout, &in, &out, nullptr, nullptr, nullptr), kErrNone);
    EXPECT_STREQ(out.message, "Corvel v1.0\rFast edge blur, dilate / erode and custom edge color.");
    EXPECT_EQ(gSuitesHeld, 0);
}

TEST(About, MissingSuiteAnswers516AndLeavesTheMessage) {
    const OutData before = filledOutData();
    for (bool nullBasic : {false, true}) {
        gRefuseAnsi = true;
        InData in{};
        in.basicSuite = nullBasic ? nullptr : &kAnsiBasic;
        OutData out = before;
        EXPECT_EQ(EffectMain(kCmdAbout, &in, &out, nullptr, nullptr, nullptr), kErrMissingSuite);
        EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
        gRefuseAnsi = false;
    }
    EXPECT_EQ(gSuitesHeld, 0);
}

TEST(EffectMainDispatch, CommandsWithoutAHandlerDoNothing) {
    const OutData before = filledOutData();
    for (int32_t code : {2, 3, 5, 6, 7, 8, 9, 10, 12, 14, 99, -1}) {
        OutData out = before;
        EXPECT_EQ(EffectMain(code, nullptr, &out, nullptr, nullptr, nullptr), kErrNone) << code;
        EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0) << code;
    }
}

TEST(EffectMainDispatch, NullOutDataIsRefusedByCommandsThatWriteIt) {
    InData in{};
    in.basicSuite = &kAnsiBasic;
    const UserChangedParamExtra changed{ParamDilateColor};
    for (int32_t code : {kCmdAbout, kCmdGlobalSetup, kCmdParamsSetup, kCmdUserChangedParam}) {
        EXPECT_EQ(EffectMain(code, &in, nullptr, nullptr, nullptr, const_cast<UserChangedParamExtra*>(&changed)),
                  kErrBadCallbackParam)
            << code;
    }
    EXPECT_EQ(gSuitesHeld, 0);
}

TEST(EffectMainDispatch, UserChangedParamWithoutARecordAnswers0) {
    OutData out = filledOutData();
    const OutData before = out;
    EXPECT_EQ(EffectMain(kCmdUserChangedParam, nullptr, &out, nullptr, nullptr, nullptr), kErrNone);
    EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
}

// No exception leaves EffectMain: out of memory becomes 4, anything else 512.
HostError throwBadAlloc(void*, int32_t, ParamDef*) { throw std::bad_alloc(); }
HostError throwOther(void*, int32_t, ParamDef*) { throw std::runtime_error("host callback failed"); }
HostError throwInt(void*, int32_t, ParamDef*) { throw 42; }

TEST(EffectMainDispatch, TurnsEveryExceptionIntoAResult) {
    struct Case {
        HostError (*addParam)(void*, int32_t, ParamDef*);
        HostError expected;
    };
    for (const Case& c : {Case{throwBadAlloc, kErrOutOfMemory}, Case{throwOther, kErrInternal},
                          Case{throwInt, kErrInternal}}) {
        InData in{};
        in.interact.addParam = c.addParam;
        OutData out{};
        EXPECT_EQ(EffectMain(kCmdParamsSetup, &in, &out, nullptr, nullptr, nullptr), c.expected);
    }
}

// Registration hands the effect's identity to the host callback and passes its result on.
struct Registered {
    void* context;
    std::string name, matchName, category, entryPoint, supportUrl;
    int32_t kind, apiMajor, apiMinor, reserved;
};
Registered gRegistered;
HostError gRegisterResult = 0;
HostError recordRegistration(void* context, const char* name, const char* matchName, const char* category,
                             const char* entryPoint, int32_t kind, int32_t apiMajor, int32_t apiMinor,
                             int32_t reserved, const char* supportUrl) {
    gRegistered = {context, name, matchName, category, entryPoint, supportUrl, kind, apiMajor, apiMinor, reserved};
    return gRegisterResult;
}

TEST(Registration, PassesTheIdentityAndTheResult) {
    int context = 0;
    for (HostError result : {0, 3, -7}) {
        gRegisterResult = result;
        EXPECT_EQ(PluginDataEntryFunction2(&context, recordRegistration, nullptr, "host", "1.0"), result);
        EXPECT_EQ(gRegistered.context, &context);
        EXPECT_EQ(gRegistered.name, "Corvel");
        EXPECT_EQ(gRegistered.matchName, "ADBE Corvel");
        EXPECT_EQ(gRegistered.category, "Pellmark");
        EXPECT_EQ(gRegistered.entryPoint, "EffectMain");
        EXPECT_EQ(gRegistered.kind, 0x65464B54);
        EXPECT_EQ(gRegistered.apiMajor, 13);
        EXPECT_EQ(gRegistered.apiMinor, 28);
        EXPECT_EQ(gRegistered.reserved, 8);
        EXPECT_EQ(gRegistered.supportUrl, "");
    }
}

}  // namespace
}  // namespace corvel
