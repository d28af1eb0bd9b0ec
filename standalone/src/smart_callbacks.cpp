// Parameter check-out and the callbacks of the smart commands (pre-render's layer check-out,
// smart render's pixels and output).
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "suites.h"
#include "traps.h"

namespace corvel::standalone::detail {

namespace {

// Answers the effect's requests for parameters, layer pixels and the output while a smart render
// is in progress. During pre-render the effect names, per checkout id, the part of the layer it
// wants; during the render it fetches the pixels of those ids and then the output. Everything is
// kept in impl->smart, which Host::smartRender fills beforehand and clears afterwards. Each entry
// finds its host through the effect reference, locks impl->mu and reports a call out of order or
// with wrong arguments through bad(), which counts and logs it.
bool sameTime(const Host::Impl* impl, int32_t time, int32_t step, uint32_t scale) {
    return time == impl->smart.currentTime && step == impl->smart.timeStep && scale == impl->smart.timeScale;
}

// The overlap of two rectangles: (10,10)-(50,50) and (0,0)-(40,30) give (10,10)-(40,30). Every
// empty overlap becomes all zeros, so callers can recognize one by left >= right alone.
HostRect clipped(const HostRect& a, const HostRect& b) {
    HostRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
               std::min(a.bottom, b.bottom)};
    if (r.left >= r.right || r.top >= r.bottom) r = HostRect{0, 0, 0, 0};
    return r;
}

std::string rectText(const HostRect& r) {
    return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + ")-(" + std::to_string(r.right) + "," +
           std::to_string(r.bottom) + ")";
}

// Hands out no pixels. It only notes which part of the layer the id stands for and tells the
// effect what it would get.
HostError checkoutLayer(void* effectRef, int32_t index, int32_t checkoutId, const RenderRequest* request,
                        int32_t time, int32_t timeStep, uint32_t timeScale, CheckoutResult* result) {
    Host::Impl* impl = hostFor(effectRef);
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    auto& sm = impl->smart;
    // The state is active in both smart commands; inRender tells the render from the pre-render.
    if (!sm.active || sm.inRender) return impl->bad("checkoutLayer outside pre-render");
    if (index != 0 || checkoutId < 0 || !request || !result) return impl->bad("checkoutLayer arguments");
    if (!sameTime(impl, time, timeStep, timeScale)) return impl->bad("checkoutLayer at another time");
    if (request->channelMask != kChannelArgb) return impl->bad("checkoutLayer without all four channels");
    const HostRect layer = sm.extent;
    // What lies outside the layer is cut off, not refused: (-10,0)-(50,20) on a 40x30 layer gives
    // (0,0)-(40,20), and a request wholly outside gives an empty part.
    const HostRect part = clipped(request->rect, layer);
    // Kept for checkoutLayerPixels(). Asking again with the same id replaces the earlier part.
    sm.checkouts[checkoutId] = part;
    *result = CheckoutResult{};
    result->resultRect = part;
    result->maxResultRect = layer;
    result->pixelAspect = HostRatio{1, 1};
    // The extent starts at (0,0), so its right and bottom edges are the layer's width and height.
    result->referenceWidth = layer.right;
    result->referenceHeight = layer.bottom;
    ++impl->accounts.layerCheckouts;
    impl->note("checkoutLayer ", std::to_string(checkoutId), " ", rectText(request->rect), " -> ", rectText(part));
    return kErrNone;
}

bool sameRect(const HostRect& a, const HostRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// A world of its own covering `part` of the layer (pixels copied in from `from`, which holds
// `fromPlace` of the layer, when it is given), with its origin at the part's place; freed
// when the smart commands end.
EffectWorld* partWorld(Host::Impl* impl, const HostRect& part, const WorldBuffer* from, const HostRect& fromPlace,
                       bool writeable, WorldBuffer** made) {
    auto& sm = impl->smart;
    auto buffer = std::make_unique<WorldBuffer>(sm.layer->depth(), part.right - part.left, part.bottom - part.top,
                                                impl->workingPadding, false, &impl->spare, &impl->workers,
                                                impl->iterateThreads);
    buffer->name = from ? "layer part" : "output part";
    if (from) {
        const int32_t pixel = pixelSize(from->depth());
        const auto bytes = static_cast<std::size_t>(buffer->width()) * static_cast<std::size_t>(pixel);
        WorldBuffer* into = buffer.get();
        // The caller holds impl->mu during the copy, so the band function must not lock it. Source
        // rows are found relative to fromPlace: for a part at (10,20) and a place at (4,16), row y
        // is read from row y + 4, starting 6 pixels in.
        detail::inBands(&impl->workers, impl->iterateThreads, bytes * static_cast<std::size_t>(into->height()),
                        into->height(), [&](int64_t first, int64_t last) {
                            for (auto y = static_cast<int32_t>(first); y < last; ++y) {
                                std::memcpy(into->data() + static_cast<std::ptrdiff_t>(y) * into->rowbytes(),
                                            from->data() +
                                                static_cast<std::ptrdiff_t>(part.top - fromPlace.top + y) * from->rowbytes() +
                                                static_cast<std::ptrdiff_t>(part.left - fromPlace.left) * pixel,
                                            bytes);
                            }
                        });
    }
    auto record = std::make_unique<EffectWorld>(buffer->record());
    record->originX = part.left;
    record->originY = part.top;
    if (writeable) record->worldFlags |= kWorldFlagWriteable;
    // The heap address stays the same when the pointer moves into sm.records, so the effect can
    // hold it until the clean-up.
    EffectWorld* handed = record.get();
    sm.records.push_back(std::move(record));
    // impl->worlds owns the buffer; sm.made only remembers which ones smartRender has to take out
    // again.
    sm.made.push_back(buffer.get());
    if (made) *made = buffer.get();
    impl->worlds.push_back(std::move(buffer));
    return handed;
}

HostError checkoutLayerPixels(void* effectRef, int32_t checkoutId, EffectWorld** pixels) {
    Host::Impl* impl = hostFor(effectRef);
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    auto& sm = impl->smart;
    // Cleared first, so that a call refused below leaves the effect with null and not with an old
    // pointer.
    if (pixels) *pixels = nullptr;
    if (!sm.inRender || !pixels) return impl->bad("checkoutLayerPixels arguments");
    const auto it = sm.checkouts.find(checkoutId);
    if (it == sm.checkouts.end()) return impl->bad("checkoutLayerPixels of an id not checked out in pre-render");
    // An id stays in the map after its check-in, so its pixels can be fetched only once per
    // render.
    if (sm.pixelsOut.count(checkoutId)) return impl->bad("checkoutLayerPixels twice for one id");
    // All input has to be fetched before the output; checking the input in again first is not
    // required.
    if (sm.outputOut) return impl->bad("checkoutLayerPixels after the output");
    const HostRect part = it->second;
    // An empty part succeeds with null pixels. It is still recorded below, so it can be checked in
    // and it counts as input fetched before the output.
    if (part.left >= part.right) {
        *pixels = nullptr;  // nothing of the layer was asked for
    } else if (!within(part, sm.layerPlace)) {
        return impl->bad("checkoutLayerPixels of pixels the caller's layer world does not hold");
    } else if (sameRect(part, sm.layerPlace)) {
        *pixels = &sm.layerRecord;  // all the caller holds: the world itself
    } else {
        *pixels = partWorld(impl, part, sm.layer, sm.layerPlace, false, nullptr);
    }
    // Recorded only once the pixels are ready: if making the part world runs out of memory, the id
    // is not marked as out. False means not yet checked in.
    sm.pixelsOut[checkoutId] = false;
    impl->note("checkoutLayerPixels ", std::to_string(checkoutId), " ", rectText(part), " -> 0");
    return kErrNone;
}

HostError checkinLayerPixels(void* effectRef, int32_t checkoutId) {
    Host::Impl* impl = hostFor(effectRef);
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    const auto it = impl->smart.pixelsOut.find(checkoutId);
    // it->second is true after the first check-in, so a second one for the same id is refused.
    if (!impl->smart.inRender || it == impl->smart.pixelsOut.end() || it->second)
        return impl->bad("checkinLayerPixels of an id not checked out");
    it->second = true;
    impl->note("checkinLayerPixels ", std::to_string(checkoutId), " -> 0");
    return kErrNone;
}

// Hands out the caller's own output when the result covers it exactly, and otherwise a separate
// world that smartRender copies back after a successful render.
HostError checkoutOutput(void* effectRef, EffectWorld** output) {
    Host::Impl* impl = hostFor(effectRef);
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    auto& sm = impl->smart;
    if (output) *output = nullptr;
    if (!sm.inRender || !output) return impl->bad("checkoutOutput arguments");
    if (sm.outputOut) return impl->bad("checkoutOutput twice");
    // At least one layer checkout must have been made in this render, even if its part was empty.
    if (sm.pixelsOut.empty()) return impl->bad("checkoutOutput before the input pixels");
    sm.outputOut = true;
    // The rectangle the effect itself declared in pre-render.
    const HostRect r = sm.resultRect;
    if (r.left >= r.right || r.top >= r.bottom) {
        *output = nullptr;
    } else if (!within(r, sm.outputPlace)) {
        return impl->bad("checkoutOutput of a result the caller's output world does not hold");
    } else if (sameRect(r, sm.outputPlace) && r.left == 0 && r.top == 0) {
        sm.outputRecord->worldFlags |= kWorldFlagWriteable;
        *output = sm.outputRecord;
    } else if (sameRect(r, sm.outputPlace)) {
        // The caller's world itself, in a record of its own that gives its place.
        auto record = std::make_unique<EffectWorld>(*sm.outputRecord);
        // The origin is written to a copy, so the caller's record keeps the one it had.
        record->originX = r.left;
        record->originY = r.top;
        record->worldFlags |= kWorldFlagWriteable;
        *output = record.get();
        sm.records.push_back(std::move(record));
    } else {
        *output = partWorld(impl, r, nullptr, HostRect{}, true, &sm.regionOutput);
    }
    impl->note("checkoutOutput ", rectText(r), " -> 0");
    return kErrNone;
}

}  // namespace

HostError checkoutParam(void* effectRef, int32_t index, int32_t time, int32_t timeStep, uint32_t timeScale,
                        ParamDef* param) {
    Host::Impl* impl = hostFor(effectRef);
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    if (!param) return impl->bad("checkoutParam without a record");
    if (!impl->smart.active) return impl->bad("checkoutParam outside a smart command");
    // Index 0 is the layer, which is reached through the layer checkouts, so parameters start at
    // 1.
    if (index < 1 || static_cast<std::size_t>(index) >= impl->smart.values.size()) {
        // Called only to count and log the call; its return value is dropped in favour of the
        // index error.
        impl->bad("checkoutParam of index " + std::to_string(index));
        return kErrInvalidIndex;
    }
    if (!sameTime(impl, time, timeStep, timeScale)) return impl->bad("checkoutParam at another time");
    // Records are told apart by address. The effect may check out the same index twice, but into
    // two different records.
    for (const ParamDef* held : impl->smart.paramsOut)
        if (held == param) return impl->bad("checkoutParam into a record already checked out");
    impl->smart.paramsOut.push_back(param);
    *param = impl->smart.values[static_cast<std::size_t>(index)];
    ++impl->accounts.paramsCheckedOut;
    impl->note("checkoutParam ", std::to_string(index), " -> 0");
    return kErrNone;
}

// The effect must pass the same record it checked out into, as only the address is compared. Null
// is refused too, because checkoutParam() never lists one.
HostError checkinParam(void* effectRef, ParamDef* param) {
    Host::Impl* impl = hostFor(effectRef);
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    auto& out = impl->smart.paramsOut;
    const auto it = std::find(out.begin(), out.end(), param);
    if (it == out.end()) return impl->bad("checkinParam of a record not checked out");
    out.erase(it);
    impl->note("checkinParam -> 0");
    return kErrNone;
}

// Shared edges count as inside, so a rectangle is within itself.
bool within(const HostRect& inner, const HostRect& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

const PreRenderCallbacks kPreRenderCallbacks = [] {
    PreRenderCallbacks c{};
    c.checkoutLayer = [](void* ref, int32_t index, int32_t id, const RenderRequest* request, int32_t time,
                         int32_t step, uint32_t scale, CheckoutResult* result) {
        return guarded([&] { return checkoutLayer(ref, index, id, request, time, step, scale, result); });
    };
    // A call through the reserved entry lands in a trap instead of jumping through a null pointer.
    c.reserved8 = &trap<kTrapPreRender, 1>;
    return c;
}();

// The entries are set by position, so their order must stay that of the struct's members: fetch
// pixels, return pixels, fetch output.
const SmartRenderCallbacks kSmartRenderCallbacks{
    [](void* ref, int32_t id, EffectWorld** pixels) {
        return guarded([&] { return checkoutLayerPixels(ref, id, pixels); });
    },
    [](void* ref, int32_t id) { return guarded([&] { return checkinLayerPixels(ref, id); }); },
    [](void* ref, EffectWorld** output) { return guarded([&] { return checkoutOutput(ref, output); }); }};

}  // namespace corvel::standalone::detail
