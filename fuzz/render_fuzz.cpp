// Fuzz target: whole renders through EffectMain on the standalone host, with fuzzer-chosen
// worlds (size, depth, row padding, pixels), parameter values as a host might hand them
// (NaN, infinities, huge, negative and fractional sliders, any popup or checkbox value,
// any colour) and iterate threads. Each render must return, dispose every working world,
// release every suite, keep every guard byte and leave the input as it was; where both
// radii truncate to 0 the output must be the input. Then the smart commands for a
// fuzzer-chosen part of the layer at a fuzzer-chosen downsample factor: every pixel of the
// part must equal the render of the whole layer at that factor, and no other be written.
// Last the editing host's BGRA render of the same layer, 8-bit and float: the whole-layer
// render with the channels reversed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "corvel/shell/entry.h"
#include "corvel/standalone/standalone_host.h"

namespace {

using corvel::standalone::Host;
using corvel::standalone::WorldDepth;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "render fuzz: %s\n", what);
    std::abort();
}

std::vector<unsigned char> pixelBytes(const EffectWorld& w, WorldDepth d) {
    const auto row = static_cast<std::size_t>(w.width) * static_cast<std::size_t>(corvel::standalone::pixelSize(d));
    std::vector<unsigned char> out(row * static_cast<std::size_t>(w.height));
    for (int32_t y = 0; y < w.height; ++y)
        std::memcpy(out.data() + row * static_cast<std::size_t>(y),
                    static_cast<const unsigned char*>(w.data) + static_cast<std::ptrdiff_t>(y) * w.rowbytes, row);
    return out;
}

// A slider value: mostly ordinary, often one of the values a careless host could send.
double sliderValue(FuzzedDataProvider& fdp) {
    static const double kSpecial[] = {
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::max(),
        std::numeric_limits<double>::lowest(), std::numeric_limits<double>::denorm_min(),
        -0.0, -1.0, -0.99, 0.99, 100.0, 100.9, 101.0, 1e6, 2147483647.0, 2147483648.0, -2147483649.0, 1e300,
    };
    switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return fdp.PickValueInArray(kSpecial);
        case 1: return fdp.ConsumeFloatingPoint<double>();
        default: return fdp.ConsumeFloatingPointInRange<double>(0.0, 12.0);
    }
}

