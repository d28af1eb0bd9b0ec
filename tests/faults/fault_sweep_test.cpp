// The fault sweep. For every render case at every depth, through render, through the
// smart commands asked for a part of the layer and through the editing host's render of its
// BGRA formats, one render per fault: each
// working-world allocation fails in turn, each host copy, the iterate at its first, a
// middle and its last row, each suite the host offers is refused in turn, and each heap
// allocation the effect makes during the render fails in turn. After every one: the
// expected error code, every world disposed, every suite released, the guard bytes and
// the input intact, and the output untouched wherever the render must not have written
// it. The ASan build runs this binary under LeakSanitizer, which fails it on any leak.
//
// Global operator new is replaced here: on the render thread, once armed, the Nth
// allocation throws std::bad_alloc. Allocations the host makes inside its own suite
// functions are not counted (a C host does not throw: its failures are host error
// codes, swept above), so every counted allocation is one of the effect's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "corvel/shell/entry.h"
#include "corvel/standalone/standalone_host.h"
#include "world_fill.h"

// ---- counting operator new ----

namespace {

// Per thread: only the thread that runs the render is armed.
thread_local bool tArmed = false;
thread_local int tPaused = 0;     // > 0 while the host runs one of its suite functions
thread_local long tCount = 0;     // allocations counted since arming
thread_local long tFailAt = 0;    // the allocation number that throws; 0: none
thread_local bool tInjected = false;

void* countedAllocate(std::size_t size, std::size_t alignment) {
    if (tArmed && tPaused == 0) {
        ++tCount;
        if (tCount == tFailAt) {
            tInjected = true;
            throw std::bad_alloc();
        }
    }
    if (size == 0) size = 1;
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
        p = std::malloc(size);
    } else {
        const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
        p = std::aligned_alloc(alignment, rounded);
    }
    if (!p) throw std::bad_alloc();
    return p;
}

