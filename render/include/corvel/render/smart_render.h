// The host's smart interface: pre-render says which part of the layer a request needs and
// what it will produce; render checks the pixels out and renders that part only, at any
// depth the host sends (8, 16 or 32-bit float).
#pragma once

#include "corvel/host/host_api.h"
#include "corvel/render/edge_settings.h"

namespace corvel {

// What pre-render hands to render through the host: the settings read at pre-render and
// the layer's extent (the input is checkout 0). Freed by the host with deleteSmartFrame.
struct SmartFrame {
    EdgeSettings settings;
    HostRect layer{};
};
void deleteSmartFrame(void* frame);

// Command 23. Reads the parameters through check-out/check-in (all checked back in on
// every way out), checks the layer out for the request grown by the render's reach
// (inputRectFor), and answers result = request clipped to the layer, maximum result = the
// layer, no extra pixels, and a SmartFrame. A null extra or record: kErrBadCallbackParam.
HostError handleSmartPreRender(const InData* inData, PreRenderExtra* extra);

// Command 24. Checks out the input pixels, then the output, and renders the output's
// rectangle (its origin gives its place in the layer) exactly as that part of a render
// of the whole layer. An output the input does not cover: kErrBadCallbackParam.
HostError handleSmartRender(const InData* inData, SmartRenderExtra* extra);

}  // namespace corvel
