#include "corvel/render/render_frame.h"

#include "corvel/host/suite_cache.h"
#include "corvel/host/world_view.h"
#include "corvel/ops/edge_ops.h"
#include "corvel/render/composite.h"
#include "corvel/render/param_index.h"

namespace corvel {

namespace {

using DisposeWorldFunc = HostError (*)(void* effectRef, EffectWorld* world);

// How each depth gets its working worlds and its iterate. 8- and 16-bit worlds come from
// "PF World Suite" 1 (flags clear, clear|deep); float worlds from version 2's newWorld
// with the float pixel format, cleared; each is disposed by the suite that made it.
template <class D>
struct DepthHost;

template <>
struct DepthHost<Depth8> {
    static DisposeWorldFunc disposer(SuiteCache& suites) { return suites.world1().disposeWorld; }
    static HostError newWorld(SuiteCache& suites, void* ref, int32_t w, int32_t h, EffectWorld* world) {
        return suites.world1().newWorld(ref, w, h, kNewWorldClear, world);
    }
    static HostError iterate(SuiteCache& suites, const InData* in, EffectWorld* src, void* refcon,
                             EffectWorld* dst) {
        return suites.iterate8().iterate(in, 0, dst->height, src, nullptr, refcon, compositePixel8, dst);
    }
};

template <>
struct DepthHost<Depth16> {
    static DisposeWorldFunc disposer(SuiteCache& suites) { return suites.world1().disposeWorld; }
    static HostError newWorld(SuiteCache& suites, void* ref, int32_t w, int32_t h, EffectWorld* world) {
        return suites.world1().newWorld(ref, w, h, kNewWorldClear | kNewWorldDeep, world);
    }
    static HostError iterate(SuiteCache& suites, const InData* in, EffectWorld* src, void* refcon,
                             EffectWorld* dst) {
        return suites.iterate16().iterate(in, 0, dst->height, src, nullptr, refcon, compositePixel16, dst);
    }
};

template <>
struct DepthHost<DepthFloat> {
    static DisposeWorldFunc disposer(SuiteCache& suites) { return suites.world2().disposeWorld; }
    static HostError newWorld(SuiteCache& suites, void* ref, int32_t w, int32_t h, EffectWorld* world) {
        return suites.world2().newWorld(ref, w, h, 1, kPixelFormatArgb128, world);
    }
    static HostError iterate(SuiteCache& suites, const InData* in, EffectWorld* src, void* refcon,
                             EffectWorld* dst) {
        return suites.iterateFloat().iterate(in, 0, dst->height, src, nullptr, refcon, compositePixelFloat, dst);
    }
};

// The working worlds of one render, in allocation order. Whatever was allocated is
// disposed in that same order when the render ends, however it ends.
class WorkingWorlds {
public:
    enum Slot : int { kEdgeColor, kAlpha, kInnerMask, kUnblurredColor, kSlotCount };

    WorkingWorlds(void* effectRef, DisposeWorldFunc dispose) : effectRef_(effectRef), dispose_(dispose) {}
    ~WorkingWorlds() {
        for (int i = 0; i < kSlotCount; ++i) {
            if (live_[i]) dispose_(effectRef_, &worlds_[i]);  // results ignored: nothing to do about them
        }
    }
    WorkingWorlds(const WorkingWorlds&) = delete;
    WorkingWorlds& operator=(const WorkingWorlds&) = delete;

