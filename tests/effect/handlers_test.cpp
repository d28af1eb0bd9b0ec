// The effect's small commands and its string table, driven through EffectMain and
// PluginDataEntryFunction2 by the standalone host; and that no exception leaves either
// entry point, with one host callback swapped for one that throws.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvel/render/param_index.h"
#include "corvel/shell/entry.h"
#include "corvel/shell/handlers.h"
#include "corvel/standalone/standalone_host.h"

namespace corvel {
namespace {

using standalone::Host;
using standalone::Registration;

// The host is returned as a temporary and so is built directly in the caller's variable, without a
// copy or move.
Host makeHost() { return Host(&EffectMain, &PluginDataEntryFunction2); }

// Fills the whole record, padding included, with a pattern that is not zero. A field the effect
// leaves alone keeps the pattern, so even a stray write of zero shows up in sameBytes.
OutData filledOutData() {
    OutData out;
    std::memset(&out, 0xA5, sizeof out);
    return out;
}

bool sameBytes(const OutData& a, const OutData& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The id of each entry must equal its position in the table. The sizeof check shows that the text
// is held inside the entry as a 256-byte array and not as a pointer.
TEST(EffectStrings, HoldTheNameAndDescriptionUnderTheirIds) {
    for (int32_t i = 0; i < kStringCount; ++i) EXPECT_EQ(EffectStrings[i].id, i);
    EXPECT_STREQ(EffectStrings[0].text, "");
    EXPECT_STREQ(effectString(1), "Corvel");
    EXPECT_STREQ(effectString(2), "Fast edge blur, dilate / erode and custom edge color.");
    EXPECT_EQ(sizeof EffectStrings[0].text, 256u);
}

TEST(GlobalSetup, AssignsVersionAndFlagsWhateverWasThere) {
    Host host = makeHost();
    // Starting from the pattern tells assignment from OR: combining 0x02000000 into 0xA5A5A5A5
    // would leave 0xA7A5A5A5, not the expected value.
    OutData out = filledOutData();
    EXPECT_EQ(host.globalSetup(&out), kErrNone);
    EXPECT_EQ(out.version, 0x00080601u);
    EXPECT_EQ(out.outFlags, 0x02000000);
    EXPECT_EQ(out.outFlags2, 0x08001480);
    EXPECT_EQ(host.accounts().suitesAcquired, 0);
}

// Here the flag is combined with what is there: 0x11 becomes 0x00400011 for position 7 and stays
// 0x11 otherwise. Positions 0 and -1 match no added parameter, and they are answered without an
// error too.
TEST(UserChangedParam, OnlyDilateColorForcesARerender) {
    struct Case {
        int32_t position;
        int32_t expectedFlags;
    };
    for (const Case& c : {Case{7, 0x00400011}, Case{6, 0x11}, Case{8, 0x11}, Case{0, 0x11}, Case{-1, 0x11}}) {
        Host host = makeHost();
        OutData out{};
        out.outFlags = 0x11;
        const UserChangedParamExtra changed{c.position};
        EXPECT_EQ(host.userChangedParam(&out, &changed), kErrNone);
        EXPECT_EQ(out.outFlags, c.expectedFlags) << c.position;
    }
    // Without the changed-parameter record: answers 0 and writes nothing.
    Host host = makeHost();
    OutData out = filledOutData();
    const OutData before = out;
    EXPECT_EQ(host.userChangedParam(&out, nullptr), kErrNone);
    EXPECT_TRUE(sameBytes(out, before));
}

// ---- parameter set-up ----

class ParamsSetupTest : public ::testing::Test {
protected:
    // Runs the command; `recorded` receives every record handed to add-parameter.
    HostError setup(OutData* out) { return host.paramsSetup(out, &recorded); }
    Host host = makeHost();
    // gtest builds a new fixture for each test, so this list and the host's call log start empty.
    std::vector<ParamDef> recorded;
};

TEST_F(ParamsSetupTest, AddsNineParametersInOrderThenTheCount) {
    OutData out = filledOutData();
    ASSERT_EQ(setup(&out), kErrNone);
    // The count is one more than the calls made: the added parameters take ids 1 to 9, and
    // position 0 also counts.
    EXPECT_EQ(out.numParams, 10);
    // These two are ASSERTs because the loop below indexes both lists up to 8.
    ASSERT_EQ(recorded.size(), 9u);
    ASSERT_EQ(host.addParamCalls().size(), 9u);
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
        const ParamDef& d = recorded[static_cast<std::size_t>(i)];
        // With index -1 in each call, the position comes from the order of the calls alone;
        // reordering them would move a parameter away from its id.
        EXPECT_EQ(host.addParamCalls()[static_cast<std::size_t>(i)].index, -1);
        EXPECT_TRUE(host.addParamCalls()[static_cast<std::size_t>(i)].effectRefMatched);
        EXPECT_EQ(d.id, i + 1);
        EXPECT_EQ(d.paramType, expected[i].type);
        EXPECT_STREQ(d.name, expected[i].name);
        // The names are all much shorter than 31 characters, so a zero here shows that the bytes
        // after the text were cleared and not just terminated.
        EXPECT_EQ(d.name[31], '\0');
        EXPECT_EQ(d.flags, expected[i].flags);
        EXPECT_EQ(d.uiFlags, 0);
        EXPECT_EQ(d.uiWidth, 0);
        EXPECT_EQ(d.uiHeight, 0);
    }
}

TEST_F(ParamsSetupTest, FillsTheTypeSpecificFields) {
    OutData out{};
    ASSERT_EQ(setup(&out), kErrNone);
    ASSERT_EQ(recorded.size(), 9u);
    // The constants are parameter ids starting at 1, while the list starts at 0, hence i - 1: the
    // record with id 8 is at index 7.
    for (int i : {ParamEdgeBlur, ParamEdgeDilate, ParamInnerFeather}) {
        SCOPED_TRACE(i);
        const FloatSliderDef& f = recorded[static_cast<std::size_t>(i - 1)].u.floatSlider;
        // Only the inner feather starts at something other than zero; the three sliders agree in
        // all the other fields checked here.
        const double value = i == ParamInnerFeather ? 10.0 : 0.0;
        EXPECT_EQ(f.value, value);
        EXPECT_EQ(f.defaultValue, static_cast<float>(value));
        EXPECT_EQ(f.validMin, 0.0f);
        EXPECT_EQ(f.validMax, 100.0f);
        EXPECT_EQ(f.sliderMin, 0.0f);
        EXPECT_EQ(f.sliderMax, 50.0f);
        EXPECT_EQ(f.precision, 1);
        EXPECT_EQ(f.displayFlags, 0);
        // Bits are compared to pin the stored float exactly. For phase and exponent below, it also
        // rules out negative zero, which would pass an ordinary comparison with 0.
        EXPECT_EQ(std::bit_cast<uint32_t>(f.curveTolerance), 0x3D4CCCCDu);
        EXPECT_EQ(std::bit_cast<uint64_t>(f.phase), 0u);
        for (char c : f.valueDesc) ASSERT_EQ(c, '\0');
        EXPECT_EQ(f.sliderFlags, 0u);
        EXPECT_EQ(f.useExponent, 0);
        EXPECT_EQ(std::bit_cast<uint32_t>(f.exponent), 0u);
    }
    // Popup values count from 1, so the default of 1 selects Both. The number of choices has to
    // agree with the parts between the bars.
    const PopupDef& popup = recorded[ParamBlurDirection - 1].u.popup;
    EXPECT_EQ(popup.value, 1);
    EXPECT_EQ(popup.numChoices, 3);
    EXPECT_EQ(popup.defaultValue, 1);
    EXPECT_STREQ(popup.choices, "Both|Horizontal|Vertical");

    const CheckboxDef& invert = recorded[ParamInvertDilate - 1].u.checkbox;
    EXPECT_EQ(invert.value, 0);
    EXPECT_EQ(invert.defaultValue, 0);
    EXPECT_STREQ(invert.label, "Erode (shrink)");
    const CheckboxDef& custom = recorded[ParamCustomDilateColor - 1].u.checkbox;
    EXPECT_EQ(custom.value, 0);
    EXPECT_STREQ(custom.label, "");

    const ColorDef& color = recorded[ParamDilateColor - 1].u.color;
    // The current and the default value are separate fields and both must be set, here to opaque
    // red.
    for (const ColorArgb8& c : {color.value, color.defaultValue}) {
        EXPECT_EQ(c.alpha, 255);
        EXPECT_EQ(c.red, 255);
        EXPECT_EQ(c.green, 0);
        EXPECT_EQ(c.blue, 0);
    }
    // The group markers carry nothing but id, type and name.
    for (int i : {ParamCustomColorGroup, ParamCustomColorGroupEnd}) {
        const ParamDef& d = recorded[static_cast<std::size_t>(i - 1)];
        // Reads the union as raw bytes, so a leftover in any of its members is found, whichever
        // type it belongs to.
        const auto* u = reinterpret_cast<const unsigned char*>(&d.u);
        for (std::size_t b = 0; b < sizeof d.u; ++b) ASSERT_EQ(u[b], 0) << i;
    }
}

TEST_F(ParamsSetupTest, StopsAtTheFirstFailureWithoutWritingTheCount) {
    // The third call fails. That record is still in the list, hence the size of 3, and the host's
    // error 4 comes back unchanged.
    host.faults().failAddParam = 3;
    host.faults().addParamError = 4;
    OutData out{};
    // A recognisable value: had the effect written the count before adding, or after the failure,
    // it would be gone.
    out.numParams = 1234;
    EXPECT_EQ(setup(&out), 4);
    EXPECT_EQ(recorded.size(), 3u);
    EXPECT_EQ(out.numParams, 1234);
}

// ---- about ----

TEST(About, WritesTwoLinesSeparatedByACarriageReturn) {
    Host host = makeHost();
    OutData out = filledOutData();
    EXPECT_EQ(host.about(&out), kErrNone);
    EXPECT_STREQ(out.message, "Corvel v1.0\rFast edge blur, dilate / erode and custom edge color.");
    // The text goes through the host's own formatting callback, and no suite may be held once the
    // command returns.
    EXPECT_EQ(host.accounts().sprintfs, 1);
    EXPECT_EQ(host.accounts().suitesHeld, 0);
}

TEST(About, MissingSuiteAnswers516AndLeavesTheMessage) {
    const OutData before = filledOutData();
    // Two ways to lack the suite, one answer: either there is no basic suite to ask, or asking it
    // for the ANSI suite is refused.
    for (bool nullBasic : {false, true}) {
        SCOPED_TRACE(nullBasic ? "no basic suite" : "no ANSI suite");
        Host host = makeHost();
        if (nullBasic) {
            host.faults().nullBasicSuite = true;
        } else {
            host.faults().refusedSuites.push_back({kAnsiSuiteName, -1});
        }
        OutData out = before;
        EXPECT_EQ(host.about(&out), kErrMissingSuite);
        EXPECT_TRUE(sameBytes(out, before));
        EXPECT_EQ(host.accounts().suitesHeld, 0);
        // A suite that was never obtained must not be released, so an error path that releases
        // regardless would be counted here.
        EXPECT_EQ(host.accounts().releaseMismatches, 0);
    }
}

// ---- dispatch ----

TEST(EffectMainDispatch, CommandsWithoutAHandlerDoNothing) {
    // Besides small codes without a handler, the list has one far above them and a negative one,
    // so the dispatch must not use the code as an unchecked index.
    const OutData before = filledOutData();
    for (int32_t code : {2, 3, 5, 6, 7, 8, 9, 10, 12, 14, 99, -1}) {
        Host host = makeHost();
        OutData out = before;
        // The other pointers are null, so a command that did touch them would not get through
        // unnoticed.
        EXPECT_EQ(host.command(code, &out, nullptr, nullptr, nullptr), kErrNone) << code;
        EXPECT_TRUE(sameBytes(out, before)) << code;
        EXPECT_EQ(host.accounts().suitesAcquired, 0) << code;
        EXPECT_TRUE(host.callLog().empty()) << code;
    }
}

TEST(EffectMainDispatch, NullOutDataIsRefusedByCommandsThatWriteIt) {
    // A valid record naming the one parameter that causes a write. With a null record the command
    // answers success before it needs the output, and the refusal would not be tested.
    const UserChangedParamExtra changed{ParamDilateColor};
    for (int32_t code : {kCmdAbout, kCmdGlobalSetup, kCmdParamsSetup, kCmdUserChangedParam}) {
        Host host = makeHost();
        EXPECT_EQ(host.command(code, nullptr, nullptr, nullptr, const_cast<UserChangedParamExtra*>(&changed)),
                  kErrBadCallbackParam)
            << code;
        EXPECT_EQ(host.accounts().suitesAcquired, 0) << code;
        EXPECT_TRUE(host.addParamCalls().empty()) << code;
    }
}

// No exception leaves EffectMain or PluginDataEntryFunction2. EffectMain answers 4 for
// out of memory and 512 for anything else; registration answers 512 for any exception. The standalone host's callbacks never throw, as a C host's cannot; a
// C++ host's might. These probes hand the effect the host's own InData with add-parameter
// swapped for one that throws (every other slot keeps the host's trap), or the host's
// registration call with a callback that throws.
enum class Thrown { kBadAlloc, kOther, kInt };
// The callbacks have fixed signatures with no room for test data, so the choice travels in this
// variable. Being per thread, it must be set on the thread that calls the host.
thread_local Thrown tThrown = Thrown::kOther;

[[noreturn]] void throwIt() {
    switch (tThrown) {
        case Thrown::kBadAlloc: throw std::bad_alloc();
        case Thrown::kOther: throw std::runtime_error("host callback failed");
        case Thrown::kInt: break;
    }
    // kInt leaves the switch to arrive here. The value is not derived from std::exception, so only
    // a catch-all handler stops it. Ending in a throw also keeps the noreturn promise for every
    // path.
    throw 42;
}

// Needs no return statement, because throwIt never comes back.
HostError throwingAddParam(void*, int32_t, ParamDef*) { throwIt(); }
HostError throwingRegister(void*, const char*, const char*, const char*, const char*, int32_t, int32_t, int32_t,
                           int32_t, const char*) {
    throwIt();
}

HostError effectMainWithThrowingAddParam(int32_t command, const InData* inData, OutData* outData,
                                         ParamDef* params[], EffectWorld* output, void* extra) {
    // Works on a copy so that the host's own record stays as it was. The copy lives only until
    // EffectMain returns, which is long enough for a single command.
    InData in = *inData;
    in.interact.addParam = &throwingAddParam;
    return EffectMain(command, &in, outData, params, output, extra);
}

// Ignores the registration function the host passes and hands over the throwing one, with the
// remaining arguments unchanged.
HostError registrationWithThrowingCallback(void* context, RegisterEffectFunc, void* hostApi, const char* hostName,
                                           const char* hostVersion) {
    return PluginDataEntryFunction2(context, &throwingRegister, hostApi, hostName, hostVersion);
}

TEST(EffectMainDispatch, TurnsEveryExceptionIntoAResult) {
    struct Case {
        Thrown thrown;
        HostError expected;
    };
    for (const Case& c : {Case{Thrown::kBadAlloc, kErrOutOfMemory}, Case{Thrown::kOther, kErrInternalStructDamaged},
                          Case{Thrown::kInt, kErrInternalStructDamaged}}) {
        SCOPED_TRACE(static_cast<int>(c.thrown));
        // Has to come before the host calls below, since both callbacks read it when they run.
        tThrown = c.thrown;
        Host host(&effectMainWithThrowingAddParam, &registrationWithThrowingCallback);
        OutData out = filledOutData();
        const OutData before = out;
        // Starts at a value that is not expected: if the call threw, the assignment would be
        // skipped and the next check would fail as well.
        HostError result = -1;
        EXPECT_NO_THROW(result = host.paramsSetup(&out, nullptr));
        EXPECT_EQ(result, c.expected);
        EXPECT_TRUE(sameBytes(out, before));  // the count is not written
        Registration r;
        EXPECT_NO_THROW(result = host.registerEffect(&r));
        // The same for all three kinds: unlike the command entry, registration does not single out
        // std::bad_alloc.
        EXPECT_EQ(result, kErrInternalStructDamaged);
        // The host's own callback was replaced, so it must not have counted a registration.
        EXPECT_EQ(host.accounts().registrations, 0);
    }
}

}  // namespace
}  // namespace corvel
