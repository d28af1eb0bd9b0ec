// What the effect writes into the host's records, read back as raw bytes at the host's
// offsets: which OutData bytes each command may change (every other byte must keep the
// host's pre-filled pattern), and the parameter records handed to add-parameter, byte for
// byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "corvel/shell/entry.h"
#include "corvel/standalone/standalone_host.h"
#include "world_fill.h"

namespace corvel::testing {
namespace {

static_assert(std::endian::native == std::endian::little);

using standalone::Host;

constexpr std::size_t kOutDataSize = 408;
static_assert(sizeof(OutData) == kOutDataSize);

Host makeHost() { return Host(&EffectMain, &PluginDataEntryFunction2); }

// The host's garbage: a different byte at every offset.
unsigned char patternByte(std::size_t i) { return static_cast<unsigned char>(0xA0 ^ (i * 7)); }

struct OutBytes {
    unsigned char b[kOutDataSize];
};

OutBytes patterned() {
    OutBytes out;
    for (std::size_t i = 0; i < kOutDataSize; ++i) out.b[i] = patternByte(i);
    return out;
}

uint32_t readU32(const unsigned char* bytes, std::size_t offset) {
    uint32_t v;
    std::memcpy(&v, bytes + offset, sizeof v);
    return v;
}

// Runs one command on a pre-filled OutData handed over as the host's record; returns the
// bytes as the host would read them afterwards.
template <class Run>
OutBytes runOnPattern(Run run) {
    const OutBytes pattern = patterned();
    OutData out;
    std::memcpy(&out, pattern.b, sizeof out);
    run(&out);
    OutBytes after;
    std::memcpy(after.b, &out, sizeof out);
    return after;
}

// A span of bytes the command may write and, if `expected` is set, must hold exactly.
struct Written {
    std::size_t offset;
    std::size_t size;
    std::vector<unsigned char> expected;  // empty: any value
};

std::vector<unsigned char> le32(uint32_t v) {
    std::vector<unsigned char> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// Every byte outside `allowed` must still be the pattern; the expected bytes must be there.
void expectOnlyWritten(const OutBytes& after, const std::vector<Written>& allowed) {
    std::vector<bool> mayChange(kOutDataSize, false);
    for (const Written& w : allowed) {
        ASSERT_LE(w.offset + w.size, kOutDataSize);
        for (std::size_t k = 0; k < w.size; ++k) mayChange[w.offset + k] = true;
        for (std::size_t k = 0; k < w.expected.size(); ++k)
            EXPECT_EQ(int{after.b[w.offset + k]}, int{w.expected[k]}) << "OutData byte " << w.offset + k;
    }
    for (std::size_t i = 0; i < kOutDataSize; ++i) {
        if (mayChange[i]) continue;
        EXPECT_EQ(int{after.b[i]}, int{patternByte(i)}) << "OutData byte " << i << " was written";
    }
}

// ---- OutData: the bytes each command writes ----

TEST(OutDataBytes, GlobalSetupWritesVersionAndBothFlagWords) {
    Host host = makeHost();
    HostError result = -1;
    const OutBytes after = runOnPattern([&](OutData* out) { result = host.globalSetup(out); });
    EXPECT_EQ(result, kErrNone);
    expectOnlyWritten(after, {
                                 {0, 4, le32(0x00080601)},    // version word
                                 {96, 4, le32(0x02000000)},   // out flags: deep-colour aware
                                 {400, 4, le32(0x08001480)},  // out flags 2: threaded, smart render, float colour, reveals zero alpha
                             });
}

TEST(OutDataBytes, ParamsSetupWritesOnlyTheCount) {
    Host host = makeHost();
    HostError result = -1;
    const OutBytes after = runOnPattern([&](OutData* out) { result = host.paramsSetup(out, nullptr); });
    EXPECT_EQ(result, kErrNone);
    expectOnlyWritten(after, {{48, 4, le32(10)}});
}

TEST(OutDataBytes, AboutWritesOnlyTheMessageThroughTheHostsPrint) {
    Host host = makeHost();
    HostError result = -1;
    const OutBytes after = runOnPattern([&](OutData* out) { result = host.about(out); });
    EXPECT_EQ(result, kErrNone);
    const std::string text = "Corvel v1.0\rFast edge blur, dilate / erode and custom edge color.";
    std::vector<unsigned char> message(text.begin(), text.end());
    message.push_back('\0');
    ASSERT_LE(message.size(), 256u);
    expectOnlyWritten(after, {{100, 256, message}});  // the rest of the buffer is the print's
    // Any other slot of the ANSI table is a trap that aborts the process.
    EXPECT_EQ(host.accounts().sprintfs, 1);
}

TEST(OutDataBytes, UserChangedParamSetsForceRerenderOnlyForDilateColor) {
    const uint32_t preFilled = readU32(patterned().b, 96);
    ASSERT_EQ(preFilled & 0x00400000u, 0u) << "the pattern must leave the bit to set clear";
    for (int32_t position : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) {
        SCOPED_TRACE(position);
        Host host = makeHost();
        const UserChangedParamExtra changed{position};
        HostError result = -1;
        const OutBytes after =
            runOnPattern([&](OutData* out) { result = host.userChangedParam(out, &changed); });
        EXPECT_EQ(result, kErrNone);
        if (position == 7) {
            expectOnlyWritten(after, {{96, 4, le32(preFilled | 0x00400000u)}});
        } else {
            expectOnlyWritten(after, {});
        }
    }
}

TEST(OutDataBytes, RenderLeavesOutDataAlone) {
    for (WorldDepth depth : {WorldDepth::k8, WorldDepth::k16, WorldDepth::kFloat}) {
        SCOPED_TRACE(depthName(depth));
        Host host = makeHost();
        EffectWorld* input = host.newWorld(depth, 9, 7, 8);
        EffectWorld* output = host.newWorld(depth, 9, 7, 8);
        ASSERT_NE(input, nullptr);
        ASSERT_NE(output, nullptr);
        fillBlob(*input, depth, 17);
        // Every stage at work: blur, dilate and the custom edge colour.
        std::vector<ParamDef> params = host.defaultParams(*input);
        ASSERT_EQ(params.size(), 10u);
        params[1].u.floatSlider.value = 1.5;  // Edge Blur
        params[3].u.floatSlider.value = 1.0;  // Edge Dilate
        params[6].u.checkbox.value = 1;       // Custom Dilate Color
        std::vector<ParamDef*> pointers;
        for (ParamDef& p : params) pointers.push_back(&p);
        output->worldFlags |= kWorldFlagWriteable;  // as the host marks the world it hands out for writing

        HostError result = -1;
        const OutBytes after = runOnPattern(
            [&](OutData* out) { result = host.command(kCmdRender, out, pointers.data(), output, nullptr); });
        EXPECT_EQ(result, kErrNone);
        expectOnlyWritten(after, {});
        const std::vector<unsigned char> pixels = pixelBytes(*output, depth);
        EXPECT_NE(std::count(pixels.begin(), pixels.end(), 0), static_cast<std::ptrdiff_t>(pixels.size()))
            << "the render drew nothing";
        EXPECT_TRUE(host.allGuardsIntact());
        EXPECT_EQ(host.accounts().worldsAlive, 0);
        EXPECT_EQ(host.accounts().suitesHeld, 0);
    }
}

// ---- the parameter records handed to add-parameter ----

// The record the host must receive for one parameter, built at the host's offsets: every
// byte not set here is zero. Pointer fields are left zero and checked through the pointer.
struct ExpectedParam {
    int32_t id;
    int32_t type;
    const char* name;
    int32_t flags;
    double sliderValue;  // float sliders: value and default
    const char* text;    // popup: choices; checkbox: label
};

constexpr std::size_t kUnion = 56;              // the type-specific part starts here
constexpr std::size_t kPointerAt = kUnion + 8;  // popup choices, checkbox label

struct RecordBytes {
    unsigned char b[176] = {};
    template <class V>
    void put(std::size_t offset, V v) {
        std::memcpy(b + offset, &v, sizeof v);
    }
};

RecordBytes expectedBytes(const ExpectedParam& p) {
    RecordBytes r;
    r.put<int32_t>(0, p.id);
    r.put<int32_t>(12, p.type);
    std::memcpy(r.b + 16, p.name, std::strlen(p.name));  // zero-terminated, zero after
    r.put<int32_t>(48, p.flags);
    switch (p.type) {
        case kParamFloatSlider:
            r.put<double>(kUnion + 0, p.sliderValue);
            r.put<double>(kUnion + 8, 0.0);                                // phase
            r.put<float>(kUnion + 48, 0.0f);                               // valid minimum
            r.put<float>(kUnion + 52, 100.0f);                             // valid maximum
            r.put<float>(kUnion + 56, 0.0f);                               // slider minimum
            r.put<float>(kUnion + 60, 50.0f);                              // slider maximum
            r.put<float>(kUnion + 64, static_cast<float>(p.sliderValue));  // default
            r.put<int16_t>(kUnion + 68, 1);                                // precision
            r.put<uint32_t>(kUnion + 76, 0x3D4CCCCD);                      // curve tolerance 0.05f
            break;
        case kParamPopup:
            r.put<int32_t>(kUnion + 0, 1);  // value
            r.put<int16_t>(kUnion + 4, 3);  // choices
            r.put<int16_t>(kUnion + 6, 1);  // default
            break;
        case kParamCheckbox:
            break;  // value, default and reserved bytes all zero
        case kParamColor: {
            const unsigned char argb[4] = {255, 255, 0, 0};
            std::memcpy(r.b + kUnion + 0, argb, 4);  // value
            std::memcpy(r.b + kUnion + 4, argb, 4);  // default
            break;
        }
        default:
            break;  // group start and end: the part is all zero
    }
    return r;
}

TEST(ParamsSetupBytes, NineRecordsAtTheHostsOffsets) {
    const ExpectedParam expected[] = {
        {1, 10, "Edge Blur", 0, 0.0, nullptr},
        {2, 7, "Blur Direction", 0, 0.0, "Both|Horizontal|Vertical"},
        {3, 10, "Edge Dilate", 0, 0.0, nullptr},
        {4, 4, "Invert Dilate", 0, 0.0, "Erode (shrink)"},
        {5, 13, "Custom Color", 0, 0.0, nullptr},
        {6, 4, "Custom Dilate Color", 0, 0.0, ""},
        {7, 5, "Dilate Color", 0x40, 0.0, nullptr},
        {8, 10, "Inner Feather", 0, 10.0, nullptr},
        {9, 14, "", 0, 0.0, nullptr},
    };

    Host host = makeHost();
    OutData out{};
    ASSERT_EQ(host.paramsSetup(&out, nullptr), kErrNone);
    const auto& calls = host.addParamCalls();
    ASSERT_EQ(calls.size(), std::size(expected));

    for (std::size_t i = 0; i < calls.size(); ++i) {
        const ExpectedParam& want = expected[i];
        SCOPED_TRACE(want.id);
        EXPECT_EQ(calls[i].index, -1);
        EXPECT_TRUE(calls[i].effectRefMatched);

        unsigned char got[176];
        static_assert(sizeof calls[i].def == sizeof got);
        std::memcpy(got, &calls[i].def, sizeof got);
        const RecordBytes wantBytes = expectedBytes(want);

        const bool hasText = want.type == kParamPopup || want.type == kParamCheckbox;
        if (hasText) {
            const char* text = nullptr;
            std::memcpy(&text, got + kPointerAt, sizeof text);
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(text, want.text);
        }
        for (std::size_t at = 0; at < sizeof got; ++at) {
            if (hasText && at >= kPointerAt && at < kPointerAt + 8) continue;
            EXPECT_EQ(int{got[at]}, int{wantBytes.b[at]}) << "byte " << at;
        }
    }
}

}  // namespace
}  // namespace corvel::testing
