// The standalone host on its own, driven by a scripted stand-in for the effect: guard
// bytes, padding, the world records it hands out, the iterates' coverage and threads, the
// suites' bookkeeping, the traps in every slot the effect must never call, and that every
// injected fault fires at the call it names.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "corvel/standalone/standalone_host.h"
#include "world_fill.h"

namespace corvel::testing {
namespace {

using standalone::Faults;
using standalone::Host;
using standalone::Registration;

// What the stand-in effect does on its next EffectMain call on this thread.
using Script = std::function<HostError(const InData*, OutData*, ParamDef**, EffectWorld*, void*)>;
thread_local Script tScript;
// The registration counterpart of tScript, with the same per-thread rule. A test sets it just
// before Host::registerEffect and clears it afterwards.
thread_local std::function<HostError(void*, RegisterEffectFunc)> tRegisterScript;
// Thread-local state outlives a test case, so it has to be reset before each smart render. The
// first call of the script sets it.
thread_local bool tRenderPhase = false;  // the smart tests: pre-render has been sent

// The command number is dropped, so one script answers whatever command the host sends. A script
// that has to tell commands apart must do so by its own state, as the smart tests do with
// tRenderPhase. With no script set the command succeeds and does nothing.
extern "C" HostError fakeEffectMain(int32_t, const InData* in, OutData* out, ParamDef** params, EffectWorld* output,
                                    void* extra) {
    return tScript ? tScript(in, out, params, output, extra) : kErrNone;
}

// Only the context and the host's callback reach the script. What the callback returns travels
// back through here as the result of Host::registerEffect, which is how an injected registration
// result can be observed.
extern "C" HostError fakeRegistration(void* context, RegisterEffectFunc fn, void*, const char*, const char*) {
    return tRegisterScript ? tRegisterScript(context, fn) : kErrNone;
}

// Runs `script` as the effect's handling of one command.
HostError run(Host& host, Script script, EffectWorld* output = nullptr) {
    // The script is installed for this one command only. A script must not call run() itself: that
    // would assign to tScript while the function object it holds is still executing.
    tScript = std::move(script);
    OutData out{};
    // Params and extra are null here, so scripts run this way may use only InData, OutData and the
    // output passed in. Tests that need parameters or the smart commands' extra data set tScript
    // themselves and call render, paramsSetup or smartRender.
    const HostError e = host.command(kCmdRender, &out, nullptr, output, nullptr);
    // The scripts capture the test's locals by reference, so none may stay installed once the test
    // has moved on. Clearing it also makes a later command without a script a plain success.
    tScript = nullptr;
    return e;
}

// The cast is unchecked: Suite has to be the struct that belongs to this name and version. A
// refused suite comes back as null, and each successful call has to be matched by a releaseSuite
// with the same name and version, or suitesHeld stays above zero.
template <class Suite>
const Suite* acquire(const InData* in, const char* name, int32_t version) {
    const void* s = nullptr;
    if (in->basicSuite->acquireSuite(name, version, &s) != kErrNone) return nullptr;
    return static_cast<const Suite*>(s);
}

// The loops over this array run each check once per depth, so a test's expected sizes have to be
// computed from pixelSize(d) and not from a fixed pixel width.
const WorldDepth kDepths[] = {WorldDepth::k8, WorldDepth::k16, WorldDepth::kFloat};

// ---- the fields the host fills in a world record, read at the host's offsets ----

int32_t int32At(const void* record, std::size_t offset) {
    // Copying the bytes reads the field wherever it lies, without alignment or aliasing trouble,
    // and without going through the declared struct. A member moved by accident therefore shows up
    // as a wrong value.
    int32_t v;
    std::memcpy(&v, static_cast<const unsigned char*>(record) + offset, sizeof v);
    return v;
}

// World flags at 16 (1 deep, 2 writeable), width and height at 36 and 40, the extent hint
// at 44 (left, top, right, bottom), the pixel aspect ratio at 88 (numerator, denominator).
void expectWorldRecord(const EffectWorld& w, bool deep, bool writeable) {
    // The two flags add up: a 16-bit world made for the effect has 3, an 8-bit or float one has 2,
    // and an 8-bit input world has 0. Float worlds do not carry the deep bit.
    EXPECT_EQ(int32At(&w, 16), (deep ? 1 : 0) | (writeable ? 2 : 0)) << "world flags";
    // The extent is compared with the record's own width and height, so this shows that the fields
    // agree with each other. A caller that cares about the actual size has to check it separately.
    const int32_t width = int32At(&w, 36), height = int32At(&w, 40);
    EXPECT_EQ(int32At(&w, 44), 0) << "extent left";
    EXPECT_EQ(int32At(&w, 48), 0) << "extent top";
    EXPECT_EQ(int32At(&w, 52), width) << "extent right";
    EXPECT_EQ(int32At(&w, 56), height) << "extent bottom";
    EXPECT_EQ(int32At(&w, 88), 1) << "pixel aspect numerator";
    EXPECT_EQ(static_cast<uint32_t>(int32At(&w, 92)), 1u) << "pixel aspect denominator";
}

// What the host's pixel-format query reports for `w`, asked from inside a command; 0 when
// the query fails.
uint32_t reportedFormat(Host& host, const EffectWorld* w) {
    // Zero stands for failure, and it is put back after a failed query, so a value written by a
    // failing call cannot pass for a format. No format code used in these tests is zero.
    uint32_t format = 0;
    run(host, [&](const InData* in, OutData*, ParamDef**, EffectWorld*, void*) {
        auto* ws = acquire<WorldSuite2>(in, kWorldSuiteName, 2);
        if (ws->getPixelFormat(w, &format) != kErrNone) format = 0;
        in->basicSuite->releaseSuite(kWorldSuiteName, 2);
        return kErrNone;
    });
    return format;
}

// ---- worlds and guard bytes ----

TEST(StandaloneWorlds, LayoutIsClearedPaddedAndAligned) {
    Host host(fakeEffectMain, fakeRegistration);
    for (WorldDepth d : kDepths) {
        for (int32_t padding : {0, 1, 16, 40}) {
            EffectWorld* w = host.newWorld(d, 7, 5, padding);
            // The host rounds the requested padding up to a multiple of 16: 0 stays 0, 1 becomes
            // 16, 16 stays 16 and 40 becomes 48. A 7-pixel 8-bit row with padding 40 thus takes 28
            // + 48 = 76 bytes.
            const int32_t padded = (padding + 15) / 16 * 16;
            EXPECT_EQ(w->rowbytes, 7 * standalone::pixelSize(d) + padded);
            EXPECT_EQ(w->width, 7);
            EXPECT_EQ(w->height, 5);
            // Only the start of the pixels is held to 16 bytes. With 8-bit rows of 28 or 44 bytes
            // the second row already starts off that boundary, so code must not assume aligned
            // rows.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(w->data) % 16, 0u);
            // ASSERT stops at the first wrong byte; an EXPECT would report each byte of a world
            // that was not cleared.
            for (unsigned char b : pixelBytes(*w, d)) ASSERT_EQ(b, 0);
            EXPECT_TRUE(host.guardsIntact(w));
        }
    }
}

TEST(StandaloneWorlds, GuardsCatchEveryOverwriteOutsideThePixels) {
    struct Case {
        const char* what;
        std::ptrdiff_t offset;  // from the data address; rowbytes = 7*4 + 16 = 44
    };
    // With 44-byte rows, 2 * 44 - 1 = 87 is the last padding byte of row 1, 4 * 44 + 28 = 204 the
    // first padding byte of row 4, and 220 the first byte after the world. The offsets -64 and 283
    // require guards of at least 64 bytes on both sides.
    const Case cases[] = {
        {"byte before the first row", -1},
        {"far before the first row", -64},
        {"padding of the first row", 28},
        {"last byte of a row's padding", 2 * 44 - 1},
        {"padding of the last row", 4 * 44 + 28},
        {"byte after the last row", 5 * 44},
        {"far after the last row", 5 * 44 + 63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new host for each case, so damage done in one case cannot make the next one pass.
        Host host(fakeEffectMain, fakeRegistration);
        EffectWorld* w = host.newWorld(WorldDepth::k8, 7, 5, 16);
        ASSERT_EQ(w->rowbytes, 44);
        // Flipping one bit of the byte found there changes it whatever guard value the host uses.
        // Storing a constant could happen to write the guard value itself and leave nothing to
        // detect.
        auto* p = static_cast<unsigned char*>(w->data) + c.offset;
        *p = static_cast<unsigned char>(*p ^ 0x10);
        EXPECT_FALSE(host.guardsIntact(w));
        EXPECT_FALSE(host.allGuardsIntact());
    }
}

TEST(StandaloneWorlds, WritingEveryPixelLeavesGuardsIntact) {
    Host host(fakeEffectMain, fakeRegistration);
    for (WorldDepth d : kDepths) {
        // Padding 24 is rounded up to 32 and has to hold its guard bytes while the loop fills just
        // the pixel part of each row, width times pixel size.
        EffectWorld* w = host.newWorld(d, 9, 4, 24);
        for (int32_t y = 0; y < w->height; ++y)
            std::memset(rowOf(*w, y), 0xFF, static_cast<std::size_t>(w->width * standalone::pixelSize(d)));
        EXPECT_TRUE(host.guardsIntact(w));
    }
    EXPECT_TRUE(host.allGuardsIntact());
    // A record this host did not make is reported as not intact, so a mistaken pointer in a test
    // fails the check instead of passing it.
    EffectWorld unknown{};
    EXPECT_FALSE(host.guardsIntact(&unknown));
}

// ---- world suites ----

TEST(StandaloneWorldSuite, FlagsPickDepthAndClearing) {
    struct Case {
        int32_t flags;
        HostError result;
        uint32_t format;
        unsigned char firstByte;
    };
    // In the flags, 1 asks for clearing and 2 for 16 bits a channel, so 3 gives a cleared 16-bit
    // world and 0 an 8-bit one. Uncleared worlds are filled with 0xCD, which makes a read of unset
    // pixels repeatable. A bit outside these two, such as 4, is refused.
    const Case cases[] = {
        {1, kErrNone, kPixelFormatArgb32, 0},     {3, kErrNone, kPixelFormatArgb64, 0},
        {0, kErrNone, kPixelFormatArgb32, 0xCD},  {2, kErrNone, kPixelFormatArgb64, 0xCD},
        {4, kErrBadCallbackParam, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        Host host(fakeEffectMain, fakeRegistration);
        // The script returns the result of newWorld, which comes back through the command, so one
        // comparison covers the refused case as well. The checks inside run only when a world was
        // made.
        EXPECT_EQ(run(host,
                      [&](const InData* in, OutData*, ParamDef**, EffectWorld*, void*) {
                          auto* ws = acquire<WorldSuite1>(in, kWorldSuiteName, 1);
                          // Version 1 has no format query, so version 2 is asked about a world
                          // that version 1 made. This holds both versions to one shared record of
                          // worlds.
                          auto* query = acquire<WorldSuite2>(in, kWorldSuiteName, 2);
                          EffectWorld w{};
                          const HostError e = ws->newWorld(in->effectRef, 6, 3, c.flags, &w);
                          if (e == kErrNone) {
                              uint32_t format = 0;
                              EXPECT_EQ(query->getPixelFormat(&w, &format), kErrNone);
                              EXPECT_EQ(format, c.format);
                              expectWorldRecord(w, c.format == kPixelFormatArgb64, true);
                              EXPECT_EQ(static_cast<unsigned char*>(w.data)[0], c.firstByte);
                              EXPECT_EQ(host.accounts().worldsAlive, 1);
                              ws->disposeWorld(in->effectRef, &w);
                          }
                          in->basicSuite->releaseSuite(kWorldSuiteName, 1);
                          in->basicSuite->releaseSuite(kWorldSuiteName, 2);
                          return e;
                      }),
                  c.result);
        EXPECT_EQ(host.accounts().worldsAlive, 0);
        EXPECT_EQ(host.accounts().suitesHeld, 0);
    }
}

// Worlds below and above the size from which the host fills and copies past the caches;
// the large one has rows that start on 4-byte boundaries only.
struct WorldSize {
    int32_t width, height;
};
// At 4 bytes a pixel these are 140 and 8,408,400 bytes. Whoever changes the sizes has to keep one
// on each side of the host's threshold, or one of its two ways of filling and copying goes
// untested.
const WorldSize kWorldSizes[] = {{7, 5}, {1001, 2100}};

// The host keeps a disposed world's memory for the next world of the same size: that
// world must again be cleared (or filled with the uncleared byte), with fresh guards.
TEST(StandaloneWorldSuite, ReusedMemoryIsClearedAgainWithIntactGuards) {
    for (const WorldSize size : kWorldSizes) {
        SCOPED_TRACE(size.width);
        Host host(fakeEffectMain, fakeRegistration);
        run(host, [&](const InData* in, OutData*, ParamDef**, EffectWorld*, void*) {
            auto* ws = acquire<WorldSuite1>(in, kWorldSuiteName, 1);
            // The order matters: the first world starts on new memory, the second has to turn
            // scribbled memory into 0xCD, and the third has to clear it again. The casts give the
            // list a single element type.
            for (const int32_t flags : {int32_t{kNewWorldClear}, int32_t{0}, int32_t{kNewWorldClear}}) {
                SCOPED_TRACE(flags);
                EffectWorld w{};
                EXPECT_EQ(ws->newWorld(in->effectRef, size.width, size.height, flags, &w), kErrNone);
                const unsigned char expected = flags ? 0 : 0xCD;
                // Wrong bytes are counted and checked once per world. An expectation for each of
                // some eight million bytes would be slow and would flood the log on a failure.
                int wrong = 0;
                for (int32_t y = 0; y < w.height; ++y) {
                    auto* row =
                        static_cast<unsigned char*>(w.data) + static_cast<std::ptrdiff_t>(y) * w.rowbytes;
                    for (int32_t i = 0; i < w.width * 4; ++i) wrong += row[i] != expected;
                    // Scribble over the pixels and one padding byte: the next world must not see it.
                    std::memset(row, 0x5A, static_cast<std::size_t>(w.width) * 4 + 1);
                }
                EXPECT_EQ(wrong, 0);
                // The scribble runs one byte into the padding of each row, so the guards must read
                // as damaged here. After disposal the check passes again, because it covers only
                // worlds that are still alive.
                EXPECT_FALSE(host.allGuardsIntact());
                ws->disposeWorld(in->effectRef, &w);
                EXPECT_TRUE(host.allGuardsIntact());
            }
            in->basicSuite->releaseSuite(kWorldSuiteName, 1);
            return kErrNone;
        });
        EXPECT_EQ(host.accounts().worldsAlive, 0);
        // One fault for each of the three disposed worlds, not one for each damaged row or byte.
        EXPECT_EQ(host.accounts().guardFaults, 3);
    }
}

TEST(StandaloneWorldSuite, Version2MakesClearedFloatWorldsAndReportsFormats) {
    Host host(fakeEffectMain, fakeRegistration);
    EffectWorld* caller = host.newWorld(WorldDepth::k16, 4, 4);
    EXPECT_TRUE(host.setReportedPixelFormat(caller, 0x12345678));  // the query reports the code set
    run(host, [&](const InData* in, OutData*, ParamDef**, EffectWorld*, void*) {
        auto* ws = acquire<WorldSuite2>(in, kWorldSuiteName, 2);
        EffectWorld w{};
        EXPECT_EQ(ws->newWorld(in->effectRef, 5, 2, 1, kPixelFormatArgb128, &w), kErrNone);
        EXPECT_EQ(w.rowbytes, 5 * 16 + 32);  // the default working padding
        expectWorldRecord(w, false, true);
        uint32_t format = 0;
        EXPECT_EQ(ws->getPixelFormat(&w, &format), kErrNone);
        EXPECT_EQ(format, kPixelFormatArgb128);
        EXPECT_EQ(ws->getPixelFormat(caller, &format), kErrNone);
        EXPECT_EQ(format, 0x12345678u);
        // The refused call is given the record of a living world on purpose. It has to leave that
        // record alone, since the next line disposes of the first world through it.
        EXPECT_EQ(ws->newWorld(in->effectRef, 5, 2, 1, 0x31313131, &w), kErrBadCallbackParam);
        EXPECT_EQ(ws->disposeWorld(in->effectRef, &w), kErrNone);
        EXPECT_EQ(ws->disposeWorld(in->effectRef, caller), kErrBadCallbackParam);  // not the effect's to dispose
        in->basicSuite->releaseSuite(kWorldSuiteName, 2);
        return kErrNone;
    });
    // Only the effect's successful request counts as an allocation, so the caller's world does not
    // appear here. The two bad calls are the unknown format and the attempt to dispose of the
    // caller's world.
    EXPECT_EQ(host.accounts().worldsAllocated, 1);
    EXPECT_EQ(host.accounts().worldsAlive, 0);
    EXPECT_EQ(host.accounts().badCalls, 2);
}

TEST(StandaloneWorldSuite, NthAllocationFailsAcrossBothVersions) {
    Host host(fakeEffectMain, fakeRegistration);
    // The count starts at 1 and runs over both versions of the suite, so the failing call is the
    // second one made through version 1. Only that one call fails; the fourth succeeds again.
    host.faults().failWorldAllocation = 3;
    host.faults().worldAllocationError = 77;
    std::vector<HostError> results;
    run(host, [&](const InData* in, OutData*, ParamDef**, EffectWorld*, void*) {
        auto* ws1 = acquire<WorldSuite1>(in, kWorldSuiteName, 1);
        auto* ws2 = acquire<WorldSuite2>(in, kWorldSuiteName, 2);
        EffectWorld w[4]{};
        results.push_back(ws1->newWorld(in->effectRef, 3, 3, 1, &w[0]));
        results.push_back(ws2->newWorld(in->effectRef, 3, 3, 1, kPixelFormatArgb128, &w[1]));
        results.push_back(ws1->newWorld(in->effectRef, 3, 3, 1, &w[2]));
        results.push_back(ws1->newWorld(in->effectRef, 3, 3, 3, &w[3]));
        EXPECT_EQ(host.accounts().worldsAlive, 3);
        // Index 2 is left out because its allocation failed and there is no world to give back.
        // Index 1 was made by version 2 and is disposed of through version 1, which has to accept
        // it.
        for (int i : {0, 1, 3}) ws1->disposeWorld(in->effectRef, &w[i]);
        in->basicSuite->releaseSuite(kWorldSuiteName, 1);
        in->basicSuite->releaseSuite(kWorldSuiteName, 2);
        return kErrNone;
    });
    EXPECT_EQ(results, (std::vector<HostError>{0, 0, 77, 0}));
    EXPECT_EQ(host.accounts().worldsAlive, 0);
    // Calls are counted whether or not they succeed, hence 4 here against 3 worlds made. A test
    // can use this count to learn how many allocation points there are to fail.
    EXPECT_EQ(host.accounts().worldAllocationCalls, 4);
}

TEST(StandaloneWorldSuite, DisposalCountsDamagedGuards) {
    Host host(fakeEffectMain, fakeRegistration);
    run(host, [&](const InData* in, OutData*, ParamDef**, EffectWorld*, void*) {
        auto* ws = acquire<WorldSuite1>(in, kWorldSuiteName, 1);
        EffectWorld w{};
        ws->newWorld(in->effectRef, 4, 2, 1, &w);
        static_cast<unsigned char*>(w.data)[4 * 4] = 1;  // first padding byte of row 0
        EXPECT_FALSE(host.allGuardsIntact());
        ws->disposeWorld(in->effectRef, &w);
        in->basicSuite->releaseSuite(kWorldSuiteName, 1);
        return kErrNone;
    });
    // Once a world is disposed of, allGuardsIntact no longer covers it. This count is then the
    // remaining trace of an overwrite in a working world, so tests of the effect have to check
    // both.
    EXPECT_EQ(host.accounts().guardFaults, 1);
}

// ---- the world records ----

TEST(StandaloneWorldRecords, CallerWorldsAreWriteableOnlyOnceHandedOutAsTheOutput) {
    for (WorldDepth d : kDepths) {
        SCOPED_TRACE(depthName(d));
        const bool deep = d == WorldDepth::k16;
        Host host(fakeEffectMain, fakeRegistration);
        EffectWorld* input = host.newWorld(d, 6, 4, 16);
        EffectWorld* output = host.newWorld(d, 6, 4);
        expectWorldRecord(*input, deep, false);
        expectWorldRecord(*output, deep, false);
        ParamDef layer{};
        layer.paramType = kParamLayer;
        // This copies the record, not the pixels: the parameter's data pointer still leads to the
        // input world's memory.
        layer.u.layer = *input;
        ParamDef* params[] = {&layer};
        int renders = 0;
        // The script is set by hand because render sends the command itself, with the parameters
        // and the output. It captures locals by reference, so it is cleared right after the call.
        tScript = [&](const InData*, OutData*, ParamDef**, EffectWorld* out, void*) {
            ++renders;
            EXPECT_EQ(out, output);
            expectWorldRecord(*out, deep, true);
            return kErrNone;
        };
        EXPECT_EQ(host.render(params, output), kErrNone);
        tScript = nullptr;
        // Without this count the checks inside the script could be skipped unnoticed if render
        // returned without calling the effect.
        EXPECT_EQ(renders, 1);
        expectWorldRecord(*input, deep, false);
        expectWorldRecord(*output, deep, true);
        EXPECT_TRUE(host.guardsIntact(output));  // still the host's world after the flag
    }
}

TEST(StandaloneWorldRecords, Version2WorldsAreWriteableAndDeepOnlyAt16Bit) {
    struct Case {
        uint32_t format;
        uint8_t clear;
        bool deep;
    };
    // The codes are the literal numbers for argb, ae16 and ae32 with the first letter in the
    // lowest byte. Since they are not the named constants, a change to those constants fails here
    // instead of being followed silently.
    const Case cases[] = {
        {0x62677261u, 0, false}, {0x62677261u, 1, false}, {0x36316561u, 0, true},
        {0x36316561u, 1, true},  {0x32336561u, 0, false}, {0x32336561u, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + " clear " + std::to_string(c.clear));
        Host host(fakeEffectMain, fakeRegistration);
        run(host, [&](const InData* in, OutData*, ParamDef**, EffectWorld*, void*) {
            auto* ws = acquire<WorldSuite2>(in, kWorldSuiteName, 2);
            EffectWorld w{};
            EXPECT_EQ(ws->newWorld(in->effectRef, 3, 5, c.clear, c.format, &w), kErrNone);
            expectWorldRecord(w, c.deep, true);
            uint32_t format = 0;
            EXPECT_EQ(ws->getPixelFormat(&w, &format), kErrNone);
            EXPECT_EQ(format, c.format);
            EXPECT_EQ(ws->disposeWorld(in->effectRef, &w), kErrNone);
            in->basicSuite->releaseSuite(kWorldSuiteName, 2);
            return kErrNone;
        });
        EXPECT_EQ(host.accounts().worldsAllocated, 1);
        EXPECT_EQ(host.accounts().worldsAlive, 0);
        EXPECT_EQ(host.accounts().badCalls, 0);
    }
}

TEST(StandaloneWorldRecords, PixelFormatQueryReportsTheDepthOrTheCodeSet) {
    Host host(fakeEffectMain, fakeRegistration);
    EffectWorld* worlds[] = {host.newWorld(WorldDepth::k8, 2, 2), host.newWorld(WorldDepth::k16, 2, 2),
                             host.newWorld(WorldDepth::kFloat, 2, 2)};
    const uint32_t codes[] = {0x62677261u, 0x36316561u, 0x32336561u};  // "argb", "ae16", "ae32"
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reportedFormat(host, worlds[i]), codes[i]) << i;

    // The first letter goes into the lowest byte: x, y, z, w are 0x78, 0x79, 0x7A, 0x77, which
    // gives 0x777A7978. The other two worlds are asked again to show that the setting belongs to
    // one world.
    const uint32_t odd = CORVEL_FOURBYTES('x', 'y', 'z', 'w');
    EXPECT_TRUE(host.setReportedPixelFormat(worlds[1], odd));
    EXPECT_EQ(reportedFormat(host, worlds[1]), 0x777A7978u);
    EXPECT_EQ(reportedFormat(host, worlds[0]), codes[0]);
    EXPECT_EQ(reportedFormat(host, worlds[2]), codes[2]);
    // The host keeps the world's real depth for its own checks.
    EffectWorld* deep = host.newWorld(WorldDepth::k16, 2, 2);
    // worlds[1] now reports an unknown code, yet copying it to a plain 16-bit world has to
    // succeed. If the host compared reported codes instead of depths, it would refuse the copy.
    EXPECT_EQ(run(host,
                  [&](const InData* in, OutData*, ParamDef**, EffectWorld*, void*) {
                      auto* t = acquire<WorldTransformSuite1>(in, kWorldTransformSuiteName, 1);
                      const HostError e = t->copy(in->effectRef, worlds[1], deep, nullptr, nullptr);
                      in->basicSuite->releaseSuite(kWorldTransformSuiteName, 1);
                      return e;
                  }),
              kErrNone);

    // The record equals that of a real world except for its data address, moved by 4 bytes.
    // Matching size and flags therefore must not be enough for the host to accept a world.
    EffectWorld unknown = *worlds[0];
    unknown.data = static_cast<unsigned char*>(unknown.data) + 4;
    EXPECT_FALSE(host.setReportedPixelFormat(&unknown, odd));
    EXPECT_FALSE(host.setReportedPixelFormat(nullptr, odd));
    EXPECT_EQ(reportedFormat(host, &unknown), 0u);  // refused: not a world of this host
    // Only the query made through the suite counts as a bad call of the effect. The two refused
    // setReportedPixelFormat calls come from the test's side and just return false.
    EXPECT_EQ(host.accounts().badCalls, 1);
}

// ---- copy ----

TEST(StandaloneCopy, CopiesPixelsNeverPadding) {
    for (const WorldSize size : {WorldSize{11, 6}, kWorldSizes[1]})
        for (WorldDepth d : kDepths) {
            SCOPED_TRACE(std::string(depthName(d)) + " " + std::to_string(size.width));
            Host host(fakeEffectMain, fakeRegistration);
            // The padding differs, so the rows are of different length: at 11 pixels and 8 bits 44
            // bytes in the source and 44 + 48 = 92 in the destination. Copying the world as one
            // block would misplace rows and hit guard bytes.
            EffectWorld* src = host.newWorld(d, size.width, size.height, 0);
            EffectWorld* dst = host.newWorld(d, size.width, size.height, 40);
            fillRandom(*src, d, 5);
            EXPECT_EQ(run(host,
                          [&](const InData* in, OutData*, ParamDef**, EffectWorld*, void*) {
                              auto* t = acquire<WorldTransformSuite1>(in, kWorldTransformSuiteName, 1);
                              const HostError e = t->copy(in->effectRef, src, dst, nullptr, nullptr);
                              in->basicSuite->releaseSuite(kWorldTransformSuiteName, 1);
                              return e;
                          }),
                      kErrNone);
            // pixelBytes returns the rows packed without padding, so worlds with different
            // rowbytes can be compared directly.
            EXPECT_EQ(pixelBytes(*dst, d), pixelBytes(*src, d));
            EXPECT_TRUE(host.allGuardsIntact());
        }
}

TEST(StandaloneCopy, RefusesMismatchedWorldsAndFailsTheNthCopy) {
    Host host(fakeEffectMain, fakeRegistration);
    EffectWorld* a = host.newWorld(WorldDepth::k8, 4, 4);
    EffectWorld* b = host.newWorld(WorldDepth::k8, 4, 4);
    EffectWorld* narrow = host.newWorld(WorldDepth::k8, 3, 4);
    EffectWorld* deep = host.newWorld(WorldDepth::k16, 4, 4);
    fillRandom(*a, WorldDepth::k8, 1);
    const auto before = pixelBytes(*b, WorldDepth::k8);
    // Refused calls count too: the copy to the narrow world is the first, so the fault falls on
    // the otherwise valid second one. Reordering the calls below moves the fault to another copy.
    host.faults().failCopy = 2;
    host.faults().copyError = 9;
    std::vector<HostError> results;
    run(host, [&](const InData* in, OutData*, ParamDef**, EffectWorld*, void*) {
        auto* t = acquire<WorldTransformSuite1>(in, kWorldTransformSuiteName, 1);
        results.push_back(t->copy(in->effectRef, a, narrow, nullptr, nullptr));
        results.push_back(t->copy(in->effectRef, a, b, nullptr, nullptr));  // the 2nd copy: fault
        EXPECT_EQ(pixelBytes(*b, WorldDepth::k8), before);
        results.push_back(t->copy(in->effectRef, a, deep, nullptr, nullptr));
        const HostRect part{1, 1, 3, 4};  // 2x3, to the whole 4x4: it would have to scale
        results.push_back(t->copy(in->effectRef, a, b, &part, nullptr));
        results.push_back(t->copy(in->effectRef, a, b, nullptr, nullptr));
        in->basicSuite->releaseSuite(kWorldTransformSuiteName, 1);
        return kErrNone;
    });
    EXPECT_EQ(results, (std::vector<HostError>{kErrBadCallbackParam, 9, kErrBadCallbackParam,
                                               kErrBadCallbackParam, kErrNone}));
    EXPECT_EQ(pixelBytes(*b, WorldDepth::k8), pixelBytes(*a, WorldDepth::k8));
    // All five calls are counted, the three refused ones and the injected failure included.
    EXPECT_EQ(host.accounts().copies, 5);
}

TEST(StandaloneCopy, CopiesPartsOfTheSameSizeAndRefusesPartsOutsideTheWorld) {
    Host host(fakeEffectMain, fakeRegistration);
    EffectWorld* a = host.newWorld(WorldDepth::k16, 5, 4, 8);
    EffectWorld* b = host.newWorld(WorldDepth::k16, 3, 2);
    fillRandom(*a, WorldDepth::k16, 1);
    fillRandom(*b, WorldDepth::k16, 2);
    const auto before = pixelBytes(*b, WorldDepth::k16);
    std::vector<HostError> results;
    run(host, [&](const InData* in, OutData*, ParamDef**, EffectWorld*, void*) {
        auto* t = acquire<WorldTransformSuite1>(in, kWorldTransformSuiteName, 1);
        // The rectangles are left, top, right, bottom. `outside` is 3 by 2 like its target, but
        // its right edge 6 lies beyond the width of 5, so only its position can be the reason for
        // refusal. `from` and `into` are both 2 by 2.
        const HostRect outside{3, 2, 6, 4}, to{0, 0, 3, 2}, from{2, 1, 4, 3}, into{1, 0, 3, 2};
        results.push_back(t->copy(in->effectRef, a, b, &outside, &to));
        results.push_back(t->copy(in->effectRef, a, b, &from, &into));
        in->basicSuite->releaseSuite(kWorldTransformSuiteName, 1);
        return kErrNone;
    });
    EXPECT_EQ(results, (std::vector<HostError>{kErrBadCallbackParam, kErrNone}));
    // b's column 0 as it was; columns 1-2 from a's (2..3, 1..2).
    for (int32_t y = 0; y < 2; ++y) {
        // A 16-bit pixel is 8 bytes or four uint16 values. In `before` a packed row is 3 * 8 = 24
        // bytes and its first 8 are column 0. got + 4 is column 1 of b, src + 8 is column 2 of a,
        // and 16 bytes are two pixels.
        const auto* got = reinterpret_cast<const uint16_t*>(rowOf(*b, y));
        const auto* src = reinterpret_cast<const uint16_t*>(rowOf(*a, y + 1));
        EXPECT_EQ(std::memcmp(got, before.data() + static_cast<std::size_t>(y) * 24, 8), 0);
        EXPECT_EQ(std::memcmp(got + 4, src + 8, 16), 0);
    }
}

// ---- iterates ----

struct Coverage {
    const EffectWorld* src;
    // Atomic because the host's worker threads write here together. The vector needs at least
    // width times height entries: coverPixel indexes it with y * width + x and checks no bounds.
    std::vector<std::atomic<int>>* hits;
    int32_t width;
    std::atomic<bool> srcPointerOk{true};  // only ever cleared, from any worker
    // At -1 no pixel matches, so by default coverPixel reports success everywhere. Both
    // coordinates have to be set to make one pixel fail.
    int32_t failAtX = -1, failAtY = -1;
    HostError failWith = 0;
};

// One template serves all three depths through the pixel type. It runs on several threads at once,
// so it touches only its own output pixel and the atomics in Coverage.
template <class Pixel>
HostError coverPixel(void* refcon, int32_t x, int32_t y, Pixel* in, Pixel* out) {
    auto* c = static_cast<Coverage*>(refcon);
    (*c->hits)[static_cast<std::size_t>(y * c->width + x)].fetch_add(1);
    // The callback must be given the address of the source pixel itself, not of a temporary copy:
    // the row's start plus x pixels. The flag is checked once after the iterate, instead of
    // raising an expectation from a worker thread.
    if (reinterpret_cast<unsigned char*>(in) != rowOf(*c->src, y) + x * static_cast<int32_t>(sizeof(Pixel)))
        c->srcPointerOk = false;
    *out = *in;
    out->red = static_cast<decltype(out->red)>(x);
    out->green = static_cast<decltype(out->green)>(y);
    // The error comes last, so the failing pixel is still counted and written. Tests can then tell
    // it from the pixels after it, which must not be visited.
    if (x == c->failAtX && y == c->failAtY) return c->failWith;
    return kErrNone;
}

// Runs the iterate of depth `d` from `src` to `dst` inside one command.
HostError runIterate(Host& host, WorldDepth d, EffectWorld* src, EffectWorld* dst, Coverage* c) {
    return run(host, [&](const InData* in, OutData*, ParamDef**, EffectWorld*, void*) {
        HostError e = kErrNone;
        // The suite is picked by `d`, not by the worlds' real depth, so a test can hand an iterate
        // worlds that do not fit it. The suite pointers are used without a null check, so the
        // iterate suites must not be refused here.
        switch (d) {
            case WorldDepth::k8:
                e = acquire<Iterate8Suite2>(in, kIterate8SuiteName, 2)
                        ->iterate(in, 0, dst->height, src, nullptr, c, &coverPixel<Pixel8>, dst);
                in->basicSuite->releaseSuite(kIterate8SuiteName, 2);
                break;
            case WorldDepth::k16:
                e = acquire<Iterate16Suite1>(in, kIterate16SuiteName, 1)
                        ->iterate(in, 0, dst->height, src, nullptr, c, &coverPixel<Pixel16>, dst);
                in->basicSuite->releaseSuite(kIterate16SuiteName, 1);
                break;
            case WorldDepth::kFloat:
                e = acquire<IterateFloatSuite1>(in, kIterateFloatSuiteName, 1)
                        ->iterate(in, 0, dst->height, src, nullptr, c, &coverPixel<PixelFloat>, dst);
                in->basicSuite->releaseSuite(kIterateFloatSuiteName, 1);
                break;
        }
        return e;
    });
}

TEST(StandaloneIterate, EachPixelOnceWithAnyThreadCount) {
    for (WorldDepth d : kDepths) {
        // 40 threads are more than the 17 rows, which covers threads left without a row. 3 does
        // not divide 17 and covers an uneven split.
        for (int threads : {1, 2, 3, 8, 40}) {
            SCOPED_TRACE(std::string(depthName(d)) + " threads " + std::to_string(threads));
            Host host(fakeEffectMain, fakeRegistration);
            host.setIterateThreads(threads);
            EffectWorld* src = host.newWorld(d, 13, 17, 16);
            EffectWorld* dst = host.newWorld(d, 13, 17, 32);
            fillRandom(*src, d, 3);
            std::vector<std::atomic<int>> hits(13 * 17);
            Coverage c{src, &hits, 13};
            EXPECT_EQ(runIterate(host, d, src, dst, &c), kErrNone);
            for (auto& h : hits) ASSERT_EQ(h.load(), 1);
            EXPECT_TRUE(c.srcPointerOk);
            EXPECT_EQ(host.accounts().pixelsIterated, 13 * 17);
            EXPECT_TRUE(host.allGuardsIntact());
        }
    }
}

// Generic iteration inside one command: every i once, on thread indexes below the host's
// thread count, index 0 being the calling thread; "once per processor" once per thread; the
// first non-zero result returned; a refusal calls nothing.
struct GenericCalls {
    // Indexed by the iteration number, not the thread. Atomics cannot be moved, so the vector
    // cannot grow later and has to be constructed with at least as many entries as there will be
    // iterations.
    std::vector<std::atomic<int>> hits;
    std::atomic<int32_t> maxThread{0};
    std::atomic<int32_t> seenCount{0};
    std::atomic<bool> indexZeroElsewhere{false};
    std::thread::id caller;
    int32_t failAt = -1;
    explicit GenericCalls(std::size_t n) : hits(n) {}
};

HostError genericCall(void* refcon, int32_t thread, int32_t i, int32_t iterations) {
    auto& c = *static_cast<GenericCalls*>(refcon);
    c.hits[static_cast<std::size_t>(i)].fetch_add(1);
    int32_t m = c.maxThread.load();
    // This raises the maximum without a lock. When another thread stored a value in between, the
    // exchange fails and loads that value into m. The loop then tries again if this thread's index
    // is still larger and ends otherwise, so a smaller index does not overwrite a larger one.
    while (thread > m && !c.maxThread.compare_exchange_weak(m, thread)) {
    }
    c.seenCount.store(iterations);
    // Index 0 belongs to the thread that called the service. Other indexes are not tied to any
    // thread here, and the converse, the caller running under another index, is not tested.
    if (thread == 0 && std::this_thread::get_id() != c.caller) c.indexZeroElsewhere.store(true);
    return i == c.failAt ? 17 : kErrNone;
}

HostError runGeneric(Host& host, int32_t iterations, GenericCalls* c) {
    return run(host, [&](const InData* in, OutData*, ParamDef**, EffectWorld*, void*) {
        // Taken inside the command, since index 0 has to be the thread that calls iterateGeneric,
        // whichever thread the host runs commands on.
        c->caller = std::this_thread::get_id();
        const HostError e = acquire<Iterate8Suite2>(in, kIterate8SuiteName, 2)->iterateGeneric(iterations, c, &genericCall);
        in->basicSuite->releaseSuite(kIterate8SuiteName, 2);
        return e;
    });
}

TEST(StandaloneGenericIteration, EveryIterationOnceOnTheHostsThreadsInAnyOrder) {
    using standalone::IterationOrder;
    for (int threads : {1, 2, 3, 7}) {
        for (IterationOrder order : {IterationOrder::kForward, IterationOrder::kReverse, IterationOrder::kShuffled}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + " order " + std::to_string(static_cast<int>(order)));
            Host host(fakeEffectMain, fakeRegistration);
            host.setIterateThreads(threads);
            host.setIterationOrder(order, 5);
            GenericCalls c(100);
            EXPECT_EQ(runGeneric(host, 100, &c), kErrNone);
            for (auto& h : c.hits) ASSERT_EQ(h.load(), 1);
            // Just an upper bound: with 100 short calls one thread may finish before another has
            // begun, so requiring each index to appear would make the test depend on timing.
            EXPECT_LT(c.maxThread.load(), threads);
            EXPECT_EQ(c.seenCount.load(), 100);
            EXPECT_FALSE(c.indexZeroElsewhere.load());
            EXPECT_EQ(host.accounts().genericIterations, 1);
            EXPECT_EQ(host.accounts().iterationsCalled, 100);

            // The special count is turned into the host's thread count, so the vector needs one
            // entry per thread. seenCount then has to show that real number, for example 3, and
            // not the constant that was passed.
            GenericCalls perThread(static_cast<std::size_t>(threads));
            EXPECT_EQ(runGeneric(host, kIterateOncePerProcessor, &perThread), kErrNone);
            EXPECT_EQ(perThread.seenCount.load(), threads);
            for (auto& h : perThread.hits) EXPECT_EQ(h.load(), 1);
        }
    }
}

TEST(StandaloneGenericIteration, FirstErrorIsReturnedAndARefusalCallsNothing) {
    for (int threads : {1, 4}) {
        Host host(fakeEffectMain, fakeRegistration);
        host.setIterateThreads(threads);
        GenericCalls c(30);
        c.failAt = 12;
        // Only the result and the failing call itself are checked. How many other iterations still
        // run after the error depends on the threads, so nothing is claimed about them.
        EXPECT_EQ(runGeneric(host, 30, &c), 17);
        EXPECT_EQ(c.hits[12].load(), 1);

        // Set on the same host after a normal run, which shows that faults take effect from the
        // next call. The new GenericCalls starts at zero, so a single call made despite the
        // refusal would be seen.
        host.faults().genericIterationError = kErrOutOfMemory;
        GenericCalls none(30);
        EXPECT_EQ(runGeneric(host, 30, &none), kErrOutOfMemory);
        for (auto& h : none.hits) EXPECT_EQ(h.load(), 0);
    }
}

// Threads lent by the program around the host: the iterates and generic iteration run on
// them, and whatever parts a lender leaves out (it may run one, as some hosts' services
// do, or none) the calling thread does, every pixel and iteration still once.
TEST(StandaloneThreadLender, TheLentThreadsCarryTheWorkAndTheCallerWhatTheyLeave) {
    enum class Lends { kAll, kOne, kNone };
    for (Lends lends : {Lends::kAll, Lends::kOne, Lends::kNone}) {
        SCOPED_TRACE(static_cast<int>(lends));
        // Atomic because the lent threads add to it. `calls` can be a plain int, as it is raised
        // in the lender itself, before any thread is started.
        std::atomic<int> lent{0};  // parts run on the lender's threads
        int calls = 0;
        Host host(fakeEffectMain, fakeRegistration);
        host.setIterateThreads(4);
        // The host passes the number of parts and a function that runs one of them. The lender may
        // run any of them on its threads but has to be finished with `part` when it returns, hence
        // the joins. With kOne only part 0 is run.
        host.setThreadLender([&](int n, const std::function<void(int)>& part) {
            ++calls;
            if (lends == Lends::kNone) return;
            std::vector<std::thread> threads;
            for (int t = 0; t < (lends == Lends::kAll ? n : 1); ++t) {
                // t is captured by value because the loop goes on changing it while the thread
                // starts. The references to `lent` and `part` stay valid, since the threads are
                // joined before the lender returns.
                threads.emplace_back([&, t] {
                    ++lent;
                    part(t);
                });
            }
            for (auto& t : threads) t.join();
        });
        for (WorldDepth d : kDepths) {
            EffectWorld* src = host.newWorld(d, 13, 17, 16);
            EffectWorld* dst = host.newWorld(d, 13, 17, 32);
            std::vector<std::atomic<int>> hits(13 * 17);
            Coverage c{src, &hits, 13};
            EXPECT_EQ(runIterate(host, d, src, dst, &c), kErrNone);
            for (auto& h : hits) ASSERT_EQ(h.load(), 1);
        }
        GenericCalls g(100);
        EXPECT_EQ(runGeneric(host, 100, &g), kErrNone);
        for (auto& h : g.hits) ASSERT_EQ(h.load(), 1);
        EXPECT_EQ(calls, 4);  // three iterates and one generic iteration
        // With 4 iterate threads each call offers 4 parts. Over the 4 calls that is 4 * 4 = 16
        // when all are run and 4 * 1 = 4 when one is.
        EXPECT_EQ(lent.load(), lends == Lends::kAll ? 16 : lends == Lends::kOne ? 4 : 0);
    }
}

TEST(StandaloneIterate, FirstCallbackErrorEndsTheIterate) {
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        Host host(fakeEffectMain, fakeRegistration);
        host.setIterateThreads(threads);
        EffectWorld* src = host.newWorld(WorldDepth::k8, 8, 8);
        EffectWorld* dst = host.newWorld(WorldDepth::k8, 8, 8);
        std::vector<std::atomic<int>> hits(64);
        Coverage c{src, &hits, 8};
        c.failAtX = 2;
        c.failAtY = 1;
        c.failWith = 42;
        EXPECT_EQ(runIterate(host, WorldDepth::k8, src, dst, &c), 42);
        // The failing row stops at the failing pixel.
        EXPECT_EQ(hits[1 * 8 + 3].load(), 0);
        EXPECT_EQ(host.accounts().iterates, 1);
    }
}

TEST(StandaloneIterate, InjectedFaultFiresAfterExactlyKRows) {
    for (int threads : {1, 3}) {
        // Of 12 rows, 0 fails before any work and 11 leaves just the last row undone. These are
        // the two ends at which a count would be off by one.
        for (int64_t k : {0, 1, 5, 11}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + " k " + std::to_string(k));
            Host host(fakeEffectMain, fakeRegistration);
            host.setIterateThreads(threads);
            host.faults().failIterateAfterRows = k;
            host.faults().iterateError = 21;
            EffectWorld* src = host.newWorld(WorldDepth::k16, 6, 12);
            EffectWorld* dst = host.newWorld(WorldDepth::k16, 6, 12);
            std::vector<std::atomic<int>> hits(6 * 12);
            Coverage c{src, &hits, 6};
            EXPECT_EQ(runIterate(host, WorldDepth::k16, src, dst, &c), 21);
            int rowsDone = 0;
            for (int y = 0; y < 12; ++y) {
                int n = 0;
                for (int x = 0; x < 6; ++x) n += hits[static_cast<std::size_t>(y * 6 + x)].load();
                // A row is either complete or untouched, also when several threads share the work.
                // Which k rows were done is left open, so only their number is compared below.
                EXPECT_TRUE(n == 0 || n == 6) << "row " << y;
                rowsDone += n == 6;
            }
            EXPECT_EQ(rowsDone, k);
        }
    }
}