    template <class NewWorld>
    HostError allocate(Slot slot, NewWorld&& newWorld) {
        const HostError err = newWorld(&worlds_[slot]);
        if (err == kErrNone) live_[slot] = true;
        return err;
    }
    bool live(Slot slot) const { return live_[slot]; }
    EffectWorld* operator[](Slot slot) { return &worlds_[slot]; }

private:
    void* effectRef_;
    DisposeWorldFunc dispose_;
    EffectWorld worlds_[kSlotCount] = {};
    bool live_[kSlotCount] = {};
};

// Asks the host for the world's pixel format through "PF World Suite" 2, taken straight
// from the basic suite and handed back at once. A missing suite or a failed query leaves
// the 8-bit code.
uint32_t queryPixelFormat(const BasicSuite& basic, const EffectWorld* world) {
    uint32_t format = kPixelFormatArgb32;
    const void* suite = nullptr;
    if (basic.acquireSuite(kWorldSuiteName, kWorldSuiteVersion2, &suite) != kErrNone) return format;
    if (suite != nullptr) {
        uint32_t reported = format;
        if (static_cast<const WorldSuite2*>(suite)->getPixelFormat(world, &reported) == kErrNone) format = reported;
    }
    basic.releaseSuite(kWorldSuiteName, kWorldSuiteVersion2);
    return format;
}

// A slider value outside its valid range (NaN, an infinity, a huge or negative
// number, as a damaged project or a careless host may hand over) would make the
// conversion to int undefined and overflow the sums of radii: it is clamped to the range
// first, NaN reading as 0.
int32_t truncateToPixels(double value) {
    if (!(value > double{kSliderValidMin})) return static_cast<int32_t>(kSliderValidMin);  // NaN too
    if (value >= double{kSliderValidMax}) return static_cast<int32_t>(kSliderValidMax);
    return static_cast<int32_t>(value);
}

template <class D>
HostError renderEdges(SuiteCache& suites, const InData* inData, const EdgeSettings& s, EffectWorld* input,
                      EffectWorld* output) {
    void* const ref = inData->effectRef;
    const int32_t width = output->width;
    const int32_t height = output->height;
    auto newWorld = [&](EffectWorld* world) { return DepthHost<D>::newWorld(suites, ref, width, height, world); };

    using W = WorkingWorlds;
    W worlds(ref, DepthHost<D>::disposer(suites));
    if (HostError err = worlds.allocate(W::kEdgeColor, newWorld)) return err;
    if (HostError err = worlds.allocate(W::kAlpha, newWorld)) return err;
    if (s.needInnerMask()) {
        if (HostError err = worlds.allocate(W::kInnerMask, newWorld)) return err;
    }
    if (HostError err = worlds.allocate(W::kUnblurredColor, newWorld)) return err;

    if (s.featherActive()) {
        if (HostError err = suites.transform().copy(ref, input, worlds[W::kInnerMask], nullptr, nullptr)) return err;
    }

    const PixelWorld in = toPixelWorld(*input);
    const PixelWorld edgeColor = toPixelWorld(*worlds[W::kEdgeColor]);
    const PixelWorld alpha = toPixelWorld(*worlds[W::kAlpha]);
    const PixelWorld innerMask = worlds.live(W::kInnerMask) ? toPixelWorld(*worlds[W::kInnerMask]) : in;
    const PixelWorld unblurredColor = toPixelWorld(*worlds[W::kUnblurredColor]);

    CompositeSources sources;
    sources.unblurredColor = &unblurredColor;
    sources.edgeColor = &edgeColor;
    sources.innerMask = &innerMask;
    sources.useCustomColor = s.useCustomColor() ? 1 : 0;
    sources.customRed = s.customColor[0];
    sources.customGreen = s.customColor[1];
    sources.customBlue = s.customColor[2];

    morphAlpha<D>(in, alpha, s.dilateRadius, s.grow);
    blurAlpha<D>(alpha, s.blurRadius, s.blurDirection);
    if (worlds.live(W::kInnerMask)) {
        if (s.dilateRadius >= 1) {
            // Holds the input's copy: feather its alpha.
            blurAlpha<D>(innerMask, s.featherRadius, s.blurDirection);
        } else {
            morphAlpha<D>(in, innerMask, s.blurRadius, false);
            blurAlpha<D>(innerMask, s.blurRadius, s.blurDirection);
        }
    }
    extendEdgeColor<D>(in, edgeColor, s.extendDistance());
    if (HostError err =
            suites.transform().copy(ref, worlds[W::kEdgeColor], worlds[W::kUnblurredColor], nullptr, nullptr)) {
        return err;
    }
    if (!s.useCustomColor()) blurColorChannels<D>(edgeColor, s.blurRadius, s.blurDirection);

    return DepthHost<D>::iterate(suites, inData, worlds[W::kAlpha], &sources, output);
}

}  // namespace

EdgeSettings readEdgeSettings(ParamDef* const params[]) {
    EdgeSettings s;
    s.blurRadius = truncateToPixels(params[ParamEdgeBlur]->u.floatSlider.value);
    s.blurDirection = params[ParamBlurDirection]->u.popup.value;
    s.dilateRadius = truncateToPixels(params[ParamEdgeDilate]->u.floatSlider.value);
    s.grow = params[ParamInvertDilate]->u.checkbox.value == 0;
    s.customColorOn = params[ParamCustomDilateColor]->u.checkbox.value != 0;
    const ColorArgb8& color = params[ParamDilateColor]->u.color.value;
    s.customColor[0] = color.red;
    s.customColor[1] = color.green;
    s.customColor[2] = color.blue;
    s.featherRadius = truncateToPixels(params[ParamInnerFeather]->u.floatSlider.value);
    return s;
}

HostError renderFrame(const InData* inData, ParamDef* params[], EffectWorld* output) {
    SuiteCache suites(inData->basicSuite);
    const PixelDepth depth = depthFromPixelFormat(queryPixelFormat(*inData->basicSuite, output));
    const EdgeSettings settings = readEdgeSettings(params);
    EffectWorld* input = &params[ParamInput]->u.layer;

    // The operators walk the input's size while writing worlds of the output's size.
    if (input->width != output->width || input->height != output->height) return kErrBadCallbackParam;

    if (settings.dilateRadius == 0 && settings.blurRadius == 0) {
        return suites.transform().copy(inData->effectRef, input, output, nullptr, nullptr);
    }
    return withDepth(depth, [&](auto d) {
        return renderEdges<decltype(d)>(suites, inData, settings, input, output);
    });
}

}  // namespace corvel
