// Renders of the complete effect through EffectMain on the standalone host, at all three
// depths: the results against a direct composition of the operators and the composite,
// the working worlds each case needs, every failure path with nothing leaked, and
// concurrent renders on separate hosts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "corvel/ops/edge_ops.h"
#include "corvel/render/composite.h"
#include "corvel/shell/entry.h"
#include "corvel/standalone/standalone_host.h"
#include "render_settings.h"
#include "world_fill.h"

namespace corvel::testing {
namespace {

using standalone::Faults;
using standalone::Host;

// Each test builds a Scene, may set faults or thread options on its host, renders once and then
// reads the output bytes, the host's counters and its call log. Expected pixels come from
// reference(), which runs the same operators on tightly packed buffers, so a mismatch points at
// how the effect chains them and not at the operators themselves. Pictures are compared as packed
// bytes without row padding, so even float results must agree bit for bit. Host options belong
// between building the scene and rendering, because the constructor already fills the worlds and
// resets the counters. Scenes share no state, which lets the concurrency test run several at once.
constexpr int32_t kWidth = 23;
constexpr int32_t kHeight = 17;

// ---- the reference: operators and composite called directly on plain buffers ----

struct PlainWorld {
    // Declared before world on purpose: members are initialised in declaration order, and world
    // takes its data pointer from this vector. Copying a PlainWorld would leave the copy's world
    // pointing at the source's buffer.
    std::vector<unsigned char> bytes;
    PixelWorld world;
    // Rows are packed, so rowbytes is exactly w * pixelBytes; 23 pixels of 4 bytes give 92. The
    // vector starts zeroed.
    PlainWorld(int32_t w, int32_t h, int32_t pixelBytes)
        : bytes(static_cast<std::size_t>(w * h * pixelBytes)), world{w, h, w * pixelBytes, bytes.data()} {}
};

// Maps a depth tag to its pixel struct and per-pixel composite function, so that referenceRender
// can be written once. There is no general definition, so a depth without a specialisation fails
// to compile.
template <class D>
struct CompositeOf;
template <>
struct CompositeOf<Depth8> {
    using Pixel = Pixel8;
    static constexpr auto fn = &compositePixel8;
};
template <>
struct CompositeOf<Depth16> {
    using Pixel = Pixel16;
    static constexpr auto fn = &compositePixel16;
};
template <>
struct CompositeOf<DepthFloat> {
    using Pixel = PixelFloat;
    static constexpr auto fn = &compositePixelFloat;
};

// What the output's pixel bytes must be after a render of `input` with `s`.
template <class D>
std::vector<unsigned char> referenceRender(const EffectWorld& input, const Settings& s) {
    // A view of the host's world, not a copy; its rowbytes includes the padding, unlike that of
    // the packed buffers below.
    const PixelWorld in{input.width, input.height, input.rowbytes, input.data};
    // The casts drop the fraction before any decision is made: 0.9 becomes 0 and 6.7 becomes 6.
    // The zero tests below therefore see whole radii.
    const auto blur = static_cast<int32_t>(s.blur);
    const auto dilate = static_cast<int32_t>(s.dilate);
    const auto feather = static_cast<int32_t>(s.feather);
    const int32_t ps = static_cast<int32_t>(kPixelSize<D>);
    PlainWorld out(in.width, in.height, ps);
    // With both radii zero the result is the input itself, whatever feather, invert and custom
    // say. Rows are copied one at a time because the input has padding and out has none.
    if (blur == 0 && dilate == 0) {
        for (int32_t y = 0; y < in.height; ++y)
            std::memcpy(pixelAt<D>(out.world, 0, y), pixelAt<D>(in, 0, y), static_cast<std::size_t>(in.width * ps));
        return out.bytes;
    }
    // Custom colour and feather count only with a dilate radius of at least 1, which is why
    // varying them in a blur-only render must change nothing.
    const bool useCustom = s.custom && dilate >= 1;
    const bool featherActive = dilate >= 1 && feather >= 1;
    // A separate mask is built for a feathered dilate and for a blur without dilate. With dilate 3
    // and feather 0 neither holds, so the input serves as the mask and the effect needs three
    // working worlds instead of four.
    const bool needInnerMask = featherActive || dilate == 0;
    PlainWorld edge(in.width, in.height, ps), alpha(in.width, in.height, ps), mask(in.width, in.height, ps),
        unblurred(in.width, in.height, ps);

    // The last argument chooses growing (true) or eroding (false), so invert turns the dilate into
    // an erosion. The alpha is reshaped first and blurred afterwards.
    morphAlpha<D>(in, alpha.world, dilate, !s.invert);
    blurAlpha<D>(alpha.world, blur, s.direction);
    if (needInnerMask) {
        // With dilate the mask is the input's alpha softened by the feather radius. Without it,
        // the mask is eroded by the blur radius and then blurred by the same radius, so blur 4
        // uses 4 for both steps.
        if (dilate >= 1) {
            morphAlpha<D>(in, mask.world, 0, true);  // a plain copy of the input
            blurAlpha<D>(mask.world, feather, s.direction);
        } else {
            morphAlpha<D>(in, mask.world, blur, false);
            blurAlpha<D>(mask.world, blur, s.direction);
        }
    }
    // The reach grows with both radii: blur 3 and dilate 2 give 2 * 3 + 2 + 5 = 13.
    extendEdgeColor<D>(in, edge.world, 2 * blur + dilate + 5);
    // The snapshot has to be taken before blurColorChannels changes edge in place, since the
    // composite reads both versions. The two buffers are equal in size, and must stay so:
    // unblurred.world holds the address from construction, which a reallocation would leave
    // dangling.
    unblurred.bytes = edge.bytes;
    // A custom colour makes this blur unnecessary, so it is skipped; edge and unblurred then hold
    // the same bytes.
    if (!useCustom) blurColorChannels<D>(edge.world, blur, s.direction);

    CompositeSources sources;
    sources.unblurredColor = &unblurred.world;
    sources.edgeColor = &edge.world;
    // The mask buffer is still all zeros when no mask was built, so the input must be passed in
    // its place.
    sources.innerMask = needInnerMask ? &mask.world : &in;
    sources.useCustomColor = useCustom ? 1 : 0;
    sources.customRed = s.color.red;
    sources.customGreen = s.color.green;
    sources.customBlue = s.color.blue;
    using Pixel = typename CompositeOf<D>::Pixel;
    // The composite takes the processed alpha pixel as its source and writes the packed output.
    // Everything else it needs reaches it through the sources struct, which is the same for the
    // whole picture.
    for (int32_t y = 0; y < in.height; ++y)
        for (int32_t x = 0; x < in.width; ++x)
            CompositeOf<D>::fn(&sources, x, y, reinterpret_cast<Pixel*>(pixelAt<D>(alpha.world, x, y)),
                               reinterpret_cast<Pixel*>(pixelAt<D>(out.world, x, y)));
    return out.bytes;
}

// Turns the runtime depth into the template argument. With no default label, compilers can warn
// about an unhandled enumerator, and the return after the switch covers k8.
std::vector<unsigned char> reference(WorldDepth d, const EffectWorld& input, const Settings& s) {
    switch (d) {
        case WorldDepth::k16: return referenceRender<Depth16>(input, s);
        case WorldDepth::kFloat: return referenceRender<DepthFloat>(input, s);
        case WorldDepth::k8: break;
    }
    return referenceRender<Depth8>(input, s);
}

// ---- one render on a fresh host ----

// A host with an input picture, an output filled with other contents, and the effect's
// default parameters. Paddings differ so that rowbytes mix-ups show.
struct Scene {
    WorldDepth depth;
    // Every scene owns its host, so counters, faults and log lines cannot mix between scenes, even
    // when they run on different threads.
    Host host{&EffectMain, &PluginDataEntryFunction2};
    EffectWorld* input;
    EffectWorld* output;
    std::vector<ParamDef> params;
    // Packed snapshots taken before the render: the first shows whether the input was written, the
    // second whether a failed render left the output alone.
    std::vector<unsigned char> inputBefore, outputBefore;

