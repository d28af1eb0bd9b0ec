// Times the whole render through EffectMain on the standalone host, on the same UHD subject
// frames as the operator benchmarks: on one thread (the host's iterate included), and with
// the host lending two threads (`/threads:2`) to the operators' bands and the composite.
// Each iteration is one render command: working worlds allocated and cleared by the
// host, the operators, the copy, the per-pixel composite and the disposals.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "corvel/render/param_index.h"
#include "corvel/shell/entry.h"
#include "corvel/standalone/standalone_host.h"
#include "frame_cache.h"

namespace corvel::bench {
namespace {

using standalone::Host;
using standalone::WorldDepth;

// The parameter values of one benchmarked render; the rest keep their defaults.
struct RenderCase {
    const char* name;
    double blur;
    double dilate;
    double feather;
    bool custom;
};

constexpr RenderCase kCases[] = {
    {"blur20dilate10", 20.0, 10.0, 10.0, false},
    {"blur50", 50.0, 0.0, 10.0, false},
    {"dilate50custom", 0.0, 50.0, 10.0, true},
};

template <class D>
constexpr WorldDepth worldDepth() {
    if constexpr (D::depth == PixelDepth::k16) return WorldDepth::k16;
    else if constexpr (D::depth == PixelDepth::kFloat) return WorldDepth::kFloat;
    else return WorldDepth::k8;
}

// Copies the subject frame into a world of the host (rows may be padded there).
template <class D>
void fillWorld(EffectWorld* world, const Frame& frame) {
    const auto rowBytes = static_cast<std::size_t>(frame.world.width) * kPixelSize<D>;
    for (int32_t y = 0; y < frame.world.height; ++y) {
        std::memcpy(static_cast<unsigned char*>(world->data) + static_cast<std::ptrdiff_t>(y) * world->rowbytes,
                    static_cast<const unsigned char*>(frame.world.data) +
                        static_cast<std::ptrdiff_t>(y) * frame.world.rowbytes,
                    rowBytes);
    }
}

// A host with the subject frame as its input layer, an output and the case's values.
// In the editing host (`bgra`) the layer comes in the host's BGRA format of the depth.
template <class D>
struct RenderScene {
    explicit RenderScene(const RenderCase& c, int threads = 1, bool bgra = false) {
        host.setIterateThreads(threads);
        if (bgra) {
            host.setHostKind(standalone::HostKind::kEditing);
            const uint32_t format = D::depth == PixelDepth::kFloat ? kPixelFormatBgra128 : kPixelFormatBgra32;
            input = host.newWorldOfFormat(format, kFrameWidth, kFrameHeight);
            output = host.newWorldOfFormat(format, kFrameWidth, kFrameHeight);
        } else {
            input = host.newWorld(worldDepth<D>(), kFrameWidth, kFrameHeight);
            output = host.newWorld(worldDepth<D>(), kFrameWidth, kFrameHeight);
        }
        fillWorld<D>(input, sharedSubjectFrame<D>());
        params = host.defaultParams(*input);
        params[ParamEdgeBlur].u.floatSlider.value = c.blur;
        params[ParamEdgeDilate].u.floatSlider.value = c.dilate;
        params[ParamInnerFeather].u.floatSlider.value = c.feather;
        params[ParamCustomDilateColor].u.checkbox.value = c.custom ? 1 : 0;
    }
    Host host{&EffectMain, &PluginDataEntryFunction2};
    EffectWorld* input = nullptr;
    EffectWorld* output = nullptr;
    std::vector<ParamDef> params;
};

// Times `render` (one frame or part); one untimed call first: the host then has the
// working worlds' memory at hand, as a host that has rendered a frame before has.
template <class Render>
void timeRenders(benchmark::State& st, Render&& render, int64_t pixels) {
    if (render() != kErrNone) {
        st.SkipWithError("render failed");
        return;
    }
    for (auto _ : st) {
        if (render() != kErrNone) {
            st.SkipWithError("render failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * pixels);
}

template <class D>
void renderBenchmark(benchmark::State& st, const RenderCase& c, int threads, bool bgra = false) {
    RenderScene<D> scene(c, threads, bgra);
    std::vector<ParamDef*> pointers;
    for (auto& p : scene.params) pointers.push_back(&p);
    timeRenders(st, [&] { return scene.host.render(pointers.data(), scene.output); },
                int64_t{kFrameWidth} * kFrameHeight);
}

// A 256x256 request from the middle of the frame through smart pre-render and render, as
// a host asks when the viewer shows a small region of a large plate.
template <class D>
void regionBenchmark(benchmark::State& st, const RenderCase& c) {
    RenderScene<D> scene(c);
    const int32_t x0 = kFrameWidth / 2 - 128;
    const int32_t y0 = kFrameHeight / 2 - 128;
    const standalone::SmartRequest request{HostRect{x0, y0, x0 + 256, y0 + 256}};
    timeRenders(st, [&] { return scene.host.smartRender(scene.params, scene.output, request); }, 256 * 256);
}

template <class D>
void registerDepth(const std::string& d) {
    benchmark::RegisterBenchmark(("render/" + d + "/blur20dilate10/region256").c_str(),
                                 [](benchmark::State& st) { regionBenchmark<D>(st, kCases[0]); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    for (const RenderCase& c : kCases) {
        for (int threads : {1, 2}) {
            const std::string suffix = threads == 1 ? "" : "/threads:" + std::to_string(threads);
            benchmark::RegisterBenchmark(("render/" + d + "/" + c.name + suffix).c_str(),
                                         [&c, threads](benchmark::State& st) { renderBenchmark<D>(st, c, threads); })
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            // The editing host's formats: the same render with the input's channels reversed
            // into a working world first and the output stored reversed.
            if (D::depth == PixelDepth::k16) continue;
            benchmark::RegisterBenchmark(("render/" + d + "/" + c.name + "/bgra" + suffix).c_str(),
                                         [&c, threads](benchmark::State& st) {
                                             renderBenchmark<D>(st, c, threads, true);
                                         })
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

// Registered before main() runs, next to the operator benchmarks of the same binary.
const bool kRegistered = [] {
    registerDepth<Depth8>("8");
    registerDepth<Depth16>("16");
    registerDepth<DepthFloat>("float");
    return true;
}();

}  // namespace
}  // namespace corvel::bench
