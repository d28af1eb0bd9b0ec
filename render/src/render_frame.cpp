#include "corvel/render/render_frame.h"

#include "corvel/host/host_services.h"
#include "corvel/host/suite_cache.h"
#include "corvel/host/world_view.h"
#include "corvel/ops/edge_ops.h"
#include "corvel/render/composite.h"
#include "corvel/render/host_bands.h"
#include "corvel/render/param_index.h"

namespace corvel {

namespace {

// The working worlds of one render, in allocation order, all made one way. Whatever was
// allocated is disposed in that same order when the render ends, however it ends.
class WorkingWorlds {
public:
    // The values index both arrays and set the disposal order, so they must stay in step with the
    // order of the allocate calls in renderEdges.
    enum Slot : int { kEdgeColor, kAlpha, kInnerMask, kUnblurredColor, kSlotCount };

    explicit WorkingWorlds(const WorldMaker& maker) : maker_(maker) {}
    ~WorkingWorlds() {
        for (int i = 0; i < kSlotCount; ++i) {
            if (live_[i]) maker_.dispose(&worlds_[i]);  // results ignored: nothing to do about them
        }
    }
    WorkingWorlds(const WorkingWorlds&) = delete;
    WorkingWorlds& operator=(const WorkingWorlds&) = delete;

