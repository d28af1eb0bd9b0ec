// corvel.so loaded with dlopen and driven through its exported functions, as ffmpeg, MLT
// and GStreamer drive it: its description, its frames against the same render made with
// the runner directly (any size, in place; colour 0 under alpha 0), and instances used from
// several threads.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "corvel/frei0r/frei0r_api.h"
#include "corvel/render/param_index.h"
#include "corvel/runner/convert.h"
#include "corvel/runner/effect.h"

namespace corvel::frei0r {
namespace {

// Resolves the plugin's entry points once into a shared table, then sends the same input bytes and
// the same Amounts down two paths. throughPlugin turns the amounts into frei0r values and calls
// set and update on an instance; throughRunner writes them unscaled into the runner's parameter
// records and renders there. The runner's result passes through asHostsGetIt before it is compared
// byte for byte with the plugin's. An instance is built for one frame size, so every frame given
// to it must have exactly that width and height, and each test destroys the instances it
// constructs successfully.
struct Plugin {
    // RTLD_NOW makes the load fail at once if a symbol cannot be bound, instead of at some later
    // call; RTLD_LOCAL keeps the plugin's symbols from serving other libraries' lookups. The
    // handle must stay the first member: members are initialised in declaration order, and each
    // pointer below reads it through get.
    void* handle = dlopen(CORVEL_FREI0R_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    template <class F>
    F* get(const char* name) const {
        return reinterpret_cast<F*>(dlsym(handle, name));
    }
    decltype(&f0r_init) init = get<decltype(f0r_init)>("f0r_init");
    decltype(&f0r_get_plugin_info) pluginInfo = get<decltype(f0r_get_plugin_info)>("f0r_get_plugin_info");
    decltype(&f0r_get_param_info) paramInfo = get<decltype(f0r_get_param_info)>("f0r_get_param_info");
    decltype(&f0r_construct) construct = get<decltype(f0r_construct)>("f0r_construct");
    decltype(&f0r_destruct) destruct = get<decltype(f0r_destruct)>("f0r_destruct");
    decltype(&f0r_set_param_value) set = get<decltype(f0r_set_param_value)>("f0r_set_param_value");
    decltype(&f0r_update) update = get<decltype(f0r_update)>("f0r_update");
};

const Plugin& plugin() {
    // A function-local static is initialised once even if several threads arrive together. The
    // library is never closed, so the pointers stay valid for the whole run.
    static const Plugin p;
    return p;
}

// Amounts in pixels as a user means them, and the frei0r values a host hands over.
struct Amounts {
    int blur = 0;
    const char* direction = "both";
    int dilate = 0;
    bool invert = false;
    bool custom = false;
    uint8_t color[3] = {255, 0, 0};
    // Cases name only the fields they change, so one that leaves out feather still renders with
    // 10; a case without feathering has to say .feather = 0.
    int feather = 10;
};

// A frame with a soft-edged, many-coloured shape on transparent colour.
std::vector<uint8_t> sampleFrame(int w, int h, int seed) {
    std::vector<uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            // Distance from a centre slightly off the middle, in units of the shape's radius. An
            // 80x60 frame has its centre at (36, 33) and a radius of 0.35 * 60 + 1 = 22 pixels.
            const double d = std::hypot(x - w * 0.45, y - h * 0.55) / (0.35 * std::min(w, h) + 1);
            // The sums wrap modulo 256: x = 40 with seed 3 gives 280 + 39 = 319, stored as 63.
            // Colour is written whatever the alpha turns out to be, so transparent pixels carry
            // colour too.
            p[0] = static_cast<uint8_t>(x * 7 + seed * 13);
            p[1] = static_cast<uint8_t>(y * 11 + seed);
            p[2] = static_cast<uint8_t>((x ^ y) * 5);
            // Alpha is 255 up to d = 0.7 and falls in a straight line to 0 at d = 1.3. With a
            // radius of 22 the soft edge runs from 15.4 to 28.6 pixels from the centre.
            p[3] = static_cast<uint8_t>(std::clamp(255.0 * (1.3 - d) / 0.6, 0.0, 255.0));
        }
    return px;
}

std::vector<uint8_t> throughPlugin(f0r_instance_t instance, const Amounts& a, const std::vector<uint8_t>& in) {
    const Plugin& f = plugin();
    // Doubles travel as hundredths of the pixel amount, so a blur of 6 is handed over as 0.06. The
    // frames can match the runner's only if the plugin turns that back into 6.
    const double blur = a.blur / 100.0, dilate = a.dilate / 100.0, feather = a.feather / 100.0;
    const double invert = a.invert ? 1.0 : 0.0, custom = a.custom ? 1.0 : 0.0;
    const char* direction = a.direction;
    f0r_param_color_t color{a.color[0] / 255.0f, a.color[1] / 255.0f, a.color[2] / 255.0f};
    f.set(instance, const_cast<double*>(&blur), 0);
    // A frei0r string parameter is passed as a pointer to the char pointer, hence the address of
    // the local variable and not the string itself.
    f.set(instance, &direction, 1);
    f.set(instance, const_cast<double*>(&dilate), 2);
    f.set(instance, const_cast<double*>(&invert), 3);
    f.set(instance, const_cast<double*>(&custom), 4);
    f.set(instance, &color, 5);
    f.set(instance, const_cast<double*>(&feather), 6);
    std::vector<uint8_t> out(in.size());
    f.update(instance, 0.0, reinterpret_cast<const uint32_t*>(in.data()), reinterpret_cast<uint32_t*>(out.data()));
    return out;
}

// The same render through the runner, the records set by their positions.
std::vector<uint8_t> throughRunner(const Amounts& a, int w, int h, const std::vector<uint8_t>& in) {
    runner::Effect effect;
    std::vector<ParamDef> params = effect.declared();
    params[ParamEdgeBlur].u.floatSlider.value = a.blur;
    // Any direction other than "both" or "horizontal" becomes vertical here, so a misspelt case
    // would be rendered as vertical on this side.
    params[ParamBlurDirection].u.popup.value = std::string(a.direction) == "both" ? kBlurBoth
                                               : std::string(a.direction) == "horizontal" ? kBlurHorizontal
                                                                                         : kBlurVertical;
    params[ParamEdgeDilate].u.floatSlider.value = a.dilate;
    params[ParamInvertDilate].u.checkbox.value = a.invert;
    params[ParamCustomDilateColor].u.checkbox.value = a.custom;
    params[ParamDilateColor].u.color.value = ColorArgb8{255, a.color[0], a.color[1], a.color[2]};
    params[ParamInnerFeather].u.floatSlider.value = a.feather;
    // prepare has to come first: it sets the frame size and yields the world that the RGBA bytes
    // are converted into. The render then works on that world and leaves its result in output().
    runner::rgbaToWorld<Depth8>(in.data(), static_cast<std::size_t>(w) * 4, effect.prepare(w, h, PixelDepth::k8));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns a vector.
    EXPECT_EQ(effect.renderPrepared(params, 1), kErrNone);
    std::vector<uint8_t> out(in.size());
    runner::worldToRgba<Depth8>(effect.output(), out.data(), static_cast<std::size_t>(w) * 4);
    return out;
}

// The runner's frame as the filter hands it to hosts: colour 0 wherever alpha is 0.
std::vector<uint8_t> asHostsGetIt(std::vector<uint8_t> px) {
    for (std::size_t i = 0; i < px.size(); i += 4)
        if (px[i + 3] == 0) px[i] = px[i + 1] = px[i + 2] = 0;
    return px;
}

// Pixels of alpha 0 whose colour is not 0.
int colouredTransparent(const std::vector<uint8_t>& px) {
    int n = 0;
    for (std::size_t i = 0; i < px.size(); i += 4) n += px[i + 3] == 0 && (px[i] | px[i + 1] | px[i + 2]) != 0;
    return n;
}

TEST(Plugin, DescribesAFilterOfEightBitRgbaAndExportsOnlyFrei0r) {
    const Plugin& f = plugin();
    ASSERT_NE(f.handle, nullptr) << dlerror();
    ASSERT_EQ(f.init(), 1);
    f0r_plugin_info_t info{};
    f.pluginInfo(&info);
    EXPECT_STREQ(info.name, "corvel");
    EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
    EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
    EXPECT_EQ(info.frei0r_version, FREI0R_MAJOR_VERSION);
    EXPECT_EQ(info.num_params, 7);
    f0r_param_info_t param{};
    // Index 6 is the last of the seven parameters, the same position throughPlugin uses for
    // feather.
    f.paramInfo(&param, 6);
    EXPECT_STREQ(param.name, "Inner Feather");
    EXPECT_EQ(param.type, F0R_PARAM_DOUBLE);
    // Finding any of these names would mean that internals are exported beside the frei0r
    // functions. The last one is the mangled constructor of runner::Effect.
    for (const char* hidden : {"EffectMain", "PluginDataEntryFunction2", "_ZN6corvel6runner6EffectC1Ev"})
        EXPECT_EQ(dlsym(f.handle, hidden), nullptr) << hidden;
    EXPECT_EQ(f.construct(0, 16), nullptr);
}

// Frames of any size, not only multiples of 8, equal the runner's render; in place too.
TEST(Plugin, FramesEqualTheRunnersAtAnySize) {
    const Plugin& f = plugin();
    struct Case {
        int w, h;
        Amounts a;
    };
    // The sizes include a single pixel and a blur of 29 on a frame only 23 rows high, so the
    // effect's reach exceeds the image.
    const Case cases[] = {
        {1, 1, {.blur = 3, .dilate = 2}},
        {7, 3, {.blur = 1, .direction = "vertical"}},
        {37, 23, {.blur = 6, .dilate = 3}},
        {37, 23, {.blur = 29, .direction = "horizontal", .dilate = 4, .invert = true, .feather = 2}},
        {64, 48, {.blur = 5, .dilate = 6, .custom = true, .color = {20, 224, 255}, .feather = 0}},
        {61, 40, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " blur " + std::to_string(c.a.blur));
        const std::vector<uint8_t> in = sampleFrame(c.w, c.h, c.w);
        f0r_instance_t instance = f.construct(static_cast<unsigned>(c.w), static_cast<unsigned>(c.h));
        ASSERT_NE(instance, nullptr);
        const std::vector<uint8_t> expected = asHostsGetIt(throughRunner(c.a, c.w, c.h, in));
        EXPECT_EQ(throughPlugin(instance, c.a, in), expected);
        // The amounts set by throughPlugin are still held by the instance, so this update needs no
        // new set calls. Source and destination are one buffer, and a different time must not
        // change the frame.
        std::vector<uint8_t> inPlace = in;
        f.update(instance, 1.0, reinterpret_cast<const uint32_t*>(inPlace.data()),
                 reinterpret_cast<uint32_t*>(inPlace.data()));
        EXPECT_EQ(inPlace, expected);
        f.destruct(instance);
    }
}

// Where the effect leaves colour under alpha 0 (the input's own, the edge colours or the
// custom colour spread outward past a shrunk or blurred matte), hosts get colour 0; every
// pixel with alpha is the effect's.
TEST(Plugin, NoColourUnderTransparentPixels) {
    const Plugin& f = plugin();
    const Amounts cases[] = {
        {.feather = 0},
        {.dilate = 3, .invert = true},
        {.blur = 6, .dilate = 3, .custom = true, .color = {20, 225, 255}, .feather = 4},
    };
    constexpr int kW = 80, kH = 60;
    const std::vector<uint8_t> in = sampleFrame(kW, kH, 3);
    for (const Amounts& a : cases) {
        SCOPED_TRACE("blur " + std::to_string(a.blur) + " dilate " + std::to_string(a.dilate));
        const std::vector<uint8_t> effect = throughRunner(a, kW, kH, in);
        // Without colour under alpha 0 in the runner's own output, the check for 0 below would
        // pass without testing anything.
        ASSERT_GT(colouredTransparent(effect), 0) << "the case shows nothing";
        f0r_instance_t instance = f.construct(kW, kH);
        const std::vector<uint8_t> out = throughPlugin(instance, a, in);
        f.destruct(instance);
        EXPECT_EQ(colouredTransparent(out), 0);
        for (std::size_t i = 0; i < out.size(); i += 4) {
            if (effect[i + 3] == 0) {
                EXPECT_EQ(out[i + 3], 0) << "pixel " << i / 4;
            } else {
                EXPECT_EQ(std::memcmp(&out[i], &effect[i], 4), 0) << "pixel " << i / 4;
            }
        }
    }
}

// Several instances on several threads at once, each with its own amounts and frames,
// give what each gives alone.
TEST(Plugin, InstancesOnThreadsAreIndependent) {
    const Plugin& f = plugin();
    const Amounts amounts[] = {{.blur = 8}, {.dilate = 5, .custom = true}, {.blur = 2, .direction = "vertical", .dilate = 3, .invert = true}, {.feather = 30}};
    constexpr int kW = 45, kH = 31, kFrames = 6;
    std::vector<std::vector<uint8_t>> inputs, expected;
    // Everything expected is rendered before a thread starts, so the threads only read these
    // vectors. Entry i * kFrames + frame belongs to instance i: instance 2, frame 3 is entry 15.
    for (int i = 0; i < 4; ++i)
        for (int frame = 0; frame < kFrames; ++frame) {
            inputs.push_back(sampleFrame(kW, kH, frame));
            expected.push_back(asHostsGetIt(throughRunner(amounts[i], kW, kH, inputs.back())));
        }
    // One int per thread, so no two threads write the same element; the counts are read only after
    // the joins.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            f0r_instance_t instance = f.construct(kW, kH);
            for (int frame = 0; frame < kFrames; ++frame)
                if (throughPlugin(instance, amounts[i], inputs[i * kFrames + frame]) != expected[i * kFrames + frame])
                    ++mismatches[i];
            f.destruct(instance);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace corvel::frei0r
