#include "corvel/render/render_frame.h"

#include "corvel/host/suite_cache.h"
#include "corvel/host/world_view.h"
#include "corvel/ops/edge_ops.h"
#include "corvel/render/composite.h"
#include "corvel/render/host_bands.h"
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

// A blur of one amount per axis. Equal amounts (always at full resolution) are one call
// in the given direction; unequal ones a row pass and a column pass of their own, which is
// what one call does in two steps.
template <class Blur>
void blurAxes(Blur blur, const PixelWorld& world, int32_t radiusX, int32_t radiusY, int32_t direction) {
    if (radiusX == radiusY) {
        blur(world, radiusX, direction);
        return;
    }
    if (direction != kBlurVertical) blur(world, radiusX, kBlurHorizontal);
    if (direction != kBlurHorizontal) blur(world, radiusY, kBlurVertical);
}

// `world` seen from pixel (dx, dy) on: the composite reads it at the output's coordinates.
PixelWorld shifted(const PixelWorld& world, int32_t dx, int32_t dy, int32_t width, int32_t height,
                   int32_t pixelBytes) {
    auto* data = static_cast<unsigned char*>(world.data) + static_cast<std::ptrdiff_t>(dy) * world.rowbytes +
                 static_cast<std::ptrdiff_t>(dx) * pixelBytes;
    return PixelWorld{width, height, world.rowbytes, data};
}

template <class D>
HostError renderEdges(SuiteCache& suites, const InData* inData, const EdgeSettings& s, const RenderPlacement& p) {
    void* const ref = inData->effectRef;
    EffectWorld* const input = p.input;
    EffectWorld* const output = p.output;
    const bool whole = p.inputRect == p.outputRect;
    auto newInputSized = [&](EffectWorld* world) {
        return DepthHost<D>::newWorld(suites, ref, input->width, input->height, world);
    };
    auto newOutputSized = [&](EffectWorld* world) {
        return DepthHost<D>::newWorld(suites, ref, output->width, output->height, world);
    };

    using W = WorkingWorlds;
    W worlds(ref, DepthHost<D>::disposer(suites));
    if (HostError err = worlds.allocate(W::kEdgeColor, newInputSized)) return err;
    if (HostError err = worlds.allocate(W::kAlpha, newOutputSized)) return err;
    if (s.needInnerMask()) {
        if (HostError err = worlds.allocate(W::kInnerMask, newInputSized)) return err;
    }
    if (HostError err = worlds.allocate(W::kUnblurredColor, newInputSized)) return err;

    if (s.featherActive()) {
        if (HostError err = suites.transform().copy(ref, input, worlds[W::kInnerMask], nullptr, nullptr)) return err;
    }

    const PixelWorld in = toPixelWorld(*input);
    const PixelWorld edgeColor = toPixelWorld(*worlds[W::kEdgeColor]);
    const PixelWorld alpha = toPixelWorld(*worlds[W::kAlpha]);
    const PixelWorld innerMask = worlds.live(W::kInnerMask) ? toPixelWorld(*worlds[W::kInnerMask]) : in;
    const PixelWorld unblurredColor = toPixelWorld(*worlds[W::kUnblurredColor]);

    // The operators' bands run on the host's render threads where it lends them.
    const HostBands bands(suites.genericIteration());
    const auto blurA = [&](const PixelWorld& w, int32_t r, int32_t dir) { blurAlpha<D>(w, r, dir, &bands); };
    const auto blurC = [&](const PixelWorld& w, int32_t r, int32_t dir) {
        blurColorChannels<D>(w, r, dir, &bands);
    };

    // The alpha: in its own world when input and output coincide, otherwise in the
    // unblurred-colour world, whose output part the host then copies into it.
    const PixelWorld& alphaWork = whole ? alpha : unblurredColor;
    morphAlpha<D>(in, alphaWork, s.dilateRadius, s.grow, &bands);
    blurAxes(blurA, alphaWork, s.blurRadius, s.blurRadiusY, s.blurDirection);
    const int32_t dx = p.outputRect.left - p.inputRect.left;
    const int32_t dy = p.outputRect.top - p.inputRect.top;
    if (!whole) {
        const HostRect from{dx, dy, dx + output->width, dy + output->height};
        const HostRect to{0, 0, output->width, output->height};
        if (HostError err = suites.transform().copy(ref, worlds[W::kUnblurredColor], worlds[W::kAlpha], &from, &to)) {
            return err;
        }
    }
    if (worlds.live(W::kInnerMask)) {
        if (s.dilateRadius >= 1) {
            // Holds the input's copy: feather its alpha.
            blurAxes(blurA, innerMask, s.featherRadius, s.featherRadiusY, s.blurDirection);
        } else {
            morphAlpha<D>(in, innerMask, s.erodeRadius(), false, &bands);
            blurAxes(blurA, innerMask, s.blurRadius, s.blurRadiusY, s.blurDirection);
        }
    }
    extendEdgeColor<D>(in, edgeColor, s.extendDistance(), &bands);
    if (HostError err =
            suites.transform().copy(ref, worlds[W::kEdgeColor], worlds[W::kUnblurredColor], nullptr, nullptr)) {
        return err;
    }
    if (!s.useCustomColor()) blurAxes(blurC, edgeColor, s.blurRadius, s.blurRadiusY, s.blurDirection);

    // The composite reads the three worlds at the output's coordinates.
    const int32_t w = output->width;
    const int32_t h = output->height;
    constexpr auto kPixel = 4 * static_cast<int32_t>(sizeof(typename D::Channel));
    const PixelWorld unblurredAt = shifted(unblurredColor, dx, dy, w, h, kPixel);
    const PixelWorld edgeColorAt = shifted(edgeColor, dx, dy, w, h, kPixel);
    const PixelWorld innerMaskAt = shifted(innerMask, dx, dy, w, h, kPixel);
    CompositeSources sources;
    sources.unblurredColor = &unblurredAt;
    sources.edgeColor = &edgeColorAt;
    sources.innerMask = &innerMaskAt;
    sources.useCustomColor = s.useCustomColor() ? 1 : 0;
    sources.customRed = s.customColor[0];
    sources.customGreen = s.customColor[1];
    sources.customBlue = s.customColor[2];

    return DepthHost<D>::iterate(suites, inData, worlds[W::kAlpha], &sources, output);
}

}  // namespace