int32_t choiceValue(FuzzedDataProvider& fdp, int32_t lo, int32_t hi) {
    return fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<int32_t>(lo, hi) : fdp.ConsumeIntegral<int32_t>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    const auto depth = static_cast<WorldDepth>(fdp.ConsumeIntegralInRange<int>(0, 2));
    const int32_t w = fdp.ConsumeIntegralInRange<int32_t>(1, 32);
    const int32_t h = fdp.ConsumeIntegralInRange<int32_t>(1, 32);
    const int32_t inPad = fdp.ConsumeIntegralInRange<int32_t>(0, 40);
    const int32_t outPad = fdp.ConsumeIntegralInRange<int32_t>(0, 40);
    const int threads = fdp.ConsumeIntegralInRange<int>(1, 3);

    Host host(&EffectMain, &PluginDataEntryFunction2);
    host.setIterateThreads(threads);
    host.setWorkingWorldPadding(fdp.ConsumeIntegralInRange<int32_t>(0, 48));
    EffectWorld* input = host.newWorld(depth, w, h, inPad);
    EffectWorld* output = host.newWorld(depth, w, h, outPad);
    std::vector<ParamDef> params = host.defaultParams(*input);

    params[1].u.floatSlider.value = sliderValue(fdp);
    params[2].u.popup.value = choiceValue(fdp, 0, 4);
    params[3].u.floatSlider.value = sliderValue(fdp);
    params[4].u.checkbox.value = choiceValue(fdp, 0, 1);
    params[6].u.checkbox.value = choiceValue(fdp, 0, 1);
    params[7].u.color.value = ColorArgb8{fdp.ConsumeIntegral<uint8_t>(), fdp.ConsumeIntegral<uint8_t>(),
                                         fdp.ConsumeIntegral<uint8_t>(), fdp.ConsumeIntegral<uint8_t>()};
    params[8].u.floatSlider.value = sliderValue(fdp);

    // A part of the layer (it may reach outside it or be empty) and a downsample factor.
    const HostRect part{fdp.ConsumeIntegralInRange<int32_t>(-4, w + 2), fdp.ConsumeIntegralInRange<int32_t>(-4, h + 2),
                        fdp.ConsumeIntegralInRange<int32_t>(-2, w + 4), fdp.ConsumeIntegralInRange<int32_t>(-2, h + 4)};
    const HostRatio factorX{fdp.ConsumeIntegralInRange<int32_t>(1, 3), fdp.ConsumeIntegralInRange<uint32_t>(0, 4)};
    HostRatio factorY = factorX;
    if (fdp.ConsumeBool()) {
        factorY = HostRatio{fdp.ConsumeIntegralInRange<int32_t>(1, 3), fdp.ConsumeIntegralInRange<uint32_t>(0, 4)};
    }

    // Pixels: the rest of the input, raw bits (floats include NaN, infinities, -0.0).
    const std::size_t pixelBytesCount = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) *
                                        static_cast<std::size_t>(corvel::standalone::pixelSize(depth));
    const std::vector<uint8_t> raw = fdp.ConsumeBytes<uint8_t>(pixelBytesCount);
    const std::size_t rowBytes = pixelBytesCount / static_cast<std::size_t>(h);
    for (int32_t y = 0; y < h; ++y)
        for (std::size_t b = 0; b < rowBytes; ++b) {
            const std::size_t i = static_cast<std::size_t>(y) * rowBytes + b;
            static_cast<unsigned char*>(input->data)[static_cast<std::ptrdiff_t>(y) * input->rowbytes +
                                                     static_cast<std::ptrdiff_t>(b)] =
                raw.empty() ? static_cast<unsigned char>(i * 37) : raw[i % raw.size()];
        }
    const auto inputBefore = pixelBytes(*input, depth);
    host.resetAccounts();

    const HostError result = host.render(params, output);

    const auto& a = host.accounts();
    if (a.worldsAlive != 0) fail("a working world was not disposed");
    if (a.suitesHeld != 0 || a.releaseMismatches != 0) fail("suites not released once each");
    if (a.badCalls != 0) fail("the effect made a host call the host refused");
    if (a.guardFaults != 0 || !host.allGuardsIntact()) fail("guard bytes damaged");
    if (pixelBytes(*input, depth) != inputBefore) fail("the input was written");
    const double blur = params[1].u.floatSlider.value, dilate = params[3].u.floatSlider.value;
    const bool copyPath = std::fabs(blur) < 1.0 && std::fabs(dilate) < 1.0;  // both truncate to 0 (NaN: not here)
    if (copyPath && (result != kErrNone || pixelBytes(*output, depth) != inputBefore)) fail("copy path");
    if (!copyPath && result != kErrNone && result != kErrOutOfMemory) fail("unexpected error code");
    if (result != kErrNone) return 0;

    host.setDownsample(factorX, factorY);
    if (host.render(params, output) != kErrNone) return 0;
    const auto whole = pixelBytes(*output, depth);
    EffectWorld* partOutput = host.newWorld(depth, w, h, outPad);
    const auto before = pixelBytes(*partOutput, depth);
    host.resetAccounts();
    if (host.smartRender(params, partOutput, corvel::standalone::SmartRequest{part}) != kErrNone) {
        fail("smart render failed where render succeeded");
    }
    if (a.worldsAlive != 0 || a.suitesHeld != 0 || a.badCalls != 0 || a.guardFaults != 0 ||
        a.paramsNotCheckedIn != 0 || a.preRenderDataDeleted != 1) {
        fail("smart render left something behind");
    }
    const auto got = pixelBytes(*partOutput, depth);
    const std::size_t px = static_cast<std::size_t>(corvel::standalone::pixelSize(depth));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const bool inside = x >= part.left && x < part.right && y >= part.top && y < part.bottom;
            const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                                    static_cast<std::size_t>(x)) * px;
            const auto& expected = inside ? whole : before;
            if (std::memcmp(got.data() + at, expected.data() + at, px) != 0) {
                fail(inside ? "a pixel of the part differs from the whole-layer render"
                            : "a pixel outside the part was written");
            }
        }

    // The editing host's BGRA format of the depth (it has no 16-bit), at the same factor:
    // the whole-layer render with every pixel's channels reversed.
    if (depth == WorldDepth::k16) return 0;
    const std::size_t channel = px / 4;
    auto reversed = [channel](std::vector<unsigned char> bytes) {
        for (std::size_t p = 0; p < bytes.size(); p += 4 * channel)
            for (std::size_t c = 0; c < 2; ++c)
                std::swap_ranges(bytes.begin() + static_cast<std::ptrdiff_t>(p + c * channel),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(p + (c + 1) * channel),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(p + (3 - c) * channel));
        return bytes;
    };
    Host editing(&EffectMain, &PluginDataEntryFunction2);
    editing.setHostKind(corvel::standalone::HostKind::kEditing);
    editing.setIterateThreads(threads);
    editing.setDownsample(factorX, factorY);
    OutData setup{};
    editing.globalSetup(&setup);
    const uint32_t format = depth == WorldDepth::kFloat ? kPixelFormatBgra128 : kPixelFormatBgra32;
    EffectWorld* bgraIn = editing.newWorldOfFormat(format, w, h, inPad);
    EffectWorld* bgraOut = editing.newWorldOfFormat(format, w, h, outPad);
    const auto bgraBytes = reversed(inputBefore);
    for (int32_t y = 0; y < h; ++y)
        std::memcpy(static_cast<unsigned char*>(bgraIn->data) + static_cast<std::ptrdiff_t>(y) * bgraIn->rowbytes,
                    bgraBytes.data() + static_cast<std::size_t>(y) * rowBytes, rowBytes);
    std::vector<ParamDef> bgraParams = params;
    bgraParams[0].u.layer = *bgraIn;
    editing.resetAccounts();
    if (editing.render(bgraParams, bgraOut) != kErrNone) fail("the editing host's render failed");
    const auto& e = editing.accounts();
    if (e.worldsAlive != 0 || e.suitesHeld != 0 || e.badCalls != 0 || e.guardFaults != 0 || !editing.allGuardsIntact())
        fail("the editing host's render left something behind");
    if (pixelBytes(*bgraOut, depth) != reversed(whole)) fail("BGRA differs from the ARGB render reversed");
    return 0;
}