    // The input and output sizes are separate arguments, so a test can ask for a mismatched pair.
    // Passing only the output size leaves the input at 23x17, which the effect refuses.
    explicit Scene(WorldDepth d, int32_t outWidth = kWidth, int32_t outHeight = kHeight, uint32_t seed = 11,
                   int32_t inWidth = kWidth, int32_t inHeight = kHeight)
        : depth(d) {
        input = host.newWorld(d, inWidth, inHeight, 8);
        output = host.newWorld(d, outWidth, outHeight, 40);
        fillBlob(*input, d, seed);
        // The next seed gives the output unrelated noise, so a render that writes nothing cannot
        // pass for a correct one.
        fillRandom(*output, d, seed + 1);
        inputBefore = pixelBytes(*input, d);
        outputBefore = pixelBytes(*output, d);
        params = host.defaultParams(*input);
        // This comes last so that the worlds made here and the query for default parameters do not
        // count towards the render's totals.
        host.resetAccounts();
    }

    // Writes the settings into the scene's own parameters, which keep them afterwards, and hands
    // back the host's error unchanged. Most tests check it before looking at the pixels.
    HostError render(const Settings& s) {
        applySettings(params, s);
        return host.render(params, output);
    }

    std::vector<unsigned char> out() const { return pixelBytes(*output, depth); }

