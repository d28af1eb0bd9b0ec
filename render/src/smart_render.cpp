/*
 * Pre-render turns the host's request into an input rectangle and a result rectangle, and render
 * later draws from what pre-render left in a heap-allocated SmartFrame. The settings travel only
 * in that frame: render reads no parameters itself, so it fails unless pre-render has run. An
 * error from a host callback is returned unchanged.
 */
#include "corvel/render/smart_render.h"

#include <memory>

#include "corvel/host/suite_cache.h"
#include "corvel/render/param_index.h"
#include "corvel/render/render_frame.h"

namespace corvel {

namespace {

// The parameters a render reads, checked out from the host for one command and checked
// back in when it ends, however it ends.
class CheckedOutParams {
public:
    explicit CheckedOutParams(const InData* in) : in_(in) {}
    // Index 0 is not visited, so an entry added to checkOut's list is checked back in only if its
    // index is above 0.
    ~CheckedOutParams() {
        for (int i = ParamCount - 1; i > 0; --i) {
            if (out_[i]) in_->interact.checkinParam(in_->effectRef, &records_[i]);  // nothing to do about a failure
        }
    }
    CheckedOutParams(const CheckedOutParams&) = delete;
    CheckedOutParams& operator=(const CheckedOutParams&) = delete;

    // Both callbacks are tested before the first check-out, so the destructor can call
    // checkinParam untested. The list must cover every parameter readEdgeSettings reads: the other
    // pointers stay null and it dereferences without a test.
    HostError checkOut() {
        if (in_->interact.checkoutParam == nullptr || in_->interact.checkinParam == nullptr) {
            return kErrBadCallbackParam;
        }
        for (int i : {ParamEdgeBlur, ParamBlurDirection, ParamEdgeDilate, ParamInvertDilate, ParamCustomDilateColor,
                      ParamDilateColor, ParamInnerFeather}) {
            const HostError err = in_->interact.checkoutParam(in_->effectRef, i, in_->currentTime, in_->timeStep,
                                                               in_->timeScale, &records_[i]);
            if (err != kErrNone) return err;
            // Set only after success, so a failed check-out is not checked in while the earlier
            // ones still are.
            out_[i] = true;
            pointers_[i] = &records_[i];
        }
        return kErrNone;
    }
    ParamDef* const* array() const { return pointers_; }

private:
    const InData* in_;
    ParamDef records_[ParamCount] = {};
    ParamDef* pointers_[ParamCount] = {};
    bool out_[ParamCount] = {};
};

// Right and bottom are exclusive: origin (10, 20) and size 100 x 50 give 10, 20, 110, 70.
HostRect placeOf(const EffectWorld& world) {
    return HostRect{world.originX, world.originY, world.originX + world.width, world.originY + world.height};
}

}  // namespace

void deleteSmartFrame(void* frame) { delete static_cast<SmartFrame*>(frame); }

HostError handleSmartPreRender(const InData* inData, PreRenderExtra* extra) {
    if (inData == nullptr || extra == nullptr || extra->input == nullptr || extra->output == nullptr ||
        extra->callbacks == nullptr || extra->callbacks->checkoutLayer == nullptr) {
        return kErrBadCallbackParam;
    }
    const PreRenderInput& request = *extra->input;
    auto frame = std::make_unique<SmartFrame>();
    {
        CheckedOutParams params(inData);
        if (HostError err = params.checkOut()) return err;
        frame->settings = readEdgeSettings(params.array(), inData->downsampleX, inData->downsampleY);
    }
    // The request grown by the render's reach, at every depth; the host clips it to the
    // layer, whose extent comes back with it.
    const HostRect& wanted = request.outputRequest.rect;
    // The layer's extent is not known yet, so this stands in for it. Halved limits keep the widest
    // rectangle's width at 2147483647, which still fits int32.
    const HostRect unbounded{INT32_MIN / 2, INT32_MIN / 2, INT32_MAX / 2, INT32_MAX / 2};
    RenderRequest layerRequest = request.outputRequest;
    // With a reach of 12, a request for columns 100 to 200 asks for 88 to 212.
    layerRequest.rect = inputRectFor(wanted, unbounded, frame->settings);
    layerRequest.channelMask = kChannelArgb;
    CheckoutResult checkout{};
    if (HostError err = extra->callbacks->checkoutLayer(inData->effectRef, 0, 0, &layerRequest, inData->currentTime,
                                                        inData->timeStep, inData->timeScale, &checkout)) {
        return err;
    }
    frame->layer = checkout.maxResultRect;

    PreRenderOutput& out = *extra->output;
    // Disjoint rectangles intersect to an inverted one (0..10 and 20..30 give left 20, right 10),
    // hence the zero rectangle below.
    const HostRect result = intersect(wanted, frame->layer);
    out.resultRect = rectEmpty(result) ? HostRect{0, 0, 0, 0} : result;
    out.maxResultRect = frame->layer;
    out.solid = 0;
    out.flags = 0;
    // Ownership passes to the host only here, after the last failing return; until then the
    // unique_ptr frees the frame.
    out.preRenderData = frame.release();
    out.deletePreRenderData = &deleteSmartFrame;
    return kErrNone;
}

HostError handleSmartRender(const InData* inData, SmartRenderExtra* extra) {
    if (inData == nullptr || extra == nullptr || extra->input == nullptr || extra->callbacks == nullptr ||
        extra->callbacks->checkoutLayerPixels == nullptr || extra->callbacks->checkoutOutput == nullptr) {
        return kErrBadCallbackParam;
    }
    const auto* frame = static_cast<const SmartFrame*>(extra->input->preRenderData);
    if (frame == nullptr) return kErrBadCallbackParam;
    SuiteCache suites(inData->basicSuite);

    EffectWorld* input = nullptr;
    if (HostError err = extra->callbacks->checkoutLayerPixels(inData->effectRef, 0, &input)) {
        return err;
    }
    EffectWorld* output = nullptr;
    if (HostError err = extra->callbacks->checkoutOutput(inData->effectRef, &output)) return err;
    // Tested before the input, so an empty output succeeds even when there are no input pixels.
    if (output == nullptr || output->width <= 0 || output->height <= 0) return kErrNone;  // nothing asked for
    if (input == nullptr) return kErrBadCallbackParam;

    // Both rectangles must share the layer's coordinates, as renderPlaced subtracts their origins:
    // output left 100 and input left 88 start reading at input column 12.
    const RenderPlacement placement{input, placeOf(*input), output, placeOf(*output)};
    // The operators would read outside the input for an output it does not cover.
    if (!contains(placement.inputRect, placement.outputRect)) return kErrBadCallbackParam;
    return renderPlaced(suites, inData, frame->settings, placement);
}

}  // namespace corvel
