// corvel-bench-fronts: one frame's time through the C++ ways into the effect, for
// scripts/bench --fronts (scripts/bench-fronts.py), which runs it beside the Python module,
// the OpenFX host, the command and the peers and prints the table.
//
//   corvel-bench-fronts MODE RAW WIDTH HEIGHT DEPTH THREADS BLUR DILATE REPS [PLUGIN]
//
// RAW holds WIDTH x HEIGHT RGBA pixels, rows packed, straight alpha, of the file type of
// DEPTH (8: uint8, 16: uint16, float: float32; native byte order). Each MODE renders it
// with Edge Blur BLUR and Edge Dilate DILATE (the rest at their defaults) once untimed,
// then REPS times, and prints one line "ms <milliseconds>" per timed frame:
//   effect  the render command on the standalone host, input and output worlds made once
//           (corvel-bench's render rows at any size and thread count): the effect alone
//   runner  a program on the runner library: RGBA into the prepared input world, the
//           render, the output world into an RGBA buffer, as the fronts do it (with
//           nothing to do, runner::copiesInput, each row straight through the conversions)
//   frei0r  PLUGIN (corvel.so) loaded with dlopen and called as a frei0r host calls it:
//           f0r_construct at the frame's size, the values through f0r_set_param_value,
//           f0r_update on packed RGBA8888 frames (8 bits only: frei0r has no other depth)
// The filter takes as many threads as the machine has cores (it has no thread control);
// here the machine's core count is what this program says it is: get_nprocs, which the
// C++ library asks, answers THREADS.
#include <dlfcn.h>
#include <sys/sysinfo.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvel/host/world_view.h"
#include "corvel/render/param_index.h"
#include "corvel/runner/convert.h"
#include "corvel/runner/effect.h"
#include "corvel/shell/entry.h"
#include "corvel/standalone/standalone_host.h"

namespace {

using namespace corvel;

int gCores = 0;  // what get_nprocs answers; 0: the system's count

struct Job {
    std::string mode, raw, plugin;
    int32_t width = 0, height = 0;
    PixelDepth depth = PixelDepth::k8;
    int threads = 1;
    double blur = 0, dilate = 0;
    int reps = 1;
};

std::vector<unsigned char> readRaw(const Job& job, std::size_t channelBytes) {
    const std::size_t bytes = static_cast<std::size_t>(job.width) * static_cast<std::size_t>(job.height) * 4 * channelBytes;
    std::ifstream in(job.raw, std::ios::binary);
    std::vector<unsigned char> data(bytes);
    if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(bytes)))
        throw std::runtime_error(job.raw + ": fewer than " + std::to_string(bytes) + " bytes");
    return data;
}

// One untimed frame (memory at hand, as after a first frame), then `reps` timed ones.
template <class Frame>
void timeFrames(int reps, Frame&& frame) {
    frame();
    for (int i = 0; i < reps; ++i) {
        const auto start = std::chrono::steady_clock::now();
        frame();
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        std::printf("ms %.4f\n", took.count());
    }
}

void check(HostError e, const char* what) {
    if (e != kErrNone) throw std::runtime_error(std::string(what) + " failed: host error " + std::to_string(e));
}

template <class D>
standalone::WorldDepth worldDepth() {
    if constexpr (D::depth == PixelDepth::k16) return standalone::WorldDepth::k16;
    else if constexpr (D::depth == PixelDepth::kFloat) return standalone::WorldDepth::kFloat;
    else return standalone::WorldDepth::k8;
}

template <class D>
void effectAlone(const Job& job) {
    using T = runner::FileChannel<D>;
    const auto raw = readRaw(job, sizeof(T));
    standalone::Host host(&EffectMain, &PluginDataEntryFunction2);
    host.setCallLog(false);
    host.setIterateThreads(job.threads);
    EffectWorld* input = host.newWorld(worldDepth<D>(), job.width, job.height);
    EffectWorld* output = host.newWorld(worldDepth<D>(), job.width, job.height);
    runner::rgbaToWorld<D>(reinterpret_cast<const T*>(raw.data()), static_cast<std::size_t>(job.width) * 4,
                           toPixelWorld(*input));
    std::vector<ParamDef> params = host.defaultParams(*input);
    params[ParamEdgeBlur].u.floatSlider.value = job.blur;
    params[ParamEdgeDilate].u.floatSlider.value = job.dilate;
    std::vector<ParamDef*> pointers;
    for (auto& p : params) pointers.push_back(&p);
    timeFrames(job.reps, [&] { check(host.render(pointers.data(), output), "render"); });
}

template <class D>
void throughRunner(const Job& job) {
    using T = runner::FileChannel<D>;
    const auto raw = readRaw(job, sizeof(T));
    std::vector<T> out(static_cast<std::size_t>(job.width) * static_cast<std::size_t>(job.height) * 4);
    const std::size_t stride = static_cast<std::size_t>(job.width) * 4;
    runner::Effect effect;
    std::vector<ParamDef> params = effect.declared();
    params[ParamEdgeBlur].u.floatSlider.value = job.blur;
    params[ParamEdgeDilate].u.floatSlider.value = job.dilate;
    const runner::RowBands bands = effect.rowBands(job.threads);
    const HostRect whole{0, 0, job.width, job.height};
    const bool copies = runner::copiesInput(params, runner::RenderRegion{whole});
    timeFrames(job.reps, [&] {
        if (copies) {
            // Nothing to do: each row through the conversions, no world touched.
            const auto* src = reinterpret_cast<const T*>(raw.data());
            runner::forRows(bands, job.height, out.size() * sizeof(T) * 2, [&](int32_t first, int32_t last) {
                for (int32_t y = first; y < last; ++y)
                    runner::rgbaRowThroughDepth<D>(src + y * stride, job.width, out.data() + y * stride);
            });
            return;
        }
        runner::rgbaToWorld<D>(reinterpret_cast<const T*>(raw.data()), stride,
                               effect.prepare(job.width, job.height, D::depth), bands);
        check(effect.renderPrepared(params, job.threads), "render");
        runner::worldToRgba<D>(effect.output(), out.data(), stride, bands);
    });
}