TEST(StandaloneIterate, RefusesWorldsOfAnotherDepthOrSmallerSource) {
    Host host(fakeEffectMain, fakeRegistration);
    EffectWorld* deep = host.newWorld(WorldDepth::k16, 4, 4);
    EffectWorld* small = host.newWorld(WorldDepth::k8, 4, 3);
    EffectWorld* dst = host.newWorld(WorldDepth::k8, 4, 4);
    std::vector<std::atomic<int>> hits(16);
    Coverage c{deep, &hits, 4};
    // Both calls must be refused before any pixel is visited: the first source has the wrong
    // depth, the second has 3 rows where the destination needs 4. The hits all staying zero shows
    // this for both.
    EXPECT_EQ(runIterate(host, WorldDepth::k8, deep, dst, &c), kErrBadCallbackParam);
    EXPECT_EQ(runIterate(host, WorldDepth::k8, small, dst, &c), kErrBadCallbackParam);
    for (auto& h : hits) EXPECT_EQ(h.load(), 0);
    EXPECT_EQ(host.accounts().badCalls, 2);
}

// ---- basic suite, ANSI suite ----

TEST(StandaloneBasicSuite, AccountsAndRefusals) {
    struct Case {
        const char* what;
        std::function<void(Faults&)> setup;
        const char* name;
        int32_t version;
        HostError result;
    };
    const Case cases[] = {
        {"known suite", [](Faults&) {}, kAnsiSuiteName, 1, kErrNone},
        {"unknown version", [](Faults&) {}, kAnsiSuiteName, 2, kErrMissingSuite},
        {"unknown name", [](Faults&) {}, "PF Nothing Suite", 1, kErrMissingSuite},
        {"refused by name and version",
         [](Faults& f) { f.refusedSuites.push_back({kIterate8SuiteName, 2}); }, kIterate8SuiteName, 2,
         kErrMissingSuite},
        {"refused other version only",
         [](Faults& f) { f.refusedSuites.push_back({kWorldSuiteName, 2}); }, kWorldSuiteName, 1, kErrNone},
        {"refused every version", [](Faults& f) { f.refusedSuites.push_back({kWorldSuiteName, -1}); },
         kWorldSuiteName, 1, kErrMissingSuite},
        {"no pixel-format suite", [](Faults& f) { f.noPixelFormatSuite = true; }, kWorldSuiteName, 2,
         kErrMissingSuite},
        {"pixel-format fault leaves version 1", [](Faults& f) { f.noPixelFormatSuite = true; }, kWorldSuiteName,
         1, kErrNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Host host(fakeEffectMain, fakeRegistration);
        c.setup(host.faults());
        run(host, [&](const InData* in, OutData*, ParamDef**, EffectWorld*, void*) {
            // Starts as a non-null dummy, so the null check below proves that a refused acquire
            // writes null itself and does not merely leave the variable alone.
            const void* s = reinterpret_cast<const void*>(1);
            EXPECT_EQ(in->basicSuite->acquireSuite(c.name, c.version, &s), c.result);
            EXPECT_EQ(s == nullptr, c.result != kErrNone);
            EXPECT_EQ(host.accounts().suitesHeld, c.result == kErrNone ? 1 : 0);
            // Only an acquired suite is given back. Releasing after a refusal would add a release
            // mismatch, which the checks after the command require to be zero.
            if (s) {
                EXPECT_EQ(in->basicSuite->releaseSuite(c.name, c.version), kErrNone);
            }
            return kErrNone;
        });
        EXPECT_EQ(host.accounts().suitesHeld, 0);
        EXPECT_EQ(host.accounts().releaseMismatches, 0);
    }
}

TEST(StandaloneBasicSuite, MismatchedReleasesAndCallsOutsideACommand) {
    Host host(fakeEffectMain, fakeRegistration);
    const BasicSuite* basic = nullptr;
    run(host, [&](const InData* in, OutData*, ParamDef**, EffectWorld*, void*) {
        basic = in->basicSuite;
        const void* s = nullptr;
        basic->acquireSuite(kWorldSuiteName, 1, &s);
        // The failed release must leave the hold on version 1 in place, otherwise the correct
        // release on the next line would fail as well. The two wrong calls are the 2 mismatches
        // counted below.
        EXPECT_EQ(basic->releaseSuite(kWorldSuiteName, 2), kErrBadCallbackParam);  // wrong version
        EXPECT_EQ(basic->releaseSuite(kWorldSuiteName, 1), kErrNone);
        EXPECT_EQ(basic->releaseSuite(kWorldSuiteName, 1), kErrBadCallbackParam);  // twice
        return kErrNone;
    });
    EXPECT_EQ(host.accounts().releaseMismatches, 2);
    EXPECT_EQ(host.accounts().suitesHeld, 0);
    const void* s = nullptr;
    // The table pointer was kept from the command that has ended; the host is still alive, so
    // calling through it is valid. Outside a command the host has to refuse, with no suite handed
    // out.
    EXPECT_NE(basic->acquireSuite(kAnsiSuiteName, 1, &s), kErrNone);
    EXPECT_EQ(s, nullptr);
}

TEST(StandaloneBasicSuite, NullBasicSuiteFault) {
    Host host(fakeEffectMain, fakeRegistration);
    host.faults().nullBasicSuite = true;
    run(host, [&](const InData* in, OutData*, ParamDef**, EffectWorld*, void*) {
        // The helper acquire() reads through basicSuite, so it cannot be used while this fault is
        // set. The rest of InData, such as effectRef, is still filled in.
        EXPECT_EQ(in->basicSuite, nullptr);
        EXPECT_EQ(in->effectRef != nullptr, true);
        return kErrNone;
    });
}

TEST(StandaloneBasicSuite, PixelFormatQueryFault) {
    Host host(fakeEffectMain, fakeRegistration);
    host.faults().pixelFormatQueryError = 33;
    EffectWorld* w = host.newWorld(WorldDepth::kFloat, 2, 2);
    run(host, [&](const InData* in, OutData*, ParamDef**, EffectWorld*, void*) {
        auto* ws = acquire<WorldSuite2>(in, kWorldSuiteName, 2);
        // Preset to a code that is wrong for this float world. If the failing query wrote its
        // answer anyway, the value would change and the check after it would see that.
        uint32_t format = kPixelFormatArgb32;
        EXPECT_EQ(ws->getPixelFormat(w, &format), 33);
        EXPECT_EQ(format, kPixelFormatArgb32);
        in->basicSuite->releaseSuite(kWorldSuiteName, 2);
        return kErrNone;
    });
}

TEST(StandaloneAnsiSuite, FormatsIntoAtMost256Bytes) {
    Host host(fakeEffectMain, fakeRegistration);
    // Larger than the 256-byte limit, so that an overrun lands inside the array and can be seen.
    // The fill with x marks the untouched bytes.
    char buffer[300];
    std::memset(buffer, 'x', sizeof buffer);
    run(host, [&](const InData* in, OutData*, ParamDef**, EffectWorld*, void*) {
        auto* ansi = acquire<AnsiSuite1>(in, kAnsiSuiteName, 1);
        ansi->sprintf(buffer, "%s v%d.%d\r%s", "Name", 1, 0, "text");
        EXPECT_STREQ(buffer, "Name v1.0\rtext");
        const std::string longText(400, 'a');
        ansi->sprintf(buffer, "%s", longText.c_str());
        in->basicSuite->releaseSuite(kAnsiSuiteName, 1);
        return kErrNone;
    });
    // 400 characters are cut to 255 plus the terminating zero in byte 255. Byte 256 still holding
    // x shows that the limit of 256 includes the terminator.
    EXPECT_EQ(std::strlen(buffer), 255u);
    EXPECT_EQ(buffer[256], 'x');
    EXPECT_EQ(host.accounts().sprintfs, 2);
}

// ---- recorders ----

TEST(StandaloneRecorders, RegistrationArgumentsAndResult) {
    for (HostError result : {HostError{kErrNone}, HostError{7}}) {
        Host host(fakeEffectMain, fakeRegistration);
        host.faults().registrationResult = result;
        tRegisterScript = [](void* context, RegisterEffectFunc fn) {
            // Each string is a different single letter, so the joined result NMCE checks all four
            // values and their order at once. The final null pointer is what supportUrlNull
            // reports.
            return fn(context, "N", "M", "C", "E", 0x65464B54, 13, 28, 8, nullptr);
        };
        Registration r;
        EXPECT_EQ(host.registerEffect(&r), result);
        tRegisterScript = nullptr;
        EXPECT_TRUE(r.contextMatched);
        EXPECT_EQ(r.name + r.matchName + r.category + r.entryPoint, "NMCE");
        EXPECT_EQ(r.kind, 0x65464B54);
        EXPECT_EQ(r.apiMajor, 13);
        EXPECT_EQ(r.apiMinor, 28);
        EXPECT_EQ(r.reservedInfo, 8);
        EXPECT_TRUE(r.supportUrlNull);
        EXPECT_EQ(host.accounts().registrations, 1);
    }
}

TEST(StandaloneRecorders, AddParamRecordsAndFailsTheNthCall) {
    Host host(fakeEffectMain, fakeRegistration);
    host.faults().failAddParam = 2;
    host.faults().addParamError = 4;
    std::vector<HostError> results;
    // The script goes on after the failing second call and still returns success, so the third
    // call shows that the fault hits one call and not those after it.
    tScript = [&](const InData* in, OutData*, ParamDef**, EffectWorld*, void*) {
        for (int32_t id = 1; id <= 3; ++id) {
            ParamDef def{};
            def.id = id;
            results.push_back(in->interact.addParam(in->effectRef, -1, &def));
        }
        return kErrNone;
    };
    std::vector<ParamDef> recorded;
    OutData out{};
    host.paramsSetup(&out, &recorded);
    tScript = nullptr;
    EXPECT_EQ(results, (std::vector<HostError>{0, 4, 0}));
    // The failing call is recorded as well: the host keeps what it was given, whatever it answers.
    // Position i therefore still matches the call with id i + 1.
    ASSERT_EQ(recorded.size(), 3u);
    ASSERT_EQ(host.addParamCalls().size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(recorded[static_cast<std::size_t>(i)].id, i + 1);
        EXPECT_EQ(host.addParamCalls()[static_cast<std::size_t>(i)].index, -1);
        EXPECT_TRUE(host.addParamCalls()[static_cast<std::size_t>(i)].effectRefMatched);
    }
}

// ---- traps in the slots the effect must never call ----

// A slot of one of the tables the host hands out. Interaction callbacks are InData's first
// 176 bytes; the basic suite comes from InData; the others are acquired by name.
struct TrapCase {
    enum Table { kInteract, kBasic, kSuite } table;
    const char* suite;  // kSuite: name
    int32_t version;
    // Counted in 8-byte pointers from the start of the table. The 176 bytes of interaction
    // callbacks make 22 slots, so slot 21 in the cases below is the last one.
    int slot;
    const char* message;  // how the host names the table
};

const TrapCase kTrapCases[] = {
    {TrapCase::kInteract, nullptr, 0, 3, "InData's interaction callbacks"},
    {TrapCase::kInteract, nullptr, 0, 21, "InData's interaction callbacks"},
    {TrapCase::kBasic, nullptr, 0, 2, "the basic suite"},
    {TrapCase::kBasic, nullptr, 0, 3, "the basic suite"},
    {TrapCase::kBasic, nullptr, 0, 4, "the basic suite"},
    {TrapCase::kBasic, nullptr, 0, 5, "the basic suite"},
    {TrapCase::kBasic, nullptr, 0, 6, "the basic suite"},
    {TrapCase::kSuite, kAnsiSuiteName, 1, 0, "\"PF ANSI Suite\" 1"},
    {TrapCase::kSuite, kAnsiSuiteName, 1, 14, "\"PF ANSI Suite\" 1"},
    {TrapCase::kSuite, kAnsiSuiteName, 1, 16, "\"PF ANSI Suite\" 1"},
    {TrapCase::kSuite, kAnsiSuiteName, 1, 18, "\"PF ANSI Suite\" 1"},
    {TrapCase::kSuite, kWorldTransformSuiteName, 1, 0, "\"PF World Transform Suite\" 1"},
    {TrapCase::kSuite, kWorldTransformSuiteName, 1, 2, "\"PF World Transform Suite\" 1"},
    {TrapCase::kSuite, kWorldTransformSuiteName, 1, 4, "\"PF World Transform Suite\" 1"},
    {TrapCase::kSuite, kWorldTransformSuiteName, 1, 6, "\"PF World Transform Suite\" 1"},
    {TrapCase::kSuite, kIterate8SuiteName, 2, 1, "\"PF Iterate8 Suite\" 2"},
    {TrapCase::kSuite, kIterate16SuiteName, 1, 1, "\"PF iterate16 Suite\" 1"},
    {TrapCase::kSuite, kIterate16SuiteName, 1, 2, "\"PF iterate16 Suite\" 1"},
    {TrapCase::kSuite, kIterateFloatSuiteName, 1, 1, "\"PF iterateFloat Suite\" 1"},
    {TrapCase::kSuite, kIterateFloatSuiteName, 1, 2, "\"PF iterateFloat Suite\" 1"},
};

// Calls the case's slot (8 bytes a slot) from inside a command, as an effect that got a
// slot wrong would.
void callSlot(Host& host, const TrapCase& c) {
    run(host, [&](const InData* in, OutData*, ParamDef**, EffectWorld*, void*) -> HostError {
        // The interaction callbacks lie at the very start of InData, so the address of InData
        // serves as the address of their table.
        const void* table = in;
        if (c.table == TrapCase::kBasic) table = in->basicSuite;
        if (c.table == TrapCase::kSuite) table = acquire<void>(in, c.suite, c.version);
        if (table == nullptr) return kErrBadCallbackParam;
        HostUnusedFunc fn = nullptr;
        // The pointer is copied out as bytes, because the slot is declared with another type or is
        // a reserved member. An empty slot gives an error return instead of a jump to null, and
        // the death test then fails because nothing aborted.
        std::memcpy(&fn, static_cast<const unsigned char*>(table) + 8 * c.slot, sizeof fn);
        return fn ? fn() : kErrBadCallbackParam;
    });
}

TEST(StandaloneTrapsDeathTest, EveryUnusedSlotAbortsNamingTableAndSlot) {
    for (const TrapCase& c : kTrapCases) {
        // The slot number is followed by the word "of", so the pattern for slot 2 cannot match a
        // message about slot 21. EXPECT_DEATH searches for it in what the dying process writes to
        // stderr.
        const std::string pattern = "called slot " + std::to_string(c.slot) + " of " + c.message;
        SCOPED_TRACE(pattern);
        Host host(fakeEffectMain, fakeRegistration);
        // The statement runs in a child process, so an abort there ends neither this loop nor the
        // other tests, and the parent's host stays unused.
        EXPECT_DEATH(callSlot(host, c), pattern);
    }
}

// The cache-key slot of the pre-render callbacks.
TEST(StandaloneTrapsDeathTest, PreRenderCacheKeySlotAborts) {
    Host host(fakeEffectMain, fakeRegistration);
    EffectWorld* layer = host.newWorld(WorldDepth::k8, 4, 4);
    EffectWorld* out = host.newWorld(WorldDepth::k8, 4, 4);
    std::vector<ParamDef> params(1);
    params[0].u.layer = *layer;
    // Wrapped in a lambda so that the death test has one simple statement. The script is set in
    // the child process only, so the parent's tScript needs no clearing.
    auto callIt = [&] {
        tScript = [](const InData*, OutData*, ParamDef**, EffectWorld*, void* extra) -> HostError {
            // reserved8 is named for its byte offset; at 8 bytes a pointer that is slot 1, the
            // number the expected message carries.
            return static_cast<PreRenderExtra*>(extra)->callbacks->reserved8();
        };
        host.smartRender(params, out, standalone::SmartRequest{{0, 0, 4, 4}});
    };
    EXPECT_DEATH(callIt(), "called slot 1 of the pre-render callbacks");
}

// ---- the smart commands' bookkeeping ----

// A stand-in effect that breaks one rule of the smart commands; the host notices.
TEST(StandaloneSmart, CountsWhatTheEffectDidNotGiveBackAndRefusesCallsOutOfOrder) {
    struct Case {
        const char* what;
        std::function<HostError(const InData*, void*, bool)> script;  // bool: pre-render
        int badCalls;
        int paramsNotCheckedIn;
    };
    // Static, so the scripts can name it without capturing it, and the record outlives the command
    // in which a parameter is checked out and kept.
    static ParamDef held;
    const Case cases[] = {
        {"a parameter kept",
         [](const InData* in, void* extra, bool pre) -> HostError {
             if (!pre) return kErrNone;
             CheckoutResult r{};
             RenderRequest q{};
             q.rect = HostRect{0, 0, 4, 4};
             q.channelMask = kChannelArgb;
             static_cast<PreRenderExtra*>(extra)->callbacks->checkoutLayer(in->effectRef, 0, 0, &q, in->currentTime,
                                                                          in->timeStep, in->timeScale, &r);
             // Checked out during pre-render with no check-in to follow, which the host must
             // report as one parameter still held. It is no bad call in itself, hence the 0 and 1
             // of this case.
             return in->interact.checkoutParam(in->effectRef, 1, in->currentTime, in->timeStep, in->timeScale, &held);
         },
         0, 1},
        {"a parameter at another time",
         [](const InData* in, void*, bool pre) -> HostError {
             if (!pre) return kErrNone;
             // Asking for a time other than the current one is refused and counted as a bad call.
             // Nothing is handed out, so nothing is left to check in.
             in->interact.checkoutParam(in->effectRef, 1, in->currentTime + 1, in->timeStep, in->timeScale, &held);
             return kErrNone;
         },
         1, 0},
        {"the output before the input, and an id never checked out",
         [](const InData* in, void* extra, bool pre) -> HostError {
             if (pre) return kErrNone;
             EffectWorld* w = nullptr;
             const auto* cb = static_cast<SmartRenderExtra*>(extra)->callbacks;
             // Taking the output before any input pixels is the first bad call, and asking for
             // pixels under id 7, which pre-render did not check out, is the second. Both results
             // are ignored so that both calls are made.
             cb->checkoutOutput(in->effectRef, &w);
             cb->checkoutLayerPixels(in->effectRef, 7, &w);
             return kErrNone;
         },
         2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Host host(fakeEffectMain, fakeRegistration);
        EffectWorld* layer = host.newWorld(WorldDepth::k8, 4, 4);
        EffectWorld* out = host.newWorld(WorldDepth::k8, 4, 4);
        std::vector<ParamDef> params(3);
        params[0].u.layer = *layer;
        tScript = [&](const InData* in, OutData*, ParamDef**, EffectWorld*, void* extra) {
            // The command number does not reach the script, so the phase is worked out: the first
            // call after the reset is taken as pre-render, and each later call as not.
            const bool pre = host.accounts().preRenderDataDeleted == 0 && !tRenderPhase;
            tRenderPhase = true;
            return c.script(in, extra, pre);
        };
        // Has to happen before each smartRender. The flag is still true from the case before, and
        // pre-render would be mistaken for the later phase.
        tRenderPhase = false;
        host.smartRender(params, out, standalone::SmartRequest{{0, 0, 4, 4}});
        tScript = nullptr;
        EXPECT_EQ(host.accounts().badCalls, c.badCalls);
        EXPECT_EQ(host.accounts().paramsNotCheckedIn, c.paramsNotCheckedIn);
    }
}

// ---- several hosts at once ----

TEST(StandaloneHosts, EachThreadReachesItsOwnHost) {
    constexpr int kHosts = 4;
    std::vector<std::unique_ptr<Host>> hosts;
    for (int i = 0; i < kHosts; ++i) hosts.push_back(std::make_unique<Host>(fakeEffectMain, fakeRegistration));
    std::vector<std::thread> threads;
    for (int i = 0; i < kHosts; ++i) {
        // i is captured by value because the loop changes it while the threads start. Each thread
        // uses only its own host, and run() works on all of them at once because tScript is
        // thread-local.
        threads.emplace_back([&, i] {
            Host& host = *hosts[static_cast<std::size_t>(i)];
            for (int round = 0; round < 50; ++round) {
                run(host, [&](const InData* in, OutData*, ParamDef**, EffectWorld*, void*) {
                    auto* ws = acquire<WorldSuite1>(in, kWorldSuiteName, 1);
                    EffectWorld w{};
                    // Host i makes i + 1 worlds a round, so over 50 rounds the four hosts end at
                    // 50, 100, 150 and 200. The totals differ, so a call that reached another
                    // thread's host would show in the counts.
                    for (int k = 0; k <= i; ++k) {
                        ws->newWorld(in->effectRef, 3, 3, 1, &w);
                        ws->disposeWorld(in->effectRef, &w);
                    }
                    in->basicSuite->releaseSuite(kWorldSuiteName, 1);
                    return kErrNone;
                });
            }
        });
    }
    // The accounts are read only after all threads have ended, so the checks below see final
    // values and do not race with the commands.
    for (auto& t : threads) t.join();
    for (int i = 0; i < kHosts; ++i) {
        const auto& a = hosts[static_cast<std::size_t>(i)]->accounts();
        EXPECT_EQ(a.worldsAllocated, 50 * (i + 1));
        EXPECT_EQ(a.suitesAcquired, 50);
        EXPECT_EQ(a.worldsAlive, 0);
        EXPECT_EQ(a.suitesHeld, 0);
        EXPECT_EQ(a.badCalls, 0);
    }
}

}  // namespace
}  // namespace corvel::testing