    // Lines of the host's call log that start with `prefix`.
    std::vector<std::string> calls(const std::string& prefix) const {
        // Searching backwards from position 0 can match only at the start of a line. The prefix
        // "newWorld" therefore collects both newWorld1 and newWorld2 lines.
        std::vector<std::string> lines;
        for (const auto& l : host.callLog())
            if (l.rfind(prefix, 0) == 0) lines.push_back(l);
        return lines;
    }

    // Nothing leaked, nothing written out of bounds, the input never written.
    void expectClean() const {
        // These are EXPECT checks, so one failure does not hide the others. A test that rewrites
        // the input after construction must refresh inputBefore, or the last comparison fails.
        const auto& a = host.accounts();
        EXPECT_EQ(a.worldsAlive, 0);
        EXPECT_EQ(a.suitesHeld, 0);
        EXPECT_EQ(a.releaseMismatches, 0);
        EXPECT_EQ(a.badCalls, 0);
        EXPECT_EQ(a.guardFaults, 0);
        EXPECT_TRUE(host.allGuardsIntact());
        EXPECT_EQ(pixelBytes(*input, depth), inputBefore);
    }
};

const WorldDepth kDepths[] = {WorldDepth::k8, WorldDepth::k16, WorldDepth::kFloat};

std::string depthTrace(WorldDepth d, const char* what) { return std::string(what) + " at depth " + depthName(d); }

// ---- results ----

struct RenderCase {
    const char* what;
    Settings settings;
    // Counted after truncation: 0 on the copy path, 3 when the input serves as the mask, and 4
    // when a mask world is needed as well.
    int worlds;  // working worlds the render allocates
};

// Settings are listed as blur, direction, dilate, invert, custom, colour and feather, with the
// colour's alpha byte first. The last case truncates blur 50.7 to 50, more than twice the 23 pixel
// width.
const RenderCase kRenderCases[] = {
    {"blur 0.9 and dilate 0.5 truncate to a copy", {0.9, 3, 0.5, true, true, {9, 9, 9, 9}, 50.0}, 0},
    {"dilate 3 without feather: the input is the mask", {0.0, 1, 3.0, false, false, {}, 0.0}, 3},
    {"blur 4 without dilate", {4.0, 1, 0.0, false, false, {}, 10.0}, 4},
    {"blur 4 without dilate ignores custom, invert and feather", {4.0, 1, 0.0, true, true, {0, 1, 2, 3}, 0.0}, 4},
    {"custom colour with dilate 2", {0.0, 1, 2.0, false, true, {255, 30, 200, 90}, 10.0}, 4},
    {"custom colour, blur and dilate", {3.0, 1, 2.0, false, true, {0, 30, 200, 90}, 0.0}, 3},
    {"invert dilate 5", {2.0, 1, 5.0, true, false, {}, 10.0}, 4},
    {"feather 6 with dilate 3 and blur 2", {2.0, 1, 3.0, false, false, {}, 6.7}, 4},
    {"horizontal blur", {3.0, 2, 1.0, false, false, {}, 2.0}, 4},
    {"vertical blur", {3.0, 3, 0.0, false, false, {}, 2.0}, 4},
    {"radii beyond the picture", {50.7, 1, 100.0, false, false, {}, 100.0}, 4},
};

TEST(EffectRender, MatchesTheOperatorsComposedDirectly) {
    for (WorldDepth d : kDepths) {
        for (const RenderCase& c : kRenderCases) {
            SCOPED_TRACE(depthTrace(d, c.what));
            Scene scene(d);
            ASSERT_EQ(scene.render(c.settings), kErrNone);
            EXPECT_EQ(scene.out(), reference(d, *scene.input, c.settings));
            EXPECT_EQ(scene.host.accounts().worldsAllocated, c.worlds);
            // The composite is the single iterate of a render; the copy path uses none.
            EXPECT_EQ(scene.host.accounts().iterates, c.worlds == 0 ? 0 : 1);
            scene.expectClean();
        }
    }
}

TEST(EffectRender, TinyAndThinPictures) {
    struct Size {
        int32_t width, height;
    };
    const Settings settings[] = {
        {3.0, 1, 2.0, false, false, {}, 2.0},
        {2.0, 1, 0.0, false, false, {}, 10.0},
        {1.0, 2, 4.0, true, true, {0, 1, 2, 3}, 0.0},
    };
    for (WorldDepth d : kDepths) {
        // Here the radii exceed the picture in at least one direction: at 1x1, blur 3 and dilate 2
        // reach past every border, so edge handling decides the whole result.
        for (Size size : {Size{1, 1}, Size{1, 9}, Size{9, 1}, Size{2, 3}}) {
            for (const Settings& s : settings) {
                SCOPED_TRACE(std::string(depthName(d)) + " " + std::to_string(size.width) + "x" +
                             std::to_string(size.height) + " blur " + std::to_string(s.blur));
                Scene scene(d, size.width, size.height, 5, size.width, size.height);
                ASSERT_EQ(scene.render(s), kErrNone);
                EXPECT_EQ(scene.out(), reference(d, *scene.input, s));
                scene.expectClean();
            }
        }
    }
}

TEST(EffectRender, FloatValuesBeyondZeroToOneAreCarriedThrough) {
    const Settings settings[] = {
        {2.0, 1, 0.0, false, false, {}, 10.0},
        {1.0, 1, 2.0, false, false, {}, 3.0},
        {1.0, 1, 2.0, false, true, {0, 200, 100, 0}, 0.0},
    };
    for (const Settings& s : settings) {
        SCOPED_TRACE(s.blur + s.dilate);
        Scene scene(WorldDepth::kFloat);
        // Replaces the blob, alpha included, with values outside the usual range. The fixed seed
        // gives each settings entry the same picture, and only the 92 floats of a row are written,
        // not its padding.
        Lcg rng(99);
        for (int32_t y = 0; y < scene.input->height; ++y) {
            auto* row = reinterpret_cast<float*>(rowOf(*scene.input, y));
            for (int32_t i = 0; i < scene.input->width * 4; ++i)
                row[i] = static_cast<float>(rng.next() % 2501u) / 1000.0f - 0.5f;  // -0.5 .. 2.0
        }
        // The constructor's snapshot describes the old contents, and expectClean would report the
        // rewritten input as damage done by the render.
        scene.inputBefore = pixelBytes(*scene.input, WorldDepth::kFloat);
        ASSERT_EQ(scene.render(s), kErrNone);
        EXPECT_EQ(scene.out(), reference(WorldDepth::kFloat, *scene.input, s));
        scene.expectClean();
    }
}

TEST(EffectRender, CopyPathCopiesTheInputExactly) {
    for (WorldDepth d : kDepths) {
        SCOPED_TRACE(depthName(d));
        Scene scene(d);
        ASSERT_EQ(scene.render({0.9, 2, 0.5, true, true, {1, 2, 3, 4}, 99.0}), kErrNone);
        EXPECT_EQ(scene.out(), scene.inputBefore);
        // In the log c1 is the input and c2 the output. Exactly one line is expected, so a copy by
        // way of a working world would fail here.
        EXPECT_EQ(scene.calls("copy"), std::vector<std::string>{"copy c1 -> c2 -> 0"});
        EXPECT_TRUE(scene.calls("newWorld").empty());
        scene.expectClean();
    }
}

TEST(EffectRender, WorkingWorldsOfTheRendersDepth) {
    struct Case {
        WorldDepth depth;
        const char* allocation;
    };
    // The expected lines spell out the allocation call for each depth: 8 and 16 bit share
    // newWorld1 and differ in flags, while float goes through newWorld2 with a pixel format.
    const Case cases[] = {
        {WorldDepth::k8, "newWorld1 w1 23x17 flags=1 -> 0"},
        {WorldDepth::k16, "newWorld1 w1 23x17 flags=3 -> 0"},
        {WorldDepth::kFloat, "newWorld2 w1 23x17 clear=1 ae32 -> 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(depthName(c.depth));
        Scene scene(c.depth);
        ASSERT_EQ(scene.render({2.0, 1, 0.0, false, false, {}, 10.0}), kErrNone);
        const auto allocations = scene.calls("newWorld");
        ASSERT_EQ(allocations.size(), 4u);
        EXPECT_EQ(allocations[0], c.allocation);
        // The first nine characters are the call name with its digit, such as "newWorld1". Finding
        // four lines with that prefix shows that no world was allocated through the other call.
        const std::string prefix = allocations[0].substr(0, 9);
        EXPECT_EQ(scene.calls(prefix).size(), 4u);  // every world the same way
        EXPECT_EQ(scene.calls("disposeWorld").size(), 4u);
        // The alpha world (second) feeds the iterate over the whole output.
        const auto iterates = scene.calls("iterate");
        ASSERT_EQ(iterates.size(), 1u);
        EXPECT_NE(iterates[0].find(" w2 -> c2 progress=0..17 whole -> 0"), std::string::npos) << iterates[0];
        scene.expectClean();
    }
}

TEST(EffectRender, FeatherCopiesTheInputIntoTheMaskWorld) {
    Scene scene(WorldDepth::k8);
    ASSERT_EQ(scene.render({1.0, 1, 3.0, false, false, {}, 6.0}), kErrNone);
    // Working worlds are numbered in allocation order: w1 edge colour, w2 alpha, w3 mask, w4
    // unblurred colour. The input goes to the mask first, then the edge colour is saved; the
    // failure cases that name the first or second copy depend on this order.
    EXPECT_EQ(scene.calls("copy"), (std::vector<std::string>{"copy c1 -> w3 -> 0", "copy w1 -> w4 -> 0"}));
    scene.expectClean();
}

TEST(EffectRender, CustomColorAlphaByteChangesNothing) {
    for (WorldDepth d : kDepths) {
        SCOPED_TRACE(depthName(d));
        // Both scenes use the default seed, so their inputs are identical and only the colour's
        // alpha byte differs.
        Scene opaque(d), clear(d);
        ASSERT_EQ(opaque.render({1.0, 1, 2.0, false, true, {255, 40, 50, 60}, 10.0}), kErrNone);
        ASSERT_EQ(clear.render({1.0, 1, 2.0, false, true, {0, 40, 50, 60}, 10.0}), kErrNone);
        EXPECT_EQ(opaque.out(), clear.out());
    }
}

TEST(EffectRender, WithoutDilateCustomInvertAndFeatherChangeNothing) {
    for (WorldDepth d : kDepths) {
        SCOPED_TRACE(depthName(d));
        Scene plain(d), varied(d);
        ASSERT_EQ(plain.render({4.0, 1, 0.0, false, false, {}, 10.0}), kErrNone);
        ASSERT_EQ(varied.render({4.0, 1, 0.0, true, true, {255, 0, 255, 0}, 37.0}), kErrNone);
        EXPECT_EQ(plain.out(), varied.out());
    }
}

TEST(EffectRender, InvertDilateErodesTheAlpha) {
    // With blur 0 the output alpha is the input alpha eroded by the dilate radius.
    for (WorldDepth d : kDepths) {
        SCOPED_TRACE(depthName(d));
        Scene scene(d);
        ASSERT_EQ(scene.render({0.0, 1, 5.0, true, false, {}, 10.0}), kErrNone);
        PlainWorld eroded(kWidth, kHeight, standalone::pixelSize(d));
        const PixelWorld in{scene.input->width, scene.input->height, scene.input->rowbytes, scene.input->data};
        // Turns the runtime depth into a tag type for the templates. The cast relies on both enums
        // numbering the depths alike.
        withDepth(static_cast<PixelDepth>(d), [&](auto depth) {
            using D = decltype(depth);
            morphAlpha<D>(in, eroded.world, 5, false);
            const auto out = scene.out();
            const std::size_t channel = sizeof(typename D::Channel);
            // Both buffers are packed, so one offset addresses the same pixel in each. Only the
            // first channel, the alpha, is compared: 1 byte of every 4 at 8 bit, 4 of every 16 in
            // float.
            for (std::size_t p = 0; p < eroded.bytes.size(); p += kPixelSize<D>)
                ASSERT_EQ(std::memcmp(&out[p], &eroded.bytes[p], channel), 0) << "pixel " << p / kPixelSize<D>;
        });
    }
}

// ---- the depth decision ----

TEST(EffectRender, UnknownFormatCodeOrNoFormatQueryRendersEightBit) {
    struct Case {
        const char* what;
        // Runs after the scene is built and before the render. An ASSERT inside such a lambda
        // leaves only the lambda, not the test.
        std::function<void(Scene&)> setup;
    };
    const Case cases[] = {
        {"odd format code",
         [](Scene& s) { ASSERT_TRUE(s.host.setReportedPixelFormat(s.output, CORVEL_FOURBYTES('x', 'y', 'z', 'w'))); }},
        {"no pixel-format suite", [](Scene& s) { s.host.faults().noPixelFormatSuite = true; }},
        {"format query fails",
         [](Scene& s) { s.host.faults().pixelFormatQueryError = kErrInternalStructDamaged; }},
    };
    const Settings settings{2.0, 1, 1.0, false, false, {}, 3.0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene(WorldDepth::k8);
        c.setup(scene);
        ASSERT_EQ(scene.render(settings), kErrNone);
        EXPECT_EQ(scene.out(), reference(WorldDepth::k8, *scene.input, settings));
        // Dilate 1 with feather 3 needs the mask, hence four worlds, and the count shows that the
        // 8-bit route was taken.
        EXPECT_EQ(scene.calls("newWorld1").size(), 4u);
        scene.expectClean();
    }
}

TEST(EffectRender, DeepOutputWithoutFormatQueryAllocatesEightBitWorlds) {
    // The host cannot say the output is deep, so the render takes it for 8-bit; whatever
    // comes of that, no memory outside any world is touched and nothing leaks.
    for (WorldDepth d : {WorldDepth::k16, WorldDepth::kFloat}) {
        SCOPED_TRACE(depthName(d));
        Scene scene(d);
        scene.host.faults().noPixelFormatSuite = true;
        // The returned error is deliberately ignored, and expectClean is not used, because this
        // test makes no promise about the result or about refused calls.
        scene.render({2.0, 1, 1.0, false, false, {}, 3.0});
        // The space after the 1 makes this match the whole flag value, not just its first digit.
        for (const auto& line : scene.calls("newWorld")) EXPECT_NE(line.find("flags=1 "), std::string::npos) << line;
        EXPECT_EQ(scene.host.accounts().worldsAlive, 0);
        EXPECT_EQ(scene.host.accounts().suitesHeld, 0);
        EXPECT_TRUE(scene.host.allGuardsIntact());
    }
}

// ---- failures ----

const Settings kFourWorlds{2.0, 1, 0.0, false, false, {}, 10.0};   // blur only: mask eroded and blurred
const Settings kThreeWorlds{2.0, 1, 3.0, false, false, {}, 0.0};   // dilate, no feather
// The first copy fills the mask world and the second saves the edge colour. In kFourWorlds the
// mask comes from an erosion, so its only copy is the second kind.
const Settings kFeather{1.0, 1, 3.0, false, false, {}, 4.0};       // dilate and feather: two copies
const Settings kCopyPath{0.0, 1, 0.0, false, false, {}, 10.0};

struct FailureCase {
    const char* what;
    Settings settings;
    std::function<void(Faults&)> setup;
    HostError result;
    // Counts successful allocations only, so a failure at the third leaves 2. The same number of
    // disposals is expected.
    int worldsAllocated;
    // False means only that the output is not checked, as after an iterate that stopped once 8
    // rows were written.
    bool outputUntouched;
};

// The fault counters start at 1, so failCopy = 2 lets the first copy through. Copy failures
// outside the copy path still expect the full set of worlds, because allocation is finished before
// copying starts.
const FailureCase kFailureCases[] = {
    {"first allocation fails", kFourWorlds, [](Faults& f) { f.failWorldAllocation = 1, f.worldAllocationError = 77; },
     77, 0, true},
    {"second allocation fails", kFourWorlds, [](Faults& f) { f.failWorldAllocation = 2, f.worldAllocationError = 77; },
     77, 1, true},
    {"third allocation fails", kFourWorlds, [](Faults& f) { f.failWorldAllocation = 3, f.worldAllocationError = 77; },
     77, 2, true},
    {"fourth allocation fails", kFourWorlds, [](Faults& f) { f.failWorldAllocation = 4, f.worldAllocationError = 4; },
     4, 3, true},
    {"last of three allocations fails", kThreeWorlds,
     [](Faults& f) { f.failWorldAllocation = 3, f.worldAllocationError = 77; }, 77, 2, true},
    {"copy into the mask world fails", kFeather, [](Faults& f) { f.failCopy = 1, f.copyError = 55; }, 55, 4, true},
    {"copy of the unblurred colour fails", kFeather, [](Faults& f) { f.failCopy = 2, f.copyError = 55; }, 55, 4,
     true},
    {"only copy of the unblurred colour fails", kFourWorlds, [](Faults& f) { f.failCopy = 1, f.copyError = 55; }, 55,
     4, true},
    {"copy path copy fails", kCopyPath, [](Faults& f) { f.failCopy = 1, f.copyError = 55; }, 55, 0, true},
    {"iterate fails part-way, four worlds", kFourWorlds,
     [](Faults& f) { f.failIterateAfterRows = 8, f.iterateError = 66; }, 66, 4, false},
    {"iterate fails part-way, three worlds", kThreeWorlds,
     [](Faults& f) { f.failIterateAfterRows = 8, f.iterateError = 66; }, 66, 3, false},
    {"iterate fails at once", kFourWorlds, [](Faults& f) { f.failIterateAfterRows = 0, f.iterateError = 66; }, 66, 4,
     true},
    {"no basic suite", kFourWorlds, [](Faults& f) { f.nullBasicSuite = true; }, kErrMissingSuite, 0, true},
    {"no basic suite on the copy path", kCopyPath, [](Faults& f) { f.nullBasicSuite = true; }, kErrMissingSuite, 0,
     true},
    {"no world suite at all", kFourWorlds, [](Faults& f) { f.refusedSuites.push_back({kWorldSuiteName, -1}); },
     kErrMissingSuite, 0, true},
};

TEST(EffectRenderFailure, EveryPathDisposesEverythingAndLeavesTheOutput) {
    for (WorldDepth d : kDepths) {
        for (const FailureCase& c : kFailureCases) {
            SCOPED_TRACE(depthTrace(d, c.what));
            Scene scene(d);
            c.setup(scene.host.faults());
            // The exact error must come back, not a general one. EXPECT lets the disposal and leak
            // checks below run even when the code is wrong.
            EXPECT_EQ(scene.render(c.settings), c.result);
            EXPECT_EQ(scene.host.accounts().worldsAllocated, c.worldsAllocated);
            EXPECT_EQ(static_cast<int>(scene.calls("disposeWorld").size()), c.worldsAllocated);
            if (c.outputUntouched) {
                EXPECT_EQ(scene.out(), scene.outputBefore);
            }
            scene.expectClean();
        }
    }
}

TEST(EffectRenderFailure, AllocationFailureStopsBeforeAnyOtherWork) {
    Scene scene(WorldDepth::k8);
    scene.host.faults().failWorldAllocation = 3;
    scene.host.faults().worldAllocationError = 77;
    EXPECT_EQ(scene.render(kFourWorlds), 77);
    // The log also records the failed attempt, so three lines stand for two live worlds, w1 and
    // w2, which are then disposed in that order.
    EXPECT_EQ(scene.calls("newWorld").size(), 3u);  // no fourth attempt
    EXPECT_TRUE(scene.calls("copy").empty());
    EXPECT_TRUE(scene.calls("iterate").empty());
    EXPECT_EQ(scene.calls("disposeWorld"), (std::vector<std::string>{"disposeWorld1 w1 -> 0", "disposeWorld1 w2 -> 0"}));
}

TEST(EffectRenderFailure, CopyFailureSkipsTheComposite) {
    for (int failing : {1, 2}) {
        Scene scene(WorldDepth::k16);
        scene.host.faults().failCopy = failing;
        EXPECT_NE(scene.render(kFeather), kErrNone);
        EXPECT_TRUE(scene.calls("iterate").empty());
    }
}

// The effect refuses the pair itself, as a bad callback parameter, before it allocates or
// copies anything; the host saw no bad call.
TEST(EffectRenderFailure, SizeMismatchIsRefusedWithTheOutputUntouched) {
    struct Case {
        const char* what;
        int32_t width, height;
        Settings settings;
    };
    // Each case changes one dimension, in either direction, and both the composite and the copy
    // path are covered, so the size check has to come before the two part ways.
    const Case cases[] = {
        {"wider output", kWidth + 3, kHeight, kFourWorlds},
        {"shorter output", kWidth, kHeight - 5, kThreeWorlds},
        {"narrower output on the copy path", kWidth - 1, kHeight, kCopyPath},
        {"taller output on the copy path", kWidth, kHeight + 2, kCopyPath},
    };
    for (WorldDepth d : kDepths) {
        for (const Case& c : cases) {
            SCOPED_TRACE(depthTrace(d, c.what));
            Scene scene(d, c.width, c.height);
            EXPECT_EQ(scene.render(c.settings), kErrBadCallbackParam);
            EXPECT_EQ(scene.out(), scene.outputBefore);
            EXPECT_EQ(scene.host.accounts().worldsAllocated, 0);
            EXPECT_EQ(scene.host.accounts().copies, 0);
            scene.expectClean();
        }
    }
}

// ---- the operators' bands on the host's threads ----

// Every render case, whole and through the smart commands for a part of the layer, gives
// the bytes of the one-thread render on 2, 3 and 7 host threads with the bands taken in
// order, reversed or shuffled, and on a host that refuses generic iteration.
TEST(EffectRenderThreads, EveryThreadCountAndOrderGivesTheOneThreadBits) {
    using standalone::IterationOrder;
    // The picture must be larger than the part rectangle below, which reaches to column 121 and
    // row 52.
    constexpr int32_t kW = 150;
    constexpr int32_t kH = 70;
    struct Lender {
        int threads;
        IterationOrder order;
        bool refuses;
        const char* what;
    };
    const Lender hosts[] = {
        {2, IterationOrder::kForward, false, "2 threads in order"},
        {3, IterationOrder::kReverse, false, "3 threads reversed"},
        {7, IterationOrder::kShuffled, false, "7 threads shuffled"},
        {2, IterationOrder::kShuffled, false, "2 threads shuffled"},
        {3, IterationOrder::kForward, true, "3 threads, generic iteration refused"},
    };
    // The right and bottom edges are exclusive, so this part is 84 pixels wide and 41 rows high.
    const HostRect part{37, 11, 121, 52};
    for (WorldDepth d : kDepths) {
        for (const RenderCase& c : kRenderCases) {
            SCOPED_TRACE(depthTrace(d, c.what));
            // All scenes of a case use seed 5 and the same size, so the thread settings are the
            // only difference from this baseline.
            Scene one(d, kW, kH, 5, kW, kH);
            ASSERT_EQ(one.render(c.settings), kErrNone);
            EXPECT_LE(one.host.accounts().iterationsCalled, 1);  // "how many threads?" alone
            const auto want = one.out();
            for (const Lender& h : hosts) {
                SCOPED_TRACE(h.what);
                Scene many(d, kW, kH, 5, kW, kH);
                many.host.setIterateThreads(h.threads);
                many.host.setIterationOrder(h.order, 9);
                // A refusal must not fail the render: the effect has to finish the work without
                // the host's threads and still give the same bytes.
                if (h.refuses) many.host.faults().genericIterationError = kErrOutOfMemory;
                ASSERT_EQ(many.render(c.settings), kErrNone);
                EXPECT_EQ(many.out(), want);
                many.expectClean();
                if (c.worlds > 0 && !h.refuses) {
                    // The copy path has no bands to hand out and a refusing host runs none, so
                    // both are left out of this check.
                    EXPECT_GT(many.host.accounts().iterationsCalled, h.threads);
                }

                // The same settings through the smart commands, for a part of the layer.
                Scene smart(d, kW, kH, 5, kW, kH);
                smart.host.setIterateThreads(h.threads);
                smart.host.setIterationOrder(h.order, 3);
                if (h.refuses) smart.host.faults().genericIterationError = kErrOutOfMemory;
                applySettings(smart.params, c.settings);
                ASSERT_EQ(smart.host.smartRender(smart.params, smart.output, standalone::SmartRequest{part}),
                          kErrNone);
                const auto got = smart.out();
                const std::size_t ps = static_cast<std::size_t>(standalone::pixelSize(d));
                // Only the requested part is compared, since nothing is promised here about the
                // rest of the output. At 8 bit, row 11 starts at (11 * 150 + 37) * 4 = 6748 and
                // spans 84 * 4 = 336 bytes.
                for (int32_t y = part.top; y < part.bottom; ++y) {
                    const std::size_t at = (static_cast<std::size_t>(y) * kW + static_cast<std::size_t>(part.left)) * ps;
                    const std::size_t n = static_cast<std::size_t>(part.right - part.left) * ps;
                    ASSERT_TRUE(std::equal(got.begin() + at, got.begin() + at + n, want.begin() + at)) << "row " << y;
                }
            }
        }
    }
}

// ---- concurrency ----

TEST(EffectRenderConcurrency, ParallelRendersEqualSequentialOnes) {
    struct Job {
        WorldDepth depth;
        Settings settings;
        uint32_t seed;
    };
    const Job jobs[] = {
        {WorldDepth::k8, {3.0, 1, 2.0, false, false, {}, 4.0}, 1},
        {WorldDepth::k16, {2.0, 2, 0.0, false, false, {}, 10.0}, 2},
        {WorldDepth::kFloat, {1.0, 3, 4.0, true, false, {}, 0.0}, 3},
        {WorldDepth::k8, {0.0, 1, 3.0, false, true, {0, 10, 20, 30}, 2.0}, 4},
        {WorldDepth::kFloat, {5.0, 1, 0.0, false, false, {}, 10.0}, 5},
        {WorldDepth::k16, {2.0, 1, 2.0, false, true, {0, 250, 5, 128}, 3.0}, 6},
    };
    constexpr std::size_t kJobs = std::size(jobs);
    // Results go out through pointers, so no assertion runs on a worker thread; the test thread
    // checks them after the joins. The scene lives and dies inside the call, which gives each job
    // a private host.
    auto runJob = [&](const Job& j, std::vector<unsigned char>* out, bool* clean) {
        Scene scene(j.depth, kWidth, kHeight, j.seed);
        // Each host lends three threads of its own, so the parallel rounds overlap both whole
        // renders and the bands within them.
        scene.host.setIterateThreads(3);
        const HostError e = scene.render(j.settings);
        *out = scene.out();
        const auto& a = scene.host.accounts();
        *clean = e == kErrNone && a.worldsAlive == 0 && a.suitesHeld == 0 && a.badCalls == 0 &&
                 scene.host.allGuardsIntact();
    };
    // Sized before any thread starts, so the element addresses handed to the jobs stay valid and
    // no two jobs write the same element.
    std::vector<std::vector<unsigned char>> sequential(kJobs), parallel(kJobs);
    // Plain bool arrays give each job its own byte to write. A vector<bool> packs its flags into
    // shared words, so neighbouring jobs would race.
    bool sequentialClean[kJobs] = {}, parallelClean[kJobs] = {};
    for (std::size_t i = 0; i < kJobs; ++i) runJob(jobs[i], &sequential[i], &sequentialClean[i]);
    // Repeated to give different thread timings a chance; every round overwrites the parallel
    // results and is held against the same sequential baseline.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < kJobs; ++i)
            threads.emplace_back(runJob, std::cref(jobs[i]), &parallel[i], &parallelClean[i]);
        // All threads are joined before the first comparison, so no result is read while it is
        // still being written, and the jobs passed by reference outlive their users.
        for (auto& t : threads) t.join();
        for (std::size_t i = 0; i < kJobs; ++i) {
            SCOPED_TRACE("job " + std::to_string(i) + " round " + std::to_string(round));
            EXPECT_TRUE(sequentialClean[i]);
            EXPECT_TRUE(parallelClean[i]);
            EXPECT_EQ(parallel[i], sequential[i]);
        }
    }
}

}  // namespace
}  // namespace corvel::testing