// The frei0r interface's own declarations (frei0r.h), as a host has them.
struct F0rParamInfo {
    const char* name;
    int type;
    const char* explanation;
};
struct F0rPluginInfo {
    const char* name;
    const char* author;
    int plugin_type, color_model, frei0r_version, major_version, minor_version, num_params;
    const char* explanation;
};

template <class Fn>
Fn symbol(void* lib, const char* name) {
    void* p = dlsym(lib, name);
    if (!p) throw std::runtime_error(std::string("the plug-in has no ") + name);
    return reinterpret_cast<Fn>(p);
}

void throughFrei0r(const Job& job) {
    if (job.depth != PixelDepth::k8) throw std::runtime_error("frei0r frames are 8-bit RGBA only");
    gCores = job.threads;
    void* lib = dlopen(job.plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error(dlerror());
    const auto init = symbol<int (*)()>(lib, "f0r_init");
    const auto pluginInfo = symbol<void (*)(F0rPluginInfo*)>(lib, "f0r_get_plugin_info");
    const auto paramInfo = symbol<void (*)(F0rParamInfo*, int)>(lib, "f0r_get_param_info");
    const auto construct = symbol<void* (*)(unsigned, unsigned)>(lib, "f0r_construct");
    const auto destruct = symbol<void (*)(void*)>(lib, "f0r_destruct");
    const auto setParam = symbol<void (*)(void*, void*, int)>(lib, "f0r_set_param_value");
    const auto update = symbol<void (*)(void*, double, const uint32_t*, uint32_t*)>(lib, "f0r_update");
    if (!init()) throw std::runtime_error("f0r_init failed");
    F0rPluginInfo info{};
    pluginInfo(&info);
    void* instance = construct(static_cast<unsigned>(job.width), static_cast<unsigned>(job.height));
    if (!instance) throw std::runtime_error("f0r_construct failed");
    // A slider's explanation says the range its 0..1 spans: "pixels, 0 to 100 as 0 to 1".
    auto set = [&](const char* name, double amount) {
        for (int i = 0; i < info.num_params; ++i) {
            F0rParamInfo p{};
            paramInfo(&p, i);
            double lo = 0, hi = 0;
            if (!p.name || std::strcmp(p.name, name) != 0) continue;
            if (!p.explanation || std::sscanf(p.explanation, "pixels, %lf to %lf", &lo, &hi) != 2 || hi <= lo)
                throw std::runtime_error(std::string(name) + ": no range in its explanation");
            double value = (amount - lo) / (hi - lo);
            setParam(instance, &value, i);
            return;
        }
        throw std::runtime_error(std::string("the plug-in has no parameter ") + name);
    };
    set("Edge Blur", job.blur);
    set("Edge Dilate", job.dilate);
    const auto raw = readRaw(job, 1);
    std::vector<uint32_t> in(raw.size() / 4), out(raw.size() / 4);
    std::memcpy(in.data(), raw.data(), raw.size());
    double time = 0;
    timeFrames(job.reps, [&] { update(instance, time += 1.0 / 25, in.data(), out.data()); });
    destruct(instance);
}

int usage() {
    std::fprintf(stderr,
                 "usage: corvel-bench-fronts effect|runner|frei0r RAW WIDTH HEIGHT 8|16|float THREADS BLUR DILATE REPS "
                 "[PLUGIN]\n");
    return 2;
}

}  // namespace

// The C++ library takes the core count from here (see the top of this file).
extern "C" int get_nprocs() noexcept { return gCores > 0 ? gCores : get_nprocs_conf(); }

int main(int argc, char** argv) {
    if (argc < 10 || argc > 11) return usage();
    Job job;
    job.mode = argv[1];
    job.raw = argv[2];
    job.width = std::atoi(argv[3]);
    job.height = std::atoi(argv[4]);
    const std::string depth = argv[5];
    job.depth = depth == "16" ? PixelDepth::k16 : depth == "float" ? PixelDepth::kFloat : PixelDepth::k8;
    job.threads = std::atoi(argv[6]);
    job.blur = std::atof(argv[7]);
    job.dilate = std::atof(argv[8]);
    job.reps = std::atoi(argv[9]);
    if (argc == 11) job.plugin = argv[10];
    if (job.width < 1 || job.height < 1 || job.threads < 1 || job.reps < 1 || (depth != "8" && depth != "16" && depth != "float"))
        return usage();
    try {
        if (job.mode == "effect") withDepth(job.depth, [&](auto d) { effectAlone<decltype(d)>(job); });
        else if (job.mode == "runner") withDepth(job.depth, [&](auto d) { throughRunner<decltype(d)>(job); });
        else if (job.mode == "frei0r" && !job.plugin.empty()) throughFrei0r(job);
        else return usage();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvel-bench-fronts: %s\n", e.what());
        return 1;
    }
    return 0;
}
