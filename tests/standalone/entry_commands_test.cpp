// The effect's small commands, registration and parameter set-up, all driven through its
// two entry points by the standalone host.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "corvel/shell/entry.h"
#include "corvel/standalone/standalone_host.h"

namespace corvel::testing {
namespace {

using standalone::Host;
using standalone::Registration;

// Builds a fresh host around the effect's real entry points, so the faults, accounts and recorded
// calls of one case cannot reach the next.
Host makeHost() { return Host(&EffectMain, &PluginDataEntryFunction2); }

// An OutData whose every byte is `fill`, so any write shows.
OutData filledOutData(unsigned char fill) {
    // The memset covers padding as well as the fields, which is what makes a later memcmp of two
    // such records meaningful.
    OutData out;
    std::memset(&out, fill, sizeof out);
    return out;
}

// Compares padding too, so both records have to start from the same fill: tests copy a filled
// record, then change only the fields the effect is expected to write.
bool sameBytes(const OutData& a, const OutData& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Checked after a command has returned. A release of the wrong suite is counted in
// releaseMismatches, apart from the balance in suitesHeld, so both are needed to show that
// acquires and releases pair up.
void expectCleanAccounts(const Host& host) {
    EXPECT_EQ(host.accounts().suitesHeld, 0);
    EXPECT_EQ(host.accounts().worldsAlive, 0);
    EXPECT_EQ(host.accounts().releaseMismatches, 0);
    EXPECT_EQ(host.accounts().badCalls, 0);
}

// ---- dispatch ----

TEST(EntryDispatch, CommandsWithoutHandlerAnswerZeroAndTouchNothing) {
    // Besides the small codes, 99, -1 and 1000000 show that codes far outside the command range,
    // negative ones included, take the same quiet path.
    for (int32_t code : {2, 3, 5, 6, 7, 8, 9, 10, 12, 14, 99, -1, 1000000}) {
        SCOPED_TRACE(code);
        Host host = makeHost();
        // The fill is not zero, so a handler that cleared part of the record would show as well as
        // one that set bits.
        OutData out = filledOutData(0x5A);
        const OutData before = out;
        EXPECT_EQ(host.command(code, &out, nullptr, nullptr, nullptr), kErrNone);
        EXPECT_TRUE(sameBytes(out, before));
        // suitesAcquired is a running total, so a suite that was acquired and properly released
        // would still be caught here, while suitesHeld would be back at zero.
        EXPECT_EQ(host.accounts().suitesAcquired, 0);
        expectCleanAccounts(host);
    }
}

TEST(EntryDispatch, GlobalSetupAssignsVersionAndFlags) {
    // The fills tell assignment from merging: after 0xFF an OR would leave every flag bit set, and
    // after 0x00 an AND would leave none.
    for (unsigned char fill : {0x00, 0xFF, 0x5A}) {
        // Converted to int so that a failure prints a number and not a raw character.
        SCOPED_TRACE(int{fill});
        Host host = makeHost();
        OutData out = filledOutData(fill);
        OutData expected = out;
        expected.version = 0x00080601;
        expected.outFlags = 0x02000000;
        expected.outFlags2 = 0x08001480;
        EXPECT_EQ(host.globalSetup(&out), kErrNone);
        EXPECT_TRUE(sameBytes(out, expected));
        expectCleanAccounts(host);
    }
}

// The effect ORs 0x00400000 into outFlags for position 7 alone. For example 0x02000011 becomes
// 0x02400011, with the other bits kept, while a value that already has the bit, -1 included, stays
// as it is.
TEST(EntryDispatch, UserChangedParamForcesRerenderOnlyForDilateColor) {
    struct Case {
        int32_t position;
        int32_t flagsBefore;
        int32_t flagsAfter;
    };
    // Positions 6 and 8 are the direct neighbours of 7, and -7 catches a comparison that drops the
    // sign.
    const Case cases[] = {
        {7, 0, 0x00400000},
        {7, 0x02000011, 0x02400011},
        {7, 0x00400000, 0x00400000},
        {7, -1, -1},
        {6, 0x11, 0x11},
        {8, 0x11, 0x11},
        {0, 0, 0},
        {-7, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        Host host = makeHost();
        OutData out = filledOutData(0x33);
        out.outFlags = c.flagsBefore;
        OutData expected = out;
        expected.outFlags = c.flagsAfter;
        const UserChangedParamExtra extra{c.position};
        EXPECT_EQ(host.userChangedParam(&out, &extra), kErrNone);
        EXPECT_TRUE(sameBytes(out, expected));
    }
}

// The position is read from the extra record, so a null record must be noticed before that read
// and answered with no error.
TEST(EntryDispatch, UserChangedParamWithoutRecordChangesNothing) {
    Host host = makeHost();
    OutData out = filledOutData(0x21);
    const OutData before = out;
    EXPECT_EQ(host.userChangedParam(&out, nullptr), kErrNone);
    EXPECT_TRUE(sameBytes(out, before));
}

// ---- about ----

TEST(EntryAbout, WritesTheExactTextThroughTheHostsPrint) {
    Host host = makeHost();
    OutData out = filledOutData(0x7E);
    OutData expected = out;
    const char text[] = "Corvel v1.0\rFast edge blur, dilate / erode and custom edge color.";
    std::memcpy(expected.message, text, sizeof text);  // the terminator included, the rest left alone
    EXPECT_EQ(host.about(&out), kErrNone);
    // The string comparison gives a readable failure for wrong text; the byte comparison after it
    // also covers the rest of the message buffer and the other fields.
    EXPECT_STREQ(out.message, text);
    EXPECT_TRUE(sameBytes(out, expected));
    // One sprintf and one acquired suite show that the text came through the host's function and
    // was not formatted by the effect itself.
    EXPECT_EQ(host.accounts().sprintfs, 1);
    EXPECT_EQ(host.accounts().suitesAcquired, 1);
    expectCleanAccounts(host);
}

TEST(EntryAbout, MissingSuiteAnswers516WithTheMessageUntouched) {
    struct Case {
        const char* what;
        void (*setup)(standalone::Faults&);
    };
    // Version -1 refuses the name in every version. With no basic suite there is no table to call
    // through, so the effect has to test that pointer before asking for anything.
    const Case cases[] = {
        {"no ANSI suite 1", [](standalone::Faults& f) { f.refusedSuites.push_back({kAnsiSuiteName, 1}); }},
        {"no ANSI suite at all", [](standalone::Faults& f) { f.refusedSuites.push_back({kAnsiSuiteName, -1}); }},
        {"no basic suite", [](standalone::Faults& f) { f.nullBasicSuite = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Host host = makeHost();
        // Faults have to be set before the command is sent, because the refusal happens while the
        // effect runs.
        c.setup(host.faults());
        OutData out = filledOutData(0x7E);
        const OutData before = out;
        EXPECT_EQ(host.about(&out), kErrMissingSuite);
        EXPECT_TRUE(sameBytes(out, before));
        EXPECT_EQ(host.accounts().sprintfs, 0);
        expectCleanAccounts(host);
    }
}

// ---- registration ----

TEST(EntryRegistration, HandsTheTenArgumentsAndPassesTheResultBack) {
    // Zero, positive and negative results must all come back unchanged, so the effect may not fold
    // host errors into one code of its own.
    for (HostError result : {HostError{0}, HostError{7}, HostError{-3}, HostError{kErrMissingSuite}}) {
        SCOPED_TRACE(result);
        Host host = makeHost();
        host.faults().registrationResult = result;
        Registration r;
        EXPECT_EQ(host.registerEffect(&r), result);
        EXPECT_EQ(host.accounts().registrations, 1);
        // The host's context pointer has to be handed back as it was received, along with the
        // arguments.
        EXPECT_TRUE(r.contextMatched);
        EXPECT_EQ(r.name, "Corvel");
        EXPECT_EQ(r.matchName, "ADBE Corvel");
        EXPECT_EQ(r.category, "Pellmark");
        EXPECT_EQ(r.entryPoint, "EffectMain");
        EXPECT_EQ(r.kind, 0x65464B54);
        EXPECT_EQ(r.apiMajor, 13);
        EXPECT_EQ(r.apiMinor, 28);
        EXPECT_EQ(r.reservedInfo, 8);
        EXPECT_FALSE(r.supportUrlNull);
        EXPECT_EQ(r.supportUrl, "");
    }
}

// ---- parameter set-up ----

// The record the effect must hand over for each position, every other byte zero.
std::vector<ParamDef> expectedParamDefs() {
    // The whole record is cleared first, union and padding included, because the test compares it
    // with memcmp. Copying at most size - 1 characters keeps the last byte of the name zero.
    auto base = [](int32_t id, int32_t type, const char* name) {
        ParamDef d;
        std::memset(&d, 0, sizeof d);
        d.id = id;
        d.paramType = type;
        std::strncpy(d.name, name, sizeof d.name - 1);
        return d;
    };
    // The four sliders share one range and differ in id, name and starting value; value and
    // defaultValue are set alike.
    auto slider = [&](int32_t id, const char* name, float value) {
        ParamDef d = base(id, kParamFloatSlider, name);
        d.u.floatSlider.value = value;
        d.u.floatSlider.validMin = 0.0f;
        d.u.floatSlider.validMax = 100.0f;
        d.u.floatSlider.sliderMin = 0.0f;
        d.u.floatSlider.sliderMax = 50.0f;
        d.u.floatSlider.defaultValue = value;
        d.u.floatSlider.precision = 1;
        // The bits are copied, not assigned: assigning the integer would store the number
        // 1028443341 instead of a fraction.
        const uint32_t tolerance = 0x3D4CCCCD;  // the float nearest 0.05
        std::memcpy(&d.u.floatSlider.curveTolerance, &tolerance, sizeof tolerance);
        return d;
    };
    // The ids run from 1 to 9 in the order of the calls, so the index here is the id minus one.
    std::vector<ParamDef> defs;
    defs.push_back(slider(1, "Edge Blur", 0.0f));
    ParamDef popup = base(2, kParamPopup, "Blur Direction");
    // Popup values count from 1, so 1 selects the first of the three choices, "Both".
    popup.u.popup.value = 1;
    popup.u.popup.numChoices = 3;
    popup.u.popup.defaultValue = 1;
    defs.push_back(popup);
    defs.push_back(slider(3, "Edge Dilate", 0.0f));
    defs.push_back(base(4, kParamCheckbox, "Invert Dilate"));
    defs.push_back(base(5, kParamGroupStart, "Custom Color"));
    defs.push_back(base(6, kParamCheckbox, "Custom Dilate Color"));
    ParamDef color = base(7, kParamColor, "Dilate Color");
    // The one supervised record is id 7, the same position for which UserChangedParam is expected
    // to force a rerender.
    color.flags = kParamFlagSupervise;
    // Alpha comes first, so this is opaque red.
    color.u.color.value = ColorArgb8{255, 255, 0, 0};
    color.u.color.defaultValue = ColorArgb8{255, 255, 0, 0};
    defs.push_back(color);
    defs.push_back(slider(8, "Inner Feather", 10.0f));
    // Closes the group opened by id 5, which puts ids 6 to 8 inside it.
    defs.push_back(base(9, kParamGroupEnd, ""));
    return defs;
}

TEST(EntryParamsSetup, NineExactRecordsThenTheCount) {
    Host host = makeHost();
    OutData out = filledOutData(0x44);
    OutData expectedOut = out;
    // Nine added records plus the input layer, which holds position 0.
    expectedOut.numParams = 10;
    EXPECT_EQ(host.paramsSetup(&out, nullptr), kErrNone);
    EXPECT_TRUE(sameBytes(out, expectedOut));

    const auto& calls = host.addParamCalls();
    const auto expected = expectedParamDefs();
    // An ASSERT, because the loop below indexes both the expected records and the nine string
    // slots by call number.
    ASSERT_EQ(calls.size(), expected.size());
    // The string pointers are the effect's; their text is checked, then they are taken
    // over so the rest of the record can be compared byte for byte.
    const char* strings[9] = {};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(calls[i].index, -1);
        EXPECT_TRUE(calls[i].effectRefMatched);
        // A copy, since the string pointers are patched into it before the comparison.
        ParamDef want = expected[i];
        const ParamDef& got = calls[i].def;
        EXPECT_EQ(got.name[sizeof got.name - 1], '\0');
        if (want.paramType == kParamPopup) {
            ASSERT_NE(got.u.popup.choices, nullptr);
            strings[i] = got.u.popup.choices;
            want.u.popup.choices = got.u.popup.choices;
        } else if (want.paramType == kParamCheckbox) {
            ASSERT_NE(got.u.checkbox.label, nullptr);
            strings[i] = got.u.checkbox.label;
            want.u.checkbox.label = got.u.checkbox.label;
        }
        EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << "record " << got.name;
    }
    // Slots are call indexes: 1, 3 and 5 belong to ids 2, 4 and 6, the popup and the two
    // checkboxes.
    EXPECT_STREQ(strings[1], "Both|Horizontal|Vertical");
    EXPECT_STREQ(strings[3], "Erode (shrink)");
    EXPECT_STREQ(strings[5], "");
    EXPECT_EQ(host.accounts().suitesAcquired, 0);
    expectCleanAccounts(host);
}

// Parameters are added through InData's interaction callbacks, so set-up has to work even when the
// basic suite pointer is null.
TEST(EntryParamsSetup, NeedsNoSuites) {
    Host host = makeHost();
    host.faults().nullBasicSuite = true;
    OutData out{};
    EXPECT_EQ(host.paramsSetup(&out, nullptr), kErrNone);
    EXPECT_EQ(out.numParams, 10);
}

// failAt counts calls from 1, and the failing call is recorded too, so the number of calls equals
// failAt. Even when the ninth and last call fails, numParams must stay unwritten.
TEST(EntryParamsSetup, FirstFailureStopsAndLeavesTheCount) {
    struct Case {
        int failAt;
        HostError error;
    };
    for (const Case& c : {Case{1, 4}, Case{3, 4}, Case{9, 77}}) {
        SCOPED_TRACE(c.failAt);
        Host host = makeHost();
        host.faults().failAddParam = c.failAt;
        host.faults().addParamError = c.error;
        OutData out = filledOutData(0x44);
        const OutData before = out;
        EXPECT_EQ(host.paramsSetup(&out, nullptr), c.error);
        EXPECT_EQ(host.addParamCalls().size(), static_cast<std::size_t>(c.failAt));
        EXPECT_TRUE(sameBytes(out, before));
    }
}

}  // namespace
}  // namespace corvel::testing
