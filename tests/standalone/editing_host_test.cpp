// The effect in the standalone host's two modes: the compositing host, and the same
// vendor's editing host, which lacks the copy and float-iterate suites, may lack the world
// suites, offers its utility block instead and sends its own BGRA formats to an effect that
// registered them. Every render here is compared bit for bit with the compositing host's
// ARGB render of the same picture (itself checked against the operators in render_test),
// with the channels reversed for BGRA.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "corvel/shell/entry.h"
#include "corvel/shell/handlers.h"
#include "corvel/standalone/standalone_host.h"
#include "render_settings.h"
#include "world_fill.h"

namespace corvel::testing {
namespace {

using standalone::Faults;
using standalone::Host;
using standalone::HostKind;

constexpr int32_t kWidth = 24;  // rows of 96 or 384 bytes: a field's rowbytes are exactly doubled
constexpr int32_t kHeight = 19;

// Each way a render goes: the copy path, the mask eroded and blurred, the input as the mask,
// the feathered input, the custom colour.
const Settings kSettings[] = {
    {0.9, 1, 0.5, false, false, {}, 10.0},
    {3.0, 1, 0.0, false, false, {}, 10.0},
    {2.0, 1, 3.0, false, false, {}, 0.0},
    {2.0, 2, 3.0, true, false, {}, 4.0},
    {1.0, 3, 2.0, false, true, {255, 30, 200, 90}, 2.0},
};

std::string settingsText(const Settings& s) {
    return "blur " + std::to_string(s.blur) + " dir " + std::to_string(s.direction) + " dilate " +
           std::to_string(s.dilate) + " feather " + std::to_string(s.feather) + (s.custom ? " custom" : "");
}

struct Format {
    const char* name;
    uint32_t code;
    WorldDepth depth;
    bool bgra;
};
const Format kArgb8{"argb", kPixelFormatArgb32, WorldDepth::k8, false};
const Format kArgb16{"ae16", kPixelFormatArgb64, WorldDepth::k16, false};
const Format kArgbFloat{"ae32", kPixelFormatArgb128, WorldDepth::kFloat, false};
const Format kBgra8{"bgra", kPixelFormatBgra32, WorldDepth::k8, true};
const Format kBgraFloat{"BGra", kPixelFormatBgra128, WorldDepth::kFloat, true};
const Format kCompositingFormats[] = {kArgb8, kArgb16, kArgbFloat};
const Format kEditingFormats[] = {kArgb8, kBgra8, kBgraFloat};

// The pixel bytes with each pixel's four channels in reverse order.
std::vector<unsigned char> reversed(const std::vector<unsigned char>& bytes, WorldDepth depth) {
    const auto channel = static_cast<std::size_t>(standalone::pixelSize(depth) / 4);
    std::vector<unsigned char> out(bytes.size());
    for (std::size_t p = 0; p < bytes.size(); p += 4 * channel)
        for (std::size_t c = 0; c < 4; ++c)
            std::memcpy(&out[p + (3 - c) * channel], &bytes[p + c * channel], channel);
    return out;
}

// The test picture in ARGB at a depth, as packed rows.
std::vector<unsigned char> picture(WorldDepth depth, int32_t width, int32_t height) {
    Host scratch(&EffectMain, &PluginDataEntryFunction2);
    const EffectWorld* w = scratch.newWorld(depth, width, height);
    fillBlob(*w, depth, 21);
    return pixelBytes(*w, depth);
}

void writePixels(const EffectWorld& w, WorldDepth depth, const std::vector<unsigned char>& bytes) {
    const auto rowBytes = static_cast<std::size_t>(w.width * standalone::pixelSize(depth));
    for (int32_t y = 0; y < w.height; ++y)
        std::memcpy(rowOf(w, y), bytes.data() + rowBytes * static_cast<std::size_t>(y), rowBytes);
}

// One render of the test picture on a fresh host.
struct Render {
    HostKind kind = HostKind::kCompositing;
    Format format = kArgb8;
    Settings settings;
    std::function<void(Faults&)> faults;
    int threads = 1;
    HostRatio downsample{1, 1};
    bool field = false;  // input and output are one field of a frame: rowbytes doubled
    int32_t width = kWidth, height = kHeight;
};

struct Outcome {
    HostError result = kErrNone;
    std::vector<unsigned char> argb;  // the output's pixels, in ARGB order
    bool outputUntouched = false;
    std::vector<std::string> log;
    standalone::Accounts accounts;
    bool guardsIntact = false;
    bool inputIntact = false;
};

Outcome run(const Render& r) {
    Host host(&EffectMain, &PluginDataEntryFunction2);
    host.setHostKind(r.kind);
    host.setIterateThreads(r.threads);
    host.setDownsample(r.downsample, r.downsample);
    const int32_t rowBytes = r.width * standalone::pixelSize(r.format.depth);
    const int32_t inPadding = r.field ? rowBytes : 8;
    const int32_t outPadding = r.field ? rowBytes : 40;
    EffectWorld* input = host.newWorldOfFormat(r.format.code, r.width, r.height, inPadding);
    EffectWorld* output = host.newWorldOfFormat(r.format.code, r.width, r.height, outPadding);
    if (r.field) {
        EXPECT_EQ(input->rowbytes, 2 * rowBytes);
        EXPECT_EQ(output->rowbytes, 2 * rowBytes);
    }
    const auto argbIn = picture(r.format.depth, r.width, r.height);
    writePixels(*input, r.format.depth, r.format.bgra ? reversed(argbIn, r.format.depth) : argbIn);
    fillRandom(*output, r.format.depth, 5);
    const auto inputBefore = pixelBytes(*input, r.format.depth);
    const auto outputBefore = pixelBytes(*output, r.format.depth);

    OutData out{};
    EXPECT_EQ(host.globalSetup(&out), kErrNone);
    std::vector<ParamDef> params = host.defaultParams(*input);
    applySettings(params, r.settings);
    host.resetAccounts();
    if (r.faults) r.faults(host.faults());

    Outcome o;
    o.result = host.render(params, output);
    const auto bytes = pixelBytes(*output, r.format.depth);
    o.argb = r.format.bgra ? reversed(bytes, r.format.depth) : bytes;
    o.outputUntouched = bytes == outputBefore;
    o.log = host.callLog();
    o.accounts = host.accounts();
    o.guardsIntact = host.allGuardsIntact();
    o.inputIntact = pixelBytes(*input, r.format.depth) == inputBefore;
    return o;
}

// The compositing host's plain ARGB render of the same picture at the same depth.
std::vector<unsigned char> reference(const Render& r) {
    Render plain;
    plain.format = r.format.depth == WorldDepth::k8       ? kArgb8
                   : r.format.depth == WorldDepth::kFloat ? kArgbFloat
                                                          : kArgb16;
    plain.settings = r.settings;
    plain.downsample = r.downsample;
    plain.width = r.width;
    plain.height = r.height;
    const Outcome o = run(plain);
    EXPECT_EQ(o.result, kErrNone);
    return o.argb;
}

void expectClean(const Outcome& o) {
    EXPECT_EQ(o.accounts.worldsAlive, 0);
    EXPECT_EQ(o.accounts.suitesHeld, 0);
    EXPECT_EQ(o.accounts.releaseMismatches, 0);
    EXPECT_EQ(o.accounts.badCalls, 0);
    EXPECT_EQ(o.accounts.guardFaults, 0);
    EXPECT_TRUE(o.guardsIntact);
    EXPECT_TRUE(o.inputIntact);
}

std::vector<std::string> linesStarting(const std::vector<std::string>& log, const std::string& prefix) {
    std::vector<std::string> lines;
    for (const auto& l : log)
        if (l.rfind(prefix, 0) == 0) lines.push_back(l);
    return lines;
}

bool mentions(const std::vector<std::string>& log, const std::string& text) {
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// ---- the editing host's own formats ----

TEST(EditingHost, BgraRendersAreTheArgbRendersReversed) {
    for (const Format& f : kEditingFormats) {
        for (const Settings& s : kSettings) {
            for (int threads : {1, 3}) {
                SCOPED_TRACE(std::string(f.name) + " " + settingsText(s) + " threads " +
                             std::to_string(threads));
                Render r;
                r.kind = HostKind::kEditing;
                r.format = f;
                r.settings = s;
                r.threads = threads;
                const Outcome o = run(r);
                ASSERT_EQ(o.result, kErrNone);
                EXPECT_EQ(o.argb, reference(r));
                expectClean(o);
                // No suite the editing host lacks is asked for: its utility block serves.
                EXPECT_FALSE(mentions(o.log, "acquire PF World Transform Suite"));
                EXPECT_FALSE(mentions(o.log, "acquire PF iterateFloat Suite"));
                if (s.blur >= 1.0 || s.dilate >= 1.0) {
                    EXPECT_EQ(linesStarting(o.log, "copy").size(), 0u);
                    EXPECT_GE(linesStarting(o.log, "utilityCopy").size(), 1u);
                }
            }
        }
    }
}

TEST(EditingHost, FloatValuesOutsideZeroToOnePassUnclamped) {
    // The picture's float colours stay within 0..1; a blend with a mask alpha above 1
    // extrapolates, and colours beyond 1 are carried: both must reach the BGRA output.
    Host host(&EffectMain, &PluginDataEntryFunction2);
    host.setHostKind(HostKind::kEditing);
    EffectWorld* input = host.newWorldOfFormat(kPixelFormatBgra128, 8, 6);
    EffectWorld* output = host.newWorldOfFormat(kPixelFormatBgra128, 8, 6);
    for (int32_t y = 0; y < input->height; ++y) {
        auto* row = reinterpret_cast<float*>(rowOf(*input, y));
        for (int32_t x = 0; x < input->width; ++x) {
            const float bgra[4] = {-0.5f, 1.75f, 3.0f, x < 4 ? 1.5f : 0.0f};
            std::memcpy(row + 4 * x, bgra, sizeof bgra);
        }
    }
    std::vector<ParamDef> params = host.defaultParams(*input);
    applySettings(params, {0.0, 1, 1.0, false, false, {}, 0.0});
    ASSERT_EQ(host.render(params, output), kErrNone);
    const auto* px = reinterpret_cast<const float*>(rowOf(*output, 2));
    EXPECT_EQ(px[0], -0.5f);  // blue
    EXPECT_EQ(px[1], 1.75f);  // green
    EXPECT_EQ(px[2], 3.0f);   // red
    EXPECT_EQ(px[3], 1.5f);   // alpha, dilated
}

// ---- every service with another way ----

// A host fault and what it leaves: the render either gives the plain render's bits or,
// with no way left to make working worlds, the missing-suite error with the output as it was.
struct Refusal {
    const char* what;
    std::function<void(Faults&)> faults;
    bool noWorldsLeft;  // true: working worlds cannot be had (the copy path still works)
};

Faults& refuse(Faults& f, const char* name, int32_t version = -1) {
    f.refusedSuites.push_back({name, version});
    return f;
}

const Refusal kCompositingRefusals[] = {
    {"no world suite 1", [](Faults& f) { refuse(f, kWorldSuiteName, 1); }, false},
    {"no transform suite", [](Faults& f) { refuse(f, kWorldTransformSuiteName); }, false},
    {"no iterate8 suite", [](Faults& f) { refuse(f, kIterate8SuiteName); }, false},
    {"no iterate16 suite", [](Faults& f) { refuse(f, kIterate16SuiteName); }, false},
    {"no iterateFloat suite", [](Faults& f) { refuse(f, kIterateFloatSuiteName); }, false},
    {"no iterate suites",
     [](Faults& f) {
         refuse(refuse(refuse(f, kIterate8SuiteName), kIterate16SuiteName), kIterateFloatSuiteName);
     },
     false},
    {"no iterate suites, generic iteration refused",
     [](Faults& f) {
         refuse(refuse(refuse(f, kIterate8SuiteName), kIterate16SuiteName), kIterateFloatSuiteName);
         f.genericIterationError = kErrInternalStructDamaged;
     },
     false},
    {"no copy, no iterate",
     [](Faults& f) {
         refuse(refuse(refuse(refuse(f, kIterate8SuiteName), kIterate16SuiteName), kIterateFloatSuiteName),
                kWorldTransformSuiteName);
     },
     false},
    {"no world suites", [](Faults& f) { refuse(f, kWorldSuiteName); }, true},
};

const Refusal kEditingRefusals[] = {
    {"as it comes", nullptr, false},
    {"no world suite 1", [](Faults& f) { refuse(f, kWorldSuiteName, 1); }, false},
    {"no world suite 2", [](Faults& f) { refuse(f, kWorldSuiteName, 2); }, false},
    {"no world suites", [](Faults& f) { refuse(f, kWorldSuiteName); }, false},
    {"no world suite 1, no utility block",  // version 2 makes worlds of the editor's formats
     [](Faults& f) { refuse(f, kWorldSuiteName, 1).noUtilityBlock = true; }, false},
    {"no world suites, no utility block", [](Faults& f) { refuse(f, kWorldSuiteName).noUtilityBlock = true; },
     false},
    {"no utility block", [](Faults& f) { f.noUtilityBlock = true; }, false},
    {"no pixel-format suite in render", [](Faults& f) { refuse(f, kPixelFormatSuiteName); }, false},
    {"no iterate8 suite", [](Faults& f) { refuse(f, kIterate8SuiteName); }, false},
    {"no iterate8 suite, no utility block",
     [](Faults& f) { refuse(f, kIterate8SuiteName).noUtilityBlock = true; }, false},
    {"generic iteration refused", [](Faults& f) { f.genericIterationError = kErrInternalStructDamaged; },
     false},
    {"no world suites, no pixel-format suite",
     [](Faults& f) { refuse(refuse(f, kWorldSuiteName), kPixelFormatSuiteName); },
     false},  // the utility block's 8-bit worlds
    {"no world suites, no pixel-format suite, no utility block",
     [](Faults& f) { refuse(refuse(f, kWorldSuiteName), kPixelFormatSuiteName).noUtilityBlock = true; },
     true},
};

void expectRefusal(HostKind kind, const Format& f, const Refusal& refusal, const Settings& s, int threads) {
    Render r;
    r.kind = kind;
    r.format = f;
    r.settings = s;
    r.faults = refusal.faults;
    r.threads = threads;
    const bool copyPath = static_cast<int>(s.blur) == 0 && static_cast<int>(s.dilate) == 0;
    const Outcome o = run(r);
    if (refusal.noWorldsLeft && !copyPath) {
        EXPECT_EQ(o.result, kErrMissingSuite);
        EXPECT_TRUE(o.outputUntouched);
        EXPECT_EQ(o.accounts.worldsAllocated, 0);
    } else {
        ASSERT_EQ(o.result, kErrNone);
        EXPECT_EQ(o.argb, reference(r));
    }
    expectClean(o);
}

TEST(EveryServiceHasAnotherWay, InTheCompositingHost) {
    for (const Format& f : kCompositingFormats) {
        for (const Refusal& refusal : kCompositingRefusals) {
            for (const Settings& s : kSettings) {
                SCOPED_TRACE(std::string(f.name) + ", " + refusal.what + ", " + settingsText(s));
                expectRefusal(HostKind::kCompositing, f, refusal, s, 2);
            }
        }
    }
}

TEST(EveryServiceHasAnotherWay, InTheEditingHost) {
    for (const Format& f : kEditingFormats) {
        for (const Refusal& refusal : kEditingRefusals) {
            // Without either format query a BGRA world cannot be told from 8-bit ARGB.
            const std::string what = refusal.what;
            if (f.bgra && what.find("no world suites, no pixel-format suite") == 0) continue;
            for (const Settings& s : kSettings) {
                SCOPED_TRACE(std::string(f.name) + ", " + refusal.what + ", " + settingsText(s));
                expectRefusal(HostKind::kEditing, f, refusal, s, 3);
            }
        }
    }
}

TEST(EveryServiceHasAnotherWay, FloatWorldsWithoutWorldSuitesComeFromThePixelFormatSuite) {
    Render r;
    r.kind = HostKind::kEditing;
    r.format = kBgraFloat;
    r.settings = kSettings[1];
    r.faults = [](Faults& f) { refuse(f, kWorldSuiteName); };
    const Outcome o = run(r);
    ASSERT_EQ(o.result, kErrNone);
    EXPECT_EQ(linesStarting(o.log, "pfNewWorld").size(), 4u);
    EXPECT_EQ(linesStarting(o.log, "pfNewWorld")[0], "pfNewWorld w1 24x19 flags=1 BGra -> 0");
    EXPECT_EQ(linesStarting(o.log, "pfDisposeWorld").size(), 4u);
    // The composite ran in the effect's own loop: the host has no float iterate.
    EXPECT_EQ(o.accounts.iterates, 0);
    EXPECT_EQ(o.accounts.pixelsIterated, 0);

    // The format query then has nothing to ask: no way is left to know the world, and none
    // to make float worlds. The 8-bit road the render takes finds no worlds either.
    r.faults = [](Faults& f) {
        refuse(refuse(f, kWorldSuiteName), kPixelFormatSuiteName);
        f.noUtilityBlock = true;
    };
    const Outcome none = run(r);
    EXPECT_EQ(none.result, kErrMissingSuite);
    EXPECT_TRUE(none.outputUntouched);
    expectClean(none);
}

TEST(EveryServiceHasAnotherWay, EightBitWorldsComeFromTheUtilityBlock) {
    Render r;
    r.kind = HostKind::kEditing;
    r.format = kBgra8;
    r.settings = kSettings[3];
    r.faults = [](Faults& f) { refuse(f, kWorldSuiteName); };
    const Outcome o = run(r);
    ASSERT_EQ(o.result, kErrNone);
    const auto made = linesStarting(o.log, "utilityNewWorld");
    ASSERT_EQ(made.size(), 4u);
    EXPECT_EQ(made[0], "utilityNewWorld w1 24x19 flags=1 -> 0");
    EXPECT_EQ(linesStarting(o.log, "utilityDisposeWorld").size(), 4u);
    EXPECT_EQ(linesStarting(o.log, "utilityCopy").size(),
              2u);  // the reversed input into the mask, the edge colour
    EXPECT_EQ(linesStarting(o.log, "iterate8").size(), 1u);
}

// ---- registration ----

TEST(EditingHost, PixelFormatsAreRegisteredInGlobalSetupOnly) {
    Host editing(&EffectMain, &PluginDataEntryFunction2);
    editing.setHostKind(HostKind::kEditing);
    OutData editingOut{};
    ASSERT_EQ(editing.globalSetup(&editingOut), kErrNone);
    EXPECT_EQ(editing.registeredFormats(),
              (std::vector<uint32_t>{kPixelFormatBgra128, kPixelFormatBgra32, kPixelFormatArgb32}));
    EXPECT_EQ(editing.callLog(),
              (std::vector<std::string>{"acquire PF Pixel Format Suite 1 -> 0", "clearSupportedFormats -> 0",
                                        "addSupportedFormat BGra -> 0", "addSupportedFormat bgra -> 0",
                                        "addSupportedFormat argb -> 0", "release PF Pixel Format Suite 1"}));
    EXPECT_EQ(editing.accounts().suitesHeld, 0);

    // The other commands register nothing (the host would count a call as a bad one).
    editing.resetAccounts();
    OutData out{};
    std::vector<ParamDef> params;
    ASSERT_EQ(editing.paramsSetup(&out, &params), kErrNone);
    ASSERT_EQ(editing.about(&out), kErrNone);
    EffectWorld* input = editing.newWorldOfFormat(kPixelFormatBgra32, 8, 8);
    EffectWorld* output = editing.newWorldOfFormat(kPixelFormatBgra32, 8, 8);
    std::vector<ParamDef> values = editing.defaultParams(*input);
    applySettings(values, kSettings[2]);
    ASSERT_EQ(editing.render(values, output), kErrNone);
    EXPECT_FALSE(mentions(editing.callLog(), "SupportedFormat"));
    EXPECT_EQ(editing.accounts().badCalls, 0);

    // The compositing host is not asked for the suite at all, and gets the same flags.
    Host compositing(&EffectMain, &PluginDataEntryFunction2);
    OutData compositingOut{};
    ASSERT_EQ(compositing.globalSetup(&compositingOut), kErrNone);
    EXPECT_TRUE(compositing.callLog().empty());
    EXPECT_TRUE(compositing.registeredFormats().empty());
    EXPECT_EQ(std::memcmp(&editingOut, &compositingOut, sizeof editingOut), 0);
    EXPECT_EQ(compositingOut.outFlags, 0x02000000);
    EXPECT_EQ(compositingOut.outFlags2, 0x08001480);
}

TEST(EditingHost, GlobalSetupWithoutThePixelFormatSuiteStillSucceeds) {
    Host host(&EffectMain, &PluginDataEntryFunction2);
    host.setHostKind(HostKind::kEditing);
    host.faults().refusedSuites.push_back({kPixelFormatSuiteName, -1});
    OutData out{};
    EXPECT_EQ(host.globalSetup(&out), kErrNone);
    EXPECT_TRUE(host.registeredFormats().empty());
    EXPECT_EQ(out.version, 0x00080601u);
    EXPECT_EQ(host.accounts().suitesHeld, 0);
    // ... and then gets 8-bit ARGB frames, which render as in the compositing host.
    Render r;
    r.kind = HostKind::kEditing;
    r.settings = kSettings[1];
    r.faults = [](Faults& f) { refuse(f, kPixelFormatSuiteName); };
    const Outcome o = run(r);
    ASSERT_EQ(o.result, kErrNone);
    EXPECT_EQ(o.argb, reference(r));
}

// ---- what the editing host sends ----

TEST(EditingHost, FieldRendersTouchOnlyTheirOwnRows) {
    // One field of a frame: half the rows, rowbytes twice the row's pixels; the other
    // field's rows are the padding, which holds guard bytes that must stay as they are.
    for (const Format& f : kEditingFormats) {
        for (const Settings& s : kSettings) {
            SCOPED_TRACE(std::string(f.name) + " " + settingsText(s));
            Render r;
            r.kind = HostKind::kEditing;
            r.format = f;
            r.settings = s;
            r.field = true;
            r.height = kHeight / 2;
            r.threads = 2;
            const Outcome o = run(r);
            ASSERT_EQ(o.result, kErrNone);
            EXPECT_EQ(o.argb, reference(r));
            expectClean(o);
        }
    }
}

TEST(EditingHost, HalfResolutionScalesTheDistances) {
    // At 1/2 the host hands the frame reduced and leaves the distances to the effect: the
    // render equals a full-factor render of the reduced frame with the distances halved.
    for (const Format& f : kEditingFormats) {
        SCOPED_TRACE(f.name);
        Render r;
        r.kind = HostKind::kEditing;
        r.format = f;
        r.settings = {6.0, 1, 4.0, false, false, {}, 4.0};
        r.downsample = HostRatio{1, 2};
        const Outcome o = run(r);
        ASSERT_EQ(o.result, kErrNone);
        Render halved = r;
        halved.kind = HostKind::kCompositing;
        halved.downsample = HostRatio{1, 1};
        halved.settings = {3.0, 1, 2.0, false, false, {}, 2.0};
        EXPECT_EQ(o.argb, reference(halved));
        Render unscaled = r;
        unscaled.downsample = HostRatio{1, 1};
        EXPECT_NE(o.argb, reference(unscaled));
    }
}

}  // namespace
}  // namespace corvel::testing