void* countedAllocateNothrow(std::size_t size, std::size_t alignment) noexcept {
    try {
        return countedAllocate(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

// Out of line so that the compiler does not see free() meet operator new's pointer.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

}  // namespace

void* operator new(std::size_t n) { return countedAllocate(n, 0); }
void* operator new[](std::size_t n) { return countedAllocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return countedAllocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return countedAllocate(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return countedAllocateNothrow(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return countedAllocateNothrow(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return countedAllocateNothrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return countedAllocateNothrow(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

namespace corvel::testing {
namespace {

using standalone::Faults;
using standalone::Host;

// ---- the effect behind a shield that stops counting inside the host ----

// While alive, allocations on this thread are not counted.
struct HostScope {
    HostScope() { ++tPaused; }
    ~HostScope() { --tPaused; }
    HostScope(const HostScope&) = delete;
    HostScope& operator=(const HostScope&) = delete;
};

// The host's real basic suite and real suite tables of the render running on this thread.
thread_local const BasicSuite* tRealBasic = nullptr;
thread_local const WorldSuite1* tWorld1 = nullptr;
thread_local const WorldSuite2* tWorld2 = nullptr;
thread_local const WorldTransformSuite1* tTransform = nullptr;
thread_local const Iterate8Suite2* tIterate8 = nullptr;
thread_local const Iterate16Suite1* tIterate16 = nullptr;
thread_local const IterateFloatSuite1* tIterateFloat = nullptr;
thread_local const PixelFormatSuite1* tPixelFormat = nullptr;
thread_local const UtilityCallbacks* tUtility = nullptr;  // the editing host's block

// Each slot reached through a function: a thread_local's address is no template argument.
const WorldSuite1*& world1Slot() { return tWorld1; }
const WorldSuite2*& world2Slot() { return tWorld2; }
const WorldTransformSuite1*& transformSlot() { return tTransform; }
const Iterate8Suite2*& iterate8Slot() { return tIterate8; }
const Iterate16Suite1*& iterate16Slot() { return tIterate16; }
const IterateFloatSuite1*& iterateFloatSlot() { return tIterateFloat; }
const PixelFormatSuite1*& pixelFormatSlot() { return tPixelFormat; }
const UtilityCallbacks*& utilitySlot() { return tUtility; }

// Forwards one suite function to the host's own table with counting paused.
template <auto Slot, auto Member, class F = decltype(Member)>
struct Forward;
template <auto Slot, auto Member, class Suite, class... Args>
struct Forward<Slot, Member, HostError (*Suite::*)(Args...)> {
    static HostError call(Args... args) {
        const HostScope host;
        return (Slot()->*Member)(args...);
    }
};

// Generic iteration with counting paused in the host's part only: the effect's callback,
// the operators' bands, is counted again (on the render thread, the one armed).
template <auto Slot>
HostError shieldGenericIteration(int32_t iterations, void* refcon, GenericIterateFunc fn) {
    struct Call {
        GenericIterateFunc fn;
        void* refcon;
    } call{fn, refcon};
    const HostScope host;
    return Slot()->iterateGeneric(iterations, &call, [](void* r, int32_t t, int32_t i, int32_t n) -> HostError {
        const auto& c = *static_cast<const Call*>(r);
        const int paused = tPaused;
        tPaused = 0;
        const HostError e = c.fn(c.refcon, t, i, n);
        tPaused = paused;
        return e;
    });
}

// The shield's tables: copies of the host's own, so that every slot the effect must never
// call still holds the host's trap, with the slots the effect uses forwarded. Per thread,
// like the tables they copy from.
thread_local BasicSuite tShieldBasic;
thread_local WorldSuite1 tShieldWorld1;
thread_local WorldSuite2 tShieldWorld2;
thread_local WorldTransformSuite1 tShieldTransform;
thread_local Iterate8Suite2 tShieldIterate8;
thread_local Iterate16Suite1 tShieldIterate16;
thread_local IterateFloatSuite1 tShieldIterateFloat;
thread_local PixelFormatSuite1 tShieldPixelFormat;
thread_local UtilityCallbacks tShieldUtility;

// Remembers the host's table, copies it into the shield's and forwards the used slots.
template <class Suite, class ForwardUsedSlots>
const void* shieldOf(const void* real, const Suite*& slot, Suite& shield, ForwardUsedSlots forward) {
    slot = static_cast<const Suite*>(real);
    shield = *slot;
    forward(shield);
    return &shield;
}

HostError shieldAcquire(const char* name, int32_t version, const void** suite) {
    const HostScope host;
    const HostError err = tRealBasic->acquireSuite(name, version, suite);
    if (err != kErrNone || !suite || !*suite) return err;
    const std::string n = name;
    if (n == kWorldSuiteName && version == kWorldSuiteVersion1) {
        *suite = shieldOf(*suite, tWorld1, tShieldWorld1, [](WorldSuite1& s) {
            s.newWorld = Forward<&world1Slot, &WorldSuite1::newWorld>::call;
            s.disposeWorld = Forward<&world1Slot, &WorldSuite1::disposeWorld>::call;
        });
    } else if (n == kWorldSuiteName && version == kWorldSuiteVersion2) {
        *suite = shieldOf(*suite, tWorld2, tShieldWorld2, [](WorldSuite2& s) {
            s.newWorld = Forward<&world2Slot, &WorldSuite2::newWorld>::call;
            s.disposeWorld = Forward<&world2Slot, &WorldSuite2::disposeWorld>::call;
            s.getPixelFormat = Forward<&world2Slot, &WorldSuite2::getPixelFormat>::call;
        });
    } else if (n == kWorldTransformSuiteName) {
        *suite = shieldOf(*suite, tTransform, tShieldTransform, [](WorldTransformSuite1& s) {
            s.copy = Forward<&transformSlot, &WorldTransformSuite1::copy>::call;
        });
    } else if (n == kIterate8SuiteName) {
        *suite = shieldOf(*suite, tIterate8, tShieldIterate8, [](Iterate8Suite2& s) {
            s.iterate = Forward<&iterate8Slot, &Iterate8Suite2::iterate>::call;
            s.iterateGeneric = &shieldGenericIteration<&iterate8Slot>;
        });
    } else if (n == kIterate16SuiteName) {
        *suite = shieldOf(*suite, tIterate16, tShieldIterate16, [](Iterate16Suite1& s) {
            s.iterate = Forward<&iterate16Slot, &Iterate16Suite1::iterate>::call;
        });
    } else if (n == kIterateFloatSuiteName) {
        *suite = shieldOf(*suite, tIterateFloat, tShieldIterateFloat, [](IterateFloatSuite1& s) {
            s.iterate = Forward<&iterateFloatSlot, &IterateFloatSuite1::iterate>::call;
        });
    } else if (n == kPixelFormatSuiteName) {
        *suite = shieldOf(*suite, tPixelFormat, tShieldPixelFormat, [](PixelFormatSuite1& s) {
            s.addSupportedFormat = Forward<&pixelFormatSlot, &PixelFormatSuite1::addSupportedFormat>::call;
            s.clearSupportedFormats = Forward<&pixelFormatSlot, &PixelFormatSuite1::clearSupportedFormats>::call;
            s.newWorld = Forward<&pixelFormatSlot, &PixelFormatSuite1::newWorld>::call;
            s.disposeWorld = Forward<&pixelFormatSlot, &PixelFormatSuite1::disposeWorld>::call;
            s.getPixelFormat = Forward<&pixelFormatSlot, &PixelFormatSuite1::getPixelFormat>::call;
        });
    }
    return err;  // other suites (the ANSI print) are handed out as they are
}

HostError shieldRelease(const char* name, int32_t version) {
    const HostScope host;
    return tRealBasic->releaseSuite(name, version);
}

// The host's parameter and smart-render callbacks, forwarded with counting paused: they
// reach the host through InData and the smart commands' records, not through a suite.
thread_local HostError (*tCheckoutParam)(void*, int32_t, int32_t, int32_t, uint32_t, ParamDef*) = nullptr;
thread_local HostError (*tCheckinParam)(void*, ParamDef*) = nullptr;
thread_local PreRenderCallbacks tRealPre;
thread_local SmartRenderCallbacks tRealSmart;
thread_local PreRenderCallbacks tShieldPre;
thread_local SmartRenderCallbacks tShieldSmart;
thread_local PreRenderExtra tShieldPreExtra;
thread_local SmartRenderExtra tShieldSmartExtra;

HostError shieldCheckoutParam(void* ref, int32_t index, int32_t time, int32_t step, uint32_t scale, ParamDef* p) {
    const HostScope host;
    return tCheckoutParam(ref, index, time, step, scale, p);
}
HostError shieldCheckinParam(void* ref, ParamDef* p) {
    const HostScope host;
    return tCheckinParam(ref, p);
}
HostError shieldCheckoutLayer(void* ref, int32_t index, int32_t id, const RenderRequest* request, int32_t time,
                              int32_t step, uint32_t scale, CheckoutResult* result) {
    const HostScope host;
    return tRealPre.checkoutLayer(ref, index, id, request, time, step, scale, result);
}
HostError shieldCheckoutPixels(void* ref, int32_t id, EffectWorld** world) {
    const HostScope host;
    return tRealSmart.checkoutLayerPixels(ref, id, world);
}
HostError shieldCheckinPixels(void* ref, int32_t id) {
    const HostScope host;
    return tRealSmart.checkinLayerPixels(ref, id);
}
HostError shieldCheckoutOutput(void* ref, EffectWorld** world) {
    const HostScope host;
    return tRealSmart.checkoutOutput(ref, world);
}

// The smart commands' extra record with its callbacks behind the shield.
void* shieldExtra(int32_t command, void* extra) {
    if (command == kCmdSmartPreRender && extra) {
        tShieldPreExtra = *static_cast<PreRenderExtra*>(extra);
        tRealPre = *tShieldPreExtra.callbacks;
        tShieldPre = tRealPre;
        tShieldPre.checkoutLayer = &shieldCheckoutLayer;
        tShieldPreExtra.callbacks = &tShieldPre;
        return &tShieldPreExtra;
    }
    if (command == kCmdSmartRender && extra) {
        tShieldSmartExtra = *static_cast<SmartRenderExtra*>(extra);
        tRealSmart = *tShieldSmartExtra.callbacks;
        tShieldSmart = SmartRenderCallbacks{&shieldCheckoutPixels, &shieldCheckinPixels, &shieldCheckoutOutput};
        tShieldSmartExtra.callbacks = &tShieldSmart;
        return &tShieldSmartExtra;
    }
    return extra;
}

// What the next render command counts and where it fails.
struct Arming {
    bool armed = false;
    bool shielded = true;  // count only the effect's own allocations
    long failAt = 0;
};
thread_local Arming tNext;

// Stands in for EffectMain: arms the counter for the render command (from its first
// instruction) and, when shielded, puts the shield between the effect and the host.
HostError armedEffectMain(int32_t command, const InData* inData, OutData* outData, ParamDef* params[],
                          EffectWorld* output, void* extra) {
    InData shielded{};
    const InData* in = inData;
    if (inData && tNext.shielded && inData->basicSuite) {
        shielded = *inData;  // the interaction callbacks, traps included, as the host set them
        tRealBasic = inData->basicSuite;
        tShieldBasic = *tRealBasic;
        tShieldBasic.acquireSuite = &shieldAcquire;
        tShieldBasic.releaseSuite = &shieldRelease;
        shielded.basicSuite = &tShieldBasic;
        tCheckoutParam = inData->interact.checkoutParam;
        tCheckinParam = inData->interact.checkinParam;
        shielded.interact.checkoutParam = &shieldCheckoutParam;
        shielded.interact.checkinParam = &shieldCheckinParam;
        if (inData->utilityCallbacks) {
            shielded.utilityCallbacks = const_cast<void*>(shieldOf(
                inData->utilityCallbacks, tUtility, tShieldUtility, [](UtilityCallbacks& u) {
                    u.copy = Forward<&utilitySlot, &UtilityCallbacks::copy>::call;
                    u.iterate8 = Forward<&utilitySlot, &UtilityCallbacks::iterate8>::call;
                    u.newWorld = Forward<&utilitySlot, &UtilityCallbacks::newWorld>::call;
                    u.disposeWorld = Forward<&utilitySlot, &UtilityCallbacks::disposeWorld>::call;
                    u.iterateGeneric = &shieldGenericIteration<&utilitySlot>;
                    u.iterate16 = Forward<&utilitySlot, &UtilityCallbacks::iterate16>::call;
                }));
        }
        in = &shielded;
        extra = shieldExtra(command, extra);
    }
    // The count runs over the render's commands (pre-render and render count as one).
    tArmed = tNext.armed && (command == kCmdRender || command == kCmdSmartPreRender || command == kCmdSmartRender);
    const HostError result = EffectMain(command, in, outData, params, output, extra);
    tArmed = false;
    return result;
}

// ---- render cases ----

struct Settings {
    double blur = 0.0;
    double dilate = 0.0;
    bool invert = false;
    bool custom = false;
    double feather = 0.0;
};

struct RenderCase {
    const char* name;
    Settings settings;
    bool copyPath;
};

const RenderCase kCases[] = {
    {"copy path", {0.7, 0.9, false, false, 10.0}, true},
    {"blur only", {3.0, 0.0, false, false, 10.0}, false},
    {"dilate, feather 0", {2.0, 3.0, false, false, 0.0}, false},
    {"dilate and feather", {1.0, 3.0, false, false, 4.0}, false},
    {"custom colour", {2.0, 2.0, false, true, 3.0}, false},
    {"invert dilate", {2.0, 4.0, true, false, 2.0}, false},
};

const WorldDepth kDepths[] = {WorldDepth::k8, WorldDepth::k16, WorldDepth::kFloat};

// The ways a host asks for a frame: render of the whole layer, the smart commands asked for
// a part of it (which takes the part's own road through the driver), and the editing host's
// render of the whole layer in its BGRA format of the depth (it has no 16-bit), through its
// utility block where it lacks a suite.
enum class Road { kRender, kSmartPart, kEditing };
const Road kRoads[] = {Road::kRender, Road::kSmartPart, Road::kEditing};
bool takes(Road r, WorldDepth d) { return r != Road::kEditing || d != WorldDepth::k16; }
constexpr HostRect kPart{4, 3, 15, 10};

constexpr int32_t kWidth = 19;
constexpr int32_t kHeight = 13;
constexpr HostError kWorldError = 41;
constexpr HostError kCopyError = 42;
constexpr HostError kIterateError = 43;

// One render on a fresh host: an input with an edge, an output full of other bytes.
struct Scene {
    WorldDepth depth;
    Road road;
    Host host{&armedEffectMain, &PluginDataEntryFunction2};
    EffectWorld* input;
    EffectWorld* output;
    std::vector<ParamDef> params;
    std::vector<unsigned char> inputBefore, outputBefore;

    Scene(WorldDepth d, Road r, const Settings& s) : depth(d), road(r) {
        if (r == Road::kEditing) {
            host.setHostKind(standalone::HostKind::kEditing);
            OutData setup{};
            EXPECT_EQ(host.globalSetup(&setup), kErrNone);
            const uint32_t format = d == WorldDepth::kFloat ? kPixelFormatBgra128 : kPixelFormatBgra32;
            input = host.newWorldOfFormat(format, kWidth, kHeight, 8);
            output = host.newWorldOfFormat(format, kWidth, kHeight, 24);
        } else {
            input = host.newWorld(d, kWidth, kHeight, 8);
            output = host.newWorld(d, kWidth, kHeight, 24);
        }
        fillBlob(*input, d, 5);
        fillRandom(*output, d, 6);
        inputBefore = pixelBytes(*input, d);
        outputBefore = pixelBytes(*output, d);
        params = host.defaultParams(*input);
        params[1].u.floatSlider.value = s.blur;
        params[3].u.floatSlider.value = s.dilate;
        params[4].u.checkbox.value = s.invert ? 1 : 0;
        params[6].u.checkbox.value = s.custom ? 1 : 0;
        params[7].u.color.value = ColorArgb8{255, 200, 40, 90};
        params[8].u.floatSlider.value = s.feather;
        host.resetAccounts();
    }

    HostError render(const Arming& arming = {}) {
        tNext = arming;
        tCount = 0;
        tInjected = false;
        tFailAt = arming.failAt;
        const HostError e = road == Road::kSmartPart ? host.smartRender(params, output, standalone::SmartRequest{kPart})
                                                     : host.render(params, output);
        tNext = {};
        return e;
    }

    std::vector<unsigned char> out() const { return pixelBytes(*output, depth); }
};

// What a clean render of a case does.
struct Baseline {
    std::vector<unsigned char> output;
    int worlds = 0;
    int copies = 0;
    long effectAllocations = 0;
};

Baseline baselineOf(WorldDepth d, Road r, const RenderCase& c) {
    Scene scene(d, r, c.settings);
    Baseline b;
    EXPECT_EQ(scene.render({true, true, 0}), kErrNone);
    b.effectAllocations = tCount;
    b.output = scene.out();
    b.worlds = scene.host.accounts().worldsAllocated;
    b.copies = scene.host.accounts().copies;
    return b;
}

// The tallies the sweep prints at the end.
struct Tally {
    long injected = 0;
    long survived = 0;
};
std::vector<std::pair<std::string, Tally>> gTallies;

Tally& tally(const std::string& kind) {
    for (auto& t : gTallies)
        if (t.first == kind) return t.second;
    gTallies.emplace_back(kind, Tally{});
    return gTallies.back().second;
}

// Checks a finished faulty render; counts it as survived when every check holds.
struct Expect {
    HostError result;
    bool outputUntouched;
    bool outputAsBaseline = false;
    bool anyResult = false;  // the render may end either way (a deep output taken for 8-bit)
};

void check(const std::string& kind, Scene& scene, HostError result, const Expect& want, const Baseline& base) {
    const auto& a = scene.host.accounts();
    const bool ok = (want.anyResult || result == want.result) && a.worldsAlive == 0 && a.suitesHeld == 0 &&
                    a.releaseMismatches == 0 && a.guardFaults == 0 && (want.anyResult || a.badCalls == 0) &&
                    scene.host.allGuardsIntact() && pixelBytes(*scene.input, scene.depth) == scene.inputBefore &&
                    (!want.outputUntouched || scene.out() == scene.outputBefore) &&
                    (!want.outputAsBaseline || scene.out() == base.output);
    if (!want.anyResult) {
        EXPECT_EQ(result, want.result);
    }
    EXPECT_EQ(a.worldsAlive, 0);
    EXPECT_EQ(a.suitesHeld, 0);
    EXPECT_EQ(a.releaseMismatches, 0);
    EXPECT_EQ(a.guardFaults, 0);
    if (!want.anyResult) {
        EXPECT_EQ(a.badCalls, 0);
    }
    EXPECT_TRUE(scene.host.allGuardsIntact());
    EXPECT_TRUE(pixelBytes(*scene.input, scene.depth) == scene.inputBefore) << "input written";
    if (want.outputUntouched) {
        EXPECT_TRUE(scene.out() == scene.outputBefore) << "output written";
    }
    if (want.outputAsBaseline) {
        EXPECT_TRUE(scene.out() == base.output) << "output differs from a clean render";
    }
    Tally& t = tally(kind);
    ++t.injected;
    if (ok) ++t.survived;
}

std::string trace(WorldDepth d, Road r, const RenderCase& c, const std::string& what) {
    const char* road = r == Road::kRender ? ", render" : r == Road::kSmartPart ? ", smart part" : ", editing host";
    return std::string(c.name) + " at depth " + depthName(d) + road + ": " + what;
}

// ---- the sweeps ----

class FaultSweep : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        long injected = 0, survived = 0;
        for (const auto& [kind, t] : gTallies) {
            std::printf("fault sweep: %-34s %6ld injected, %6ld survived\n", kind.c_str(), t.injected, t.survived);
            injected += t.injected;
            survived += t.survived;
        }
        std::printf("fault sweep: %-34s %6ld injected, %6ld survived\n", "total", injected, survived);
        ::testing::Test::RecordProperty("faults_injected", std::to_string(injected));
        ::testing::Test::RecordProperty("faults_survived", std::to_string(survived));
    }
};

TEST_F(FaultSweep, EachWorkingWorldAllocationFails) {
    for (Road r : kRoads)
        for (WorldDepth d : kDepths)
            for (const RenderCase& c : kCases) {
            if (!takes(r, d)) continue;
            const Baseline base = baselineOf(d, r, c);
            // BGRA always has its mask world: the input's reversed alpha.
            const bool inputIsMask = c.settings.dilate >= 1 && c.settings.feather < 1 && r != Road::kEditing;
            EXPECT_EQ(base.worlds, c.copyPath ? 0 : (inputIsMask ? 3 : 4));
            for (int n = 1; n <= base.worlds; ++n) {
                SCOPED_TRACE(trace(d, r, c, "allocation " + std::to_string(n)));
                Scene scene(d, r, c.settings);
                scene.host.faults().failWorldAllocation = n;
                scene.host.faults().worldAllocationError = kWorldError;
                const HostError e = scene.render();
                EXPECT_EQ(scene.host.accounts().worldsAllocated, n - 1);
                EXPECT_EQ(scene.host.accounts().iterates, 0);
                check("working-world allocation", scene, e, {kWorldError, true}, base);
            }
        }
}

TEST_F(FaultSweep, EachHostCopyFails) {
    for (Road r : kRoads)
        for (WorldDepth d : kDepths)
            for (const RenderCase& c : kCases) {
            if (!takes(r, d)) continue;
            const Baseline base = baselineOf(d, r, c);
            EXPECT_GE(base.copies, 1);
            for (int n = 1; n <= base.copies; ++n) {
                SCOPED_TRACE(trace(d, r, c, "copy " + std::to_string(n)));
                Scene scene(d, r, c.settings);
                scene.host.faults().failCopy = n;
                scene.host.faults().copyError = kCopyError;
                const HostError e = scene.render();
                EXPECT_EQ(scene.host.accounts().iterates, 0);
                // The composite never ran, and the host's failed copy wrote nothing.
                check("host copy", scene, e, {kCopyError, true}, base);
            }
        }
}

TEST_F(FaultSweep, IterateFailsAtItsFirstMiddleAndLastRow) {
    for (Road r : kRoads)
        for (WorldDepth d : kDepths)
            for (const RenderCase& c : kCases) {
            if (!takes(r, d)) continue;
            if (c.copyPath) continue;  // no iterate
            // The editing host has no float iterate: the effect's own loop composites.
            if (r == Road::kEditing && d == WorldDepth::kFloat) continue;
            const Baseline base = baselineOf(d, r, c);
            const int64_t outRows = r == Road::kRender ? kHeight : kPart.bottom - kPart.top;
            for (int64_t rows : {int64_t{0}, outRows / 2, outRows - 1}) {
                SCOPED_TRACE(trace(d, r, c, "iterate after " + std::to_string(rows) + " rows"));
                Scene scene(d, r, c.settings);
                scene.host.faults().failIterateAfterRows = rows;
                scene.host.faults().iterateError = kIterateError;
                const HostError e = scene.render();
                // A part is rendered into a world of its own and reaches the output only
                // when the render succeeds.
                check("iterate", scene, e, {kIterateError, rows == 0 || r == Road::kSmartPart}, base);
                if (rows > 0 && r != Road::kSmartPart) {
                    // The rows done before the fault are the finished rows of a clean render.
                    const auto out = scene.out();
                    const std::size_t rowBytes = out.size() / kHeight;
                    EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(rowBytes * rows),
                                           base.output.begin()));
                }
            }
        }
}

// The suites a render uses: the copy path only the copy; otherwise a world suite, the copy
// and the iterate of its depth. None is needed on its own, but "PF World Suite" 2 also
// answers the pixel-format query, without which a deep output is taken for 8-bit.
struct SuiteId {
    const char* name;
    int32_t version;
};
const SuiteId kSuites[] = {
    {kAnsiSuiteName, kAnsiSuiteVersion},
    {kWorldSuiteName, kWorldSuiteVersion1},
    {kWorldSuiteName, kWorldSuiteVersion2},
    {kWorldTransformSuiteName, kWorldTransformSuiteVersion},
    {kIterate8SuiteName, kIterate8SuiteVersion},
    {kIterate16SuiteName, kIterate16SuiteVersion},
    {kIterateFloatSuiteName, kIterateFloatSuiteVersion},
    {kPixelFormatSuiteName, kPixelFormatSuiteVersion},
};

Expect refusalOutcome(const SuiteId& s, WorldDepth d, Road r, const RenderCase& c) {
    // The editing host asks its own suite for the format first, and "PF World Suite" 2 when
    // that is refused: one refusal leaves the other.
    if (r == Road::kEditing) return {kErrNone, false, true};
    const std::string n = s.name;
    const bool formatQuery = n == kWorldSuiteName && s.version == kWorldSuiteVersion2;
    if (formatQuery && d != WorldDepth::k8) {
        // Without the query a deep output is rendered as 8-bit; on the copy path the depth
        // plays no part.
        if (c.copyPath) return {kErrNone, false, true};
        return {kErrNone, false, false, true};
    }
    // Every other suite has another way, with the same bits: version 2 for 8- and 16-bit
    // worlds, the effect's own copy, the composite in the effect's own loop.
    return {kErrNone, false, true};
}

TEST_F(FaultSweep, EachSuiteIsRefused) {
    for (Road r : kRoads)
        for (WorldDepth d : kDepths)
            for (const RenderCase& c : kCases) {
            if (!takes(r, d)) continue;
            const Baseline base = baselineOf(d, r, c);
            for (const SuiteId& s : kSuites) {
                SCOPED_TRACE(trace(d, r, c, std::string("refuse ") + s.name + " " + std::to_string(s.version)));
                Scene scene(d, r, c.settings);
                scene.host.faults().refusedSuites.push_back({s.name, s.version});
                const HostError e = scene.render();
                check("suite refused", scene, e, refusalOutcome(s, d, r, c), base);
            }
            SCOPED_TRACE(trace(d, r, c, "no basic suite"));
            Scene scene(d, r, c.settings);
            scene.host.faults().nullBasicSuite = true;
            const HostError e = scene.render();
            check("suite refused", scene, e, {kErrMissingSuite, true}, base);
        }
}

TEST_F(FaultSweep, EachHeapAllocationOfTheEffectFails) {
    for (Road r : kRoads)
        for (WorldDepth d : kDepths)
            for (const RenderCase& c : kCases) {
            if (!takes(r, d)) continue;
            const Baseline base = baselineOf(d, r, c);
            if (!c.copyPath) {
                EXPECT_GT(base.effectAllocations, 0);
            }
            for (long n = 1; n <= base.effectAllocations; ++n) {
                SCOPED_TRACE(trace(d, r, c, "heap allocation " + std::to_string(n)));
                Scene scene(d, r, c.settings);
                const HostError e = scene.render({true, true, n});
                EXPECT_TRUE(tInjected);
                EXPECT_EQ(scene.host.accounts().iterates, 0);
                check("heap allocation (effect)", scene, e, {kErrOutOfMemory, true}, base);
            }
            // One past the last: nothing fails, and the render is the clean one.
            Scene scene(d, r, c.settings);
            EXPECT_EQ(scene.render({true, true, base.effectAllocations + 1}), kErrNone);
            EXPECT_FALSE(tInjected);
            EXPECT_TRUE(scene.out() == base.output);
        }
}

}  // namespace
}  // namespace corvel::testing