    HostError allocate(Slot slot, const EffectWorld& sizeOf) {
        const HostError err = maker_.make(sizeOf.width, sizeOf.height, &worlds_[slot]);
        if (err == kErrNone) live_[slot] = true;
        return err;
    }
    bool live(Slot slot) const { return live_[slot]; }
    EffectWorld* operator[](Slot slot) { return &worlds_[slot]; }

private:
    WorldMaker maker_;
    EffectWorld worlds_[kSlotCount] = {};
    bool live_[kSlotCount] = {};
};

// The host's per-pixel iterate of each depth, where it has one.
template <class D>
struct HostIterate;
template <>
struct HostIterate<Depth8> {
    static Iterate8Func of(HostServices& host) { return host.iterate8(); }
};
template <>
struct HostIterate<Depth16> {
    static Iterate16Func of(HostServices& host) { return host.iterate16(); }
};
template <>
struct HostIterate<DepthFloat> {
    static IterateFloatFunc of(HostServices& host) { return host.iterateFloat(); }
};

// The composite over the whole output: through the host's iterate of the depth, else the
// same calls row by row, in bands on the host's threads where it lends them.
template <class D, ChannelOrder Order>
HostError compositeOutput(HostServices& host, const InData* inData, EffectWorld* alpha, CompositeSources* sources,
                          EffectWorld* output, const BandRunner& bands) {
    using Pixel = typename HostPixel<D>::type;
    constexpr auto kComposite = &compositePixel<D, Order, Pixel>;
    if (const auto iterate = HostIterate<D>::of(host)) {
        return iterate(inData, 0, output->height, alpha, nullptr, sources, kComposite, output);
    }
    const PixelWorld from = toPixelWorld(*alpha);
    const PixelWorld to = toPixelWorld(*output);
    const int32_t count = bandCount(&bands, to.height, 4);
    runBands(&bands, count, [&](int32_t b) {
        const int32_t last = bandStart(b + 1, count, to.height);
        for (int32_t y = bandStart(b, count, to.height); y < last; ++y) {
            auto* in = reinterpret_cast<Pixel*>(pixelAt<D>(from, 0, y));
            auto* out = reinterpret_cast<Pixel*>(pixelAt<D>(to, 0, y));
            for (int32_t x = 0; x < to.width; ++x) kComposite(sources, x, y, in + x, out + x);
        }
    });
    return kErrNone;
}

// A blur of one amount per axis. Equal amounts (always at full resolution) are one call
// in the given direction; unequal ones a row pass and a column pass of their own, which is
// what one call does in two steps.
template <class Blur>
void blurAxes(Blur blur, const PixelWorld& world, int32_t radiusX, int32_t radiusY, int32_t direction) {
    // The radii differ when the two downsample factors do: an Edge Blur of 5 at 1/2 across and 1/4
    // down gives radii 2 and 1.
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
    // Makes a view, not a copy: the pixels stay with `world`, and so does the row stride. For dx
    // 3, dy 2, 400 bytes a row and 4-byte pixels the view starts 2 * 400 + 3 * 4 = 812 bytes in.
    // Widening before the multiplication keeps large offsets from overflowing 32 bits.
    auto* data = static_cast<unsigned char*>(world.data) + static_cast<std::ptrdiff_t>(dy) * world.rowbytes +
                 static_cast<std::ptrdiff_t>(dx) * pixelBytes;
    return PixelWorld{width, height, world.rowbytes, data};
}

// One render at depth D into an output of channel order `Order`. A BGRA input is first
// reversed into the unblurred-colour world, which serves as the input until the edge colour
// is copied over it; the mask world then always exists, since the input's own alpha (which
// ARGB reads in place) lies elsewhere. Renders of the whole layer only.
template <class D, ChannelOrder Order>
HostError renderEdges(HostServices& host, const InData* inData, const EdgeSettings& s, const RenderPlacement& p,
                      const WorldFormat& format) {
    constexpr bool kReversed = Order == ChannelOrder::kBgra;
    constexpr auto kPixel = static_cast<int32_t>(kPixelSize<D>);
    EffectWorld* const input = p.input;
    EffectWorld* const output = p.output;
    const bool whole = p.inputRect == p.outputRect;
    if (kReversed && !whole) return kErrBadCallbackParam;
    const bool maskWorld = s.needInnerMask() || kReversed;
    const bool copyToMask = s.featherActive() || (kReversed && s.dilateRadius >= 1);

    using W = WorkingWorlds;
    W worlds(host.worldMaker(format));
    if (HostError err = worlds.allocate(W::kEdgeColor, *input)) return err;
    if (HostError err = worlds.allocate(W::kAlpha, *output)) return err;
    if (maskWorld) {
        if (HostError err = worlds.allocate(W::kInnerMask, *input)) return err;
    }
    if (HostError err = worlds.allocate(W::kUnblurredColor, *input)) return err;

    if (!kReversed && copyToMask) {
        if (HostError err = host.copy(input, worlds[W::kInnerMask], nullptr, nullptr, kPixel)) return err;
    }

    // The operators' bands run on the host's render threads where it lends them.
    const HostBands bands(host.genericIteration());

    EffectWorld* source = input;
    if constexpr (kReversed) {
        source = worlds[W::kUnblurredColor];
        reverseChannels<D>(toPixelWorld(*input), toPixelWorld(*source), &bands);
        if (copyToMask) {
            if (HostError err = host.copy(source, worlds[W::kInnerMask], nullptr, nullptr, kPixel)) return err;
        }
    }

    const PixelWorld in = toPixelWorld(*source);
    const PixelWorld edgeColor = toPixelWorld(*worlds[W::kEdgeColor]);
    const PixelWorld alpha = toPixelWorld(*worlds[W::kAlpha]);
    const PixelWorld innerMask = worlds.live(W::kInnerMask) ? toPixelWorld(*worlds[W::kInnerMask]) : in;
    const PixelWorld unblurredColor = toPixelWorld(*worlds[W::kUnblurredColor]);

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
        if (HostError err = host.copy(worlds[W::kUnblurredColor], worlds[W::kAlpha], &from, &to, kPixel)) return err;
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
    // The last read of the input: a reversed one is overwritten here.
    if (HostError err = host.copy(worlds[W::kEdgeColor], worlds[W::kUnblurredColor], nullptr, nullptr, kPixel)) {
        return err;
    }
    if (!s.useCustomColor()) blurAxes(blurC, edgeColor, s.blurRadius, s.blurRadiusY, s.blurDirection);

    // The composite reads the three worlds at the output's coordinates.
    const int32_t w = output->width;
    const int32_t h = output->height;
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

    return compositeOutput<D, Order>(host, inData, worlds[W::kAlpha], &sources, output, bands);
}

}  // namespace

int workingWorldCount(const EdgeSettings& settings) {
    // renderEdges' slots: the edge colour, the alpha, the unblurred colour, and the inner
    // mask where it needs a world of its own.
    if (settings.copiesInput()) return 0;
    return settings.needInnerMask() ? 4 : 3;
}

HostError renderPlaced(SuiteCache& suites, const InData* inData, const EdgeSettings& settings,
                       const RenderPlacement& p) {
    HostServices host(inData, suites);
    const WorldFormat format = host.formatOf(p.output);
    if (settings.copiesInput()) {
        const int32_t pixel = withDepth(format.depth, [](auto d) {
            return static_cast<int32_t>(kPixelSize<decltype(d)>);
        });
        if (p.inputRect == p.outputRect) return host.copy(p.input, p.output, nullptr, nullptr, pixel);
        const int32_t dx = p.outputRect.left - p.inputRect.left;
        const int32_t dy = p.outputRect.top - p.inputRect.top;
        const HostRect from{dx, dy, dx + p.output->width, dy + p.output->height};
        const HostRect to{0, 0, p.output->width, p.output->height};
        return host.copy(p.input, p.output, &from, &to, pixel);
    }
    return withDepth(format.depth, [&](auto d) {
        using D = decltype(d);
        if (format.order == ChannelOrder::kBgra) {
            return renderEdges<D, ChannelOrder::kBgra>(host, inData, settings, p, format);
        }
        return renderEdges<D, ChannelOrder::kArgb>(host, inData, settings, p, format);
    });
}

HostError renderFrame(const InData* inData, ParamDef* params[], EffectWorld* output) {
    // Declared first and so destroyed last, after renderPlaced has disposed its working worlds.
    SuiteCache suites(inData->basicSuite);
    const EdgeSettings settings = readEdgeSettings(params, inData->downsampleX, inData->downsampleY);
    EffectWorld* input = &params[ParamInput]->u.layer;

    // The operators walk the input's size while writing worlds of the output's size.
    if (input->width != output->width || input->height != output->height) return kErrBadCallbackParam;

    // Passing one rectangle for both worlds makes renderPlaced treat them as coinciding, with no
    // offsets and no partial copies.
    const HostRect layer{0, 0, output->width, output->height};
    return renderPlaced(suites, inData, settings, RenderPlacement{input, layer, output, layer});
}

}  // namespace corvel