PixelDepth queryDepth(const BasicSuite& basic, const EffectWorld* world) {
    uint32_t format = kPixelFormatArgb32;
    const void* suite = nullptr;
    if (basic.acquireSuite(kWorldSuiteName, kWorldSuiteVersion2, &suite) != kErrNone) {
        return depthFromPixelFormat(format);
    }
    if (suite != nullptr) {
        uint32_t reported = format;
        if (static_cast<const WorldSuite2*>(suite)->getPixelFormat(world, &reported) == kErrNone) format = reported;
    }
    basic.releaseSuite(kWorldSuiteName, kWorldSuiteVersion2);
    return depthFromPixelFormat(format);
}

HostError renderPlaced(SuiteCache& suites, const InData* inData, const EdgeSettings& settings,
                       const RenderPlacement& p) {
    const PixelDepth depth = queryDepth(*inData->basicSuite, p.output);
    if (settings.copiesInput()) {
        if (p.inputRect == p.outputRect) {
            return suites.transform().copy(inData->effectRef, p.input, p.output, nullptr, nullptr);
        }
        const int32_t dx = p.outputRect.left - p.inputRect.left;
        const int32_t dy = p.outputRect.top - p.inputRect.top;
        const HostRect from{dx, dy, dx + p.output->width, dy + p.output->height};
        const HostRect to{0, 0, p.output->width, p.output->height};
        return suites.transform().copy(inData->effectRef, p.input, p.output, &from, &to);
    }
    return withDepth(depth, [&](auto d) { return renderEdges<decltype(d)>(suites, inData, settings, p); });
}

HostError renderFrame(const InData* inData, ParamDef* params[], EffectWorld* output) {
    SuiteCache suites(inData->basicSuite);
    const EdgeSettings settings = readEdgeSettings(params, inData->downsampleX, inData->downsampleY);
    EffectWorld* input = &params[ParamInput]->u.layer;

    // The operators walk the input's size while writing worlds of the output's size.
    if (input->width != output->width || input->height != output->height) return kErrBadCallbackParam;

    const HostRect layer{0, 0, output->width, output->height};
    return renderPlaced(suites, inData, settings, RenderPlacement{input, layer, output, layer});
}

}  // namespace corvel
